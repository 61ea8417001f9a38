// The texts and number rules of the instant-payments section: amounts as
// the daemon's base units, channel rows, history lines and app tokens.
import { formatAmount, NATIVE_ASSET_HEX, shortenMiddle } from '../../../engine/src/index';
import type { Amount } from '../wallet-api';

export const DEFAULT_DAEMON_URL = 'http://127.0.0.1:9737';
export const MIN_TOKEN_CHARS = 8;
export const MAX_DESCRIPTION = 256;
export const REFRESH_MS = 10_000;
export const INVOICE_POLL_MS = 2_000;

const DECIMALS = 8;
const AMOUNT = /^(\d+)(?:\.(\d{1,8}))?$/;

// A typed CRVN amount in base units: digits, optionally a point and one to
// eight digits. Anything else is not an amount.
export function parseCrvn(text: string): bigint | undefined {
  const m = AMOUNT.exec(text);
  if (!m) return undefined;
  return BigInt(m[1]!) * 10n ** BigInt(DECIMALS) + BigInt((m[2] ?? '').padEnd(DECIMALS, '0'));
}

export function toUnits(v: unknown): bigint | undefined {
  if (typeof v === 'bigint') return v;
  if (typeof v === 'number' && Number.isSafeInteger(v)) return BigInt(v);
  if (typeof v === 'string' && /^\d+$/.test(v)) return BigInt(v);
  return undefined;
}

export function amountShown(units: Amount | bigint, asset: string = NATIVE_ASSET_HEX): string {
  const a = asset.toLowerCase();
  if (a === NATIVE_ASSET_HEX) return formatAmount(units, DECIMALS, 'CRVN');
  return `${BigInt(units)} units of ${shortenMiddle(a, 6)}`;
}

// An amount the daemon may or may not have sent: "—" when it did not.
export function maybeAmount(v: unknown, asset?: string): string {
  const u = toUnits(v);
  return u === undefined ? '—' : amountShown(u, asset ?? NATIVE_ASSET_HEX);
}

export const channelCount = (n: number) => `${n} channel${n === 1 ? '' : 's'}`;

// "shutting_down" reads "shutting down": the first underscore only.
export const statusText = (status: string) => status.replace('_', ' ');

export const expiresText = (expired: boolean, secondsLeft: number) =>
  expired ? 'expired' : `in ${Math.ceil(secondsLeft / 60)} min`;

export interface ChannelRow {
  id: string;
  isPublic: boolean;
  status: string;
  asset: string;
  local: bigint | undefined;
  remote: bigint | undefined;
  toSelfDelay: number | undefined;
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');

export function channelRow(c: Record<string, unknown>): ChannelRow {
  const delay = c.to_self_delay;
  return {
    id: text(c.channel_id) || text(c.id),
    isPublic: c.public === true,
    status: text(c.status),
    asset: text(c.asset) || NATIVE_ASSET_HEX,
    local: toUnits(c.local_balance),
    remote: toUnits(c.remote_balance),
    toSelfDelay: typeof delay === 'number' && Number.isSafeInteger(delay) && delay >= 0 ? delay : undefined,
  };
}

export const closable = (status: string) => status === 'active' || status === 'funding';

const waitText = (delay: number | undefined) =>
  delay === undefined
    ? 'your funds then wait the channel’s delay'
    : `your funds then wait ${delay} block${delay === 1 ? '' : 's'}`;

// The three-way question of closing an active channel.
export const closeQuestion = (row: ChannelRow) =>
  `Close channel ${shortenMiddle(row.id, 6)}? A cooperative close settles with the peer at once. ` +
  `A force-close needs no peer, but ${waitText(row.toSelfDelay)}.`;

// A channel still being funded can only be force-closed: a yes/no question.
export const fundingQuestion = (row: ChannelRow) =>
  `Force-close channel ${shortenMiddle(row.id, 6)}? It is still being funded and cannot be closed cooperatively; ` +
  `${waitText(row.toSelfDelay)}.\n\nCancel keeps it open.`;

// What the person confirms before a payment leaves.
export const payQuestion = (amount: string, fee: string, payee: string) =>
  `Pay ${amount} to node ${shortenMiddle(payee, 12)}? The network fee is ${fee}.`;

export interface HistoryLine {
  key: string;
  at: number;
  sent: boolean;
  amount: string;
  detail: string;
}

export function historyLine(
  entry: { kind: string; at: number; payment?: unknown; invoice?: unknown },
  i: number,
): HistoryLine {
  if (entry.kind === 'sent') {
    const p = (entry.payment ?? {}) as Record<string, unknown>;
    const asset = text(p.asset) || NATIVE_ASSET_HEX;
    const status = text(p.status);
    return {
      key: `s${i}-${text(p.hash) || text(p.payment_hash)}`,
      at: entry.at,
      sent: true,
      amount: `\u2212${maybeAmount(p.amount, asset)}${status && status !== 'succeeded' ? ` (${status})` : ''}`,
      detail: `fee ${maybeAmount(p.fee, asset)}`,
    };
  }
  const inv = (entry.invoice ?? {}) as Record<string, unknown>;
  const asset = text(inv.asset) || NATIVE_ASSET_HEX;
  return {
    key: `r${i}-${text(inv.hash) || text(inv.payment_hash)}`,
    at: entry.at,
    sent: false,
    amount: `+${maybeAmount(inv.received ?? inv.amount, asset)}`,
    detail: text(inv.description),
  };
}

export const localDate = (unixSeconds: number) => new Date(unixSeconds * 1000).toLocaleDateString();
export const localDateTime = (unixSeconds: number) => new Date(unixSeconds * 1000).toLocaleString();

export interface TokenRow {
  id: string;
  name: string;
  line: string;
}

const seconds = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : undefined);

// A token's scope as the daemon names it; a full-access token is never
// called read-only.
function scopeText(scope: unknown): string {
  const all = Array.isArray(scope) ? scope.map(String) : typeof scope === 'string' ? [scope] : [];
  if (all.length === 1 && all[0] === 'receive') return 'Receive only';
  if (all.length === 1 && all[0] === 'read') return 'Read only';
  return all.length ? all.join(', ') : 'Read only';
}

export function tokenRow(t: unknown): TokenRow {
  const r = (t ?? {}) as Record<string, unknown>;
  const added = seconds(r.created_at);
  const used = seconds(r.last_used_at);
  return {
    id: text(r.id),
    name: text(r.name),
    line:
      scopeText(r.scope) +
      (added !== undefined ? ` · added ${localDate(added)}` : '') +
      (used !== undefined ? ` · last used ${localDate(used)}` : ' · not used yet'),
  };
}

export const payAppName = (store: string) => (store.trim() ? `Corvane Pay — ${store.trim()}` : 'Corvane Pay');
