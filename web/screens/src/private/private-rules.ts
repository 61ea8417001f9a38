// The texts and choices of the Private section: the modes, the coins that
// may be held privately and the points of a reviewed private payment.
import { formatAmount, NATIVE_ASSET_HEX, shortenMiddle } from '../../../engine/src/index';
import { big } from '../app/money-rules';
import type { Amount, PrivateCoin, PrivateMode, SyncResult } from '../wallet-api';

export const MODES: readonly { mode: PrivateMode; label: string; icon: string }[] = [
  { mode: 'send', label: 'Pay privately', icon: 'send' },
  { mode: 'shield', label: 'Make private', icon: 'eyeOff' },
  { mode: 'unshield', label: 'Make public', icon: 'eye' },
];

export const modeLabel = (mode: PrivateMode) => MODES.find((m) => m.mode === mode)!.label;

export function modeText(mode: PrivateMode, ticker: string): string {
  switch (mode) {
    case 'shield':
      return `Moves ${ticker} from your public balance into your private balance. That you did it, and how much, is public; payments from your private balance are not.`;
    case 'send':
      return 'Pays from your private balance. Everyone sees who paid whom and which coin, but not how much: only the recipient (and an auditor you add) can read the amount.';
    case 'unshield':
      return `Moves ${ticker} from your private balance back to a public address. The amount that leaves the private pool is public.`;
  }
}

export interface PrivateState {
  ready: boolean;
  balance: bigint;
  pending: bigint;
  assets: { asset: string; balance: bigint; pending: bigint }[];
  falseEnvelopes: number;
}

// The private part of a sync result, when the account has one.
export function privateState(sync: SyncResult | undefined): PrivateState | undefined {
  const p = sync?.private as Record<string, unknown> | undefined;
  if (!p || typeof p !== 'object') return undefined;
  const list = Array.isArray(p.assets) ? (p.assets as Record<string, unknown>[]) : [];
  const fe = p.falseEnvelopes;
  return {
    ready: p.ready === true,
    balance: big(p.balance as Amount | undefined),
    pending: big(p.pending as Amount | undefined),
    assets: list.map((a) => ({
      asset: String(a.asset),
      balance: big(a.balance as Amount),
      pending: big(a.pending as Amount),
    })),
    falseEnvelopes: Array.isArray(fe) ? fe.length : typeof fe === 'number' ? fe : 0,
  };
}

// The coins offered, the native one first; the engine's list may lack it.
export function offeredCoins(list: readonly PrivateCoin[] | undefined, sync: SyncResult | undefined): PrivateCoin[] {
  const out = [...(list ?? [])];
  if (!out.some((c) => c.asset === NATIVE_ASSET_HEX)) {
    const native = sync?.balances?.find((b) => b.asset === NATIVE_ASSET_HEX);
    const p = privateState(sync);
    out.unshift({
      asset: NATIVE_ASSET_HEX,
      ticker: 'CRVN',
      decimals: 8,
      eligible: true,
      disclosed: false,
      public: big(native?.spendable),
      private: p?.balance ?? 0n,
      pending: p?.pending ?? 0n,
    });
  }
  return out;
}

export function coinLabel(c: PrivateCoin): string {
  let t = c.ticker || c.asset.slice(0, 8);
  if (c.disclosed && c.eligible) t += ' · disclosure key';
  if (!c.eligible) t += ` (${c.why || 'not available'})`;
  return t;
}

export const falseEnvelopeText = (n: number) =>
  `${n} payment${n === 1 ? '' : 's'} to you came with a false amount and could not be counted. Ask the sender to pay again.`;

export const stripCk = (text: string) => text.trim().replace(/^ck=/, '');

export interface ConfidentialSummary {
  mode: PrivateMode;
  amount: Amount;
  decimals: number;
  ticker: string;
  to?: string;
  hiddenChange: Amount;
  auditor: boolean;
  fee: Amount;
  size: number;
  asset?: string;
}

export function reviewPoints(c: ConfidentialSummary): string[] {
  const points: string[] = [];
  if (c.mode === 'send') points.push('Others see a payment between these addresses, not the amount.');
  if (c.mode === 'shield') points.push('Leaves your public balance; arrives in your private balance.');
  if (c.mode === 'send' || c.mode === 'unshield')
    points.push(`Private change back to you: ${formatAmount(c.hiddenChange, c.decimals, c.ticker)}`);
  if (c.ticker !== 'CRVN')
    points.push(`Which coin moved (${c.ticker}) is public; the amount is not. The fee is paid in CRVN.`);
  if (c.auditor) points.push('Your auditor can read this amount.');
  points.push(
    `Network fee ${formatAmount(c.fee, 8, 'CRVN')} (${Math.round(c.size / 1024)} kB: private payments carry a proof)`,
  );
  return points;
}

export const reviewTo = (c: ConfidentialSummary) => (c.to ? `to ${shortenMiddle(c.to, 10)}` : undefined);
