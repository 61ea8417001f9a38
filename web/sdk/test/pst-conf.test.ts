import { beforeAll, describe, expect, it } from 'vitest';

import { concatBytes, toHex } from '../src/bytes.js';
import {
  assembleConfidentialTx,
  confCoinItem,
  confCommit,
  confCommitmentLock,
  confSectionHash,
  confSignatureHash,
  encodeConfSection,
  poolLock,
  ticketLock,
  type ConfidentialPlan,
  type ConfSection,
  type HiddenCoin,
} from '../src/conf/index.js';
import { PstError } from '../src/errors.js';
import { guardLock } from '../src/guard-nodes.js';
import { TX_CONTEXT } from '../src/keys.js';
import { multisigLock, pubkeyHashLock } from '../src/lock.js';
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
  pstAttachRedeem,
  pstCombine,
  pstFinalize,
  pstInputStatus,
  pstIsComplete,
  pstSign,
  pstTxid,
} from '../src/pst-ops.js';
import { verifySignature } from '../src/sign.js';
import { NATIVE_ASSET, type Transaction, type TxOutput } from '../src/transaction.js';
import { useBuiltConfEngine } from './conf-engine-node.js';
import { guard, key, multisig } from './pst-fixture.js';

beforeAll(() => useBuiltConfEngine());

function pstError(f: () => unknown): PstError {
  try {
    f();
  } catch (e) {
    if (e instanceof PstError) return e;
    throw e;
  }
  throw new Error('expected a PstError');
}

const NET = 'regtest';
const seed = (b: number) => new Uint8Array(32).fill(b);
const payer = key(0);
const single = key(10);

interface Made {
  tx: Transaction;
  spent: TxOutput[];
  section: ConfSection;
  items: Uint8Array[];
  coins: HiddenCoin[];
}

let made: Made;

// A ticket and a pool input; hidden coins under a single key, a 2-of-3
// multisig and a guard.
beforeAll(async () => {
  const locks = [pubkeyHashLock(single), multisigLock(multisig()), guardLock(guard())];
  const coins: HiddenCoin[] = [];
  for (let i = 0; i < locks.length; i++) {
    coins.push({ asset: NATIVE_ASSET, lock: locks[i]!, coin: await confCommit(NET, 10n, seed(i + 1)), height: 5 });
  }
  const plan: ConfidentialPlan = {
    publicInputs: [
      {
        outpoint: { txid: seed(0xa0), vout: 0 },
        out: { asset: NATIVE_ASSET, amount: 9_000n, lock: ticketLock(payer) },
      },
      { outpoint: { txid: seed(0xa1), vout: 1 }, out: { asset: NATIVE_ASSET, amount: 30n, lock: poolLock() } },
    ],
    publicOutputs: [{ asset: NATIVE_ASSET, amount: 30n, lock: pubkeyHashLock(payer) }],
    hiddenInputs: coins.map((coin, i) => ({ txid: seed(0xb0 + i), index: i, coin, amount: 10n, seed: seed(i + 1) })),
    hiddenOutputs: [],
    groups: [],
  };
  const { tx, section } = await assembleConfidentialTx(NET, plan);
  made = {
    tx,
    spent: plan.publicInputs.map((p) => p.out),
    section,
    coins,
    items: plan.hiddenInputs.map((h) => confCoinItem(h.txid, h.index, h.coin)),
  };
});

const confPst = (): Pst =>
  createPst(made.tx, made.spent, NET, {
    flags: PstFlags.CONFIDENTIAL,
    confSection: encodeConfSection(made.section),
    confItems: made.items,
  });

describe('confidential PSTs', () => {
  it('round-trip with their section and records, signed and unsigned', () => {
    const open = pstAttachRedeem(confPst(), [multisig(), { guard: guard() }]);
    expect(open.confInputs.map((c) => c.redeem.length > 0)).toEqual([false, true, true]);
    for (const pst of [open, pstSign(open, [payer, single, key(1)])]) {
      const bytes = encodePst(pst);
      expect(encodePst(decodePst(bytes))).toEqual(bytes);
      expect(encodePst(pstFromBase64(pstToBase64(pst)))).toEqual(bytes);
    }
  });

  it('signs confidential records over the confidential signature hash', () => {
    const signed = pstSign(pstAttachRedeem(confPst(), [multisig()]), [payer, single, key(2)]);
    // The ticket input took its key as redeem data and one signature; the pool input none.
    expect(signed.inputs[0]!.redeem).toEqual(payer.publicKeyBytes);
    expect(signed.inputs.map((i) => i.sigs.length)).toEqual([1, 0]);
    expect(signed.confInputs.map((c) => c.sigs.length)).toEqual([1, 1, 0]);
    expect(signed.confInputs[0]!.redeem).toEqual(single.publicKeyBytes);
    const txid = pstTxid(signed);
    const hash = confSignatureHash(signed.networkMagic, txid, 0, made.items[0]!);
    expect(verifySignature(single.publicKey, signed.confInputs[0]!.sigs[0]!.signature, hash, TX_CONTEXT)).toBe(true);

    const status = pstInputStatus(signed);
    expect(status.map((s) => [s.input, s.lock, s.required, s.present, s.complete, s.confidentialInput])).toEqual([
      [0, 'ticket', 1, 1, true, undefined],
      [1, 'pool', 0, 0, true, undefined],
      [0, 'pubkey_hash', 1, 1, true, 0],
      [1, 'multisig_hash', 2, 1, false, 1],
      [2, 'guard', undefined, 0, false, 2],
    ]);
    expect(pstIsComplete(signed)).toBe(false);
    // key(6) satisfies the guard's key branch.
    const more = pstSign(pstAttachRedeem(signed, [{ guard: guard() }]), [key(3), key(6)]);
    expect(
      pstInputStatus(more)
        .slice(2)
        .map((s) => s.complete),
    ).toEqual([true, true, true]);
    expect(pstIsComplete(more)).toBe(true);
    expect(pstError(() => pstFinalize(more)).message).toBe(
      'pst-conf-proofs: a confidential PST is finalized with its proofs (finalizeConfidentialPst)',
    );
  });

  it('combines confidential records and verifies the other side', () => {
    const base = pstAttachRedeem(confPst(), [multisig()]);
    const a = pstSign(base, [key(1)]);
    const b = pstSign(base, [key(2), single]);
    const both = pstCombine(a, b);
    expect(both.confInputs.map((c) => c.sigs.length)).toEqual([1, 2, 0]);
    expect(pstCombine(both, both)).toEqual(both);
    const forged = clonePst(b);
    const bent = forged.confInputs[1]!.sigs[0]!.signature;
    bent[5] = bent[5]! ^ 1;
    const prefix = toHex(forged.confInputs[1]!.sigs[0]!.pubkey.subarray(0, 8));
    expect(pstError(() => pstCombine(a, forged)).message).toBe(
      `pst-bad-signature: confidential input 1: signature by ${prefix}\u2026 does not verify`,
    );
    const otherRedeem = clonePst(base);
    otherRedeem.confInputs[0]!.redeem = key(11).publicKeyBytes;
    const withRedeem = clonePst(base);
    withRedeem.confInputs[0]!.redeem = single.publicKeyBytes;
    expect(() => validatePst(otherRedeem)).toThrow(
      'pst-redeem-mismatch: confidential input 0: public key does not match the lock',
    );
    const fewer = clonePst(base);
    fewer.confInputs = fewer.confInputs.slice(0, 2);
    expect(pstError(() => pstCombine(base, fewer)).message).toBe(
      'pst-tx-mismatch: PSTs describe different transactions',
    );
    expect(pstCombine(withRedeem, base).confInputs[0]!.redeem).toEqual(single.publicKeyBytes);
  });

  // Each row breaks one rule; the first rule in order wins where two break.
  it('runs the confidential checks in order', () => {
    const otherSection = { ...made.section, inputs: made.section.inputs.slice(1) };
    const second = { asset: NATIVE_ASSET, amount: 0n, lock: confCommitmentLock(confSectionHash(made.section)) };
    const sig = { pubkey: single.publicKeyBytes, signature: new Uint8Array([1]) };
    const rows: [string, (p: Pst) => void, string][] = [
      [
        'modifiable',
        (p) => (p.flags |= PstFlags.OUTPUTS_MODIFIABLE),
        'pst-flags: a confidential PST cannot be modifiable',
      ],
      [
        'a section that does not read',
        (p) => (p.confSection = new Uint8Array([1, 2, 3, 4, 5])),
        'pst-conf-section: confidential section header',
      ],
      [
        'a cut section',
        (p) => (p.confSection = p.confSection.subarray(0, 20)),
        'pst-conf-section: truncated: need 32 bytes at offset 6',
      ],
      [
        'another section',
        (p) => (p.confSection = encodeConfSection(otherSection)),
        "pst-conf-commit: the section does not match the transaction's CRVC commitment",
      ],
      [
        'two commitments',
        (p) => (p.tx.outputs.push(second), p.outputs.push({ redeem: new Uint8Array(), origins: [] })),
        "pst-conf-commit: the section does not match the transaction's CRVC commitment",
      ],
      [
        'another section and a record short',
        (p) => {
          p.confSection = encodeConfSection(otherSection);
          p.confInputs.pop();
        },
        'pst-conf-commit',
      ],
      [
        'no ticket or pool',
        (p) => {
          p.inputs[0]!.spent = { ...p.inputs[0]!.spent, lock: pubkeyHashLock(payer) };
          p.inputs[1]!.spent = { ...p.inputs[1]!.spent, lock: pubkeyHashLock(payer) };
        },
        'pst-conf-carrier: a confidential transaction spends a ticket or the pool',
      ],
      ['a record short', (p) => p.confInputs.pop(), 'pst-count: one record per confidential input'],
      [
        'an item that is no item',
        (p) => (p.confInputs[0]!.item = new Uint8Array([0x44])),
        'pst-conf-input: confidential input 0: not a confidential coin item',
      ],
      [
        'an item cut short',
        (p) => (p.confInputs[0]!.item = p.confInputs[0]!.item.subarray(0, 50)),
        'pst-conf-input: confidential input 0: truncated',
      ],
      [
        'records swapped',
        (p) => p.confInputs.reverse(),
        'pst-conf-input: confidential input 0: does not spend the coin the section names',
      ],
      [
        'a coin under a ticket lock',
        (p) => {
          const s = made.section.inputs[0]!;
          p.confInputs[0]!.item = confCoinItem(s.txid, s.index, { ...made.coins[0]!, lock: ticketLock(payer) });
        },
        'pst-reserved: confidential input 0: confidential coins are single-key, multisig, policy or guarded (§15.4)',
      ],
      [
        'a signature without redeem data',
        (p) => (p.confInputs[0]!.sigs = [sig]),
        'pst-redeem-missing: confidential input 0: signatures need the redeem data',
      ],
      [
        'a second signer on a single key',
        (p) => {
          p.confInputs[1]!.redeem = new Uint8Array();
          p.confInputs[0]!.redeem = single.publicKeyBytes;
          p.confInputs[0]!.sigs = [
            sig,
            { pubkey: concatBytes(single.publicKeyBytes, new Uint8Array([0])), signature: new Uint8Array([1]) },
          ];
        },
        'pst-foreign-key',
      ],
      [
        'an empty signature',
        (p) => (
          (p.confInputs[0]!.redeem = single.publicKeyBytes),
          (p.confInputs[0]!.sigs = [{ ...sig, signature: new Uint8Array() }])
        ),
        'pst-sig-empty: confidential input 0: empty signature',
      ],
      [
        'a bad path',
        (p) => (
          (p.confInputs[0]!.redeem = single.publicKeyBytes),
          (p.confInputs[0]!.origins = [{ pubkey: single.publicKeyBytes, path: [2 ** 31] }])
        ),
        'pst-origin: confidential input 0: bad derivation path',
      ],
      [
        'a signed pool input',
        (p) => (p.inputs[1]!.redeem = payer.publicKeyBytes),
        'pst-conf-pool: input 1: pool inputs carry no keys or signatures',
      ],
    ];
    for (const [what, breakIt, message] of rows) {
      const p = clonePst(confPst());
      breakIt(p);
      expect(pstError(() => validatePst(p)).message, what).toContain(message);
    }
  });

  it('reads the number of records from the section', () => {
    const bytes = encodePst(confPst());
    expect(pstError(() => decodePst(bytes.subarray(0, bytes.length - 3))).code).toBe('pst-decode');
    expect(pstError(() => decodePst(concatBytes(bytes, new Uint8Array([0])))).message).toBe(
      'pst-decode: 1 trailing bytes',
    );
    // Without the flag the ticket input is refused first, before the records are looked at.
    const plain = clonePst(confPst());
    plain.flags = 0;
    expect(pstError(() => validatePst(plain)).message).toBe(
      'pst-reserved: input 0: reserved lock kinds have no defined spending rules',
    );
  });
});
