// Something to try in Coins and Swap on a fresh regtest node: an issued coin,
// RUSD, listed with the local issuer service, and a CRVN/RUSD pool whose
// reserves are real coins on the node. The node keeps its chain across
// restarts and the services do not, so a second start finds the coin and the
// pool's coins on the node instead of issuing another coin of that ticker.
import { lockToAddress } from '../../web/sdk/src/address.js';
import { fromHex, toHex } from '../../web/sdk/src/bytes.js';
import { pubkeyHashLock } from '../../web/sdk/src/lock.js';
import { keyFromSeed } from '../../web/sdk/src/sign.js';
import { assetIdOf, encodeTransaction, makeTransaction, NATIVE_ASSET, normalizeIssuance } from '../../web/sdk/src/transaction.js';
import { signTransaction } from '../../web/sdk/src/tx-sign.js';

import { NATIVE, type LocalServices } from './services.js';

type NodeJson = (path: string, body?: unknown) => Promise<Record<string, unknown>>;

const ISSUER_SEED = '52'.repeat(32);
const POOL_SEED = '53'.repeat(32);
const RUSD = { ticker: 'RUSD', name: 'Regtest Dollar', decimals: 2 };
const HALF = 50_000_000n; // 500,000.00 RUSD each to the pool and to the issuer
const POOL_CRVN = '1000';

async function findAsset(node: NodeJson): Promise<string | undefined> {
  try {
    return String((await node(`/v1/assets/${RUSD.ticker}`)).asset);
  } catch {
    return undefined;
  }
}

export async function seedRegtestDemo(services: LocalServices, node: NodeJson): Promise<string> {
  const issuer = keyFromSeed(ISSUER_SEED);
  const issuerLock = pubkeyHashLock(issuer);
  const poolLock = pubkeyHashLock(keyFromSeed(POOL_SEED));
  const poolAddress = lockToAddress(poolLock, 'regtest');
  let asset = await findAsset(node);
  if (!asset) {
    const funded = await node('/devnode/fund', { address: lockToAddress(issuerLock, 'regtest'), coins: '20' });
    const prevout = { txid: fromHex(String(funded.txid)), vout: Number(funded.vout) };
    const id = assetIdOf(prevout, 0);
    const spent = [{ asset: NATIVE_ASSET, amount: 20_0000_0000n, lock: issuerLock }];
    const unsigned = makeTransaction({
      inputs: [{ prevout, sequence: 0xffffffff }],
      outputs: [
        { asset: id, amount: HALF, lock: poolLock },
        { asset: id, amount: HALF, lock: issuerLock },
        { asset: NATIVE_ASSET, amount: 20_0000_0000n - 1_0010_0000n, lock: issuerLock },
      ],
      issuances: [normalizeIssuance({ ...RUSD, amount: 2n * HALF })],
    });
    const tx = signTransaction(unsigned, spent, [issuer], 'regtest');
    await node('/v1/txs', { hex: toHex(encodeTransaction(tx, { witness: true })) });
    await node('/devnode/fund', { address: poolAddress, coins: POOL_CRVN, confirm: false });
    await node('/devnode/mine', { blocks: 1 });
    asset = toHex(id);
  }
  const coin = { asset, ticker: RUSD.ticker, decimals: RUSD.decimals, issuer: 'Regtest issuer' };
  services.listCoin(coin);
  const pool = services.addPool({
    id: 'crvn-rusd',
    base: { asset: NATIVE, ticker: 'CRVN', decimals: 8 },
    quote: coin,
    seed: POOL_SEED,
  });
  const utxos = (await node(`/v1/addresses/${poolAddress}/utxos`)).utxos as Array<Record<string, unknown>>;
  pool.coins = utxos.map((u) => ({ txid: String(u.txid), vout: Number(u.vout), asset: String(u.asset), amount: BigInt(String(u.amount)) }));
  return `coin ${RUSD.ticker} ${asset.slice(0, 12)}…, pool CRVN/RUSD at ${poolAddress}`;
}
