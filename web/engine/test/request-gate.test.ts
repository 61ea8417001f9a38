// The wallet's one request gate: however often a client is wrapped on its way
// down through the wallet's layers, its requests take one turn each.
import { describe, expect, it } from 'vitest';

import type { Client } from '../../sdk/src/http.js';
import type { WalletContext } from '../src/base/context.js';
import { limited, MAX_CONCURRENT_REQUESTS, requestsInFlight } from '../src/base/helpers.js';

function slowClient(): { client: Client; peak: () => number } {
  let open = 0;
  let peak = 0;
  const answer = async () => {
    open++;
    peak = Math.max(peak, open);
    await new Promise((r) => setTimeout(r, 1));
    open--;
    return {};
  };
  const client = { kind: 'test', url: 'http://node.invalid', request: answer, rpc: answer } as unknown as Client;
  return { client, peak: () => peak };
}

describe('limited', () => {
  it('passes a client it already gates straight through, so nested layers never wait on themselves', async () => {
    const ctx = {} as WalletContext;
    const { client, peak } = slowClient();
    const once = limited(ctx, client);
    const twice = limited(ctx, once);
    expect(twice).toBe(once);
    expect(limited(ctx, client)).toBe(once);
    // More requests than turns through the twice-wrapped client all finish.
    const all = Promise.all(
      Array.from({ length: 3 * MAX_CONCURRENT_REQUESTS }, (_, i) => twice.request({ path: `/v1/x/${i}` })),
    );
    expect(requestsInFlight(ctx)).toBe(MAX_CONCURRENT_REQUESTS);
    await all;
    expect(peak()).toBe(MAX_CONCURRENT_REQUESTS);
    expect(requestsInFlight(ctx)).toBe(0);
  });
});
