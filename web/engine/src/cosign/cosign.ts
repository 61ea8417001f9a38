// Co-signing partially signed transactions that others made. A PST from
// outside is first imported: decoded, checked against the network and
// described in a preview kept under a random id. Signing takes that id, so
// nothing is signed that the person has not been shown, and what is signed
// is the kept copy, not whatever the caller holds by then.
import { bytesEqual, toHex } from '../../../sdk/src/bytes.js';
import { encodeGuard } from '../../../sdk/src/guard-nodes.js';
import { decodePublicKey, encodePublicKey } from '../../../sdk/src/keys.js';
import { pubkeyHashLock, type Lock } from '../../../sdk/src/lock.js';
import { getNetwork } from '../../../sdk/src/networks.js';
import { broadcastTx } from '../../../sdk/src/node-client.js';
import { policyKeys } from '../../../sdk/src/policy.js';
import {
  clonePst,
  decodePst,
  encodePst,
  pstFromBase64,
  pstToBase64,
  redeemKeys,
  type KeyOrigin,
  type Pst,
} from '../../../sdk/src/pst.js';
import {
  pstCombine,
  pstFinalize,
  pstInputStatus,
  pstIsComplete,
  pstSign,
  pstSpentOutputs,
  type InputStatus,
  type Preimages,
} from '../../../sdk/src/pst-ops.js';
import type { SigningKey } from '../../../sdk/src/sign.js';
import { computeTxid, encodeTransaction, type Transaction } from '../../../sdk/src/transaction.js';

import { lockKey, refKey } from '../chain/addresses.js';
import {
  keychain as keychainOf,
  requireAccount,
  requireUnlocked,
  state,
  type LockRef,
  type WalletContext,
} from '../base/context.js';
import { WalletError } from '../base/errors.js';
import { isTxid, limited, randomId, spentToJson } from '../base/helpers.js';
import { checkedClient } from '../base/network.js';
import { buildPreview, previewContext, type Preview } from '../send/preview.js';
import { isOwnLockKey, PREPARED_TTL_MS, recordAndBroadcast } from '../send/send.js';
import { markDirty, type PendingTx } from '../chain/sync.js';

export interface PstImport {
  // Names the preview for `signPst`.
  readonly id: string;
  readonly pst: Pst;
  readonly base64: string;
  readonly preview: Preview;
  readonly status: InputStatus[];
  readonly signable: number[];
  readonly complete: boolean;
}

export type PstInput = string | Uint8Array | Pst | PstImport;

interface Imported {
  pst: Pst;
  bytes: Uint8Array;
  network: string;
  expiresAt: number;
}

const memories = new WeakMap<WalletContext, Map<string, Imported>>();

function imported(ctx: WalletContext): Map<string, Imported> {
  let m = memories.get(ctx);
  if (!m) {
    const map = new Map<string, Imported>();
    memories.set(ctx, map);
    // Like prepared payments, previews of foreign PSTs do not outlive the unlocked period.
    ctx.hooks.secretsDropped.add(() => map.clear());
    m = map;
  }
  return m;
}

function isImport(v: unknown): v is PstImport {
  return typeof v === 'object' && v !== null && typeof (v as PstImport).id === 'string' && 'pst' in v && 'preview' in v;
}

export function decodeAnyPst(input: PstInput): Pst {
  try {
    if (typeof input === 'string') return pstFromBase64(input.trim());
    if (input instanceof Uint8Array) return decodePst(input);
    const pst = isImport(input) ? input.pst : input;
    // Encoded and read again, so a record is checked like bytes are.
    return decodePst(encodePst(pst));
  } catch (e) {
    throw new WalletError('pst-invalid', e instanceof Error && e.message ? e.message : 'malformed PST', e);
  }
}

function checkNetwork(ctx: WalletContext, pst: Pst): void {
  if (!bytesEqual(pst.networkMagic, getNetwork(state(ctx).network).magic)) {
    throw new WalletError('network-mismatch', 'the PST is for another network');
  }
}

function isClawback(pst: Pst, n: number): boolean {
  return pst.tx.clawbacks.includes(n);
}

// Lock-index references of every key an input names: the keys of its
// multisignature or policy, then the keys of its origins.
export function sharedKeys(
  ctx: WalletContext,
  lock: Lock,
  redeem: Uint8Array,
  origins: readonly KeyOrigin[],
): LockRef[] {
  const keys: Uint8Array[] = [];
  try {
    const info = redeemKeys(lock, redeem, 'input', false);
    if (info?.multisig) for (const k of info.multisig.keys) keys.push(encodePublicKey(k));
    if (info?.policy) for (const k of policyKeys(info.policy)) keys.push(encodePublicKey(k));
  } catch {
    // redeem data that does not open the lock names no keys
  }
  for (const o of origins) keys.push(o.pubkey);
  const out: LockRef[] = [];
  for (const k of keys) {
    try {
      const ref = ctx.lockIndex.get(lockKey(pubkeyHashLock(decodePublicKey(k))));
      if (ref) out.push(ref);
    } catch {
      // a key that does not decode is skipped
    }
  }
  return out;
}

export function signableInputs(ctx: WalletContext, pst: Pst): number[] {
  const out: number[] = [];
  pst.inputs.forEach((input, n) => {
    if (isClawback(pst, n)) return;
    if (
      ctx.lockIndex.has(lockKey(input.spent.lock)) ||
      sharedKeys(ctx, input.spent.lock, input.redeem, input.origins).length > 0
    )
      out.push(n);
  });
  return out;
}

export async function importPst(
  ctx: WalletContext,
  input: PstInput,
  options: { account?: number; offline?: boolean } = {},
): Promise<PstImport> {
  const pst = decodeAnyPst(input);
  checkNetwork(ctx, pst);
  const account = options.account ?? state(ctx).selectedAccount;
  requireAccount(ctx, account);
  const offline = options.offline === true;
  const client = offline ? undefined : await checkedClient(ctx);
  const context = await previewContext(ctx, client, account, { pst }, offline);
  const preview = buildPreview(pst.tx, pstSpentOutputs(pst), isOwnLockKey(ctx), context);
  const map = imported(ctx);
  const now = ctx.scheduler.now();
  for (const [id, e] of map) if (e.expiresAt < now) map.delete(id);
  const id = randomId();
  const bytes = encodePst(pst);
  map.set(id, { pst: clonePst(pst), bytes, network: state(ctx).network, expiresAt: now + PREPARED_TTL_MS });
  return Object.freeze({
    id,
    pst,
    base64: pstToBase64(pst),
    preview,
    status: pstInputStatus(pst),
    signable: signableInputs(ctx, pst),
    complete: pstIsComplete(pst),
  });
}

function keptImport(ctx: WalletContext, input: string | PstImport): Imported {
  const id = typeof input === 'string' ? input : isImport(input) ? input.id : undefined;
  const map = imported(ctx);
  const kept = id === undefined ? undefined : map.get(id);
  if (!kept || id === undefined) {
    throw new WalletError('prepared-not-found', 'import the PST and check its preview before signing it');
  }
  if (ctx.scheduler.now() > kept.expiresAt) {
    map.delete(id);
    throw new WalletError('prepared-expired', 'the preview is stale; import the PST again');
  }
  if (kept.network !== state(ctx).network)
    throw new WalletError('network-mismatch', 'the network changed since this PST was imported');
  if (typeof input !== 'string' && !bytesEqual(encodePst(decodeAnyPst(input)), kept.bytes)) {
    map.delete(id);
    throw new WalletError('prepared-mismatch', 'the PST differs from the one previewed; import it again');
  }
  map.delete(id);
  return kept;
}

// Takes the id of an import (or the import itself): only a PST whose
// preview the wallet built can be signed.
export async function signPst(
  ctx: WalletContext,
  input: string | PstImport,
  options: { account?: number; offline?: boolean } = {},
): Promise<PstImport> {
  requireUnlocked(ctx);
  if (typeof input !== 'string' && !isImport(input)) {
    throw new WalletError('prepared-not-found', 'import the PST and check its preview before signing it');
  }
  const kept = keptImport(ctx, input);
  const pst = clonePst(kept.pst);
  checkNetwork(ctx, pst);

  pst.inputs.forEach((inp) => {
    if (inp.redeem.length > 0) return;
    const ref = ctx.lockIndex.get(lockKey(inp.spent.lock));
    if (ref?.fallback) inp.redeem = encodeGuard(keychainOf(ctx, ref.account).fallbackGuard(ref.index, ref.change));
  });

  const keys = new Map<string, SigningKey>();
  const add = (ref: LockRef) => {
    if (ref.payrecv) return;
    const key = refKey(ctx, ref);
    const hex = toHex(encodePublicKey(key.publicKey));
    if (!keys.has(hex)) keys.set(hex, key);
  };
  pst.inputs.forEach((inp, n) => {
    if (isClawback(pst, n)) return;
    const own = ctx.lockIndex.get(lockKey(inp.spent.lock));
    if (own) add(own);
    else for (const ref of sharedKeys(ctx, inp.spent.lock, inp.redeem, inp.origins)) add(ref);
  });
  if (keys.size === 0) throw new WalletError('nothing-to-sign', 'no input of this PST belongs to the wallet');

  const count = (p: Pst) => p.inputs.reduce((s, i) => s + i.sigs.length, 0);
  const signed = pstSign(pst, [...keys.values()]);
  if (count(signed) <= count(pst)) throw new WalletError('nothing-to-sign', 'already signed by this wallet');
  ctx.vault.touch();
  return importPst(ctx, signed, options);
}

export function exportPst(input: PstInput): { base64: string; bytes: Uint8Array } {
  const pst = decodeAnyPst(input);
  return { base64: pstToBase64(pst), bytes: encodePst(pst) };
}

export async function combinePst(ctx: WalletContext, inputs: readonly PstInput[]): Promise<PstImport> {
  const psts = inputs.map(decodeAnyPst);
  if (psts.length === 0) throw new WalletError('pst-invalid', 'nothing to combine');
  let merged: Pst;
  try {
    merged = pstCombine(psts[0]!, ...psts.slice(1));
  } catch (e) {
    throw new WalletError('pst-invalid', e instanceof Error && e.message ? e.message : 'PSTs do not combine', e);
  }
  return importPst(ctx, merged);
}

export async function finalizePst(
  ctx: WalletContext,
  input: PstInput,
  options: { preimages?: Preimages; broadcast?: boolean } = {},
): Promise<{ tx: Transaction; txid: string }> {
  const pst = decodeAnyPst(input);
  let tx: Transaction;
  try {
    tx = pstFinalize(pst, options.preimages ? { preimages: options.preimages } : {});
  } catch (e) {
    throw new WalletError('pst-incomplete', e instanceof Error && e.message ? e.message : 'PST is not complete', e);
  }
  const ownTxid = toHex(computeTxid(tx));
  if (options.broadcast === false) return { tx, txid: ownTxid };

  const client = limited(ctx, await checkedClient(ctx));
  const spent = pstSpentOutputs(pst);
  const first = spent.map((o) => ctx.lockIndex.get(lockKey(o.lock))).find((r) => r !== undefined);
  const account = first?.account ?? state(ctx).selectedAccount;
  const pending: PendingTx = {
    txid: ownTxid,
    hex: toHex(encodeTransaction(tx, { witness: true })),
    spent: spent.map(spentToJson),
    kind: 'pst',
    account,
    createdAt: ctx.scheduler.now(),
  };
  const { txid } = await recordAndBroadcast(ctx, account, pending, async () => {
    const answer = await broadcastTx(client, { tx });
    return { txid: isTxid(answer.txid) ? answer.txid : ownTxid };
  });
  markDirty(ctx, account);
  ctx.events.emit('change', { reason: 'tx' });
  return { tx, txid };
}
