// Something to try in Coins and Swap on a fresh regtest node: an issued coin,
// RUSD, listed with the local issuer service, and a CRVN/RUSD pool whose
// reserves are real coins on the node. The node keeps its chain across
// restarts and the services do not, so a second start finds the coin and the
// pool's coins on the node instead of issuing another coin of that ticker.
import { lockToAddress } from '../../web/sdk/src/address.js';
import { fromHex, toHex } from '../../web/sdk/src/bytes.js';
import { pubkeyHashLock, type Lock } from '../../web/sdk/src/lock.js';
import { keyFromSeed } from '../../web/sdk/src/sign.js';
import {
  assetAuthorityId,
  assetControlId,
  assetIdOf,
  encodeTransaction,
  isControlled,
  isMintable,
  makeTransaction,
  NATIVE_ASSET,
  normalizeIssuance,
} from '../../web/sdk/src/transaction.js';
import { signTransaction } from '../../web/sdk/src/tx-sign.js';

import { NATIVE, type LocalServices, type ServicesOptions } from './services.js';

export type NodeJson = (path: string, body?: unknown) => Promise<Record<string, unknown>>;

// JSON calls to the node at `url`: GET without a body, POST with one; a
// refusal throws with its code and detail.
export function nodeCaller(url: string | (() => string)): NodeJson {
  return async (path, body) => {
    const base = typeof url === 'string' ? url : url();
    const res = await fetch(
      `${base}${path}`,
      body === undefined
        ? {}
        : { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) },
    );
    const json = (await res.json()) as Record<string, unknown>;
    if (!res.ok) throw new Error(`${String(json.code)}: ${String(json.detail)}`);
    return json;
  };
}

// What the issuer service and market read of a node: its height, and the
// broadcast of a finished pool swap.
export function servicesOnNode(node: NodeJson): Pick<ServicesOptions, 'height' | 'broadcast'> {
  return {
    height: async () => Number((await node('/v1/chain')).height),
    broadcast: async (tx) =>
      String((await node('/v1/txs', { hex: toHex(encodeTransaction(tx, { witness: true })) })).txid),
  };
}

const ISSUER_SEED = '52'.repeat(32);
const POOL_SEED = '53'.repeat(32);
const RUSD = { ticker: 'RUSD', name: 'Regtest Dollar', decimals: 2 };
const HALF = 50_000_000n; // 500,000.00 RUSD each to the pool and to the issuer
const POOL_CRVN = '1000';
const ISSUE_FEE = 1_0010_0000n; // the issuance fee (1 coin) and the relay fee

async function findAsset(node: NodeJson): Promise<string | undefined> {
  try {
    return String((await node(`/v1/assets/${RUSD.ticker}`)).asset);
  } catch {
    return undefined;
  }
}

// Issues a coin from the regtest issuer's key (funded for the fee): `to`
// gets its units and the tokens its flags ask for, `pool` (when given) an
// equal share of the units. Mined at once; answers the asset id (hex).
export async function issueOnRegtest(
  node: NodeJson,
  coin: { ticker: string; name: string; decimals: number; amount: bigint; maxSupply?: bigint; flags?: number },
  to: Lock,
  pool?: Lock,
): Promise<string> {
  const issuer = keyFromSeed(ISSUER_SEED);
  const issuerLock = pubkeyHashLock(issuer);
  const funded = await node('/devnode/fund', { address: lockToAddress(issuerLock, 'regtest'), coins: '20' });
  const prevout = { txid: fromHex(String(funded.txid)), vout: Number(funded.vout) };
  const id = assetIdOf(prevout, 0);
  const issuance = normalizeIssuance({
    ticker: coin.ticker,
    name: coin.name,
    decimals: coin.decimals,
    amount: coin.amount,
    maxSupply: coin.maxSupply ?? coin.amount,
    flags: coin.flags ?? 0,
  });
  const outputs = pool
    ? [
        { asset: id, amount: coin.amount / 2n, lock: pool },
        { asset: id, amount: coin.amount - coin.amount / 2n, lock: to },
      ]
    : [{ asset: id, amount: coin.amount, lock: to }];
  if (isMintable(issuance)) outputs.push({ asset: assetAuthorityId(id), amount: 1n, lock: to });
  if (isControlled(issuance)) outputs.push({ asset: assetControlId(id), amount: 1n, lock: to });
  outputs.push({ asset: NATIVE_ASSET, amount: 20_0000_0000n - ISSUE_FEE, lock: issuerLock });
  const unsigned = makeTransaction({ inputs: [{ prevout, sequence: 0xffffffff }], outputs, issuances: [issuance] });
  const spent = [{ asset: NATIVE_ASSET, amount: 20_0000_0000n, lock: issuerLock }];
  const tx = signTransaction(unsigned, spent, [issuer], 'regtest');
  await node('/v1/txs', { hex: toHex(encodeTransaction(tx, { witness: true })) });
  if (pool) await node('/devnode/fund', { address: lockToAddress(pool, 'regtest'), coins: POOL_CRVN, confirm: false });
  await node('/devnode/mine', { blocks: 1 });
  return toHex(id);
}

export async function seedRegtestDemo(services: LocalServices, node: NodeJson): Promise<string> {
  const poolLock = pubkeyHashLock(keyFromSeed(POOL_SEED));
  const poolAddress = lockToAddress(poolLock, 'regtest');
  const issuerLock = pubkeyHashLock(keyFromSeed(ISSUER_SEED));
  const asset =
    (await findAsset(node)) ?? (await issueOnRegtest(node, { ...RUSD, amount: 2n * HALF }, issuerLock, poolLock));
  const coin = { asset, ticker: RUSD.ticker, decimals: RUSD.decimals, issuer: 'Regtest issuer' };
  services.listCoin(coin);
  const pool = services.addPool({
    id: 'crvn-rusd',
    base: { asset: NATIVE, ticker: 'CRVN', decimals: 8 },
    quote: coin,
    seed: POOL_SEED,
  });
  const utxos = (await node(`/v1/addresses/${poolAddress}/utxos`)).utxos as Array<Record<string, unknown>>;
  pool.coins = utxos.map((u) => ({
    txid: String(u.txid),
    vout: Number(u.vout),
    asset: String(u.asset),
    amount: BigInt(String(u.amount)),
  }));
  return `coin ${RUSD.ticker} ${asset.slice(0, 12)}…, pool CRVN/RUSD at ${poolAddress}`;
}
