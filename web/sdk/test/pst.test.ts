import { describe, expect, it } from 'vitest';

import { fromHex, toBase64, toHex } from '../src/bytes.js';
import { PstError } from '../src/errors.js';
import { checkGuardWitness } from '../src/guard-eval.js';
import { encodeGuard, guardLock } from '../src/guard-nodes.js';
import { encodeMultisig, makeLock, pubkeyHashLock, burnLock } from '../src/lock.js';
import { encodePolicy, Policy, policyLock } from '../src/policy.js';
import { signatureHash } from '../src/sighash.js';
import {
  clonePst,
  decodePst,
  encodePst,
  pstFromBase64,
  pstToBase64,
  PstFlags,
  validatePst,
  type Pst,
} from '../src/pst.js';
import {
  createPst,
  pstAddInput,
  pstAddOutput,
  pstAttachRedeem,
  pstCombine,
  pstFinalize,
  pstInputStatus,
  pstIsComplete,
  pstSign,
  pstSignatureHash,
} from '../src/pst-ops.js';
import { decodeTransaction, encodeTransaction } from '../src/transaction.js';
import { checkLockWitness } from '../src/witness.js';
import { coin, fixtures, guard, key, multisig, policy, regtest, spending, txidOf } from './pst-fixture.js';

function pstError(f: () => unknown): PstError {
  try {
    f();
  } catch (e) {
    if (e instanceof PstError) return e;
    throw e;
  }
  throw new Error('expected a PstError');
}

const known = () => [key(0).publicKey, multisig(), policy(), { guard: guard() }];

function openPst(name: string, flags = 0): Pst {
  const f = fixtures().find((x) => x.name === name)!;
  return pstAttachRedeem(createPst(f.tx, f.spent, 'regtest', { flags }), known());
}

const keyPst = () => openPst('key');

describe('binary and text forms', () => {
  it.each(['key', 'multisig', 'policy', 'guard'])('%s input round-trips, signed and unsigned', (name) => {
    const signers = { key: [key(0)], multisig: [key(2)], policy: [key(4)], guard: [key(6)] }[name]!;
    for (const pst of [openPst(name), pstSign(openPst(name), signers)]) {
      const bytes = encodePst(pst);
      expect(encodePst(decodePst(bytes))).toEqual(bytes);
      expect(encodePst(decodePst(toHex(bytes)))).toEqual(bytes);
      expect(encodePst(pstFromBase64(`  ${pstToBase64(pst)}\n`))).toEqual(bytes);
    }
  });

  it('refuses malformed bytes with their codes, before reading what follows', () => {
    const good = encodePst(keyPst());
    const withTxLength = (n: number) => {
      const b = Array.from(good.subarray(0, 11));
      return Uint8Array.from([...b, 0xfe, n & 0xff, (n >> 8) & 0xff, (n >> 16) & 0xff, n >>> 24]);
    };
    const rows: [string, Uint8Array | string, string][] = [
      ['wrong magic', Uint8Array.from([0x64, 0x70, 0x73, 0x74, 0x00, 1]), 'pst-magic: not a PST'],
      ['short', Uint8Array.from([0x64, 0x70]), 'pst-magic: not a PST'],
      [
        'version 2',
        Uint8Array.from([...good.subarray(0, 5), 2, ...good.subarray(6)]),
        'pst-version: unsupported version 2',
      ],
      ['truncated', good.subarray(0, good.length - 1), 'pst-decode: truncated'],
      ['trailing byte', Uint8Array.from([...good, 0]), 'pst-decode: 1 trailing bytes'],
      ['transaction over 1,000,000 bytes', withTxLength(1_000_001), 'pst-decode: varint 1000001 exceeds limit 1000000'],
      ['not hex', 'zz', 'pst-decode: invalid hex string'],
    ];
    for (const [what, input, message] of rows) {
      expect(pstError(() => decodePst(input)).message, what).toContain(message);
    }
  });

  it('refuses bad base64 and confidential records it cannot read', () => {
    const text = pstToBase64(keyPst());
    expect(pstError(() => pstFromBase64(text.slice(1))).message).toBe('pst-base64: invalid base64');
    const bytes = encodePst(keyPst());
    bytes[10] = PstFlags.CONFIDENTIAL;
    // The flag promises a section after the output records.
    expect(pstError(() => decodePst(bytes)).code).toBe('pst-decode');
    const badHeader = new Uint8Array([...bytes, 5, ...new TextEncoder().encode('CRVX'), 1]);
    expect(pstError(() => decodePst(badHeader)).message).toBe('pst-conf-section: confidential section header');
  });
});

describe('validation', () => {
  const signed = () => pstSign(keyPst(), [key(0)]);
  const multi = () => openPst('multisig');
  type Row = [string, () => Pst, string];
  const rows: Row[] = [
    [
      'magic of 3 bytes',
      () => ({ ...keyPst(), networkMagic: new Uint8Array(3) }),
      'pst-network: network magic must be 4 bytes',
    ],
    ['flags 8', () => ({ ...keyPst(), flags: 8 }), 'pst-flags: unknown flags 0x8'],
    [
      'no inputs',
      () => ({ ...keyPst(), tx: { ...keyPst().tx, inputs: [], witnesses: [] }, inputs: [] }),
      'pst-coinbase: a PST cannot carry a coinbase',
    ],
    [
      'a witness',
      () => ({ ...keyPst(), tx: { ...keyPst().tx, witnesses: [[new Uint8Array(1)]] } }),
      'pst-witness: the transaction must be unsigned (empty witnesses)',
    ],
    ['an output record short', () => ({ ...keyPst(), outputs: [] }), 'pst-count: one record per input and per output'],
    [
      'clawed-back input with keys',
      () => ({ ...keyPst(), tx: { ...keyPst().tx, clawbacks: [0] } }),
      'pst-clawback: input 0: clawed-back inputs carry no keys or signatures',
    ],
    ['spends a burn', () => spend(burnLock()), 'pst-burn: input 0: burn outputs are unspendable'],
    [
      'spends a delegated pocket',
      () => spend(makeLock(18, new Uint8Array(33).fill(1))),
      'pst-reserved: input 0: reserved lock kinds have no defined spending rules',
    ],
    [
      'spends a ticket outside a confidential PST',
      () => spend(makeLock(17, new Uint8Array([2, ...new Uint8Array(33)]))),
      'pst-reserved: input 0: reserved lock kinds have no defined spending rules',
    ],
    [
      'another key as redeem',
      () => withInput(keyPst(), { redeem: key(1).publicKeyBytes }),
      'pst-redeem-mismatch: input 0: public key does not match the lock',
    ],
    [
      'redeem that does not decode',
      () => withInput(keyPst(), { redeem: new Uint8Array([9, 9]) }),
      'pst-redeem: input 0: unknown signature scheme 0x09',
    ],
    [
      'a multisig that is not the lock',
      () => withInput(multi(), { redeem: encodeMultisig({ m: 1, keys: [key(1).publicKey] }) }),
      'pst-redeem-mismatch: input 0: policy does not match the lock',
    ],
    [
      'a policy that is not the lock',
      () => spendWith(policyLock(Policy.key(key(1).publicKey)), { redeem: encodePolicy(policy()) }),
      'pst-redeem-mismatch: input 0: spending policy does not match the lock',
    ],
    [
      'a guard that is not the lock',
      () => spendWith(guardLock(guard()), { redeem: encodeGuard({ type: 'key', key: key(1).publicKey }) }),
      'pst-redeem-mismatch: input 0: spend guard does not match the lock',
    ],
    [
      'signatures without redeem',
      () => withInput(signed(), { redeem: new Uint8Array() }),
      'pst-redeem-missing: input 0: signatures need the redeem data',
    ],
    [
      'origins out of order',
      () =>
        withInput(multi(), {
          origins: [key(1), key(2)]
            .map((k) => ({ pubkey: k.publicKeyBytes, path: [1] }))
            .sort((a, b) => -cmp(a.pubkey, b.pubkey)),
        }),
      'pst-order: input 0: origins must be sorted by key, no duplicates',
    ],
    [
      'a key twice',
      () => withInput(multi(), { origins: [1, 1].map(() => ({ pubkey: key(1).publicKeyBytes, path: [] })) }),
      'pst-order: input 0: origins must be sorted by key, no duplicates',
    ],
    [
      'a foreign signer',
      () => withInput(multi(), { sigs: [{ pubkey: key(8).publicKeyBytes, signature: new Uint8Array(1) }] }),
      'pst-foreign-key: input 0: signatures for a key the lock does not use',
    ],
    [
      'an empty signature',
      () => withInput(multi(), { sigs: [{ pubkey: key(1).publicKeyBytes, signature: new Uint8Array() }] }),
      'pst-sig-empty: input 0: empty signature',
    ],
    [
      'an 11-step path',
      () => withInput(multi(), { origins: [{ pubkey: key(1).publicKeyBytes, path: new Array(11).fill(1) }] }),
      'pst-origin: input 0: bad derivation path',
    ],
    [
      'an index of 2^31',
      () => withInput(multi(), { origins: [{ pubkey: key(1).publicKeyBytes, path: [2 ** 31] }] }),
      'pst-origin: input 0: bad derivation path',
    ],
    [
      'redeem on a burn output',
      () => {
        const p = keyPst();
        return {
          ...p,
          tx: { ...p.tx, outputs: [coin(burnLock(), 1n)] },
          outputs: [{ redeem: key(0).publicKeyBytes, origins: [] }],
        };
      },
      'pst-burn: output 0: burn outputs carry no redeem data',
    ],
    [
      'output redeem of another key',
      () => ({ ...keyPst(), outputs: [{ redeem: key(1).publicKeyBytes, origins: [] }] }),
      'pst-redeem-mismatch: output 0: public key does not match the lock',
    ],
    [
      'a section without the flag',
      () => ({ ...keyPst(), confSection: new Uint8Array(1) }),
      'pst-flags: confidential data without the confidential flag',
    ],
    ['signed but modifiable', () => ({ ...signed(), flags: 3 }), 'pst-flags: a signed PST cannot stay modifiable'],
    [
      'confidential and modifiable',
      () => ({ ...keyPst(), flags: 5 }),
      'pst-flags: a confidential PST cannot be modifiable',
    ],
  ];
  it.each(rows)('refuses %s', (_what, make, message) => {
    const pst = make();
    expect(pstError(() => validatePst(pst)).message).toBe(message);
    expect(pstError(() => encodePst(pst)).message).toBe(message);
  });
});

function flip(bytes: Uint8Array, i: number): void {
  bytes[i] = bytes[i]! ^ 1;
}

function cmp(a: Uint8Array, b: Uint8Array): number {
  return toHex(a) < toHex(b) ? -1 : toHex(a) > toHex(b) ? 1 : 0;
}

function withInput(pst: Pst, patch: Partial<Pst['inputs'][number]>): Pst {
  const next = clonePst(pst);
  next.inputs[0] = { ...next.inputs[0]!, ...patch };
  return next;
}

function spend(lock: ReturnType<typeof burnLock>): Pst {
  const f = spending('x', lock, 0x21);
  return { ...keyPst(), tx: f.tx, inputs: [{ spent: f.spent[0]!, redeem: new Uint8Array(), origins: [], sigs: [] }] };
}

function spendWith(lock: ReturnType<typeof burnLock>, patch: Partial<Pst['inputs'][number]>): Pst {
  return withInput(spend(lock), patch);
}

describe('building and signing', () => {
  it('signing an open record clears both modifiable flags even when no key applies', () => {
    const open = openPst('key', PstFlags.INPUTS_MODIFIABLE | PstFlags.OUTPUTS_MODIFIABLE);
    const grown = pstAddOutput(
      pstAddInput(open, { prevout: { txid: txidOf(0x31), vout: 0 }, spent: coin(pubkeyHashLock(key(0)), 5n) }),
      coin(pubkeyHashLock(key(1)), 1n),
    );
    expect(grown.tx.inputs).toHaveLength(2);
    expect(grown.tx.witnesses).toEqual([[], []]);
    expect(open.tx.inputs).toHaveLength(1);
    const signed = pstSign(grown, [key(8)]);
    expect(signed.flags).toBe(0);
    expect(signed.inputs.every((i) => i.sigs.length === 0)).toBe(true);
    expect(
      pstError(() =>
        pstAddInput(signed, { prevout: { txid: txidOf(1), vout: 0 }, spent: coin(pubkeyHashLock(key(0)), 5n) }),
      ).message,
    ).toBe('pst-locked: inputs are not modifiable');
    expect(pstError(() => pstAddOutput(signed, coin(pubkeyHashLock(key(0)), 5n))).message).toBe(
      'pst-locked: outputs are not modifiable',
    );
  });

  it('a pubkey-hash input gets its signer as redeem data', () => {
    const f = fixtures()[0]!;
    const bare = createPst(f.tx, f.spent, regtest);
    expect(bare.inputs[0]!.redeem).toHaveLength(0);
    const signed = pstSign(bare, [key(0)]);
    expect(signed.inputs[0]!.redeem).toEqual(key(0).publicKeyBytes);
    expect(bare.inputs[0]!.sigs).toHaveLength(0);
  });

  it('refuses a spent list of the wrong length', () => {
    const f = fixtures()[0]!;
    expect(pstError(() => createPst(f.tx, [], 'regtest')).message).toBe('pst-spent-count: one spent output per input');
  });

  it('signatures sign the signature hash of the record', () => {
    const pst = pstSign(keyPst(), [key(0)]);
    const h = signatureHash(pst.tx, 0, [pst.inputs[0]!.spent], regtest);
    expect(pstSignatureHash(pst, 0)).toEqual(h);
    checkLockWitness(pst.inputs[0]!.spent.lock, [key(0).publicKeyBytes, pst.inputs[0]!.sigs[0]!.signature], h);
  });
});

describe('combining', () => {
  it('merges co-signers and finalises a 2-of-3 with the first two in key order', () => {
    const base = openPst('multisig');
    const parts = [key(3), key(1), key(2)].map((k) => pstSign(base, [k]));
    const all = pstCombine(parts[0]!, parts[1]!, parts[2]!);
    expect(all.inputs[0]!.sigs).toHaveLength(3);
    const status = pstInputStatus(all)[0]!;
    expect(status).toMatchObject({ lock: 'multisig_hash', required: 2, present: 3, complete: true });
    const tx = pstFinalize(all);
    const items = tx.witnesses[0]!;
    expect(items[0]).toEqual(encodeMultisig(multisig()));
    const bySigner = new Map(all.inputs[0]!.sigs.map((s) => [toHex(s.pubkey), s.signature]));
    expect(items[1]).toEqual(bySigner.get(toHex(key(1).publicKeyBytes)));
    expect(items[2]).toEqual(bySigner.get(toHex(key(2).publicKeyBytes)));
    expect(items[3]).toHaveLength(0);
    expect(decodeTransaction(encodeTransaction(tx))).toEqual(tx);
  });

  it('a record combined with itself is unchanged', () => {
    const pst = pstSign(openPst('policy'), [key(4)]);
    expect(encodePst(pstCombine(pst, pst))).toEqual(encodePst(pst));
  });

  it('checks networks before signatures, then the transaction, then each signature', () => {
    const good = pstSign(keyPst(), [key(0)]);
    const forged = clonePst(good);
    flip(forged.inputs[0]!.sigs[0]!.signature, 5);
    const elsewhere = { ...forged, networkMagic: fromHex('a77e4a01') };
    expect(pstError(() => pstCombine(keyPst(), elsewhere)).message).toBe('pst-network-mismatch');
    const other = openPst('multisig');
    expect(pstError(() => pstCombine(keyPst(), other)).message).toBe(
      'pst-tx-mismatch: PSTs describe different transactions',
    );
    const prefix = toHex(key(0).publicKeyBytes.subarray(0, 8));
    expect(pstError(() => pstCombine(keyPst(), forged)).message).toBe(
      `pst-bad-signature: input 0: signature by ${prefix}\u2026 does not verify`,
    );
  });

  it('refuses two different redeem data for one record', () => {
    const a = keyPst();
    const other = withInput(a, { redeem: key(1).publicKeyBytes.slice() });
    expect(pstError(() => pstCombine(a, other)).message).toBe('pst-redeem-conflict: input 0');
    const bare = createPst(a.tx, [a.inputs[0]!.spent], 'regtest');
    expect(pstCombine(bare, a).inputs[0]!.redeem).toEqual(key(0).publicKeyBytes);
  });

  it('keeps a modifiable flag only when every record has it', () => {
    const open = openPst('key', 3);
    const half = openPst('key', 1);
    expect(pstCombine(open, half).flags).toBe(1);
  });
});

describe('status and finalising', () => {
  it.each([
    ['key', [0], 'pubkey_hash'],
    ['policy', [4], 'policy'],
    ['guard', [6], 'guard'],
    ['guard', [7], 'guard'],
  ] as const)('a %s input signed by key %j finalises into a witness that verifies', (name, signers, lock) => {
    const unsigned = openPst(name);
    expect(pstIsComplete(unsigned)).toBe(false);
    const pst = pstSign(unsigned, signers.map(key));
    const status = pstInputStatus(pst)[0]!;
    expect(status.lock).toBe(lock);
    expect(status.complete).toBe(true);
    const tx = pstFinalize(pst);
    const spent = pst.inputs[0]!.spent;
    const h = signatureHash(tx, 0, [spent], regtest);
    if (name === 'guard') {
      checkGuardWitness(spent.lock, tx.witnesses[0]!, {
        sighash: h,
        lockTime: tx.lockTime,
        txVersion: tx.version,
        sequence: tx.inputs[0]!.sequence,
        lock: spent.lock,
        outputs: tx.outputs,
        spent: [spent],
        validUntil: tx.validUntil,
      });
    } else {
      checkLockWitness(spent.lock, tx.witnesses[0]!, h, {
        lockTime: tx.lockTime,
        txVersion: tx.version,
        sequence: tx.inputs[0]!.sequence,
      });
    }
  });

  it('says what is missing', () => {
    expect(pstError(() => pstFinalize(keyPst())).message).toBe('pst-incomplete: input 0: 0 of 1 signatures');
    const unknownM = createPst(openPst('multisig').tx, [openPst('multisig').inputs[0]!.spent], 'regtest');
    expect(pstError(() => pstFinalize(unknownM)).message).toBe('pst-incomplete: input 0: 0 of ? signatures');
    expect(pstError(() => pstFinalize(openPst('policy'))).message).toBe(
      'pst-incomplete: input 0: no branch of the spending policy is satisfiable yet',
    );
    expect(pstError(() => pstFinalize(pstSign(openPst('policy'), [key(5)]))).message).toBe(
      'pst-incomplete: input 0: no branch of the spending policy is satisfiable yet',
    );
    expect(pstError(() => pstFinalize(openPst('guard'))).message).toBe(
      'pst-incomplete: input 0: no branch of the spend guard is satisfiable yet',
    );
  });

  it('a policy branch behind a relative lock completes once the sequence allows it', () => {
    const base = openPst('policy');
    const ready = { ...base, tx: { ...base.tx, inputs: [{ ...base.tx.inputs[0]!, sequence: 10 }] } };
    const pst = pstSign(ready, [key(5)]);
    expect(pstIsComplete(pst)).toBe(true);
    pstFinalize(pst);
  });

  it('a clawed-back input needs nothing and finalises with an empty witness', () => {
    const base = keyPst();
    const pst = createPst({ ...base.tx, clawbacks: [0] }, [base.inputs[0]!.spent], 'regtest');
    expect(pstInputStatus(pst)[0]).toMatchObject({ required: 0, complete: true });
    expect(pstFinalize(pst).witnesses).toEqual([[]]);
  });

  it('a forged signature never finalises', () => {
    const pst = pstSign(keyPst(), [key(0)]);
    flip(pst.inputs[0]!.sigs[0]!.signature, 0);
    expect(pstError(() => pstFinalize(pst)).code).toBe('pst-bad-signature');
  });

  it('operations leave their arguments unchanged', () => {
    const pst = keyPst();
    const before = toBase64(encodePst(pst));
    pstSign(pst, [key(0)]);
    pstCombine(pst, pstSign(pst, [key(0)]));
    pstAttachRedeem(pst, known());
    expect(toBase64(encodePst(pst))).toBe(before);
  });
});
