// Stands in for a store node's hosted signer when it answers a relayed
// merchant approval: the same checks, in the same order, with the same codes
// and texts as the native signer, against the approval key of the seed the
// signer was started with.
import { fromHex } from '../../web/sdk/src/bytes.js';
import { APPROVAL_CONTEXT, APPROVAL_KEY_PATH, deriveKey } from '../../web/sdk/src/hosted-signer.js';
import { verifySignature } from '../../web/sdk/src/sign.js';

import type { ApprovalSigner, RelayAnswer } from './channeld.js';

const MAX_LIFE = 3600;

export interface ApprovedPayment {
  paymentHash: string;
  maxAmount: bigint;
  expiresAt: bigint;
}

export interface ApprovalSignerState {
  payments: ApprovedPayment[];
  allowance: Map<string, bigint>;
  seen: Set<string>;
}

export function approvalSigner(
  seed: Uint8Array | string,
  now: () => number,
): { answer: ApprovalSigner; state: ApprovalSignerState } {
  const key = deriveKey(seed, APPROVAL_KEY_PATH);
  const publicKey = key.publicKey;
  key.seed.fill(0);
  const state: ApprovalSignerState = { payments: [], allowance: new Map(), seen: new Set() };
  const refuse = (code: string, detail: string): RelayAnswer => ({ accepted: false, code, detail });

  const answer: ApprovalSigner = (approvalHex, signatureHex) => {
    let bytes: Uint8Array;
    let signature: Uint8Array;
    try {
      bytes = fromHex(approvalHex);
      signature = fromHex(signatureHex);
    } catch {
      return refuse('approval-signature', "the approval is not signed with the merchant's key");
    }
    if (!verifySignature(publicKey, signature, bytes, APPROVAL_CONTEXT)) {
      return refuse('approval-signature', "the approval is not signed with the merchant's key");
    }
    if (bytes.length >= 1 && bytes[0] !== 1) return refuse('approval-invalid', 'unknown approval version');
    if (bytes.length >= 2 && bytes[1] !== 1 && bytes[1] !== 2)
      return refuse('approval-invalid', 'unknown approval kind');
    if (bytes.length < 66) return refuse('approval-invalid', 'truncated');
    if (bytes.length > 66) return refuse('approval-invalid', 'trailing bytes in approval');
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const subject = Buffer.from(bytes.subarray(2, 34)).toString('hex');
    const amount = view.getBigUint64(34, true);
    const expiresAt = view.getBigUint64(42, true);
    const nonce = Buffer.from(bytes.subarray(50, 66)).toString('hex');
    const t = BigInt(now());
    if (expiresAt <= t) return refuse('approval-expired', 'the approval has expired');
    if (expiresAt > t + BigInt(MAX_LIFE)) return refuse('approval-too-long', `approvals live at most ${MAX_LIFE} s`);
    if (state.seen.has(nonce)) return refuse('approval-replayed', 'this approval was used already');
    state.seen.add(nonce);
    if (bytes[1] === 1) state.payments.push({ paymentHash: subject, maxAmount: amount, expiresAt });
    else state.allowance.set(subject, (state.allowance.get(subject) ?? 0n) + amount);
    return { accepted: true };
  };
  return { answer, state };
}
