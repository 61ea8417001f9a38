// Small helpers many parts of the engine share: bounded concurrency, amount
// parsing, random identifiers, spent outputs as JSON and the node-request
// limit of the whole wallet.
import { toHex, fromHex } from '../../../sdk/src/bytes.js';
import { parseUnits } from '../../../sdk/src/amounts.js';
import { HttpError } from '../../../sdk/src/errors.js';
import type { Client, RequestOptions } from '../../../sdk/src/http.js';
import { decodeLock } from '../../../sdk/src/lock.js';
import type { TxOutput } from '../../../sdk/src/transaction.js';

import type { WalletContext } from './context.js';
import { WalletError } from './errors.js';
import { lockKey } from '../chain/addresses.js';

export const MAX_CONCURRENT_REQUESTS = 8;

// Results in item order; the first failure rejects the whole run (the
// workers still running finish their current item and stop).
export async function runBounded<T, R>(
  items: readonly T[],
  task: (item: T, index: number) => Promise<R>,
  limit = MAX_CONCURRENT_REQUESTS,
): Promise<R[]> {
  const results = new Array<R>(items.length);
  let next = 0;
  let failed = false;
  const worker = async () => {
    while (!failed && next < items.length) {
      const i = next++;
      try {
        results[i] = await task(items[i]!, i);
      } catch (e) {
        failed = true;
        throw e;
      }
    }
  };
  const workers = Math.min(Math.max(1, Math.floor(limit)), items.length);
  await Promise.all(Array.from({ length: workers }, worker));
  return results;
}

export function parseAmount(value: string | bigint | number, decimals: number): bigint {
  let amount: bigint;
  if (typeof value === 'bigint') amount = value;
  else if (typeof value === 'number' && Number.isSafeInteger(value)) amount = BigInt(value);
  else {
    try {
      if (typeof value !== 'string') throw new TypeError('not text');
      amount = parseUnits(value, decimals);
    } catch (e) {
      // Too many places is the one refusal a person can act on by its number.
      const places = /^\s*\d*\.(\d+)\s*$/.exec(String(value))?.[1];
      if (e instanceof RangeError && places && places.length > decimals)
        throw new WalletError('invalid-amount', `${JSON.stringify(value)}: at most ${decimals} decimals`, e);
      throw new WalletError('invalid-amount', `cannot parse amount ${JSON.stringify(value)}`, e);
    }
  }
  if (amount <= 0n) throw new WalletError('invalid-amount', 'amount must be positive');
  return amount;
}

export function randomId(): string {
  const b = new Uint8Array(16);
  globalThis.crypto.getRandomValues(b);
  return toHex(b);
}

export interface SpentJson {
  asset: string;
  amount: string;
  lock: string;
}

export function spentToJson(o: TxOutput): SpentJson {
  return { asset: toHex(o.asset), amount: o.amount.toString(), lock: lockKey(o.lock) };
}

export function spentFromJson(j: SpentJson): TxOutput {
  return { asset: fromHex(j.asset), amount: BigInt(j.amount), lock: decodeLock(j.lock) };
}

export function isNotFound(e: unknown): boolean {
  return e instanceof HttpError && e.status === 404;
}

const TXID = /^[0-9a-f]{64}$/;

// A txid from the node or its event stream goes into a path only in this form.
export function isTxid(v: unknown): v is string {
  return typeof v === 'string' && TXID.test(v);
}

export function checkTxid(v: unknown, what = 'transaction id'): string {
  if (!isTxid(v)) throw new RangeError(`${what} from the node is not 64 lower-case hex characters`);
  return v;
}

// ---- one limit for all node requests of a wallet

class Gate {
  private active = 0;
  private readonly waiting: Array<() => void> = [];
  constructor(readonly limit: number) {}
  async run<T>(fn: () => Promise<T>): Promise<T> {
    if (this.active >= this.limit) await new Promise<void>((resolve) => this.waiting.push(resolve));
    this.active++;
    try {
      return await fn();
    } finally {
      this.active--;
      this.waiting.shift()?.();
    }
  }
  get inFlight(): number {
    return this.active;
  }
}

const gates = new WeakMap<WalletContext, Gate>();
const wrapped = new WeakMap<Client, Client>();
// The gate each wrapper waits at: a wrapper handed in again is returned as it
// is, since a request holding a turn that waited for a second one would
// stall the whole wallet once eight of them did.
const gateOfWrapper = new WeakMap<Client, Gate>();

function gateOf(ctx: WalletContext): Gate {
  let g = gates.get(ctx);
  if (!g) {
    g = new Gate(MAX_CONCURRENT_REQUESTS);
    gates.set(ctx, g);
  }
  return g;
}

// The same client whose requests wait their turn: however many runs and
// accounts are busy, the wallet never has more than eight requests open.
export function limited(ctx: WalletContext, client: Client): Client {
  const gate = gateOf(ctx);
  if (gateOfWrapper.get(client) === gate) return client;
  let w = wrapped.get(client);
  if (!w) {
    w = Object.create(client, {
      request: { value: <T>(o: RequestOptions) => gate.run(() => client.request<T>(o)) },
      rpc: {
        value: <T>(method: string, params?: unknown, options?: { signal?: AbortSignal }) =>
          gate.run(() => client.rpc<T>(method, params, options)),
      },
    }) as Client;
    wrapped.set(client, w);
    gateOfWrapper.set(w, gate);
  }
  return w;
}

export function requestsInFlight(ctx: WalletContext): number {
  return gates.get(ctx)?.inFlight ?? 0;
}
