// The texts of the Subscriptions section: durations to a tenth of a day,
// period states and the numbers the forms hand to the engine.
import { formatAmount, shortenMiddle } from '../../../engine/src/index';
import { DEFAULT_SPACING } from './protect-rules';
import type { Amount, SubscriptionOffer } from '../wallet-api';

export const DEFAULT_PERIODS = 3;
export const PERIOD_CHOICES = [1, 3, 6, 12] as const;

// Days to one decimal from a day up, hours below.
export function periodDuration(blocks: number, spacing = DEFAULT_SPACING): string {
  const seconds = blocks * spacing;
  const days = seconds / 86_400;
  if (days >= 1) {
    const shown = Math.round(days * 10) / 10;
    return `${shown} ${shown === 1 ? 'day' : 'days'}`;
  }
  return `${Math.max(1, Math.round(seconds / 3600))} h`;
}

export const PERIOD_STATES: Record<string, string> = {
  upcoming: 'Not started: you can cancel it',
  collectable: 'Started: the merchant can collect it',
  returnable: 'Not collected in time: it comes back to you',
  paid: 'Paid',
  cancelled: 'Cancelled: back with you',
};

export function periodTitle(
  p: { index: number; state: string; blocksUntil: number },
  spacing = DEFAULT_SPACING,
): string {
  const base = `Period ${p.index + 1}: ${PERIOD_STATES[p.state] ?? p.state}`;
  return p.state === 'upcoming' ? `${base} (starts in ${periodDuration(p.blocksUntil, spacing)})` : base;
}

const crvn = (v: Amount) => formatAmount(BigInt(v), 8, 'CRVN');
export const periodsText = (n: number) => `${n} period${n === 1 ? '' : 's'}`;

export const prefundOf = (offer: Pick<SubscriptionOffer, 'periods'>) => offer.periods ?? DEFAULT_PERIODS;

export function offerLines(offer: SubscriptionOffer, periods: number, spacing = DEFAULT_SPACING) {
  const every = periodDuration(offer.every, spacing);
  return {
    price: `${crvn(offer.amount)} every ${every}`,
    to: `${offer.name ? `${offer.name} ` : ''}${shortenMiddle(offer.merchant, 10)}`,
    points: [
      `${crvn(BigInt(offer.amount) * BigInt(periods))} leaves your balance now, one coin per period.`,
      `The merchant can collect period 1 now, period 2 in ${every}, and so on.`,
      'Cancel any time: every period that has not started comes back to you.',
    ],
  };
}

export function paysLine(
  s: { amount: Amount; periodBlocks: number; active: boolean; prepaidUntil: number },
  tip: number,
  spacing = DEFAULT_SPACING,
): string {
  const head = `${crvn(s.amount)} every ${periodDuration(s.periodBlocks, spacing)} · `;
  if (!s.active) return `${head}ended`;
  return `${head}pre-funded until block ${s.prepaidUntil} (${periodDuration(Math.max(0, s.prepaidUntil - tip), spacing)})`;
}

// The link form: a plan, a price, days above 0; empty or 0 periods ask for 3.
export function linkRequest(form: { plan: string; price: string; days: string; periods: string }) {
  const days = Number(form.days);
  if (!form.plan.trim() || !form.price.trim() || !(Number.isFinite(days) && days > 0)) return undefined;
  const periods = Number(form.periods);
  return {
    plan: form.plan.trim(),
    amount: form.price.trim(),
    everyDays: days,
    periods: Number.isInteger(periods) && periods > 0 ? periods : DEFAULT_PERIODS,
  };
}
