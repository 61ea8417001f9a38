import { describe, expect, it } from 'vitest';

import { toHex } from '../src/bytes.js';
import { NATIVE_TICKERS, NETWORKS, getNetwork } from '../src/networks.js';

describe('networks', () => {
  it.each([
    ['mainnet', 'a77e4a01', 'crvn', 'CRVN', 1_000_000_000n],
    ['testnet', 'a77e4a02', 'tcrvn', 'TCRVN', 100_000_000n],
    ['regtest', 'a77e4aff', 'rcrvn', 'RCRVN', 100_000_000n],
  ] as const)('%s', (name, magic, hrp, ticker, fee) => {
    const n = getNetwork(name);
    expect(n).toBe(NETWORKS[name]);
    expect(n.name).toBe(name);
    expect(toHex(n.magic)).toBe(magic);
    expect(n.hrp).toBe(hrp);
    expect(NATIVE_TICKERS[name]).toBe(ticker);
    expect(n.assetIssuanceFee).toBe(fee);
    expect(n.minRelayFeePerKb).toBe(1000);
    expect(n.targetSpacing).toBe(120);
  });

  it('has the regtest checkpoint seeds', () => {
    expect(NETWORKS.regtest.checkpointSeeds.map(toHex)).toEqual(['31', '32', '33'].map((b) => b.repeat(32)));
    expect(NETWORKS.regtest.checkpointThreshold).toBe(2);
    expect(NETWORKS.mainnet.checkpointSeeds).toEqual([]);
  });

  it.each(['Mainnet', '', 'toString', '__proto__', 'signet'])('refuses the name %j', (name) => {
    expect(() => getNetwork(name)).toThrow(new RangeError(`unknown network ${name}`));
  });

  it('hands out copies of its bytes, so no caller can change the network', () => {
    const magic = NETWORKS.mainnet.magic;
    magic[3] = 9;
    expect(toHex(NETWORKS.mainnet.magic)).toBe('a77e4a01');
    expect(toHex(getNetwork('mainnet').magic)).toBe('a77e4a01');
    const seeds = NETWORKS.regtest.checkpointSeeds as Uint8Array[];
    seeds[0]!.fill(0);
    expect(() => seeds.push(new Uint8Array(32))).toThrow(TypeError);
    expect(toHex(NETWORKS.regtest.checkpointSeeds[0]!)).toBe('31'.repeat(32));
    expect(() => {
      (NETWORKS.mainnet as { magic: Uint8Array }).magic = new Uint8Array(4);
    }).toThrow(TypeError);
    expect(toHex(NETWORKS.mainnet.magic)).toBe('a77e4a01');
  });

  it('returns a record unchanged', () => {
    const custom = { ...NETWORKS.testnet, hrp: 'xcrvn' };
    expect(getNetwork(custom)).toBe(custom);
  });
});
