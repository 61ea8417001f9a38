// Roles, payments in flight and subscriptions against the native regtest
// node, which judges every height, window and signature itself: each action
// is tried at the block its window opens (or closes) and the block before.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { devnodeBinary, startDevnode, type Devnode } from '../../test-support/devnode.js';
import { generateMnemonic } from '../../sdk/src/mnemonic.js';
import { getChain, getRawTx, getTx } from '../../sdk/src/node-client.js';
import { checkedClient } from '../src/base/network.js';
import { Wallet } from '../src/wallet.js';
import { PASSWORD } from './guard-fixture.js';
import { PHRASE, PHRASE_24, walletOptions } from './support.js';

describe.skipIf(!devnodeBinary())('roles, payments in flight and subscriptions on the local regtest node', () => {
  let node: Devnode;
  beforeAll(async () => {
    node = await startDevnode();
  });
  afterAll(async () => {
    await node?.stop();
  });

  // Automatic runs stay off: each test acts by hand at the block it means.
  async function walletOn(phrase: string): Promise<Wallet> {
    const w = await Wallet.open(
      walletOptions({ fetch: globalThis.fetch as never, gapLimit: 5, autoClaimRecalls: false }),
    );
    await w.createVault({ password: PASSWORD, mnemonic: phrase, network: 'regtest' });
    await w.setNodeUrl('regtest', node.url);
    return w;
  }
  const height = async (w: Wallet) => (await getChain(await checkedClient(w.ctx))).height;
  const heightOf = async (w: Wallet, txid: string) =>
    (await getTx(await checkedClient(w.ctx), { txid })).status.block_height as number;
  // Mines until the next block is `next`, then lets the wallets see the tip.
  async function nextBlockIs(next: number, ...wallets: Wallet[]): Promise<void> {
    const h = await height(wallets[0]!);
    expect(h).toBeLessThan(next);
    if (next - 1 > h) await node.mine(next - 1 - h);
    for (const w of wallets) await w.sync({ force: true });
  }
  const send = async (w: Wallet, p: Promise<{ id: string }>) => (await w.confirmSend((await p).id)).txid;

  it('guardian: stops a held payment while the next block is the last of the hold, the payee collects from the one after', async () => {
    const owner = await walletOn(PHRASE);
    const guardian = await walletOn(PHRASE_24);
    // 0.005 days: 4 blocks of hold.
    const { protection, code } = await owner.protect({
      kind: 'hold',
      guardian: guardian.receiveAddress(),
      holdDays: 0.005,
      quarantineDays: 0.005,
    });
    await node.fund(protection.address, '2');
    const payee = await owner.newReceiveAddress();
    // Two payments a block apart: their holds end a block apart.
    const stopped = await send(owner, owner.prepareProtectedSend(protection.id, { to: payee, amount: '0.3' }));
    await node.mine(1);
    const collected = await send(owner, owner.prepareProtectedSend(protection.id, { to: payee, amount: '0.4' }));
    await node.mine(1);
    const end = (await heightOf(owner, stopped)) + 4 - 1;
    expect(await heightOf(owner, collected)).toBe(end - 4 + 2);
    await guardian.sync({ force: true });

    // Without the vault's code the guardian, shown a payment, cannot stop it.
    expect(await guardian.lookupProtected(stopped)).toMatchObject({
      kind: 'hold',
      role: 'guardian',
      needsCode: true,
      canStop: false,
    });
    await expect(guardian.prepareHoldStop(stopped)).rejects.toThrow(
      'recall-not-found: accept the guardian code of this vault first',
    );
    // With it, the wallet watches the vault and finds every held payment.
    await guardian.acceptProtectionRole(code, { label: 'Dad' });
    const held = await guardian.paymentsToCheck();
    expect(held.map((e) => e.txid).sort()).toEqual([stopped, collected].sort());
    expect(held[0]).toMatchObject({ needsCode: false, canStop: true, vaultLabel: 'Dad' });

    await nextBlockIs(end, owner, guardian);
    expect(await guardian.lookupProtected(stopped)).toMatchObject({ canStop: true, vaultLabel: 'Dad', blocksLeft: 1 });
    expect(await send(guardian, guardian.prepareHoldStop(stopped))).toMatch(/^[0-9a-f]{64}$/);

    // The next block ends the second hold: still the guardian's, not yet the payee's.
    await nextBlockIs(end + 1, owner, guardian);
    await expect(guardian.prepareHoldStop(stopped)).rejects.toThrow();
    expect((await owner.protectedPayments()).find((e) => e.txid === collected)).toMatchObject({
      role: 'payee',
      canCollect: false,
    });
    await expect(send(owner, owner.prepareHoldCollect(collected))).rejects.toThrow();

    await nextBlockIs(end + 2, owner, guardian);
    await expect(guardian.prepareHoldStop(collected)).rejects.toThrow('hold-ended');
    expect((await owner.protectedPayments()).find((e) => e.txid === collected)).toMatchObject({
      canCollect: true,
      open: true,
    });
    expect(await send(owner, owner.prepareHoldCollect(collected))).toMatch(/^[0-9a-f]{64}$/);
    await node.mine(1);
    await guardian.sync({ force: true });
    expect(await guardian.paymentsToCheck()).toEqual([]);
  });

  it('canceller: stops a cooling spend while the next block is the last of its wait, the payee collects from the one after', async () => {
    const owner = await walletOn(PHRASE);
    const canceller = await walletOn(PHRASE_24);
    const payee = await walletOn(generateMnemonic(24));
    // 0.005 days: 4 blocks of cooling.
    const { protection, code } = await owner.protect({
      kind: 'cooling',
      canceller: canceller.receiveAddress(),
      coolDays: 0.005,
      quarantineDays: 0.005,
    });
    await node.fund(protection.address, '2');
    // Two spends a block apart: their waits end a block apart.
    const stopped = await send(
      owner,
      owner.prepareProtectedSend(protection.id, { to: payee.receiveAddress(), amount: '0.3' }),
    );
    await node.mine(1);
    const collected = await send(
      owner,
      owner.prepareProtectedSend(protection.id, { to: payee.receiveAddress(), amount: '0.4' }),
    );
    await node.mine(1);
    const end = (await heightOf(owner, stopped)) + 4 - 1;
    expect(await heightOf(owner, collected)).toBe(end - 4 + 2);
    await canceller.sync({ force: true });

    // The owner is warned of both; the canceller needs the vault's code to stop either.
    expect((await owner.coolingAlarms()).map((e) => e.txid).sort()).toEqual([stopped, collected].sort());
    expect(await canceller.lookupProtected(stopped)).toMatchObject({
      kind: 'cooling',
      role: 'canceller',
      needsCode: true,
      canStop: false,
    });
    await expect(canceller.prepareCoolingStop(stopped)).rejects.toThrow(
      'recall-not-found: accept the canceller code of this vault first',
    );
    await canceller.acceptProtectionRole(code, { label: 'Mum' });
    const toCheck = await canceller.paymentsToCheck();
    expect(toCheck.map((e) => e.txid).sort()).toEqual([stopped, collected].sort());
    expect(toCheck[0]).toMatchObject({ needsCode: false, canStop: true, vaultLabel: 'Mum' });
    await expect(payee.prepareCoolingStop(stopped)).rejects.toThrow('accept the canceller code of this vault first');

    await nextBlockIs(end, owner, canceller, payee);
    expect(await canceller.lookupProtected(stopped)).toMatchObject({ canStop: true, blocksLeft: 1 });
    expect(await payee.lookupProtected(stopped)).toMatchObject({ role: 'payee', canCollect: false });
    await expect(send(payee, payee.prepareCoolingCollect(stopped))).rejects.toThrow(
      'has a relative lock of 4 blocks, its coin has 3',
    );
    expect(await send(canceller, canceller.prepareCoolingStop(stopped))).toMatch(/^[0-9a-f]{64}$/);

    // The next block ends the second wait: still stoppable, not yet the payee's.
    await nextBlockIs(end + 1, owner, canceller, payee);
    await expect(canceller.prepareCoolingStop(stopped)).rejects.toThrow('cooling-ended');
    expect(await payee.lookupProtected(collected)).toMatchObject({ role: 'payee', canCollect: false, open: true });
    await expect(send(payee, payee.prepareCoolingCollect(collected))).rejects.toThrow(
      'has a relative lock of 4 blocks, its coin has 3',
    );
    // A stop signed in its last block but sent a block late: the node refuses it.
    const late = await canceller.prepareCoolingStop(collected);

    await nextBlockIs(end + 2, owner, canceller, payee);
    await expect(canceller.confirmSend(late.id)).rejects.toThrow(
      `expired: valid until height ${end + 1}, next block is ${end + 2}`,
    );
    await expect(canceller.prepareCoolingStop(collected)).rejects.toThrow('cooling-ended');
    await expect(owner.prepareCoolingStop(collected)).rejects.toThrow('cooling-ended');
    expect(await owner.coolingAlarms()).toEqual([]);
    expect(await payee.lookupProtected(collected)).toMatchObject({ canCollect: true, open: true });
    expect(await send(payee, payee.prepareCoolingCollect(collected))).toMatch(/^[0-9a-f]{64}$/);
    await node.mine(1);
    await canceller.sync({ force: true });
    expect(await canceller.paymentsToCheck()).toEqual([]);
    expect(await payee.lookupProtected(collected)).toMatchObject({ open: false, canCollect: false });
  });

  it('helper: starts a recovery the old wallet cancels within its wait; the new address collects after it', async () => {
    const owner = await walletOn(PHRASE);
    const helper = await walletOn(PHRASE_24);
    const { protection, code } = await owner.protect({
      kind: 'recovery',
      helpers: [helper.receiveAddress()],
      k: 1,
      waitDays: 0.005,
    });
    const role = await helper.acceptProtectionRole(code);
    const newAddress = await helper.newReceiveAddress();
    await expect(helper.startRecovery(role.id, newAddress)).rejects.toThrow(
      'invalid-amount: nothing confirmed at the recoverable address',
    );

    const move = async () => {
      const shown = await helper.startRecovery(role.id, newAddress);
      expect(shown.signs).toEqual([0]);
      const done = await helper.signProtectionPst(shown.pst, { confirm: shown.previewId });
      expect(done).toMatchObject({ complete: true });
      await node.mine(1);
      const txid = (done as { txid: string }).txid;
      return { txid, end: (await heightOf(owner, txid)) + 4 - 1 };
    };

    await node.fund(protection.address, '1');
    const first = await move();
    await nextBlockIs(first.end, owner, helper);
    expect(await owner.recoveryAlarms()).toEqual([
      expect.objectContaining({ txid: first.txid, canCancel: true, next: newAddress }),
    ]);
    expect(await send(owner, owner.prepareRecoveryCancel(first.txid))).toMatch(/^[0-9a-f]{64}$/);
    await node.mine(1);

    await node.fund(protection.address, '1');
    const second = await move();
    await nextBlockIs(second.end, owner, helper);
    await expect(send(helper, helper.prepareRecoveryCollect(second.txid))).rejects.toThrow();
    await nextBlockIs(second.end + 1, owner, helper);
    await expect(owner.prepareRecoveryCancel(second.txid)).rejects.toThrow('recovery-ended');
    expect(await owner.recoveryAlarms()).toEqual([]);
    expect(await helper.lookupProtected(second.txid)).toMatchObject({ role: 'next', canCollect: true });
    expect(await send(helper, helper.prepareRecoveryCollect(second.txid))).toMatch(/^[0-9a-f]{64}$/);
  });

  it('heirs: an estate claim opens when the coins have been idle for the idle period', async () => {
    const owner = await walletOn(PHRASE);
    const heir = await walletOn(PHRASE_24);
    const { protection, code } = await owner.protect({
      kind: 'estate',
      heirs: [heir.receiveAddress()],
      idleDays: 0.005,
      vetoDays: 0.005,
    });
    const role = await heir.acceptProtectionRole(code);
    const funded = await node.fund(protection.address, '1');
    await node.mine(1);
    const opens = (await heightOf(owner, funded.txid)) + 4;
    const to = await heir.newReceiveAddress();

    await nextBlockIs(opens - 1, heir);
    expect(await heir.estateRoleStatus(role.id)).toMatchObject({
      balance: 100_000_000n,
      heirsCanClaim: false,
      nextOpensIn: 1,
    });
    await expect(heir.startEstateClaim(role.id, to)).rejects.toThrow(
      'recall-window: not yet: the owner moved these coins recently; a claim opens in 1 blocks',
    );
    await nextBlockIs(opens, heir);
    expect((await heir.estateRoleStatus(role.id)).heirsCanClaim).toBe(true);
    const shown = await heir.startEstateClaim(role.id, to);
    expect(await heir.signProtectionPst(shown.pst, { confirm: shown.previewId })).toMatchObject({ complete: true });
    await node.mine(1);
    expect((await heir.estateRoleStatus(role.id)).balance).toBe(0n);
  });

  it('heir: an inheritance is claimable from the block its idle period ends', async () => {
    const owner = await walletOn(PHRASE);
    const heir = await walletOn(PHRASE_24);
    const { protection, code } = await owner.protect({
      kind: 'inheritance',
      heir: heir.receiveAddress(),
      idleDays: 0.005,
    });
    const funded = await node.fund(protection.address, '1');
    await node.mine(1);
    const opens = (await heightOf(owner, funded.txid)) + 4;
    await nextBlockIs(opens - 1, heir);
    await expect(heir.prepareInheritanceClaim(code)).rejects.toThrow('recall-window: nothing is claimable yet');
    await nextBlockIs(opens, heir);
    const claim = await heir.prepareInheritanceClaim(code);
    expect(claim.kind).toBe('protected');
    expect(claim.tx.inputs[0]!.sequence).toBe(4);
    expect(await send(heir, Promise.resolve(claim))).toMatch(/^[0-9a-f]{64}$/);
  });

  it('escrow: the arbiter rules with the seller, and the seller collects from the block after the deadline', async () => {
    const buyer = await walletOn(PHRASE);
    const seller = await walletOn(PHRASE_24);
    const arbiter = await walletOn(generateMnemonic(24));
    await node.fund(buyer.receiveAddress(), '5');
    await node.mine(1);
    await buyer.sync({ force: true });
    await expect(buyer.prepareProtectedPayment({ to: buyer.receiveAddress(), amount: '1' })).rejects.toThrow(
      'invalid-address: the seller and the arbiter must be someone else',
    );

    const disputed = await send(
      buyer,
      buyer.prepareProtectedPayment({
        to: seller.receiveAddress(),
        amount: '1',
        arbiter: arbiter.receiveAddress(),
        days: 0.005,
        memo: 'a lamp',
      }),
    );
    await node.mine(1);
    await arbiter.sync({ force: true });
    const seen = await arbiter.lookupProtected(`CRVN-ESCROW:${disputed.toUpperCase()}`);
    expect(seen).toMatchObject({ kind: 'escrow', role: 'arbiter', canRule: true, memo: 'a lamp' });
    await expect(seller.ruleOnEscrow(disputed, { favour: 'seller', toBuyer: '0' })).rejects.toThrow(
      'this wallet is not the arbiter of that escrow',
    );
    const ruling = await arbiter.ruleOnEscrow(disputed, { favour: 'seller', toBuyer: '0.25' });
    const signed = await arbiter.signProtectionPst(ruling.pst, { confirm: ruling.previewId, broadcast: false });
    expect(signed).toMatchObject({ complete: false });
    const cosign = await seller.signProtectionPst((signed as { pst: string }).pst);
    expect('previewId' in cosign).toBe(true);
    const settled = await seller.signProtectionPst((signed as { pst: string }).pst, {
      confirm: (cosign as { previewId: string }).previewId,
    });
    expect(settled).toMatchObject({ complete: true });

    await buyer.sync({ force: true });
    const plain = await send(
      buyer,
      buyer.prepareProtectedPayment({ to: seller.receiveAddress(), amount: '1', days: 0.005 }),
    );
    await node.mine(1);
    const deadline = (await buyer.lookupProtected(plain))!.deadline!;
    await expect(buyer.prepareEscrowCollect(plain)).rejects.toThrow('only the seller can collect this escrow');
    await expect(buyer.prepareEscrowRefund(plain)).rejects.toThrow('only the seller can refund this escrow');
    await nextBlockIs(deadline, seller);
    expect(await seller.lookupProtected(plain)).toMatchObject({ role: 'seller', canRefund: true, canCollect: false });
    await expect(send(seller, seller.prepareEscrowCollect(plain))).rejects.toThrow();
    await nextBlockIs(deadline + 1, seller);
    expect(await seller.lookupProtected(plain)).toMatchObject({ canCollect: true });
    expect(await send(seller, seller.prepareEscrowCollect(plain))).toMatch(/^[0-9a-f]{64}$/);
  });

  it('escrow: the arbiter rules with the buyer up to the deadline, and only with the seller after it', async () => {
    const buyer = await walletOn(PHRASE);
    const seller = await walletOn(PHRASE_24);
    const arbiter = await walletOn(generateMnemonic(24));
    await node.fund(buyer.receiveAddress(), '5');
    await node.mine(1);
    await buyer.sync({ force: true });
    const pay = (memo: string) =>
      send(
        buyer,
        buyer.prepareProtectedPayment({
          to: seller.receiveAddress(),
          amount: '1',
          arbiter: arbiter.receiveAddress(),
          days: 0.005,
          memo,
        }),
      );
    // Two disputes paid in one block share their deadline.
    const early = await pay('a chair');
    await buyer.sync({ force: true });
    const late = await pay('a table');
    await node.mine(1);
    await arbiter.sync({ force: true });
    const deadline = (await arbiter.lookupProtected(early))!.deadline!;
    expect((await arbiter.lookupProtected(late))!.deadline).toBe(deadline);

    const rule = async (txid: string, favour: 'buyer' | 'seller', party: Wallet) => {
      const ruling = await arbiter.ruleOnEscrow(txid, { favour, toBuyer: '0.75' });
      const half = (await arbiter.signProtectionPst(ruling.pst, { confirm: ruling.previewId, broadcast: false })) as {
        pst: string;
      };
      const shown = (await party.signProtectionPst(half.pst)) as { previewId: string };
      return () => party.signProtectionPst(half.pst, { confirm: shown.previewId });
    };
    const outputsOf = async (txid: string) =>
      (await getRawTx(await checkedClient(buyer.ctx), { txid })).tx.outputs.map((o) => o.amount);

    // The next block is the deadline: the last in which the buyer's side may win.
    await nextBlockIs(deadline, buyer, arbiter);
    await expect(arbiter.ruleOnEscrow(early, { favour: 'buyer', toBuyer: '2' })).rejects.toThrow(
      'toBuyer out of range',
    );
    const forBuyer = await (await rule(early, 'buyer', buyer))();
    expect(forBuyer).toMatchObject({ complete: true });
    // The buyer's part pays the fee; the seller's is exact.
    const [toBuyer, toSeller] = await outputsOf((forBuyer as { txid: string }).txid);
    expect(toSeller).toBe(25_000_000n);
    expect(toBuyer).toBeLessThan(75_000_000n);
    expect(toBuyer).toBeGreaterThan(74_000_000n);
    // Signed in time but completed a block late: the node refuses it.
    const tooLate = await rule(late, 'buyer', buyer);
    await node.mine(1);

    await nextBlockIs(deadline + 1, buyer, seller, arbiter);
    expect(await arbiter.lookupProtected(early)).toMatchObject({ open: false, canRule: false });
    await expect(tooLate()).rejects.toThrow(`expired: valid until height ${deadline}, next block is ${deadline + 1}`);
    await expect(arbiter.ruleOnEscrow(late, { favour: 'buyer', toBuyer: '0.75' })).rejects.toThrow(
      'the dispute window has ended: only a ruling for the seller is possible now',
    );
    expect(await (await rule(late, 'seller', seller))()).toMatchObject({ complete: true });
  });

  it('subscription: the merchant pulls each period on schedule, the customer cancels the rest', async () => {
    const customer = await walletOn(PHRASE);
    const merchant = await walletOn(PHRASE_24);
    await node.fund(customer.receiveAddress(), '5');
    await node.mine(1);
    await customer.sync({ force: true });
    // Every 4 blocks, each collectable for 2 blocks after its start.
    const link = await merchant.subscriptionRequest({
      plan: 'Coffee club',
      amount: '0.1',
      everyDays: 0.005,
      windowDays: 0.003,
      periods: 3,
    });
    expect(merchant.parseSubscriptionRequest(link)).toMatchObject({
      plan: 'Coffee club',
      amount: 10_000_000n,
      every: 4,
      window: 2,
      periods: 3,
    });
    await expect(merchant.prepareSubscribe(link)).rejects.toThrow('you cannot subscribe to yourself');

    const start = (await height(customer)) + 1;
    const txid = await send(customer, customer.prepareSubscribe(link));
    await node.mine(1);
    await merchant.sync({ force: true });
    const [sub] = await merchant.subscriptions({ extra: [txid] });
    expect(sub).toMatchObject({
      txid,
      role: 'merchant',
      plan: 'Coffee club',
      start,
      periodBlocks: 4,
      window: 2,
      prepaidUntil: start + 12,
      canCollect: true,
    });
    expect(sub!.periods.map((p) => p.state)).toEqual(['collectable', 'upcoming', 'upcoming']);
    await send(merchant, merchant.prepareSubscriptionCollect(txid));
    await node.mine(1);

    await nextBlockIs(start + 4 - 1, merchant);
    await expect(merchant.prepareSubscriptionCollect(txid)).rejects.toThrow(
      'recall-window: no period can be collected now',
    );
    await nextBlockIs(start + 4, merchant);
    // The automatic run collects what is due, once.
    expect(await merchant.autoCollectProtected()).toHaveLength(1);
    await node.mine(1);

    await customer.sync({ force: true });
    const mine = (await customer.subscriptions()).find((s) => s.txid === txid)!;
    expect(mine).toMatchObject({ role: 'customer', canCancel: true, canReturn: false, active: true });
    expect(mine.periods.map((p) => p.state)).toEqual(['paid', 'paid', 'upcoming']);
    await send(customer, customer.prepareSubscriptionCancel(txid));
    await node.mine(1);
    await customer.sync({ force: true });
    const after = (await customer.subscriptions()).find((s) => s.txid === txid)!;
    expect(after.periods.map((p) => p.state)).toEqual(['paid', 'paid', 'cancelled']);
    expect(after).toMatchObject({ canCancel: false, active: false });
    await expect(customer.prepareSubscriptionCancel(txid)).rejects.toThrow('recall-window');
  });
});
