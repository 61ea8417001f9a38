// The text and number rules of the money screens: balances, activity rows,
// filters, search and the fields a person types amounts into.
import { NATIVE_ASSET_HEX, shortenMiddle, tickerLabel } from '../../../engine/src/base/format';
import { parseAddress } from '../../../sdk/src/address';
import type {
  ActivityEntry,
  ActivityPrivate,
  ActivityRecall,
  Amount,
  BalanceEntry,
  CoinList,
  SyncResult,
} from '../wallet-api';

export const big = (v: Amount | undefined | null): bigint => (v === undefined || v === null ? 0n : BigInt(v));

export const plural = (n: number | bigint, word: string) => `${n} ${word}${BigInt(n) === 1n ? '' : 's'}`;
export const blocks = (n: number) => plural(n, 'block');

// Only digits for a fee rate, digits and points for an amount.
export const digitsOnly = (text: string) => text.replace(/[^0-9]/g, '');
export const amountChars = (text: string) => text.replace(/[^0-9.]/g, '');

const POSITIVE = 'Enter a positive amount, like 25 or 0.5.';

// What is wrong with an amount as typed, for a coin of `decimals` places, or
// nothing. An empty field is not wrong yet.
export function amountProblem(text: string, decimals = 8, ticker = 'CRVN'): string | undefined {
  const t = text.trim();
  if (t === '') return undefined;
  const m = /^(\d*)(?:\.(\d*))?$/.exec(t);
  if (!m || !/[1-9]/.test(t)) return POSITIVE;
  if ((m[2] ?? '').length > decimals)
    return decimals === 0
      ? `${ticker} has no decimals: enter a whole amount.`
      : `${ticker} has at most ${decimals} decimal${decimals === 1 ? '' : 's'}.`;
  return undefined;
}

const ADDRESS_DATA_CHARS = 60;

// What is wrong with an address as typed, or nothing: a typo is caught while
// the person still has the recipient's text at hand, not at review.
export function addressProblem(text: string, network: string): string | undefined {
  const t = text.trim();
  if (t === '') return undefined;
  try {
    parseAddress(t, network);
    return undefined;
  } catch (e) {
    const why = e instanceof Error ? e.message : '';
    // Every address carries a 33-byte payload after its last "1": 60
    // characters with the kind and the checksum. Fewer is a text cut short.
    const data = t.slice(t.lastIndexOf('1') + 1);
    if (t.includes('1') && data.length < ADDRESS_DATA_CHARS && /^[02-9ac-hj-np-z]*$/i.test(data))
      return 'This address is incomplete: check that you copied all of it.';
    if (/checksum/i.test(why))
      return 'This address has a typo: its checksum does not match. Copy it again from the recipient.';
    const other = /for network '([^']*)'/.exec(why);
    if (other) return `This is not a ${network} address: it starts with "${other[1]}1".`;
    return `This is not a ${network} address. Check it with the recipient.`;
  }
}

// What a person types into an amount field: digits and points, and a minus
// sign kept so that the field can refuse it rather than drop it unseen.
export const amountInput = (text: string) => text.replace(/[^0-9.-]/g, '');

// A positive decimal amount with at most `decimals` places, as a request may carry it.
export function isPositiveAmount(text: string, decimals = 8): boolean {
  const m = /^(\d*)(?:\.(\d*))?$/.exec(text);
  if (!m || text === '' || text === '.') return false;
  const whole = m[1] ?? '';
  const fraction = m[2] ?? '';
  if (whole === '' && fraction === '') return false;
  if (fraction.length > decimals) return false;
  return /[1-9]/.test(whole + fraction);
}

// ---- overview

export interface OverviewFigures {
  native: BalanceEntry | undefined;
  others: BalanceEntry[];
  total: bigint;
  privateBalance: bigint;
  available: bigint;
  fromSwap: bigint;
  incoming: bigint;
  leaving: bigint;
  maturing: bigint;
}

export function privateBalanceOf(sync: SyncResult | undefined, asset = NATIVE_ASSET_HEX): bigint {
  const p = sync?.private as
    | { balance?: Amount; assets?: Record<string, { balance?: Amount }> | Array<{ asset: string; balance?: Amount }> }
    | undefined;
  if (!p || typeof p !== 'object') return 0n;
  if (asset === NATIVE_ASSET_HEX) return big(p.balance);
  const assets = p.assets;
  if (Array.isArray(assets)) return big(assets.find((a) => a.asset === asset)?.balance);
  return big(assets?.[asset]?.balance);
}

export function overviewFigures(
  sync: SyncResult | undefined,
  list: Pick<CoinList, 'main'> | undefined,
): OverviewFigures {
  const balances = sync?.balances ?? [];
  const native = balances.find((b) => b.asset === NATIVE_ASSET_HEX);
  const inMain = new Set(list?.main.map((c) => c.asset));
  const others = balances.filter(
    (b) =>
      b.asset !== NATIVE_ASSET_HEX &&
      (big(b.total) !== 0n || big(b.immature) !== 0n || big(b.frozen) !== 0n) &&
      (!list || inMain.has(b.asset) || !!b.authorityFor || !!b.controlFor),
  );
  const privateBalance = privateBalanceOf(sync);
  const fromSwap = big(native?.pendingSwap);
  const incoming = big(native?.pendingIn) - fromSwap + big(native?.recallIn);
  return {
    native,
    others,
    total: big(native?.total) + privateBalance,
    privateBalance,
    available: big(native?.spendable),
    fromSwap,
    incoming: incoming < 0n ? 0n : incoming,
    leaving: big(native?.pendingOut),
    maturing: big(native?.immature),
  };
}

// ---- activity

// Typed views of the open-ended parts of an activity entry.
export function recallOf(e: ActivityEntry): ActivityRecall | undefined {
  const r = e.recall;
  if (!r || (r.role !== 'incoming' && r.role !== 'outgoing')) return undefined;
  return r as unknown as ActivityRecall;
}

export const privateOf = (e: ActivityEntry): ActivityPrivate | undefined => e.private as ActivityPrivate | undefined;

export type ActivityFilter = 'all' | 'received' | 'sent' | 'private' | 'pending';

export function matchesSearch(entry: ActivityEntry, search: string): boolean {
  const q = search.trim().toLowerCase();
  if (!q) return true;
  if (entry.txid.toLowerCase().includes(q)) return true;
  if (entry.counterparties.some((c) => c.toLowerCase().includes(q))) return true;
  return entry.changes.some((c) => (c.ticker ? c.ticker.toLowerCase() : 'crvn') === q);
}

export function matchesFilter(entry: ActivityEntry, filter: ActivityFilter): boolean {
  switch (filter) {
    case 'all':
      return true;
    case 'pending':
      return entry.status === 'pending';
    case 'private':
      return !!entry.private;
    case 'sent':
    case 'received':
      return entry.category === filter;
  }
}

export function filterActivity(
  list: readonly ActivityEntry[],
  filter: ActivityFilter,
  search: string,
): ActivityEntry[] {
  return list.filter((e) => matchesFilter(e, filter) && matchesSearch(e, search));
}

export const CATEGORY_LABELS: Record<string, string> = {
  sent: 'Sent',
  received: 'Received',
  self: 'To yourself',
  protect: 'Moved into protection',
  'issuer-action': 'Issuer action',
};

export const CATEGORY_ICONS: Record<string, string> = {
  sent: 'send',
  received: 'receive',
  self: 'self',
  protect: 'shield',
  'issuer-action': 'issuer',
};

export type PrivateText = { title: string; note: string; detail: string };

export function rowIcon(e: ActivityEntry): string {
  if (e.status === 'pending') return 'clock';
  const p = privateOf(e);
  if (p && (p.mode === 'shield' || p.mode === 'setup')) return 'eyeOff';
  return CATEGORY_ICONS[e.category] ?? 'activity';
}

export function rowTitle(e: ActivityEntry, privateText?: PrivateText): string {
  if (e.private && privateText) return privateText.title;
  if (e.settles) return e.settles.kind === 'claim' ? 'Claimed' : 'Recalled';
  return CATEGORY_LABELS[e.category] ?? e.category;
}

export function rowLine(e: ActivityEntry, privateText?: PrivateText): string {
  const p = privateOf(e);
  if (p) {
    const to = p.to;
    if (to && p.mode !== 'self' && e.category !== 'self') return `To ${shortenMiddle(to, 8)}`;
    if (privateText) return privateText.note;
  }
  const first = e.counterparties[0];
  if (e.settles && first)
    return `${e.settles.kind === 'claim' ? 'From' : 'Taken back from'} ${shortenMiddle(first, 8)}`;
  if (e.category === 'self') return 'Between your addresses';
  const into = e.protection as { label?: unknown } | undefined;
  if (e.category === 'protect' && typeof into?.label === 'string' && into.label !== '') return `Into ${into.label}`;
  if (first && (e.category === 'received' || e.category === 'sent')) {
    return `${e.category === 'received' ? 'From' : 'To'} ${shortenMiddle(first, 8)}`;
  }
  return `Transaction ${shortenMiddle(e.txid, 6)}`;
}

export function confirmationsText(e: ActivityEntry, locale?: string): string {
  if (e.status === 'pending') return 'Waiting for a block';
  const n = e.confirmations ?? 0;
  return `${n.toLocaleString(locale)} confirmation${n === 1 ? '' : 's'}`;
}

export function rowLabel(e: ActivityEntry, title: string): string {
  return `${title}${e.private ? ', private' : ''}, ${e.status === 'pending' ? 'pending' : 'confirmed'}, transaction ${shortenMiddle(e.txid, 6)}`;
}

// The sign a private entry's amount carries: + received, − sent, none otherwise.
export function privateSign(e: ActivityEntry): '+' | '-' | '' {
  const mode = privateOf(e)?.mode;
  if (mode === 'receive') return '+';
  if (mode === 'send') return '-';
  if (mode === 'unshield' && e.category !== 'self') return '-';
  return '';
}

export function incomingRecallNote(r: ActivityRecall): string {
  if (r.open && r.blocksLeft !== undefined && r.blocksLeft > 0) return `arriving · yours in ${blocks(r.blocksLeft)}`;
  switch (r.outcome) {
    case 'recalled':
      return 'taken back by the sender';
    case 'claimed':
      return 'claimed · see "Claimed"';
    default:
      return 'arrived · being claimed';
  }
}

export function recallTicker(r: ActivityRecall): string {
  if (r.asset === NATIVE_ASSET_HEX) return 'CRVN';
  return r.ticker ? tickerLabel(r.asset, r.ticker) : `${r.asset.slice(0, 6)}…`;
}

// ---- coins

export const TRUST_BADGES: Record<string, { label: string; tooltip: string }> = {
  native: { label: 'Network coin', tooltip: 'CRVN pays every network fee' },
  verified: { label: 'Verified issuer', tooltip: 'Registered with the issuer service; its signed public log verifies' },
  added: { label: 'Added by you', tooltip: 'You added this coin by ticker or asset id' },
  unchecked: { label: 'Not checked', tooltip: 'No issuer service is configured or reachable to check this coin' },
  unverified: { label: 'Unverified', tooltip: 'The issuer service does not vouch for this coin' },
};

export function lookAlikeText(
  trust: string,
  lookAlikes: readonly { ticker: string; verified: boolean }[],
): { alert: boolean; text: string } | undefined {
  if (lookAlikes.length === 0) return undefined;
  if (trust === 'verified' || trust === 'native') {
    const tickers = lookAlikes.map((l) => l.ticker).join(', ');
    return { alert: false, text: `Watch out: ${tickers} imitate${lookAlikes.length === 1 ? 's' : ''} this ticker.` };
  }
  const tickers = lookAlikes.map((l) => `${l.ticker}${l.verified ? ' (verified)' : ''}`).join(', ');
  return { alert: true, text: `Looks like ${tickers} but is a different coin. Check the asset id.` };
}

// ---- send

// The native coin cannot pay the fee of a payment in another coin: the engine's
// shortfall error names the asset it lacks.
export function feeShortfall(error: unknown, asset: string): boolean {
  if (asset === NATIVE_ASSET_HEX || typeof error !== 'object' || error === null) return false;
  const e = error as { code?: unknown; asset?: unknown };
  return e.code === 'insufficient-funds' && e.asset === NATIVE_ASSET_HEX;
}

export interface SpendableCoin {
  asset: string;
  ticker?: string | null;
  decimals: number;
  spendable: bigint;
}

export function spendableCoins(sync: SyncResult | undefined): SpendableCoin[] {
  const balances = sync?.balances ?? [];
  const out: SpendableCoin[] = [];
  const native = balances.find((b) => b.asset === NATIVE_ASSET_HEX);
  out.push({
    asset: NATIVE_ASSET_HEX,
    ticker: 'CRVN',
    decimals: native?.decimals ?? 8,
    spendable: big(native?.spendable),
  });
  for (const b of balances) {
    if (b.asset !== NATIVE_ASSET_HEX && big(b.spendable) > 0n) {
      out.push({ asset: b.asset, ticker: b.ticker ?? null, decimals: b.decimals, spendable: big(b.spendable) });
    }
  }
  return out;
}

export const dayText = (days: number) => `${days} day${days === 1 ? '' : 's'}`;
