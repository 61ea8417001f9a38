import { describe, expect, it } from 'vitest';

import { loadVectors } from '../../test-support/vectors.js';
import {
  addressOrUndefined,
  addressToLock,
  coinAddress,
  coinHrp,
  isValidAddress,
  lockToAddress,
  parseAddress,
} from '../src/address.js';
import { toHex } from '../src/bytes.js';
import { AddressError } from '../src/errors.js';
import { burnLock, decodeLock, encodeLock, makeLock } from '../src/lock.js';
import { NETWORKS, type NetworkName } from '../src/networks.js';

interface AddressCase {
  name: string;
  op: 'address' | 'parse' | 'coin_hrp';
  network: NetworkName;
  lock?: string;
  ticker?: string | null;
  address?: string;
  hrp?: string;
  error?: string;
  web_error?: string;
  decoder_error?: boolean;
  sides?: string[];
}

const cases = loadVectors<AddressCase>('addresses.json').cases.filter((c) => !c.sides || c.sides.includes('web'));

function addressError(fn: () => unknown): AddressError {
  try {
    fn();
  } catch (e) {
    expect(e).toBeInstanceOf(AddressError);
    return e as AddressError;
  }
  throw new Error('expected an AddressError');
}

describe('address vectors', () => {
  it.each(cases)('$op: $name', (c) => {
    const error = c.error ?? c.web_error;
    if (c.op === 'coin_hrp') {
      if (error) expect(addressError(() => coinHrp(c.ticker!, c.network)).message).toBe(`bad-address: ${error}`);
      else expect(coinHrp(c.ticker!, c.network)).toBe(c.hrp);
      return;
    }
    if (c.op === 'address') {
      const lock = decodeLock(c.lock!);
      const make = () => (c.ticker ? coinAddress(lock, c.ticker, c.network) : lockToAddress(lock, c.network));
      if (error) {
        expect(addressError(make).message).toBe(`bad-address: ${error}`);
        expect(addressOrUndefined(lock, c.network)).toBeUndefined();
        return;
      }
      expect(make()).toBe(c.address);
      expect(parseAddress(c.address!, c.network)).toEqual({ lock, ticker: c.ticker ?? null });
      expect(isValidAddress(c.address!, c.network)).toBe(true);
      return;
    }
    if (error || c.decoder_error) {
      const e = addressError(() => parseAddress(c.address!, c.network));
      if (error) expect(e.message).toBe(`bad-address: ${error}`);
      expect(isValidAddress(c.address!, c.network)).toBe(false);
      return;
    }
    const parsed = parseAddress(c.address!, c.network);
    expect(toHex(encodeLock(parsed.lock))).toBe(c.lock);
    expect(parsed.ticker).toBe(c.ticker);
  });
});

describe('addresses', () => {
  const lock = makeLock(1, new Uint8Array(33).fill(1));

  it('takes a network record or any other text as the prefix', () => {
    const viaRecord = lockToAddress(lock, NETWORKS.testnet);
    expect(viaRecord).toBe(lockToAddress(lock, 'testnet'));
    expect(viaRecord.startsWith('tcrvn1')).toBe(true);
    const custom = lockToAddress(lock, 'xyz');
    expect(custom.startsWith('xyz1')).toBe(true);
    expect(addressToLock(custom, 'xyz')).toEqual(lock);
    expect(coinHrp('USDX', 'xyz')).toBe('usdx-xyz');
  });

  it('gives no address for kinds without one', () => {
    expect(addressOrUndefined(burnLock(), 'mainnet')).toBeUndefined();
    expect(addressOrUndefined(lock, 'mainnet')).toBe(lockToAddress(lock, 'mainnet'));
  });

  it('reports encoder failures as address errors', () => {
    // A prefix this long leaves no room under the 90-character limit.
    expect(addressError(() => lockToAddress(lock, 'a'.repeat(40))).code).toBe('bad-address');
  });

  it('round-trips every address kind with a 33-byte payload on every network', () => {
    for (const kind of [1, 2, 3, 16, 18]) {
      const l = makeLock(kind, new Uint8Array([1, ...new Uint8Array(32).fill(kind)]));
      for (const net of ['mainnet', 'testnet', 'regtest'] as const) {
        for (const ticker of [undefined, 'CRVN', 'AB', 'z123456789']) {
          const a = ticker ? coinAddress(l, ticker, net) : lockToAddress(l, net);
          const native = ticker === undefined || ticker === 'CRVN';
          expect(parseAddress(a, net)).toEqual({ lock: l, ticker: native ? null : ticker.toUpperCase() });
        }
      }
    }
  });
});
