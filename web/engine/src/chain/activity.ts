// One activity entry per transaction: what it changed for the account, who
// was on the other side, and what issuers did in it.
import { coinHrp, parseAddress, lockToAddress } from '../../../sdk/src/address.js';
import type { NetworkName } from '../../../sdk/src/networks.js';

import { NATIVE_HEX, NATIVE_TICKERS } from './coins.js';
import type { ActivityChange, ActivityEntry, TxDetailJson } from '../base/records.js';

export type { ActivityChange, ActivityEntry } from '../base/records.js';

// An input the node left without its address gets it from the spent output
// when both transactions are in the list.
export function fillInputs(txs: readonly TxDetailJson[]): void {
  const byId = new Map(txs.map((t) => [t.txid, t]));
  for (const t of txs) {
    for (const i of t.inputs ?? []) {
      if (typeof i.address === 'string' || i.txid === undefined || i.vout === undefined) continue;
      const o = byId.get(i.txid)?.outputs?.find((x, idx) => (x.n ?? idx) === i.vout);
      if (!o) continue;
      if (typeof o.address === 'string') i.address = o.address;
      if (o.amount !== undefined) i.amount = o.amount;
      if (o.asset !== undefined) i.asset = o.asset;
      if (o.ticker !== undefined) i.ticker = o.ticker;
      if (o.decimals !== undefined) i.decimals = o.decimals;
    }
  }
}

const short = (asset: string | undefined) => (asset ?? '').slice(0, 8);

export function activityEntry(
  t: TxDetailJson,
  own: ReadonlySet<string>,
  tipHeight: number,
  network: NetworkName,
): ActivityEntry {
  const net = new Map<string, ActivityChange>();
  const add = (
    asset: string | undefined,
    ticker: string | null | undefined,
    decimals: number | undefined,
    amount: bigint,
  ) => {
    const a = asset ?? NATIVE_HEX;
    const c = net.get(a) ?? {
      asset: a,
      ticker: ticker ?? null,
      decimals: decimals ?? (a === NATIVE_HEX ? 8 : 0),
      amount: 0n,
    };
    if (!c.ticker && ticker) c.ticker = ticker;
    if (decimals !== undefined && !net.has(a)) c.decimals = decimals;
    else if (decimals !== undefined && c.decimals === 0) c.decimals = decimals;
    c.amount += amount;
    net.set(a, c);
  };
  const isOwn = (a: string | null | undefined) => typeof a === 'string' && own.has(a);
  let spendsOwn = false;
  for (const i of t.inputs ?? []) {
    if (isOwn(i.address) && i.amount !== undefined) {
      spendsOwn = true;
      add(i.asset, i.ticker, i.decimals, -i.amount);
    } else if (isOwn(i.address)) spendsOwn = true;
  }
  for (const o of t.outputs ?? [])
    if (isOwn(o.address) && o.amount !== undefined) add(o.asset, o.ticker, o.decimals, o.amount);
  const changes = [...net.values()].filter((c) => c.amount !== 0n);

  const actions: string[] = [];
  for (const i of t.issuances ?? []) actions.push(`issued ${i.amount ?? 0n} ${i.ticker ?? ''}`);
  for (const m of t.mints ?? []) actions.push(`minted ${m.amount ?? 0n} ${m.ticker || short(m.asset)}`);
  for (const f of t.freezes ?? [])
    actions.push(`${f.frozen ? 'froze' : 'unfroze'} ${f.ticker || short(f.asset)} at ${f.address || 'a lock'}`);
  if ((t.clawback_inputs ?? []).length > 0) actions.push(`clawed back ${t.clawback_inputs!.length} input(s)`);

  const allOutputsOwn = (t.outputs ?? []).every((o) => isOwn(o.address));
  const category =
    actions.length > 0 ? 'issuer-action' : spendsOwn && allOutputsOwn ? 'self' : spendsOwn ? 'sent' : 'received';

  const sides =
    category === 'received' ? (t.inputs ?? []).map((i) => i.address) : (t.outputs ?? []).map((o) => o.address);
  const others = sides.filter((a): a is string => typeof a === 'string' && a !== '' && !own.has(a));
  const coin = prefixCoin(category, changes);
  const counterparties = [...new Set(others.map((a) => (coin ? withCoinPrefix(a, coin, network) : a)))];

  const entry: ActivityEntry = {
    txid: t.txid,
    category,
    status: t.status?.confirmed ? 'confirmed' : 'pending',
    changes,
    counterparties,
    issuerActions: actions,
  };
  const h = t.status?.block_height;
  if (t.status?.confirmed && typeof h === 'number') {
    entry.height = h;
    entry.confirmations = Math.max(0, tipHeight - h + 1);
  }
  if (spendsOwn && t.fee !== undefined) entry.fee = t.fee;
  return entry;
}

// The one issued coin an entry moves in its direction, whose prefix the
// other side's address is shown with.
function prefixCoin(category: string, changes: readonly ActivityChange[]): string | undefined {
  const native = changes.find((c) => c.asset === NATIVE_HEX)?.amount ?? 0n;
  const issued = changes.filter((c) => c.asset !== NATIVE_HEX);
  if (category === 'received') {
    const pos = issued.filter((c) => c.amount > 0n);
    if (pos.length === 1 && native >= 0n) return pos[0]!.ticker ?? undefined;
  } else if (category === 'sent') {
    const neg = issued.filter((c) => c.amount < 0n);
    if (neg.length === 1 && native <= 0n) return neg[0]!.ticker ?? undefined;
  }
  return undefined;
}

export function withCoinPrefix(address: string, ticker: string, network: NetworkName): string {
  if (NATIVE_TICKERS.has(ticker.toUpperCase())) return address;
  try {
    const p = parseAddress(address, network);
    if (p.ticker !== null) return address;
    return lockToAddress(p.lock, coinHrp(ticker, network));
  } catch {
    return address;
  }
}
