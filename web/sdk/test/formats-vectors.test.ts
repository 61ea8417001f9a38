// Holds the web formats to vectors/formats.json, which the native side checks
// too: the same bytes, hashes and refusal texts.
import { describe, expect, it } from 'vitest';

import { loadVectors } from '../../test-support/vectors.js';
import { fromHex, toHex } from '../src/bytes.js';
import { Reader } from '../src/codec.js';
import { DecodeError } from '../src/errors.js';
import { HdKey } from '../src/hd.js';
import { decodePublicKey } from '../src/keys.js';
import {
  decodeLock,
  decodeMultisig,
  encodeLock,
  encodeMultisig,
  makeLock,
  makeMultisig,
  multisigHash,
  multisigLock,
  pubkeyHashLock,
} from '../src/lock.js';
import {
  decodePolicy,
  encodePolicy,
  Policy,
  policyHash,
  policyLock,
  policySchemeMask,
  type PolicyNode,
} from '../src/policy.js';
import { signatureHash, spentOutputsHash } from '../src/sighash.js';
import {
  assetAuthorityId,
  assetControlId,
  computeTxid,
  decodeOutput,
  decodeTransaction,
  encodeTransaction,
  issuedAssetId,
} from '../src/transaction.js';

type Case = Record<string, any> & { name: string; op: string };
const { cases } = loadVectors<Case>('formats.json');

const forWeb = (c: Case) => !c.sides || c.sides.includes('web');
const expectedError = (c: Case): string | undefined => c.error ?? c.web_error;
const ofOp = (op: string) => {
  const list = cases.filter((c) => c.op === op && forWeb(c));
  expect(list.length).toBeGreaterThan(0);
  return list.map((c) => [c.name, c] as const);
};

// Decoding failures read "decode-error: <text>"; contract breaks are plain range errors.
function expectRefusal(f: () => unknown, text: string, kind: 'decode' | 'range' = 'decode'): void {
  let caught: unknown;
  try {
    f();
  } catch (e) {
    caught = e;
  }
  if (kind === 'decode') {
    expect(caught).toBeInstanceOf(DecodeError);
    expect((caught as Error).message).toBe(`decode-error: ${text}`);
  } else {
    expect(caught).toBeInstanceOf(RangeError);
    expect((caught as Error).message).toBe(text);
  }
}

function tree(t: any): PolicyNode {
  if (t.key) return Policy.key(t.key);
  if (t.multi) return Policy.multi(t.multi[0], t.multi[1]);
  if (t.after !== undefined) return Policy.after(t.after);
  if (t.older !== undefined) return Policy.older(t.older);
  if (t.sha3) return Policy.sha3(t.sha3);
  if (t.sha256) return Policy.sha256(t.sha256);
  if (t.and) return Policy.and(tree(t.and[0]), tree(t.and[1]));
  if (t.or) return Policy.or(tree(t.or[0]), tree(t.or[1]));
  return Policy.thresh(t.thresh[0], t.thresh[1].map(tree));
}

describe('format vectors', () => {
  it.each(ofOp('derive'))('%s', (_, c) => {
    const err = expectedError(c);
    const run = () => HdKey.master(c.seed).derive(c.path);
    if (err) return expectRefusal(run, err, 'range');
    const node = run();
    expect(toHex(node.seed)).toBe(c.key);
    expect(toHex(node.chainCode)).toBe(c.chain_code);
  });

  it.each(ofOp('lock'))('%s', (_, c) => {
    const err = expectedError(c);
    if (err) return expectRefusal(() => decodeLock(c.hex), err);
    const lock = decodeLock(c.hex);
    expect(lock.kind).toBe(c.kind);
    expect(toHex(lock.payload)).toBe(c.payload);
    expect(toHex(encodeLock(lock))).toBe(c.hex);
    expect(makeLock(c.kind, c.payload)).toEqual(lock);
  });

  it.each(ofOp('pubkey_hash_lock'))('%s', (_, c) => {
    expect(toHex(encodeLock(pubkeyHashLock(decodePublicKey(c.key))))).toBe(c.lock);
  });

  it.each(ofOp('multisig'))('%s', (_, c) => {
    if (c.error) return expectRefusal(() => decodeMultisig(c.hex), c.error);
    const ms = makeMultisig(
      c.m,
      c.keys.map((k: string) => decodePublicKey(k)),
    );
    expect(toHex(encodeMultisig(ms))).toBe(c.hex);
    expect(decodeMultisig(c.hex)).toEqual(ms);
    expect(toHex(multisigHash(ms))).toBe(c.hash);
    expect(toHex(encodeLock(multisigLock(ms)))).toBe(c.lock);
  });

  it.each(ofOp('policy'))('%s', (_, c) => {
    const p = tree(c.tree);
    if (c.error) {
      expectRefusal(() => policyLock(p), c.error);
      return expectRefusal(() => encodePolicy(p), c.error);
    }
    const enc = encodePolicy(p);
    expect(toHex(enc)).toBe(c.encoding);
    expect(toHex(policyHash(enc))).toBe(c.hash);
    expect(policySchemeMask(p)).toBe(c.mask);
    expect(toHex(encodeLock(policyLock(p)))).toBe(c.lock);
    expect(decodePolicy(enc)).toEqual(p);
  });

  it.each(ofOp('policy_decode'))('%s', (_, c) => {
    expectRefusal(() => decodePolicy(c.hex), c.error);
  });

  it.each(ofOp('tx'))('%s', (_, c) => {
    const err = expectedError(c);
    if (err) return expectRefusal(() => decodeTransaction(c.hex), err);
    const tx = decodeTransaction(c.hex);
    expect(tx.version).toBe(c.version);
    expect(tx.inputs).toHaveLength(c.inputs);
    expect(tx.outputs).toHaveLength(c.outputs);
    expect(toHex(encodeTransaction(tx, { witness: false }))).toBe(c.bare);
    expect(toHex(encodeTransaction(tx))).toBe(c.hex);
    expect(toHex(computeTxid(tx))).toBe(c.txid);
  });

  it.each(ofOp('sighash'))('%s', (_, c) => {
    const tx = decodeTransaction(c.tx);
    const spent = c.spent.map((h: string) => {
      const r = new Reader(fromHex(h));
      const o = decodeOutput(r);
      r.finish();
      return o;
    });
    if (c.error) {
      expectRefusal(() => signatureHash(tx, c.index, spent, c.network), c.error, 'range');
      return;
    }
    expect(toHex(spentOutputsHash(spent))).toBe(c.spent_outputs_hash);
    const want = c.hash;
    expect(toHex(signatureHash(tx, c.index, spent, c.network))).toBe(want);
    expect(toHex(signatureHash(tx, c.index, spent, fromHex(c.magic)))).toBe(want);
    expect(toHex(signatureHash(tx, c.index, spent, { magic: fromHex(c.magic) }))).toBe(want);
  });

  it.each(ofOp('asset_id'))('%s', (_, c) => {
    const tx = decodeTransaction(c.tx);
    const asset = issuedAssetId(tx, c.index);
    expect(toHex(asset)).toBe(c.asset);
    expect(toHex(assetAuthorityId(asset))).toBe(c.authority);
    expect(toHex(assetControlId(asset))).toBe(c.control);
  });
});
