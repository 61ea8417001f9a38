import { beforeAll, describe, expect, it } from 'vitest';

import { concatBytes, utf8Encode } from '../src/bytes.js';
import { sha3Hash } from '../src/hash.js';
import {
  buildConfidentialTx,
  confidentialTxSize,
  confCoinItem,
  confCommit,
  confidentialKeyPair,
  confProofSize,
  confSignatureHash,
  confStatementHash,
  confVerify,
  decodeGuardLimitProof,
  encodeConfSectionWithProofs,
  findConfidentialSection,
  groupDeltas,
  guardLimitStatement,
  openEnvelope,
  otaLock,
  otaSpend,
  poolLock,
  sealEnvelope,
  splitSectionChunks,
  ticketLock,
  type ConfidentialPlan,
  type HiddenInputPlan,
} from '../src/conf/index.js';
import { decodeByteList, Guard, guardLock } from '../src/guard-nodes.js';
import { TX_CONTEXT } from '../src/keys.js';
import { pubkeyHashLock } from '../src/lock.js';
import { verifySignature } from '../src/sign.js';
import { computeTxid, encodeTransaction, NATIVE_ASSET, type Transaction } from '../src/transaction.js';
import { Reader } from '../src/codec.js';
import { useBuiltConfEngine } from './conf-engine-node.js';
import { key } from './pst-fixture.js';

const NET = 'regtest';
const seed = (b: number) => new Uint8Array(32).fill(b);
const txidOf = (b: number) => new Uint8Array(32).fill(b);

beforeAll(() => useBuiltConfEngine());

const payer = key(40);
const owner = key(41);
const recipient = key(42);
const ownerView = confidentialKeyPair(owner.seed);
const recipientView = confidentialKeyPair(recipient.seed);

async function hiddenCoin(amount: bigint, coinSeed: Uint8Array, lock = pubkeyHashLock(owner)) {
  return { asset: NATIVE_ASSET, lock, coin: await confCommit(NET, amount, coinSeed), height: 7 };
}

// A private payment: 700 hidden units become 500 for the recipient and 200
// of change; the ticket pays the fee.
async function paymentPlan(): Promise<ConfidentialPlan> {
  const input: HiddenInputPlan = {
    txid: txidOf(9),
    index: 1,
    coin: await hiddenCoin(700n, seed(1)),
    amount: 700n,
    seed: seed(1),
    key: owner,
  };
  const toLock = pubkeyHashLock(recipient);
  const changeLock = pubkeyHashLock(owner);
  const c0 = await confCommit(NET, 500n, seed(2));
  const c1 = await confCommit(NET, 200n, seed(3));
  return {
    publicInputs: [
      {
        outpoint: { txid: txidOf(8), vout: 0 },
        out: { asset: NATIVE_ASSET, amount: 50_000n, lock: ticketLock(payer) },
        key: payer,
      },
    ],
    publicOutputs: [{ asset: NATIVE_ASSET, amount: 10_000n, lock: ticketLock(payer) }],
    hiddenInputs: [input],
    hiddenOutputs: [
      {
        asset: NATIVE_ASSET,
        lock: toLock,
        amount: 500n,
        seed: seed(2),
        envelopes: [sealEnvelope(recipientView.ek, 1, NET, c0, 500n, seed(2))],
      },
      {
        asset: NATIVE_ASSET,
        lock: changeLock,
        amount: 200n,
        seed: seed(3),
        envelopes: [sealEnvelope(ownerView.ek, 1, NET, c1, 200n, seed(3))],
      },
    ],
    groups: [{ asset: NATIVE_ASSET, inputs: [0], outputs: [0, 1] }],
    rng: seed(0x77),
  };
}

function sectionOf(tx: Transaction) {
  const s = findConfidentialSection(tx);
  if (!s) throw new Error('no section found');
  return s;
}

describe('confidential transactions end to end', () => {
  it('builds, sizes, proves, finds and opens a private payment', async () => {
    const plan = await paymentPlan();
    const progress: [number, number][] = [];
    const tx = await buildConfidentialTx(NET, plan, { onProgress: (d, t) => progress.push([d, t]) });
    expect(progress).toEqual([[1, 1]]);
    expect(tx.version).toBe(1);
    expect(encodeTransaction(tx).length).toBe(await confidentialTxSize(NET, plan));

    const section = sectionOf(tx);
    expect(section.inputs).toEqual([{ txid: txidOf(9), index: 1 }]);
    // The ticket carrier holds its key and signature, then the section.
    expect(tx.witnesses[0]![0]).toEqual(payer.publicKeyBytes);
    expect(tx.witnesses[0]!.length).toBe(2 + splitSectionChunks(encodeConfSectionWithProofs(section)).length);

    const [mine, change] = section.outputs;
    const opened = await openEnvelope(recipientView.dk, NET, mine!.coin, mine!.envelopes[0]!);
    expect(opened).toEqual({ status: 'opened', amount: 500n, coinSeed: seed(2) });
    expect((await openEnvelope(recipientView.dk, NET, change!.coin, change!.envelopes[0]!)).status).toBe('not-for-me');
    expect((await openEnvelope(ownerView.dk, NET, change!.coin, change!.envelopes[0]!)).amount).toBe(200n);
    // An envelope moved onto another coin no longer opens.
    expect((await openEnvelope(recipientView.dk, NET, change!.coin, mine!.envelopes[0]!)).status).toBe('not-for-me');

    const txid = computeTxid(tx);
    const statement = confStatementHash(NET, txid);
    const coins = [plan.hiddenInputs[0]!.coin.coin];
    const outs = section.outputs.map((o) => o.coin);
    expect(await confVerify(NET, statement, coins, outs, 0n, section.proofs[0]!)).toBe(true);
    const bent = section.proofs[0]!.slice();
    bent[100] = bent[100]! ^ 1;
    expect(await confVerify(NET, statement, coins, outs, 0n, bent)).toBe(false);
    expect(await confVerify(NET, confStatementHash(NET, txidOf(1)), coins, outs, 0n, section.proofs[0]!)).toBe(false);

    const [pk, sig] = section.witnesses[0]!;
    const h = plan.hiddenInputs[0]!;
    expect(pk).toEqual(owner.publicKeyBytes);
    expect(
      verifySignature(
        owner.publicKey,
        sig!,
        confSignatureHash(NET, txid, 0, confCoinItem(h.txid, h.index, h.coin)),
        TX_CONTEXT,
      ),
    ).toBe(true);

    // The same plan and rng give the same transaction identifier.
    expect(computeTxid(await buildConfidentialTx(NET, { ...plan, hiddenInputs: [{ ...h }] }))).toEqual(txid);
  });

  it('refuses a tampered section', async () => {
    const plan = await paymentPlan();
    const tx = await buildConfidentialTx(NET, plan);
    const carrier = tx.witnesses[0]!;
    const bent = carrier.map((item, i) => {
      if (i !== 2) return item;
      const b = item.slice();
      b[200] = b[200]! ^ 1; // inside the first output's commitment
      return b;
    });
    expect(findConfidentialSection({ ...tx, witnesses: [bent] })).toBeUndefined();
    // A second CRVC commitment output leaves no section at all.
    const twice = { ...tx, outputs: [...tx.outputs, tx.outputs[tx.outputs.length - 1]!] };
    expect(findConfidentialSection(twice)).toBeUndefined();
  });

  it('shields into a guarded one-time coin with a guard-limit proof', async () => {
    const spend = pubkeyHashLock(owner);
    const coinSeed = seed(5);
    const lock = otaLock(spend, coinSeed);
    const coin = await hiddenCoin(700n, coinSeed, lock);
    const guarded = (bound: bigint): HiddenInputPlan => ({
      txid: txidOf(3),
      index: 0,
      coin,
      amount: 700n,
      seed: coinSeed,
      guard: { ...otaSpend(owner, spend, coinSeed), limits: [{ asset: NATIVE_ASSET, bound }] },
    });
    // 300 public units go into the pool; 900 leave the guarded lock and 100 come back.
    const plan = (bound: bigint): ConfidentialPlan => ({
      publicInputs: [
        {
          outpoint: { txid: txidOf(8), vout: 0 },
          out: { asset: NATIVE_ASSET, amount: 50_000n, lock: ticketLock(payer) },
          key: payer,
        },
      ],
      publicOutputs: [{ asset: NATIVE_ASSET, amount: 300n, lock: poolLock() }],
      hiddenInputs: [guarded(bound)],
      hiddenOutputs: [
        { asset: NATIVE_ASSET, lock: pubkeyHashLock(recipient), amount: 900n, seed: seed(6) },
        { asset: NATIVE_ASSET, lock, amount: 100n, seed: seed(7) },
      ],
      groups: [{ asset: NATIVE_ASSET, inputs: [0], outputs: [0, 1] }],
      validUntil: 100,
      rng: seed(0x55),
    });
    expect(groupDeltas(plan(600n))).toEqual([-300n]);
    const tx = await buildConfidentialTx(NET, plan(600n));
    expect(tx.version).toBe(2);
    expect(encodeTransaction(tx).length).toBe(await confidentialTxSize(NET, plan(600n)));

    const section = sectionOf(tx);
    const stack = section.witnesses[0]!;
    // guard encoding, the addr witness, the preimage, then the limit items
    const r = new Reader(concatBytes(...stack.slice(3)));
    expect(r.varint()).toBe(1);
    const item = decodeGuardLimitProof(r.varBytes());
    expect(item.bound).toBe(600n);
    expect(decodeByteList(stack[1]!)[0]).toEqual(owner.publicKeyBytes);
    // The leftover is 0: the bound is exactly the net outflow.
    const limitSeed = sha3Hash(concatBytes(seed(0x55), utf8Encode('limit'), new Uint8Array([0, 0])));
    const leftoverSeed = sha3Hash(concatBytes(utf8Encode('CRVN-CONF/guard-limit-leftover'), limitSeed));
    expect(item.leftover).toEqual(await confCommit(NET, 0n, leftoverSeed));
    const txid = computeTxid(tx);
    const statement = guardLimitStatement(NET, txid, lock, NATIVE_ASSET, 600n);
    expect(
      await confVerify(NET, statement, [section.outputs[1]!.coin], [coin.coin, item.leftover], -600n, item.proof),
    ).toBe(true);
    expect(item.proof.length).toBe(await confProofSize(1, 2, -600n));
    expect(
      await confVerify(
        NET,
        confStatementHash(NET, txid),
        [coin.coin],
        section.outputs.map((o) => o.coin),
        -300n,
        section.proofs[0]!,
      ),
    ).toBe(true);

    await expect(buildConfidentialTx(NET, plan(599n))).rejects.toThrow('hidden outflow exceeds the bound');
  });

  it('proves a shared limit once, for the first coin of its lock', async () => {
    const node = Guard.key(owner);
    const lock = guardLock(node);
    const coins = [await hiddenCoin(300n, seed(11), lock), await hiddenCoin(200n, seed(12), lock)];
    const limits = [{ asset: NATIVE_ASSET, bound: 500n }];
    const plan: ConfidentialPlan = {
      publicInputs: [
        {
          outpoint: { txid: txidOf(8), vout: 0 },
          out: { asset: NATIVE_ASSET, amount: 50_000n, lock: ticketLock(payer) },
          key: payer,
        },
      ],
      publicOutputs: [],
      hiddenInputs: coins.map((coin, i) => ({
        txid: txidOf(20 + i),
        index: i,
        coin,
        amount: i === 0 ? 300n : 200n,
        seed: seed(11 + i),
        guard: { node, keys: [owner], limits },
      })),
      hiddenOutputs: [{ asset: NATIVE_ASSET, lock: pubkeyHashLock(recipient), amount: 500n, seed: seed(13) }],
      groups: [{ asset: NATIVE_ASSET, inputs: [0, 1], outputs: [0] }],
      rng: seed(0x66),
    };
    const progress: [number, number][] = [];
    const tx = await buildConfidentialTx(NET, plan, { onProgress: (d, t) => progress.push([d, t]) });
    expect(progress).toEqual([
      [1, 2],
      [2, 2],
    ]);
    expect(encodeTransaction(tx).length).toBe(await confidentialTxSize(NET, plan));
    const [first, second] = sectionOf(tx).witnesses;
    // guard encoding and the key's signature; the first also carries the limit items
    expect(second).toHaveLength(2);
    expect(first!.length).toBeGreaterThan(2);
  });

  it('fails without a ticket or pool input only once the proofs are made', async () => {
    const plan = await paymentPlan();
    const progress: number[] = [];
    const noCarrier = {
      ...plan,
      publicInputs: [{ ...plan.publicInputs[0]!, out: { ...plan.publicInputs[0]!.out, lock: pubkeyHashLock(payer) } }],
    };
    await expect(buildConfidentialTx(NET, noCarrier, { onProgress: (d) => progress.push(d) })).rejects.toThrow(
      'a confidential transaction needs a TICKET or POOL input',
    );
    expect(progress).toEqual([1]);
  });

  it('names the hidden input that cannot be signed', async () => {
    const plan = await paymentPlan();
    const { key: _k, ...keyless } = plan.hiddenInputs[0]!;
    const noKey = { ...plan, groups: [], hiddenInputs: [keyless] };
    await expect(buildConfidentialTx(NET, noKey)).rejects.toThrow('hidden input 0: no key');
    const notGuarded = {
      ...noKey,
      hiddenInputs: [{ ...keyless, guard: otaSpend(owner, pubkeyHashLock(owner), seed(5)) }],
    };
    await expect(buildConfidentialTx(NET, notGuarded)).rejects.toThrow('hidden input 0: not under a guard lock');
  });
});
