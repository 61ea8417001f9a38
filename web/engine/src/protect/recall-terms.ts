// What a send needs to know of recallable payments before it is built:
// the person's recall settings, whether the network runs the guards (and
// their later upgrades), and whether this payment is made recallable. Below
// both sending and the recall list, which build on it.
import { deadlineBase } from '../chain/heights.js';
import { toHex } from '../../../sdk/src/bytes.js';
import type { Client } from '../../../sdk/src/http.js';
import { LockKind, type Lock } from '../../../sdk/src/lock.js';
import { getDeployments } from '../../../sdk/src/node-client.js';
import { recallablePayment, type RecallablePayment, type RecallableRecord } from '../../../sdk/src/recall.js';
import { blocksForMinutes } from '../../../sdk/src/intents.js';
import { NETWORKS } from '../../../sdk/src/networks.js';

import { lockKey } from '../chain/addresses.js';
import { NATIVE_HEX } from '../chain/coins.js';
import { state, type WalletContext } from '../base/context.js';
import { WalletError } from '../base/errors.js';
import { checkedClient } from '../base/network.js';

export interface RecallSettings {
  firstTimeRecipients: boolean;
  minutes: number;
}

export const DEFAULT_RECALL_SETTINGS: Readonly<RecallSettings> = Object.freeze({
  firstTimeRecipients: true,
  minutes: 10,
});
export const ACTIVE_FRESH_MS = 600_000;
export const INACTIVE_FRESH_MS = 30_000;
export type RecallOutcome = 'recalled' | 'claimed';

interface RecallMemory {
  guardsCache: Map<string, { at: number; active: boolean }>;
  recallCache: Map<string, { recall?: RecallableRecord; height?: number }>;
  recallOutcomes: Map<string, RecallOutcome>;
  claimErrors: Map<string, string>;
}

const memories = new WeakMap<WalletContext, RecallMemory>();

export function recallMemory(ctx: WalletContext): RecallMemory {
  let m = memories.get(ctx);
  if (!m) {
    m = { guardsCache: new Map(), recallCache: new Map(), recallOutcomes: new Map(), claimErrors: new Map() };
    memories.set(ctx, m);
  }
  return m;
}

// ---- settings

export function recallSettings(ctx: WalletContext): RecallSettings {
  const stored = state(ctx).recall as Partial<RecallSettings> | undefined;
  const out = { ...DEFAULT_RECALL_SETTINGS };
  if (typeof stored?.firstTimeRecipients === 'boolean') out.firstTimeRecipients = stored.firstTimeRecipients;
  if (Number.isInteger(stored?.minutes) && stored!.minutes! >= 1 && stored!.minutes! <= 10_080)
    out.minutes = stored!.minutes!;
  return out;
}

export async function setRecallSettings(ctx: WalletContext, patch: Partial<RecallSettings>): Promise<RecallSettings> {
  const next = { ...recallSettings(ctx) };
  if (patch.firstTimeRecipients !== undefined) {
    if (typeof patch.firstTimeRecipients !== 'boolean') throw new RangeError('firstTimeRecipients is true or false');
    next.firstTimeRecipients = patch.firstTimeRecipients;
  }
  if (patch.minutes !== undefined) {
    if (!Number.isInteger(patch.minutes) || patch.minutes < 1 || patch.minutes > 10_080) {
      throw new RangeError('recall window: 1 minute to 7 days');
    }
    next.minutes = patch.minutes;
  }
  await ctx.store.update((s) => {
    s.recall = { ...next };
  });
  ctx.events.emit('change', { reason: 'settings' });
  return next;
}

// ---- upgrade probes

async function deploymentActive(client: Client, name: string): Promise<boolean | undefined> {
  try {
    const d = await getDeployments(client);
    return (d.deployments ?? []).some((x) => x?.name === name && x?.state === 'active');
  } catch {
    return undefined;
  }
}

async function cachedProbe(
  ctx: WalletContext,
  client: Client | undefined,
  name: string,
  key: string,
): Promise<boolean> {
  const m = recallMemory(ctx);
  const hit = m.guardsCache.get(key);
  const t = ctx.scheduler.now();
  if (hit && t - hit.at < (hit.active ? ACTIVE_FRESH_MS : INACTIVE_FRESH_MS)) return hit.active;
  const c = client ?? (await checkedClient(ctx).catch(() => undefined));
  if (!c) return false;
  const active = await deploymentActive(c, name);
  if (active === undefined) return false;
  m.guardsCache.set(key, { at: t, active });
  return active;
}

export function guardsActive(ctx: WalletContext, client?: Client): Promise<boolean> {
  const net = state(ctx).network;
  return cachedProbe(ctx, client, 'guards', net);
}
export function deadlinesActive(ctx: WalletContext, client?: Client): Promise<boolean> {
  return cachedProbe(ctx, client, 'deadlines', `${state(ctx).network}|deadlines`);
}
export function windowsActive(ctx: WalletContext, client?: Client): Promise<boolean> {
  return cachedProbe(ctx, client, 'windows', `${state(ctx).network}|windows`);
}
// Not cached: a delegated pocket is made rarely, and asks the node each time.
export async function delegationActive(ctx: WalletContext, client?: Client): Promise<boolean> {
  const c = client ?? (await checkedClient(ctx).catch(() => undefined));
  if (!c) return false;
  return (await deploymentActive(c, 'delegation')) ?? false;
}

// ---- deciding a recall

export type RecallOption = boolean | { minutes?: number } | undefined;

export async function recallFor(
  ctx: WalletContext,
  client: Client,
  recall: RecallOption,
  payments: readonly { lock: Lock }[],
): Promise<{ minutes: number } | undefined> {
  if (recall === false) return undefined;
  const explicit = recall !== undefined;
  const settings = recallSettings(ctx);
  if (!explicit && !settings.firstTimeRecipients) return undefined;
  if (payments.length !== 1) {
    if (explicit) throw new WalletError('recall-unavailable', 'a recallable payment has one recipient');
    return undefined;
  }
  const lock = payments[0]!.lock;
  const key = lockKey(lock);
  const s = state(ctx);
  const firstTime = !ctx.lockIndex.has(key) && !(s.knownRecipients[s.network] ?? []).includes(key);
  if (!explicit && !firstTime) return undefined;
  if (lock.kind !== LockKind.PUBKEY_HASH && lock.kind !== LockKind.MULTISIG_HASH) {
    if (explicit) throw new WalletError('recall-unavailable', 'a recallable payment needs a plain or multisig address');
    return undefined;
  }
  if (!(await guardsActive(ctx, client))) {
    if (explicit) {
      throw new WalletError(
        'recall-unavailable',
        'recallable payments need the guards upgrade, which is not active on this network yet',
      );
    }
    return undefined;
  }
  if (typeof recall === 'object' && recall !== null && recall.minutes !== undefined) {
    if (!Number.isInteger(recall.minutes) || recall.minutes < 1 || recall.minutes > 10_080) {
      throw new RangeError('recall window: 1 minute to 7 days');
    }
    return { minutes: recall.minutes };
  }
  return { minutes: settings.minutes };
}

// The payment a recallable send makes: the window in blocks of this
// network, the marker to the recipient (enough native coin for the claim's
// fee when an issued coin is paid), and a deadline once the network enforces
// deadline markers.
export async function recallPaymentFor(
  ctx: WalletContext,
  client: Client,
  o: {
    minutes: number;
    sender: Lock;
    recipient: Lock;
    amount: bigint;
    asset?: Uint8Array;
    feeRate: bigint;
    memo?: Uint8Array;
  },
): Promise<RecallablePayment & { blocks: number; deadline?: number }> {
  const blocks = blocksForMinutes(o.minutes, NETWORKS[state(ctx).network].targetSpacing);
  const issued = o.asset !== undefined && toHex(o.asset) !== NATIVE_HEX;
  // The deadline counts from a tip the wallet has checked, never one the node may have set back.
  const deadline = (await deadlinesActive(ctx, client)) ? (await deadlineBase(ctx, client)) + blocks : undefined;
  const p = recallablePayment({
    sender: o.sender,
    recipient: o.recipient,
    amount: o.amount,
    ...(o.asset ? { asset: o.asset } : {}),
    blocks,
    ...(deadline !== undefined ? { deadline } : {}),
    ...(issued ? { marker: o.feeRate * 40n } : {}),
    ...(o.memo ? { memo: o.memo } : {}),
  });
  return { ...p, blocks, ...(deadline !== undefined ? { deadline } : {}) };
}
