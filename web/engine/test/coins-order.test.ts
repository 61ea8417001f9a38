// The order coins are spent and listed in: height, then txid as its hex text
// reads, then output, also for txids that share their first bytes.
import { describe, expect, it } from 'vitest';

import { toHex } from '../../sdk/src/bytes.js';
import type { Coin } from '../src/chain/coins.js';
import { sortCoins } from '../src/chain/spendable.js';

function coin(txid: Uint8Array, vout: number, height?: number): Coin {
  return {
    outpoint: { txid, vout },
    output: { asset: new Uint8Array(32), amount: 1n, lock: { kind: 0, payload: new Uint8Array(32) } },
    ...(height !== undefined ? { height } : {}),
    coinbase: false,
  } as Coin;
}

describe('sortCoins', () => {
  it('orders as height, txid text and output do', () => {
    let seed = 7;
    const byte = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) & 255;
    const shared = Uint8Array.from({ length: 32 }, byte);
    const coins = Array.from({ length: 400 }, (_, i) => {
      // Every fourth txid differs from another only past its eighth byte.
      const t = i % 4 === 0 ? shared.slice() : Uint8Array.from({ length: 32 }, byte);
      if (i % 4 === 0) t[8 + (i % 24)] = byte();
      return coin(t, byte() % 3, i % 9 === 0 ? undefined : byte() % 4);
    });
    const text = (c: Coin) => `${String(c.height ?? 0).padStart(3, '0')}:${toHex(c.outpoint.txid)}:${c.outpoint.vout}`;
    expect(sortCoins(coins).map(text)).toEqual(coins.map(text).sort());
  });
});
