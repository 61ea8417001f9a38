// The three networks the library knows and their chain parameters. A function
// that takes a network accepts its name or its record.

export type NetworkName = 'mainnet' | 'testnet' | 'regtest';

export interface NetworkParams {
  readonly name: NetworkName;
  // Enters every signature hash and the network field of partially signed
  // transactions and invoices; first byte first.
  readonly magic: Uint8Array;
  // Address prefix of the native coin.
  readonly hrp: string;
  readonly coinbaseMaturity: number;
  // Native units burnt for each issuance record in a transaction.
  readonly assetIssuanceFee: bigint;
  // Native units per 1,000 bytes.
  readonly minRelayFeePerKb: number;
  readonly checkpointSeeds: readonly Uint8Array[];
  readonly checkpointThreshold: number;
  // Seconds between blocks.
  readonly targetSpacing: number;
}

// One coin is 100,000,000 base units.
export const COIN_DECIMALS = 8;
export const COIN = 100_000_000n;

const filled = (byte: number) => new Uint8Array(32).fill(byte);

export const NETWORKS: Readonly<Record<NetworkName, NetworkParams>> = Object.freeze({
  mainnet: Object.freeze({
    name: 'mainnet',
    magic: new Uint8Array([0xa7, 0x7e, 0x4a, 0x01]),
    hrp: 'crvn',
    coinbaseMaturity: 100,
    assetIssuanceFee: 1_000_000_000n,
    minRelayFeePerKb: 1000,
    checkpointSeeds: Object.freeze([]),
    checkpointThreshold: 0,
    targetSpacing: 120,
  }),
  testnet: Object.freeze({
    name: 'testnet',
    magic: new Uint8Array([0xa7, 0x7e, 0x4a, 0x02]),
    hrp: 'tcrvn',
    coinbaseMaturity: 100,
    assetIssuanceFee: 100_000_000n,
    minRelayFeePerKb: 1000,
    checkpointSeeds: Object.freeze([]),
    checkpointThreshold: 0,
    targetSpacing: 120,
  }),
  regtest: Object.freeze({
    name: 'regtest',
    magic: new Uint8Array([0xa7, 0x7e, 0x4a, 0xff]),
    hrp: 'rcrvn',
    coinbaseMaturity: 100,
    assetIssuanceFee: 100_000_000n,
    minRelayFeePerKb: 1000,
    checkpointSeeds: Object.freeze([filled(0x31), filled(0x32), filled(0x33)]),
    checkpointThreshold: 2,
    targetSpacing: 120,
  }),
});

export const NATIVE_TICKERS: Readonly<Record<NetworkName, string>> = Object.freeze({
  mainnet: 'CRVN',
  testnet: 'TCRVN',
  regtest: 'RCRVN',
});

// A name gives its record; anything else is taken to be a record already.
export function getNetwork(network: string | NetworkParams): NetworkParams {
  if (typeof network !== 'string') return network;
  if (!Object.hasOwn(NETWORKS, network)) throw new RangeError(`unknown network ${network}`);
  return NETWORKS[network as NetworkName];
}
