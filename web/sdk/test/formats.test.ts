import { describe, expect, it } from 'vitest';

import { toHex } from '../src/bytes.js';
import { ValidationError } from '../src/errors.js';
import { sha256Hash, sha3Hash } from '../src/hash.js';
import { accountKeyPath, deriveKey, fallbackKeyPath, HdKey, parseDerivationPath } from '../src/hd.js';
import { encodePublicKey } from '../src/keys.js';
import {
  burnLock,
  encodeMultisig,
  lockKindName,
  lockSchemes,
  makeLock,
  makeMultisig,
  multisigLock,
  pubkeyHashLock,
  type Lock,
} from '../src/lock.js';
import {
  checkPolicyWitness,
  decodePolicy,
  encodePolicy,
  htlcPolicy,
  Policy,
  policyLock,
  policyWitnessItems,
  policyWitnessTemplate,
  relativeLockBlocks,
  satisfyPolicy,
  type PolicyNode,
} from '../src/policy.js';
import { signatureHash } from '../src/sighash.js';
import { keyFromSeed, type SigningKey } from '../src/sign.js';
import {
  computeTxid,
  decodeTransaction,
  encodeTransaction,
  issuedAssetId,
  makeTransaction,
  NATIVE_ASSET,
  normalizeIssuance,
  withWitnesses,
} from '../src/transaction.js';
import { checkLockWitness, signPubkeyHash } from '../src/witness.js';

const keys: SigningKey[] = Array.from({ length: 5 }, (_, i) => keyFromSeed(new Uint8Array(32).fill(i + 1)));
const [A, B, C] = keys as [SigningKey, SigningKey, SigningKey];
const sighash = new Uint8Array(32).fill(0x5e);
const sigs = new Map(keys.map((k) => [toHex(k.publicKeyBytes), k.sign(sighash)] as const));
const ctx = { sighash, lockTime: 0, txVersion: 1, sequence: 0xffffffff };
const E = new Uint8Array();

function rejects(f: () => unknown, code: string, detail?: string): void {
  try {
    f();
  } catch (e) {
    expect(e).toBeInstanceOf(ValidationError);
    expect((e as ValidationError).code).toBe(code);
    if (detail !== undefined) expect((e as ValidationError).detail).toBe(detail);
    return;
  }
  throw new Error(`expected ${code}`);
}

describe('derivation', () => {
  const seed = new Uint8Array(64).fill(3);

  it('builds the table paths and derives them', () => {
    expect(accountKeyPath(0, 7, 1)).toBe("m/9000'/0'/0'/1'/7'");
    expect(fallbackKeyPath(2, 7, 1)).toBe("m/9010'/0'/2'/1'/7'");
    expect(parseDerivationPath("m/1/2'")).toEqual([1, 2]);
    expect(parseDerivationPath('m')).toEqual([]);
    expect(deriveKey(seed, accountKeyPath(0, 7, 1)).seed).toEqual(HdKey.master(seed).derive([9000, 0, 0, 1, 7]).seed);
    expect(HdKey.master(seed).derive([]).seed).toEqual(HdKey.master(seed).seed);
    const fallback = HdKey.master(seed)
      .derive(fallbackKeyPath(0, 7, 1))
      .privateKey(16);
    expect(fallback.scheme).toBe(16);
  });

  it.each([-1, 1.5, 2 ** 31, NaN])('child refuses index %s', (i) => {
    expect(() => HdKey.master(seed).child(i)).toThrow(
      new RangeError('index must be < 2^31 (all derivation is hardened)'),
    );
  });
});

describe('locks', () => {
  it('names kinds and lists schemes', () => {
    expect([0, 1, 2, 3, 16, 17, 18, 127, 128, 4].map(lockKindName)).toEqual([
      'burn',
      'pubkey_hash',
      'multisig_hash',
      'policy',
      'guard',
      'reserved',
      'delegated',
      'reserved',
      'kind-128',
      'kind-4',
    ]);
    expect(lockSchemes(makeLock(3, new Uint8Array(33).fill(11, 0, 1)))).toEqual([1, 2, 16]);
    expect(lockSchemes(pubkeyHashLock(A))).toEqual([1]);
    expect(lockSchemes(burnLock())).toEqual([]);
  });

  it.each([
    [() => makeLock(4, new Uint8Array(1)), 'unknown lock kind 4'],
    [() => makeLock(128, new Uint8Array(1)), 'unknown lock kind 128'],
    [() => makeLock(-1, new Uint8Array(1)), 'unknown lock kind -1'],
    [() => burnLock(new Uint8Array(81)), 'burn data too long'],
    [() => makeLock(16, new Uint8Array(65)), 'reserved-kind payload must be 1..64 bytes'],
    [() => makeLock(16, new Uint8Array()), 'reserved-kind payload must be 1..64 bytes'],
    [() => makeMultisig(1, [A, A]), 'duplicate keys in multisig policy'],
    [() => makeMultisig(0, [A]), 'multisig requires 1 <= m <= n <= 15'],
  ])('makeLock and makeMultisig refuse %#', (f, text) => {
    expect(f).toThrow(`decode-error: ${text}`);
  });
});

describe('checkLockWitness', () => {
  const pkh = pubkeyHashLock(A);
  const ms = makeMultisig(2, [A, B, C]);
  const msLock = multisigLock(ms);
  const msEnc = encodeMultisig(ms);
  const sig = (k: SigningKey) => sigs.get(toHex(k.publicKeyBytes))!;

  it('accepts good spends', () => {
    checkLockWitness(pkh, signPubkeyHash(A, sighash), sighash);
    checkLockWitness(msLock, [msEnc, sig(A), E, sig(C)], sighash);
    checkLockWitness(makeLock(17, new Uint8Array([1])), [E], sighash);
    const p = Policy.or(Policy.key(A), Policy.key(B));
    checkLockWitness(policyLock(p), [encodePolicy(p), E, sig(B)], sighash);
  });

  it.each<[string, Lock, Uint8Array[], string, string?]>([
    ['burn', burnLock(), [], 'spend-burn', 'burn outputs are unspendable'],
    ['reserved empty', makeLock(16, new Uint8Array(33)), [], 'witness-shape'],
    ['pkh three items', pubkeyHashLock(A), [E, E, E], 'witness-shape', 'pubkey-hash witness needs [pubkey, sig]'],
    ['pkh bad key', pubkeyHashLock(A), [new Uint8Array([3]), E], 'witness-pubkey', 'unknown signature scheme 0x03'],
    ['pkh other key', pubkeyHashLock(A), [B.publicKeyBytes, E], 'witness-pubkey-mismatch'],
    [
      'pkh bad sig',
      pubkeyHashLock(A),
      [A.publicKeyBytes, new Uint8Array(3309)],
      'bad-signature',
      'signature verification failed',
    ],
    ['multisig empty', multisigLock(2, [A, B, C]), [], 'witness-shape', 'multisig witness missing policy'],
    [
      'multisig other record',
      multisigLock(2, [A, B, C]),
      [encodeMultisig(makeMultisig(2, [B, A, C]))],
      'witness-policy-mismatch',
    ],
    [
      'multisig slots',
      multisigLock(2, [A, B, C]),
      [encodeMultisig(makeMultisig(2, [A, B, C])), E],
      'witness-shape',
      'need one slot per policy key',
    ],
    ['policy missing', policyLock(Policy.key(A)), [], 'witness-shape', 'policy witness missing the policy'],
    ['policy undecodable', policyLock(Policy.key(A)), [new Uint8Array([10])], 'witness-policy', 'unknown policy op 10'],
    ['policy other', policyLock(Policy.key(A)), [encodePolicy(Policy.key(B)), E], 'witness-policy-mismatch'],
    ['unknown kind', { kind: 5, payload: new Uint8Array(33) }, [E], 'unknown-lock', ''],
  ])('refuses %s', (_, lock, items, code, detail) => {
    rejects(() => checkLockWitness(lock, items, sighash), code, detail);
  });

  it('needs exactly m multisig signatures even when all are valid', () => {
    rejects(
      () => checkLockWitness(msLock, [msEnc, sig(A), sig(B), sig(C)], sighash),
      'multisig-count',
      'need exactly 2 signatures',
    );
    rejects(() => checkLockWitness(msLock, [msEnc, sig(A), E, E], sighash), 'multisig-count');
    rejects(
      () => checkLockWitness(msLock, [msEnc, sig(B), E, sig(C)], sighash),
      'bad-signature',
      'multisig signature verification failed',
    );
  });
});

describe('policy witnesses', () => {
  it('or(A, B) signed by B: empty slot then B; junk in A fails', () => {
    const p = Policy.or(Policy.key(A), Policy.key(B));
    const items = satisfyPolicy(p, new Map([[toHex(B.publicKeyBytes), sigs.get(toHex(B.publicKeyBytes))!]]), {}, ctx)!;
    expect(items.map((i) => i.length)).toEqual([0, 3309]);
    checkPolicyWitness(p, items, ctx);
    rejects(
      () => checkPolicyWitness(p, [new Uint8Array(3309), items[1]!], ctx),
      'bad-signature',
      'policy signature verification failed',
    );
    rejects(() => checkPolicyWitness(p, [...items, E], ctx), 'policy-witness-long');
    rejects(() => checkPolicyWitness(p, [E], ctx), 'policy-witness-short');
    rejects(() => checkPolicyWitness(p, [E, E], ctx), 'policy-unsatisfied');
  });

  it('older follows the relative lock', () => {
    expect(relativeLockBlocks(1, 10)).toBeUndefined();
    expect(relativeLockBlocks(2, 10)).toBe(10);
    expect(relativeLockBlocks(2, 0x80000000 | 10)).toBeUndefined();
    const p = Policy.older(10);
    checkPolicyWitness(p, [], { ...ctx, txVersion: 2, sequence: 10 });
    rejects(
      () => checkPolicyWitness(Policy.older(11), [], { ...ctx, txVersion: 2, sequence: 10 }),
      'policy-unsatisfied',
    );
    rejects(() => checkPolicyWitness(p, [], { ...ctx, txVersion: 1, sequence: 10 }), 'policy-unsatisfied');
  });

  it('checks preimages and multi counts', () => {
    const pre = new Uint8Array(32).fill(7);
    const h = htlcPolicy({ receiver: A, digest: sha256Hash(pre), refund: B, timeoutHeight: 100 });
    const items = satisfyPolicy(h, sigs, { [toHex(sha256Hash(pre))]: pre }, ctx)!;
    checkPolicyWitness(h, items, ctx);
    rejects(
      () => checkPolicyWitness(h, [items[0]!, new Uint8Array(32), E], ctx),
      'bad-preimage',
      'preimage does not match',
    );
    const refund = satisfyPolicy(h, sigs, {}, { ...ctx, lockTime: 100 })!;
    checkPolicyWitness(h, refund, { ...ctx, lockTime: 100 });
    expect(satisfyPolicy(h, sigs, {}, { ...ctx, lockTime: 99 })).toBeUndefined();
    const m = Policy.multi(2, [A, B, C]);
    rejects(
      () => checkPolicyWitness(m, [sigs.get(toHex(A.publicKeyBytes))!, E, E], ctx),
      'multisig-count',
      'need exactly 2 signatures or none',
    );
  });

  // Random trees over a small key pool: whatever satisfyPolicy builds passes
  // checkPolicyWitness, and the template has the witness-item count.
  it('satisfyPolicy output always checks (generated trees)', () => {
    let s = 12345;
    const rnd = (n: number) => {
      s = (s * 1103515245 + 12345) % 2 ** 31;
      return s % n;
    };
    const preimage = new Uint8Array(32).fill(9);
    const known = { [toHex(sha3Hash(preimage))]: preimage, [toHex(sha256Hash(preimage))]: preimage };
    const build = (depth: number): PolicyNode => {
      const leaf = depth >= 4 || rnd(3) === 0;
      if (leaf) {
        switch (rnd(6)) {
          case 0:
            return Policy.key(keys[rnd(keys.length)]!);
          case 1: {
            const n = 1 + rnd(3);
            return Policy.multi(1 + rnd(n), keys.slice(0, n));
          }
          case 2:
            return Policy.after(1 + rnd(20));
          case 3:
            return Policy.older(1 + rnd(20));
          case 4:
            return Policy.sha3(rnd(2) ? sha3Hash(preimage) : new Uint8Array(32));
          default:
            return Policy.sha256(sha256Hash(preimage));
        }
      }
      switch (rnd(3)) {
        case 0:
          return Policy.and(build(depth + 1), build(depth + 1));
        case 1:
          return Policy.or(build(depth + 1), build(depth + 1));
        default: {
          const n = 1 + rnd(4);
          return Policy.thresh(
            1 + rnd(n),
            Array.from({ length: n }, () => build(depth + 1)),
          );
        }
      }
    };
    let satisfied = 0;
    for (let i = 0; i < 150; i++) {
      const p = build(1);
      const c = { sighash, lockTime: rnd(25), txVersion: 2, sequence: rnd(25) };
      const someSigs = new Map([...sigs].filter(() => rnd(4) !== 0));
      expect(policyWitnessTemplate(p)).toHaveLength(policyWitnessItems(p));
      let enc: Uint8Array | undefined;
      try {
        enc = encodePolicy(p);
      } catch {
        enc = undefined; // duplicate keys are common in a pool this small
      }
      if (enc) expect(decodePolicy(enc)).toEqual(p);
      const items = satisfyPolicy(p, someSigs, known, c);
      if (items === undefined) continue;
      satisfied++;
      expect(items).toHaveLength(policyWitnessItems(p));
      checkPolicyWitness(p, items, c);
    }
    expect(satisfied).toBeGreaterThan(30);
  });
});

describe('transactions', () => {
  const tx = makeTransaction({
    inputs: [{ prevout: { txid: new Uint8Array(32).fill(1), vout: 0 }, sequence: 0xffffffff }],
    outputs: [{ asset: NATIVE_ASSET, amount: 5n, lock: pubkeyHashLock(A) }],
    issuances: [normalizeIssuance({ ticker: 'USDX', name: 'x', amount: 10n })],
  });

  it('fills defaults and round-trips', () => {
    expect(tx).toMatchObject({ version: 1, lockTime: 0, validUntil: 0, witnesses: [[]] });
    expect(tx.issuances[0]).toMatchObject({ decimals: 0, maxSupply: 10n, flags: 0 });
    expect(decodeTransaction(encodeTransaction(tx))).toEqual(tx);
    expect(() => encodeTransaction({ ...tx, witnesses: [] })).toThrow(
      new RangeError('witness count must equal input count to serialize'),
    );
    expect(() => issuedAssetId({ ...tx, inputs: [] }, 0)).toThrow('issuance needs an input');
  });

  it('txid and sighash ignore witnesses, follow the memo', () => {
    const spent = [{ asset: NATIVE_ASSET, amount: 6n, lock: pubkeyHashLock(B) }];
    const signed = withWitnesses(tx, [[new Uint8Array([1])]]);
    expect(computeTxid(signed)).toEqual(computeTxid(tx));
    expect(signatureHash(signed, 0, spent, 'mainnet')).toEqual(signatureHash(tx, 0, spent, 'mainnet'));
    expect(computeTxid({ ...tx, memo: new Uint8Array([1]) })).not.toEqual(computeTxid(tx));
    expect(signatureHash(tx, 0, spent, 'testnet')).not.toEqual(signatureHash(tx, 0, spent, 'mainnet'));
    expect(() => signatureHash(tx, 0, spent, new Uint8Array(3))).toThrow(
      new RangeError('network magic must be 4 bytes'),
    );
    expect(() => signatureHash(tx, 1, spent, 'mainnet')).toThrow(new RangeError('spent outputs must match inputs'));
  });

  it('round-trips generated transactions', () => {
    let s = 99;
    const rnd = (n: number) => {
      s = (s * 1103515245 + 12345) % 2 ** 31;
      return s % n;
    };
    const bytes = (n: number) => Uint8Array.from({ length: n }, () => rnd(256));
    const lock = (): Lock =>
      [burnLock(bytes(rnd(81))), pubkeyHashLock(keys[rnd(5)]!), makeLock(17 + rnd(100), bytes(1 + rnd(64)))][rnd(3)]!;
    for (let i = 0; i < 60; i++) {
      const nIn = rnd(4);
      const t = makeTransaction({
        version: [1, 2, 0xffffffff][rnd(3)]!,
        inputs: Array.from({ length: nIn }, () => ({
          prevout: { txid: bytes(32), vout: rnd(2 ** 31) },
          sequence: rnd(2 ** 31),
        })),
        outputs: Array.from({ length: rnd(4) }, () => ({
          asset: bytes(32),
          amount: BigInt(rnd(2 ** 31)) * 2n ** 32n,
          lock: lock(),
        })),
        mints: Array.from({ length: rnd(3) }, () => ({ asset: bytes(32), amount: BigInt(rnd(1000)) })),
        freezes: Array.from({ length: rnd(3) }, () => ({ asset: bytes(32), lock: lock(), frozen: rnd(2) === 1 })),
        clawbacks: Array.from({ length: rnd(nIn + 1) }, () => rnd(10)),
        lockTime: rnd(2 ** 31),
        memo: bytes(rnd(257)),
        witnesses: Array.from({ length: nIn }, () => Array.from({ length: rnd(4) }, () => bytes(rnd(100)))),
      });
      if (t.version >= 2) t.validUntil = rnd(2 ** 31);
      const enc = encodeTransaction(t);
      const back = decodeTransaction(enc);
      expect(back).toEqual(t);
      expect(encodeTransaction(back)).toEqual(enc);
    }
  });

  it('public keys in policy constructors may be wire bytes', () => {
    expect(Policy.key(encodePublicKey(A.publicKey))).toEqual(Policy.key(A));
  });
});
