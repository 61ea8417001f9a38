// Heights the node reports, checked against what the wallet already knows
// before anything counts from them. A node that claims a low tip would make
// every deadline the wallet writes fall early (a protection the seller can
// collect at once, a recall window already shut), so a tip below the highest
// block this wallet has seen on the chain, by more than a reorganisation can
// undo, is a node fault, and deadlines never count from below that block.
import type { Client } from '../../../sdk/src/http.js';
import { getChain } from '../../../sdk/src/node-client.js';

import { state, type WalletContext } from '../base/context.js';
import { WalletError } from '../base/errors.js';
import { isTxid } from '../base/helpers.js';

// The deepest reorganisation the wallet takes as the chain's own doing.
export const REORG_LIMIT = 100;
// Block heights are 32-bit on the chain.
export const MAX_HEIGHT = 0xffff_ffff;

interface Known {
  tip: number;
  confirmed: number;
}

const knowledge = new WeakMap<WalletContext, Map<string, Known>>();

// Seeded from the results the wallet already shows (kept across restarts),
// then raised by every height it accepts.
function known(ctx: WalletContext): Known {
  let m = knowledge.get(ctx);
  if (!m) {
    m = new Map();
    knowledge.set(ctx, m);
  }
  const network = state(ctx).network;
  let k = m.get(network);
  if (!k) {
    k = { tip: -1, confirmed: -1 };
    for (const r of ctx.lastResults.values()) {
      const result = r as { network?: string; tipHeight?: unknown; activity?: Array<{ height?: unknown }> };
      if (result?.network !== network) continue;
      if (isHeight(result.tipHeight)) k.tip = Math.max(k.tip, result.tipHeight);
      for (const a of result.activity ?? []) if (isHeight(a.height)) k.confirmed = Math.max(k.confirmed, a.height);
    }
    m.set(network, k);
  }
  return k;
}

function isHeight(v: unknown): v is number {
  return typeof v === 'number' && Number.isSafeInteger(v) && v >= 0 && v <= MAX_HEIGHT;
}

export function nodeFault(detail: string): WalletError {
  return new WalletError('node-fault', `${detail}; the node's answer was refused`);
}

// A block height as the node wrote it: a whole number from 0 to 2^32 − 1.
export function readHeight(v: unknown, what = 'a block height'): number {
  if (!isHeight(v)) throw nodeFault(`the node gave ${what} of ${String(v).slice(0, 24)}`);
  return v;
}

// A transaction id as the node wrote it, before anything is counted by it.
export function readTxid(v: unknown, what = 'a transaction id'): string {
  if (!isTxid(v)) throw nodeFault(`the node gave ${what} that is not 64 lower-case hex characters`);
  return v;
}

// The node's tip, refused when it contradicts the blocks this wallet saw.
export function acceptTip(ctx: WalletContext, height: unknown): number {
  const h = readHeight(height, 'the chain height');
  const k = known(ctx);
  const floor = Math.max(k.tip, k.confirmed);
  if (h + REORG_LIMIT < floor) {
    throw nodeFault(`the node says the chain is at block ${h}, but this wallet has seen block ${floor} on it`);
  }
  if (h > k.tip) k.tip = h;
  return h;
}

// A block one of the wallet's own coins confirmed in: the chain reaches it,
// so a tip far below it is refused, now and later.
export function noteConfirmed(ctx: WalletContext, height: unknown, tip: number, what = 'a coin'): number {
  const h = readHeight(height, `${what} a block height`);
  if (h > tip + REORG_LIMIT) {
    throw nodeFault(`the node says the chain is at block ${tip}, but it confirmed ${what} in block ${h}`);
  }
  const k = known(ctx);
  if (h > k.confirmed) k.confirmed = h;
  return h;
}

// The height a new deadline or start counts from: the node's checked tip,
// never below the highest block the wallet has seen.
export async function deadlineBase(ctx: WalletContext, client: Client): Promise<number> {
  const h = acceptTip(ctx, (await getChain(client)).height);
  const k = known(ctx);
  return Math.max(h, k.tip, k.confirmed);
}
