// The coins an account can spend now and the coin list of the Coins screen:
// both read the account as synchronisation last saw it.
import { fromHex, toHex } from '../../../sdk/src/bytes.js';
import { decodeTransaction } from '../../../sdk/src/transaction.js';
import type { Client } from '../../../sdk/src/http.js';
import { decodeLock } from '../../../sdk/src/lock.js';
import { getAddress, getAddressUtxos, getAsset } from '../../../sdk/src/node-client.js';
import { WalletError } from '../base/errors.js';

import { requireAccount, state, type WalletContext } from '../base/context.js';
import { limited, runBounded } from '../base/helpers.js';
import { displayText } from '../base/format.js';
import { isValidTicker } from '../../../sdk/src/address.js';
import {
  coinOf,
  emptyEntry,
  fetchAddressCoins,
  isFrozenBalance,
  lockOfAddress,
  mempoolTxs,
  NATIVE_HEX,
  outpointText,
  ownAddresses,
  pendingOf,
  recentSwapTxids,
  summariseMempool,
  UTXO_LIMIT,
  type AddressCoins,
  type BalanceEntry,
  type Coin,
  type MempoolItem,
} from './coins.js';
import { addressOf } from './addresses.js';
import { lastResultOf, scan, sync, syncedCoinSet } from './sync.js';

const coinSnapshots = new WeakMap<WalletContext, Map<string, { coins: Coin[]; at: number }>>();

function snapshots(ctx: WalletContext) {
  let m = coinSnapshots.get(ctx);
  if (!m) {
    m = new Map();
    coinSnapshots.set(ctx, m);
  }
  return m;
}

// Coins by height, txid (in the byte order of its hex text) and output. The
// keys are read once per coin: the first eight bytes of the txid as two
// numbers decide nearly every comparison without touching the rest.
export function sortCoins(coins: readonly Coin[]): Coin[] {
  const word = (b: Uint8Array, i: number) => ((b[i]! << 24) | (b[i + 1]! << 16) | (b[i + 2]! << 8) | b[i + 3]!) >>> 0;
  const keyed = coins.map((coin) => {
    const t = coin.outpoint.txid;
    return { coin, h: coin.height ?? 0, a: word(t, 0), b: word(t, 4), t };
  });
  const rest = (x: Uint8Array, y: Uint8Array) => {
    for (let i = 8; i < 32; i++) if (x[i] !== y[i]) return x[i]! - y[i]!;
    return 0;
  };
  keyed.sort(
    (x, y) => x.h - y.h || x.a - y.a || x.b - y.b || rest(x.t, y.t) || x.coin.outpoint.vout - y.coin.outpoint.vout,
  );
  return keyed.map((k) => k.coin);
}

// The confirmed coins a payment may spend: mature, not frozen for their
// address, not being spent in the mempool.
function spendableOf(answers: Iterable<AddressCoins>): Coin[] {
  const found: Coin[] = [];
  for (const a of answers) {
    for (const u of a.utxos) {
      if (u.mature === false || u.spent_in_mempool === true || typeof u.height !== 'number') continue;
      if (a.frozenAssets.has(String(u.asset))) continue;
      found.push(coinOf(u, a.used.lock));
    }
  }
  return sortCoins(found);
}

export async function listCoins(
  ctx: WalletContext,
  client: Client,
  account: number,
  excluded: ReadonlySet<string> = new Set(),
): Promise<Coin[]> {
  const { used } = await scan(ctx, client, account);
  const coins = spendableOf(await fetchAddressCoins(ctx, client, used));
  snapshots(ctx).set(`${state(ctx).network}|${account}`, { coins, at: ctx.scheduler.now() });
  return coins.filter((c) => !excluded.has(outpointText(c)));
}

export async function spendableCoins(
  ctx: WalletContext,
  client: Client,
  account: number,
  excluded: ReadonlySet<string> = new Set(),
  maxAgeMs = 0,
): Promise<Coin[]> {
  const snap = snapshots(ctx).get(`${state(ctx).network}|${account}`);
  if (maxAgeMs > 0 && snap && ctx.scheduler.now() - snap.at <= maxAgeMs)
    return snap.coins.filter((c) => !excluded.has(outpointText(c)));
  return listCoins(ctx, client, account, excluded);
}

// Built once per run's coin set: a payment after a run sorts nothing again.
const syncedLists = new WeakMap<ReadonlyMap<string, AddressCoins>, Coin[]>();

function syncedCoins(ctx: WalletContext, account: number, excluded: ReadonlySet<string>): Coin[] | undefined {
  const set = syncedCoinSet(ctx, account);
  if (!set) return undefined;
  let coins = syncedLists.get(set);
  if (!coins) {
    coins = spendableOf(set.values());
    syncedLists.set(set, coins);
  }
  // The account's own payments since that run have spent some of them. One
  // whose answer was lost counts too: the wallet sends it again as it is, so
  // another payment over its coins would silently undo it. Too few coins
  // left, the caller reads the account afresh, and that run sends it again
  // or lets it go.
  const spentSince = new Set<string>();
  const s = state(ctx);
  for (const p of (s.pending[s.network] ?? []) as Array<{ account?: number; hex?: string }>) {
    if (!p || p.account !== account || typeof p.hex !== 'string' || p.hex === '') continue;
    try {
      for (const i of decodeTransaction(fromHex(p.hex)).inputs)
        spentSince.add(`${toHex(i.prevout.txid)}:${i.prevout.vout}`);
    } catch {
      // unreadable: the check before signing still asks the node
    }
  }
  if (excluded.size === 0 && spentSince.size === 0) return coins.slice();
  return coins.filter((c) => {
    const name = outpointText(c);
    return !excluded.has(name) && !spentSince.has(name);
  });
}

// The account's own unconfirmed coins: the change of its pending and recent
// swap transactions the node still holds, and not replaced, that no other
// of them spends.
async function ownUnconfirmed(ctx: WalletContext, client: Client, account: number): Promise<MempoolItem[]> {
  const txids = [...new Set([...pendingOf(ctx, account).map((p) => p.txid), ...recentSwapTxids(ctx, account)])];
  if (txids.length === 0) return [];
  const held = (await mempoolTxs(ctx, client, txids)).filter((d) => !d.status?.replaced_by);
  return summariseMempool(held, ownAddresses(ctx, account)).coins;
}

// The account's own unconfirmed change counts as sendable: a payment may
// follow the previous one before its block. With `synced`, the confirmed
// coins are the last run's, and the caller checks with the node those it
// spends (`checkUnspent`) before anything is signed.
export async function sendableCoins(
  ctx: WalletContext,
  client: Client,
  account: number,
  excluded: ReadonlySet<string> = new Set(),
  options: { synced?: boolean } = {},
): Promise<Coin[]> {
  const confirmed =
    (options.synced ? syncedCoins(ctx, account, excluded) : undefined) ??
    (await listCoins(ctx, client, account, excluded));
  const unconfirmed = await ownUnconfirmed(ctx, client, account);
  if (unconfirmed.length === 0) return confirmed;
  const candidates = unconfirmed.filter((i) => !excluded.has(`${i.txid}:${i.vout}`));
  const addresses = [...new Set(candidates.map((i) => i.address))];
  const c = limited(ctx, client);
  const frozen = new Map<string, Set<string>>();
  await runBounded(addresses, async (address) => {
    const info = await getAddress(c, { address });
    frozen.set(address, new Set((info.balances ?? []).filter(isFrozenBalance).map((b) => String(b.asset))));
  });
  const out = [...confirmed];
  for (const i of candidates) {
    if (frozen.get(i.address)?.has(i.asset)) continue;
    const lock = lockOfAddress(ctx, account, i.address);
    if (lock === undefined) continue;
    out.push({
      outpoint: { txid: fromHex(i.txid), vout: i.vout },
      output: { asset: fromHex(i.asset), amount: i.amount, lock: decodeLock(lock) },
      coinbase: false,
    });
  }
  return out;
}

// The coins a transaction of the account spends, asked of the node again:
// each confirmed one must still be unspent at its address, mature, not
// being spent in the mempool and not frozen there; an unconfirmed one must
// be the account's own change, as a fresh read would offer it. A coin the
// last run saw in a block that has since been taken back is thus someone
// else's unconfirmed payment again, and refused. A stale coin set never
// reaches a signature.
export async function checkUnspent(
  ctx: WalletContext,
  client: Client,
  account: number,
  inputs: ReadonlyArray<{ txid: string; vout: number; lock: string }>,
): Promise<void> {
  const byLock = new Map<string, Array<{ txid: string; vout: number }>>();
  for (const i of inputs) {
    const list = byLock.get(i.lock) ?? [];
    list.push(i);
    byLock.set(i.lock, list);
  }
  const c = limited(ctx, client);
  const gone: string[] = [];
  // Asked only when some input is not in a block.
  let own: Promise<Map<string, MempoolItem>> | undefined;
  const ownCoins = () =>
    (own ??= ownUnconfirmed(ctx, client, account).then((l) => new Map(l.map((i) => [`${i.txid}:${i.vout}`, i]))));
  await runBounded([...byLock.entries()], async ([lock, wanted]) => {
    const address = addressOf(ctx, lock);
    const [list, info] = await Promise.all([
      getAddressUtxos(c, { address, limit: UTXO_LIMIT }),
      getAddress(c, { address }),
    ]);
    const frozen = new Set((info.balances ?? []).filter(isFrozenBalance).map((b) => String(b.asset)));
    const live = new Map<string, Record<string, unknown>>();
    for (const u of (list.utxos ?? []) as Array<Record<string, unknown>>)
      live.set(`${String(u.txid)}:${String(u.vout)}`, u);
    for (const w of wanted) {
      const name = `${w.txid}:${w.vout}`;
      const u = live.get(name);
      if (u && (typeof u.height === 'number' || u.spent_in_mempool === true)) {
        if (u.mature === false || u.spent_in_mempool === true || frozen.has(String(u.asset))) gone.push(name);
        continue;
      }
      const item = (await ownCoins()).get(name);
      if (!item || item.address !== address || frozen.has(item.asset)) gone.push(name);
    }
  });
  if (gone.length > 0)
    throw new WalletError(
      'prepared-expired',
      `${gone.length === 1 ? 'a coin' : `${gone.length} coins`} of this payment ${gone.length === 1 ? 'was' : 'were'} spent or changed since the wallet last looked (${gone[0]}); nothing was sent, prepare the payment again`,
    );
}

export interface CoinListItem extends BalanceEntry {
  name: string;
  native: boolean;
  supply?: { issued: bigint; burned: bigint; circulating: bigint; max: bigint | null };
  flags: { mintable: boolean; freezable: boolean; clawback: boolean };
  metadataHash?: string | null;
  issuerControls: { canMint: boolean; canFreezeOrClawback: boolean };
}

export async function assets(
  ctx: WalletContext,
  client: Client,
  options: { account?: number } = {},
): Promise<CoinListItem[]> {
  const account = options.account ?? state(ctx).selectedAccount;
  requireAccount(ctx, account);
  const last = lastResultOf(ctx, account) ?? (await sync(ctx, { account }));
  const controls = last.balances.filter((b) => b.authorityFor || b.controlFor);
  const listed: BalanceEntry[] = last.balances.filter((b) => !b.authorityFor && !b.controlFor).map((b) => ({ ...b }));
  const have = new Set(listed.map((b) => b.asset));
  for (const c of controls) {
    const target = c.authorityFor ?? c.controlFor!;
    if (have.has(target)) continue;
    have.add(target);
    listed.push(emptyEntry(target, null, 0));
  }
  const live = (b: BalanceEntry) => b.spendable + b.pendingIn > 0n;
  const c = limited(ctx, client);
  return runBounded(listed, async (b): Promise<CoinListItem> => {
    const issuerControls = {
      canMint: controls.some((x) => x.authorityFor === b.asset && live(x)),
      canFreezeOrClawback: controls.some((x) => x.controlFor === b.asset && live(x)),
    };
    if (b.asset === NATIVE_HEX) {
      return {
        ...b,
        name: 'Corvane',
        native: true,
        flags: { mintable: false, freezable: false, clawback: false },
        issuerControls: { canMint: false, canFreezeOrClawback: false },
      };
    }
    try {
      const a = await getAsset(c, { idOrTicker: b.asset });
      // The balance keeps the label it was counted with; only the native
      // coin's id is the native coin.
      return {
        ...b,
        ticker: b.ticker ?? (isValidTicker(String(a.ticker ?? '')) ? a.ticker : null),
        decimals: b.ticker ? b.decimals : a.decimals,
        name: displayText(a.name),
        native: false,
        supply: { issued: a.issued, burned: a.burned, circulating: a.circulating, max: a.max_supply ?? null },
        flags: { mintable: a.mintable === true, freezable: a.freezable === true, clawback: a.clawback === true },
        metadataHash: a.metadata_hash ?? null,
        issuerControls,
      };
    } catch {
      return {
        ...b,
        name: b.ticker ?? b.asset.slice(0, 12),
        native: false,
        flags: { mintable: false, freezable: false, clawback: false },
        issuerControls,
      };
    }
  });
}
