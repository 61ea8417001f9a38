// One figure for each of the wallet's spend kinds beyond a plain payment,
// each beside the plain figure it is a variant of, measured in the same run:
// a recall guard satisfied and checked against a pubkey-hash witness signed
// and checked; an escrow release built and signed against a one-input
// payment built and signed; a swap's open PST taken, signed by both sides and
// finalized against a two-input payment of the same shape; and a send from a
// hold protection prepared against a plain send prepared, on the local
// regtest node. Run from web/.
import { importTs } from '../lib/bundle.mjs';
import { devnodeBinary, startDevnode } from '../lib/devnode.mjs';
import { measure, report } from '../lib/timing.mjs';
import { memoryStore } from '../lib/memory.mjs';

const filter = process.argv[2];
const names = [
  'guards.pubkey_hash.sign_check.web',
  'guards.recall.satisfy_check.web',
  'contracts.payment.build_sign.web',
  'contracts.escrow.release_build_sign.web',
  'swaps.payment_2_inputs.build_sign.web',
  'swaps.offer_take.sign_finalize.web',
  'protections.plain.prepare_send.web',
  'protections.hold.prepare_send.web',
];
const wanted = (n) => new RegExp(filter ?? '.').test(n);
if (!names.some(wanted)) process.exit(0);
const m = await importTs('../bench/node/features-entry.ts');

const NET = 'regtest';
const COIN = 100_000_000n;
const key = (b) => m.keyFromSeed(new Uint8Array(32).fill(b));
const [owner, other, third] = [key(0x61), key(0x62), key(0x63)];
const lockOf = (k) => m.pubkeyHashLock(k);
const txid = (b) => new Uint8Array(32).fill(b);
const out = (lock, amount) => ({ asset: m.NATIVE_ASSET, amount, lock });
const sighash = new Uint8Array(32).fill(0x5c);

// Guards: one signature each way, so the difference is the guard's own work.
{
  const plain = lockOf(owner);
  report(
    'guards.pubkey_hash.sign_check.web',
    await measure(() => m.checkLockWitness(plain, m.signPubkeyHash(owner, sighash), sighash)),
    filter,
  );
  const guard = m.recallGuard({ sender: lockOf(owner), recipient: lockOf(other), blocks: 10 });
  const lock = m.guardLock(guard);
  const ctx = {
    sighash,
    lockTime: 0,
    txVersion: 1,
    sequence: 0xffffffff,
    lock,
    outputs: [],
    spent: [out(lock, 1000n)],
    validUntil: 0,
  };
  report(
    'guards.recall.satisfy_check.web',
    await measure(() => m.checkGuardWitness(lock, m.satisfyGuard(guard, [owner], ctx), ctx)),
    filter,
  );
}

// Contracts: the release of an escrow recognised from its funding
// transaction, against a plain one-input payment.
{
  const spent = [out(lockOf(owner), 10n * COIN)];
  report(
    'contracts.payment.build_sign.web',
    await measure(() => {
      const tx = m.makeTransaction({
        inputs: [{ prevout: { txid: txid(1), vout: 0 }, sequence: m.SEQUENCE_FINAL }],
        outputs: [out(lockOf(other), 9n * COIN)],
      });
      m.signTransaction(tx, spent, [owner], NET);
    }),
    filter,
  );
  const offer = m.createEscrow({
    buyer: lockOf(owner),
    seller: lockOf(other),
    arbiter: lockOf(third),
    deadline: 1000,
    amount: 10n * COIN,
    network: NET,
  });
  const funding = m.makeTransaction({
    version: 1,
    inputs: [{ prevout: { txid: txid(2), vout: 7 }, sequence: m.SEQUENCE_FINAL }],
    outputs: offer.payments.map((p) => ({ asset: p.asset, amount: p.amount, lock: p.lock })),
    memo: offer.memo,
  });
  report(
    'contracts.escrow.release_build_sign.web',
    await measure(() => {
      const record = m.decodeEscrow(funding);
      m.signGuardSpend(m.escrowRelease(record, { feeRate: 1000n }), other, NET);
    }),
    filter,
  );
}

// Swaps: the maker's open side (10 in, 13 back), the taker's side added
// (5 in, 2 back), signed by the taker, then the maker, and finalized;
// against the same two inputs and outputs as one payment.
{
  const makerIn = { prevout: { txid: txid(3), vout: 0 }, sequence: m.SEQUENCE_FINAL };
  const takerIn = { prevout: { txid: txid(4), vout: 1 }, sequence: m.SEQUENCE_FINAL };
  const makerCoin = out(lockOf(owner), 10n * COIN);
  const takerCoin = out(lockOf(other), 5n * COIN);
  const makerOut = out(lockOf(owner), 13n * COIN);
  const takerOut = out(lockOf(other), 2n * COIN - 20_000n);
  report(
    'swaps.payment_2_inputs.build_sign.web',
    await measure(() => {
      const tx = m.makeTransaction({ version: 2, inputs: [makerIn, takerIn], outputs: [makerOut, takerOut] });
      m.signTransaction(tx, [makerCoin, takerCoin], [owner, other], NET);
    }),
    filter,
  );
  report(
    'swaps.offer_take.sign_finalize.web',
    await measure(() => {
      const tx = m.makeTransaction({ version: 2, inputs: [makerIn], outputs: [makerOut], validUntil: 5000 });
      let pst = m.createPst(tx, [makerCoin], NET, { flags: m.PST_MODIFIABLE });
      pst = m.pstAddInput(pst, { prevout: takerIn.prevout, spent: takerCoin });
      pst = m.pstAddOutput(pst, takerOut);
      m.pstFinalize(m.pstSign(m.pstSign(pst, [other]), [owner]));
    }),
    filter,
  );
}

// Protections: a payment from a hold protection's address and a plain
// payment, prepared by one wallet on the local regtest node.
if (names.slice(6).some(wanted)) {
  if (!devnodeBinary()) {
    console.error('features: corvane-devnode is not built; the protection figures are skipped');
    process.exit(0);
  }
  const node = await startDevnode();
  try {
    const w = await m.Wallet.open({ storage: memoryStore(), secureStorage: memoryStore(), kdf: { N: 16 }, minN: 16 });
    await w.createVault({
      password: 'benchmark password',
      mnemonic: 'abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about',
      network: NET,
    });
    await w.setNodeUrl(NET, node.url);
    const payee = m.lockToAddress(lockOf(third), NET);
    const guardian = m.lockToAddress(lockOf(other), NET);
    const { protection } = await w.protect({ kind: 'hold', guardian, holdDays: 0.01, quarantineDays: 0.01 });
    await node.fund(protection.address, '2');
    await node.fund(w.receiveAddress(), '2');
    await node.mine(1);
    await w.sync({ force: true });
    report(
      'protections.plain.prepare_send.web',
      await measure(() => w.prepareSend({ to: payee, amount: '0.5' })),
      filter,
    );
    report(
      'protections.hold.prepare_send.web',
      await measure(() => w.prepareProtectedSend(protection.id, { to: payee, amount: '0.5' })),
      filter,
    );
    w.lock();
  } finally {
    await node.stop();
  }
}
