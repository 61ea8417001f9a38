// The node's REST API under /v1: one function per endpoint. Every value put
// into a path is checked or encoded first, and amounts come back as bigints.
import { toHex } from './bytes.js';
import { DecodeError } from './errors.js';
import {
  addressSegment,
  createClient,
  expectRecord,
  indexSegment,
  isRecord,
  listWithAmounts,
  parseCount,
  pathSegment,
  txidSegment,
  withAmounts,
  type Client,
  type ClientOptions,
  type Json,
  type Query,
} from './http.js';
import { getNetwork, type NetworkParams } from './networks.js';
import { decodeTransaction, encodeTransaction, type Transaction } from './transaction.js';

export const NODE_EVENTS_PATH = '/v1/events';

export function createNodeClient(options: ClientOptions): Client {
  return createClient('node', options, NODE_EVENTS_PATH);
}

const networks = new WeakMap<Client, NetworkParams>();

export async function getNetworkOf(client: Client, options: { signal?: AbortSignal } = {}): Promise<NetworkParams> {
  if (client.network) return client.network;
  const known = networks.get(client);
  if (known) return known;
  const chain = await getChain(client, options);
  const network = getNetwork(String(chain.network));
  networks.set(client, network);
  return network;
}

// Text passes unchanged, bytes become hex, a transaction its full encoding.
export function txHex(value: string | Uint8Array | Transaction): string {
  if (typeof value === 'string') return value;
  if (value instanceof Uint8Array) return toHex(value);
  return toHex(encodeTransaction(value, { witness: true }));
}

export interface Signal {
  signal?: AbortSignal;
}

// Answers keep every field the node sends; the named ones are typed here.
export type Answer<T> = T & Json;

async function get(client: Client, path: string, p: Signal, query?: Query): Promise<Json> {
  const answer = await client.request<unknown>({
    path,
    ...(query ? { query } : {}),
    ...(p.signal ? { signal: p.signal } : {}),
  });
  return expectRecord(answer, `GET ${path.split('?')[0]}`);
}

async function post(client: Client, path: string, body: unknown, p: Signal): Promise<Json> {
  const answer = await client.request<unknown>({
    method: 'POST',
    path,
    body,
    ...(p.signal ? { signal: p.signal } : {}),
  });
  return expectRecord(answer, `POST ${path}`);
}

function address(client: Client, a: string): string {
  return addressSegment(a, client.network);
}

// ---- chain

export interface ChainInfo {
  network: string;
  height: number;
  tip: string;
}

export async function getChain(client: Client, p: Signal = {}): Promise<Answer<ChainInfo>> {
  return (await get(client, '/v1/chain', p)) as Answer<ChainInfo>;
}

export interface Fees {
  fee_per_kb: bigint;
  min_relay_fee_per_kb: bigint;
}

export async function getFees(client: Client, p: Signal = {}): Promise<Answer<Fees>> {
  return withAmounts(await get(client, '/v1/fees', p), ['fee_per_kb', 'min_relay_fee_per_kb']) as Answer<Fees>;
}

export interface Deployments {
  deployments: Array<{ name: string; state: string }>;
}

export async function getDeployments(client: Client, p: Signal = {}): Promise<Answer<Deployments>> {
  return (await get(client, '/v1/deployments', p)) as Answer<Deployments>;
}

// ---- addresses

export interface Balance {
  asset: string;
  ticker: string | null;
  decimals: number;
  spendable: bigint;
  immature: bigint;
  frozen: bigint;
}

export interface Utxo {
  txid: string;
  vout: number;
  asset: string;
  amount: bigint;
  height: number;
  coinbase: boolean;
  mature: boolean;
  spent_in_mempool: boolean;
  ticker: string | null;
  decimals: number;
  authority_for?: string | null;
  control_for?: string | null;
}

const UTXO_AMOUNTS = ['amount'] as const;

export interface AddressParams extends Signal {
  address: string;
}

export async function getAddress(
  client: Client,
  p: AddressParams,
): Promise<Answer<{ balances: Array<Answer<Balance>> }>> {
  const answer = await get(client, `/v1/addresses/${address(client, p.address)}`, p);
  return listWithAmounts(answer, 'balances', ['spendable', 'immature', 'frozen']) as Answer<{
    balances: Array<Answer<Balance>>;
  }>;
}

export interface UtxoList {
  utxos: Array<Answer<Utxo>>;
}

export async function getAddressUtxos(
  client: Client,
  p: AddressParams & { asset?: string; limit?: number },
): Promise<Answer<UtxoList>> {
  const answer = await get(client, `/v1/addresses/${address(client, p.address)}/utxos`, p, {
    asset: p.asset,
    limit: p.limit,
  });
  return listWithAmounts(answer, 'utxos', UTXO_AMOUNTS) as Answer<UtxoList>;
}

export interface TxItems {
  items: Array<Answer<{ txid: string; height?: number | null }>>;
}

export async function getAddressTxs(
  client: Client,
  p: AddressParams & { limit?: number; before_height?: number; cursor?: string },
): Promise<Answer<TxItems>> {
  return (await get(client, `/v1/addresses/${address(client, p.address)}/txs`, p, {
    limit: p.limit,
    before_height: p.before_height,
    cursor: p.cursor,
  })) as Answer<TxItems>;
}

// The address's transactions still waiting in the node's mempool.
export async function getAddressMempool(client: Client, p: AddressParams): Promise<Answer<TxItems>> {
  return (await get(client, `/v1/addresses/${address(client, p.address)}/mempool`, p)) as Answer<TxItems>;
}

export interface ConfidentialCoins {
  coins: Array<Answer<{ txid: string; index: number; coin: string; envelopes: unknown[] }>>;
  next?: string | null;
}

export async function getAddressConfidential(
  client: Client,
  p: AddressParams & { limit?: number; after?: string },
): Promise<Answer<ConfidentialCoins>> {
  return (await get(client, `/v1/addresses/${address(client, p.address)}/confidential`, p, {
    limit: p.limit,
    after: p.after,
  })) as Answer<ConfidentialCoins>;
}

// ---- confidential pool

export async function getConfidentialStatus(
  client: Client,
  p: Signal = {},
): Promise<Answer<{ active: boolean; v2: boolean }>> {
  return (await get(client, '/v1/confidential', p)) as Answer<{ active: boolean; v2: boolean }>;
}

export async function getConfidentialPool(
  client: Client,
  p: Signal & { asset?: string; limit?: number } = {},
): Promise<Answer<UtxoList>> {
  const answer = await get(client, '/v1/confidential/pool', p, { asset: p.asset, limit: p.limit });
  return listWithAmounts(answer, 'utxos', UTXO_AMOUNTS) as Answer<UtxoList>;
}

export async function getConfidentialTickets(
  client: Client,
  p: AddressParams & { limit?: number },
): Promise<Answer<UtxoList>> {
  const answer = await get(client, `/v1/confidential/tickets/${address(client, p.address)}`, p, { limit: p.limit });
  return listWithAmounts(answer, 'utxos', UTXO_AMOUNTS) as Answer<UtxoList>;
}

export interface ConfidentialCoin {
  coin: string;
  envelopes: unknown[];
  asset: string;
  address: string;
  height: number;
}

export async function getConfidentialCoin(
  client: Client,
  p: Signal & { txid: string; index: number },
): Promise<Answer<ConfidentialCoin>> {
  return (await get(
    client,
    `/v1/confidential/coins/${txidSegment(p.txid)}/${indexSegment(p.index)}`,
    p,
  )) as Answer<ConfidentialCoin>;
}

// ---- assets

export interface AssetInfo {
  asset: string;
  ticker: string;
  decimals: number;
  name: string;
  native: boolean;
  issued: bigint;
  burned: bigint;
  circulating: bigint;
  max_supply: bigint | null;
  mintable: boolean;
  freezable: boolean;
  clawback: boolean;
  metadata_hash: string | null;
}

export async function getAsset(client: Client, p: Signal & { idOrTicker: string }): Promise<Answer<AssetInfo>> {
  const answer = await get(client, `/v1/assets/${pathSegment(p.idOrTicker)}`, p);
  // Asked for one coin by its id, an answer about another must not pass for it.
  if (/^[0-9a-fA-F]{64}$/.test(p.idOrTicker)) {
    const answered = typeof answer.asset === 'string' ? answer.asset.toLowerCase() : '';
    if (answered !== p.idOrTicker.toLowerCase()) {
      throw new DecodeError(
        `GET /v1/assets: asked for coin ${p.idOrTicker.toLowerCase().slice(0, 12)}…, the node answered for ${answered === '' ? 'no coin' : `${answered.slice(0, 12)}…`}`,
      );
    }
  }
  return withAmounts(answer, ['issued', 'burned', 'circulating', 'max_supply']) as Answer<AssetInfo>;
}

export async function getFrozenLocks(
  client: Client,
  p: Signal & { asset: string },
): Promise<Answer<{ frozen: Array<Answer<{ address: string }>> }>> {
  return (await get(client, `/v1/assets/${pathSegment(p.asset)}/frozen`, p)) as Answer<{
    frozen: Array<Answer<{ address: string }>>;
  }>;
}

// ---- transactions

export interface TxStatus {
  confirmed: boolean;
  block_height?: number | null;
  in_mempool?: boolean;
  replaced_by?: string | null;
  // Blocks on top of the transaction's block, counting that block: tip - height + 1.
  confirmations?: number;
}

export interface TxDetail {
  txid?: string;
  status: Answer<TxStatus>;
  inputs: Array<Answer<{ address?: string; asset?: string; amount?: bigint }>>;
  outputs: Array<Answer<{ address?: string; asset?: string; amount?: bigint }>>;
  memo?: string;
  fee?: bigint;
  size?: number;
}

const LISTED_AMOUNTS = ['inputs', 'outputs', 'issuances', 'mints'] as const;

export async function getTx(client: Client, p: Signal & { txid: string }): Promise<Answer<TxDetail>> {
  let answer = withAmounts(await get(client, `/v1/txs/${txidSegment(p.txid)}`, p), ['fee']);
  for (const list of LISTED_AMOUNTS) answer = listWithAmounts(answer, list, ['amount']);
  const status = answer.status;
  if (isRecord(status) && status.confirmations !== undefined && status.confirmations !== null) {
    answer.status = { ...status, confirmations: parseCount(status.confirmations, 'status.confirmations') };
  }
  return answer as Answer<TxDetail>;
}

export async function getRawTx(
  client: Client,
  p: Signal & { txid: string },
): Promise<Answer<{ hex: string; tx: Transaction }>> {
  const answer = await get(client, `/v1/txs/${txidSegment(p.txid)}/raw`, p);
  const hex = typeof answer.hex === 'string' ? answer.hex : '';
  return { ...answer, hex, tx: decodeTransaction(hex) };
}

export interface BlockTxs {
  txs: Array<Answer<{ txid: string; outputs: Array<Answer<{ lock: string; burn_data?: string }>> }>>;
  txs_next?: number | null;
}

export async function getBlock(
  client: Client,
  p: Signal & { id: string | number; txs?: boolean | number; start?: number; limit?: number },
): Promise<Answer<BlockTxs>> {
  return (await get(client, `/v1/blocks/${pathSegment(p.id)}`, p, {
    txs: p.txs,
    start: p.start,
    limit: p.limit,
  })) as Answer<BlockTxs>;
}

type TxLike = string | Uint8Array | Transaction;

export async function broadcastTx(
  client: Client,
  p: Signal & ({ hex: string } | { tx: TxLike }),
): Promise<Answer<{ txid: string; fee: bigint }>> {
  const hex = 'hex' in p ? p.hex : txHex(p.tx);
  return withAmounts(await post(client, '/v1/txs', { hex }, p), ['fee']) as Answer<{ txid: string; fee: bigint }>;
}

export async function broadcastPackage(
  client: Client,
  p: Signal & { parent: TxLike; child: TxLike },
): Promise<Answer<{ txids: string[]; package_fee: bigint }>> {
  const answer = await post(client, '/v1/txs/package', { hex: [txHex(p.parent), txHex(p.child)] }, p);
  return withAmounts(answer, ['package_fee']) as Answer<{ txids: string[]; package_fee: bigint }>;
}
