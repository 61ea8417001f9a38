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

// The records are shared by every caller, so their bytes are handed out as
// fresh copies: no caller can change the magic that every signature hash of
// the network depends on, nor the checkpoint seeds.
function network(
  fields: Omit<NetworkParams, 'magic' | 'checkpointSeeds'>,
  magic: readonly number[],
  seeds: readonly Uint8Array[],
): NetworkParams {
  const kept = Uint8Array.from(magic);
  const keptSeeds = seeds.map((s) => s.slice());
  return Object.freeze({
    ...fields,
    get magic() {
      return kept.slice();
    },
    get checkpointSeeds() {
      return Object.freeze(keptSeeds.map((s) => s.slice()));
    },
  });
}

export const NETWORKS: Readonly<Record<NetworkName, NetworkParams>> = Object.freeze({
  mainnet: network(
    {
      name: 'mainnet',
      hrp: 'crvn',
      coinbaseMaturity: 100,
      assetIssuanceFee: 1_000_000_000n,
      minRelayFeePerKb: 1000,
      checkpointThreshold: 0,
      targetSpacing: 120,
    },
    [0xa7, 0x7e, 0x4a, 0x01],
    [],
  ),
  testnet: network(
    {
      name: 'testnet',
      hrp: 'tcrvn',
      coinbaseMaturity: 100,
      assetIssuanceFee: 100_000_000n,
      minRelayFeePerKb: 1000,
      checkpointThreshold: 0,
      targetSpacing: 120,
    },
    [0xa7, 0x7e, 0x4a, 0x02],
    [],
  ),
  regtest: network(
    {
      name: 'regtest',
      hrp: 'rcrvn',
      coinbaseMaturity: 100,
      assetIssuanceFee: 100_000_000n,
      minRelayFeePerKb: 1000,
      checkpointThreshold: 2,
      targetSpacing: 120,
    },
    [0xa7, 0x7e, 0x4a, 0xff],
    [filled(0x31), filled(0x32), filled(0x33)],
  ),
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
