// Money under hostile conditions on the local regtest node: long runs of
// payments without change, a block taken back, a broadcast whose answer is
// lost, a second wallet on the same phrase spending behind the first one's
// back after its last run. Each wallet's balance must stay right, and a wallet restored from
// the phrase must find every coin.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { FakeNode } from '../../../testing/web/fake-node.js';
import { toHex } from '../../sdk/src/bytes.js';
import { entropyToMnemonic } from '../../sdk/src/mnemonic.js';
import { devnodeBinary, startDevnode, type Devnode } from '../../test-support/devnode.js';
import type { SyncResult } from '../src/chain/sync.js';
import { Wallet } from '../src/wallet.js';
import { PHRASE, PHRASE_24, walletOptions } from './support.js';

const COIN = 100_000_000n;
const PASSWORD = 'correct horse';
const native = (r: SyncResult) => r.balances.find((b) => b.asset === '0'.repeat(64))!;

// A phrase of its own per test, so that one node serves them all.
const PHRASES = [
  'zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong',
  'letter advice cage absurd amount doctor acoustic avoid letter advice cage above',
  'scheme spot photo card baby mountain device kick cradle pact join borrow',
  'all hour make first leader extend hole alien behind guard gospel lava path output census museum junior mass reopen famous sing advance salt reform',
];
// For the payments chosen from the last run's coins and the run after a new block.
const MORE = [
  'vessel ladder alter error federal sibling chat ability sun glass valve picture',
  'jelly better achieve collect unaware mountain thought cargo oxygen act hood bridge',
  'cat swing flag economy stadium alone churn speed unique patch report train',
  'hamster diagram private dutch cause delay private meat slide toddler razor book happy fancy gospel tennis maple dilemma loan word shrug inflict delay length',
];

// Passes every request to the local node, letting a test act on one before it goes.
function hooked(
  before: (path: string) => Promise<void> | void,
  after?: (path: string, res: Response) => Promise<Response>,
) {
  return (async (url: string | URL | Request, init?: RequestInit) => {
    const path = new URL(String(url)).pathname;
    await before(path);
    const res = await fetch(url, init);
    return after ? after(path, res) : res;
  }) as never;
}

// A fetch whose next broadcast, once armed, never reaches the node.
function cutBroadcast() {
  const cut = {
    armed: false,
    fetch: (async (url: string | URL | Request, init?: RequestInit) => {
      if (cut.armed && init?.method === 'POST' && new URL(String(url)).pathname === '/v1/txs') {
        cut.armed = false;
        throw new TypeError('fetch failed');
      }
      return fetch(url, init);
    }) as never,
  };
  return cut;
}

// A phrase of its own for each of the tests below, from one repeated byte.
const phraseOf = (byte: number) => entropyToMnemonic(new Uint8Array(16).fill(byte));

describe.skipIf(!devnodeBinary())('money under hostile conditions on the local regtest node', () => {
  let node: Devnode;
  const wallets: Wallet[] = [];
  const open = async (mnemonic: string, extra: Parameters<typeof walletOptions>[0] = {}) => {
    const w = await Wallet.open(walletOptions(extra));
    await w.createVault({ password: PASSWORD, mnemonic, network: 'regtest' });
    await w.setNodeUrl('regtest', node.url);
    wallets.push(w);
    return w;
  };

  // A wallet with one confirmed coin its last run saw, and a payee.
  const funded = async (byte: number, coins: string, extra: Parameters<typeof walletOptions>[0] = {}) => {
    const wallet = await open(phraseOf(byte), extra);
    const payee = await open(phraseOf(byte + 1));
    await node.fund(wallet.receiveAddress(), coins);
    await node.mine(1);
    await wallet.sync({ force: true });
    return { wallet, payee };
  };

  beforeAll(async () => {
    node = await startDevnode();
  });
  afterAll(async () => {
    for (const w of wallets) w.lock();
    await node?.stop();
  });

  // Payments that spend a whole coin pay no change; they must not push the
  // next change address past what a restore looks at.
  it.each([
    [20, PHRASES[0]!],
    [2, PHRASES[1]!],
  ])('keeps change findable after a run of payments without change (gap limit %i)', async (gapLimit, phrase) => {
    const payer = await open(phrase, { gapLimit });
    const payee = await open(PHRASE_24, { gapLimit });
    const runs = gapLimit + 1;
    for (let i = 0; i < runs + 1; i++) await node.fund(payer.receiveAddress(), '1');
    await node.fund(payer.receiveAddress(), '4');
    await node.mine(1);
    await payer.sync({ force: true });
    // Each pays exactly one 1-coin input, the fee taken from it: no change.
    for (let i = 0; i < runs; i++) {
      const probe = await payer.prepareSend({ to: payee.receiveAddress(), amount: '0.5', recall: false });
      const fee = probe.preview.fee;
      payer.cancelPrepared(probe.id);
      const whole = await payer.prepareSend({ to: payee.receiveAddress(), amount: COIN - fee, recall: false });
      expect(whole.tx.inputs).toHaveLength(1);
      expect(whole.tx.outputs).toHaveLength(1);
      await payer.confirmSend(whole.id);
    }
    await node.mine(1);
    const before = native(await payer.sync({ force: true })).spendable;
    // Then one with change.
    const withChange = await payer.prepareSend({ to: payee.receiveAddress(), amount: '0.25', recall: false });
    expect(withChange.tx.outputs.length).toBeGreaterThan(1);
    const sent = await payer.confirmSend(withChange.id);
    await node.mine(1);
    const after = native(await payer.sync({ force: true }));
    expect(after.spendable).toBe(before - 25_000_000n - sent.fee);
    expect(after.spendable).toBeGreaterThan(0n);

    const restored = await open(phrase, { gapLimit });
    expect(native(await restored.sync({ force: true })).spendable).toBe(after.spendable);
  });

  it('shows a payment taken back by a disconnected block as pending on both sides', async () => {
    const alice = await open(PHRASES[2]!);
    const bob = await open(PHRASES[3]!);
    await node.fund(alice.receiveAddress(), '10');
    await node.mine(1);
    await alice.sync({ force: true });
    await bob.sync({ force: true });
    const prepared = await alice.prepareSend({ to: bob.receiveAddress(), amount: '2.5', recall: false });
    const sent = await alice.confirmSend(prepared.id);
    await node.mine(1);
    const settled = native(await alice.sync({ force: true })).spendable;
    expect(settled).toBe(10n * COIN - 250_000_000n - sent.fee);
    expect(native(await bob.sync({ force: true })).spendable).toBe(250_000_000n);

    await node.control('disconnect', { blocks: 1 });
    const a = await alice.sync({ force: true });
    const b = await bob.sync({ force: true });
    // The change comes back as the wallet's own unconfirmed coin; the payment is pending again.
    expect(native(a)).toMatchObject({ spendable: settled, pendingOut: 250_000_000n + sent.fee });
    expect(a.activity.find((e) => e.txid === sent.txid)).toMatchObject({ category: 'sent', status: 'pending' });
    expect(native(b)).toMatchObject({ spendable: 0n, pendingIn: 250_000_000n });
    expect(b.activity.find((e) => e.txid === sent.txid)).toMatchObject({ category: 'received', status: 'pending' });
    // And the sender can still pay from its change.
    const next = await alice.prepareSend({ to: bob.receiveAddress(), amount: '1', recall: false });
    alice.cancelPrepared(next.id);
    await node.mine(1);
    expect(native(await bob.sync({ force: true })).spendable).toBe(250_000_000n);
  });

  it('pays once when the answer to a broadcast is lost, and knows a payment found without its record', async () => {
    let loseAnswer = false;
    const lossy = (async (url: string | URL | Request, init?: RequestInit) => {
      const res = await fetch(url, init);
      if (loseAnswer && init?.method === 'POST' && new URL(String(url)).pathname === '/v1/txs') {
        loseAnswer = false;
        throw new TypeError('fetch failed');
      }
      return res;
    }) as never;
    const payer = await open(PHRASE, { fetch: lossy });
    const payee = await open(PHRASES[0]!);
    await node.fund(payer.receiveAddress(), '5');
    await node.mine(1);
    const start = native(await payer.sync({ force: true })).spendable;
    const payeeStart = native(await payee.sync({ force: true })).spendable;
    const to = payee.receiveAddress();
    const prepared = await payer.prepareSend({ to, amount: '1', recall: false });
    loseAnswer = true;
    await expect(payer.confirmSend(prepared.id)).rejects.toMatchObject({ code: 'may-have-been-sent' });
    const again = await payer.prepareSend({ to, amount: '1', recall: false });
    expect(again.preview.warnings.map((w) => w.code)).toContain('may-have-been-sent');
    payer.cancelPrepared(again.id);

    const r = await payer.sync({ force: true });
    expect(r.activity.find((e) => e.txid === prepared.preview.txid)).toMatchObject({ status: 'pending' });
    expect(native(r).spendable + native(r).pendingOut).toBe(start);
    // The node had it: no longer unclear.
    expect(payer.state.pending.regtest).toMatchObject([{ txid: prepared.preview.txid }]);
    expect((payer.state.pending.regtest as Array<{ unclear?: boolean }>)[0]!.unclear).toBeUndefined();

    // A wallet that lost its record (a crash before the store) finds the
    // payment as its own outgoing one, with the transaction to send again.
    const twin = await open(PHRASE);
    await twin.sync({ force: true });
    const found = (twin.state.pending.regtest as Array<{ txid: string; kind: string; hex: string }>).find(
      (p) => p.txid === prepared.preview.txid,
    );
    expect(found?.kind).toBe('outgoing');
    expect(found?.hex).not.toBe('');
    await node.mine(1);
    expect(native(await payee.sync({ force: true })).spendable).toBe(payeeStart + COIN);
  });

  it('pays a first-time recipient recallably from a wallet of the fallback address kind', async () => {
    const payer = await open(PHRASES[3]!, { gapLimit: 20 });
    await payer.setAddressKind('fallback');
    const payee = await open(PHRASES[2]!);
    await node.fund(payer.receiveAddress(), '2');
    await node.mine(1);
    await payer.sync({ force: true });
    const prepared = await payer.prepareSend({ to: payee.receiveAddress(), amount: '0.5', recall: { minutes: 10 } });
    expect(prepared.preview.recall).toMatchObject({ ownSender: true });
    const sent = await payer.confirmSend(prepared.id);
    expect((await fetch(`${node.url}/v1/txs/${sent.txid}`)).status).toBe(200);
  });

  it('refuses at the preview a payment too large for a transaction, before anything is signed', async () => {
    const payer = await open('legal winner thank year wave sausage worth useful legal winner thank yellow');
    const address = payer.receiveAddress();
    for (let i = 0; i < 420; i++) await node.fund(address, '0.01');
    await node.mine(1);
    await payer.sync({ force: true });
    const refused = payer.prepareSend({ to: payer.receiveAddress(), amount: '4.15', recall: false });
    await expect(refused).rejects.toMatchObject({ code: 'too-large' });
    await expect(refused).rejects.toThrow(/about \d+ bytes, more than the 2097152 bytes/);
  });

  it('restores a wallet with two accounts and a vault, and shows moves between them as moves', async () => {
    const phrase =
      'void come effort suffer camp survey warrior heavy shoot primary clutch crush open amazing screen patrol group space point ten exist slush involve unfold';
    const w = await open(phrase);
    await node.fund(w.receiveAddress(), '5');
    await node.mine(1);
    await w.sync({ force: true });
    await w.addAccount();
    const p = await w.prepareSend({ to: w.receiveAddress(1), amount: '2.5', recall: false });
    // Paying the other account names it and the amount moved.
    expect(p.preview.recipients).toMatchObject([{ account: 'Account 2', amount: 250_000_000n }]);
    expect(p.preview.netChanges['0'.repeat(64)]).toBe(-(250_000_000n + p.preview.fee));
    await w.confirmSend(p.id);
    await node.mine(1);
    await w.sync({ force: true });
    const { protection } = await w.protect({ kind: 'cooling' });
    const deposit = await w.prepareSend({ to: protection.address, amount: '1', recall: false });
    const moved = await w.confirmSend(deposit.id);
    await node.mine(1);
    const before = await w.sync({ force: true });
    expect(before.activity.find((e) => e.txid === moved.txid)).toMatchObject({
      category: 'protect',
      protection: { id: protection.id },
    });

    const restored = await open(phrase);
    const first = await restored.sync({ force: true });
    expect(restored.accounts().map((a) => a.index)).toEqual([0, 1]);
    expect(native(first).spendable).toBe(native(before).spendable);
    expect(native(await restored.sync({ account: 1, force: true })).spendable).toBe(250_000_000n);
  });

  // A buyer-protected payment and a subscription carry their contract's
  // record in the transaction itself, so a wallet restored from the phrase
  // finds both in its history, with its role and the amounts at stake.
  it('restores the buyer-protected payments and subscriptions it made, from their transactions alone', async () => {
    const phrase = PHRASES[2]!;
    const w = await open(phrase, { gapLimit: 20 });
    const other = await open(PHRASE, { gapLimit: 20 });
    await node.fund(w.receiveAddress(), '5');
    await node.mine(1);
    await w.sync({ force: true });
    const seller = other.receiveAddress();
    const escrow = await w.confirmSend(
      (await w.prepareProtectedPayment({ to: seller, amount: '1.25', memo: 'lamp' })).id,
    );
    await node.mine(1);
    await w.sync({ force: true });
    const link = await other.subscriptionRequest({ plan: 'Radio', amount: '0.1', everyDays: 1, periods: 3 });
    const sub = await w.confirmSend((await w.prepareSubscribe(link)).id);
    await node.mine(1);
    const before = await w.sync({ force: true });

    const restored = await open(phrase, { gapLimit: 20 });
    expect(native(await restored.sync({ force: true })).spendable).toBe(native(before).spendable);
    const inFlight = await restored.protectedPayments();
    expect(inFlight.find((e) => e.txid === escrow.txid)).toMatchObject({
      kind: 'escrow',
      role: 'buyer',
      amount: 125_000_000n,
      seller,
      open: true,
      memo: 'lamp',
    });
    const subs = await restored.subscriptions();
    expect(subs.find((e) => e.txid === sub.txid)).toMatchObject({
      role: 'customer',
      plan: 'Radio',
      amount: 10_000_000n,
      canCancel: true,
    });
    expect(subs.find((e) => e.txid === sub.txid)!.periods).toHaveLength(3);
  });

  it('sends the same transaction again when the node never got it', async () => {
    const cut = cutBroadcast();
    const payer = await open(PHRASES[1]!, { fetch: cut.fetch });
    await node.fund(payer.receiveAddress(), '3');
    await node.mine(1);
    await payer.sync({ force: true });
    const prepared = await payer.prepareSend({ to: payer.receiveAddress(), amount: '1', recall: false });
    cut.armed = true;
    await expect(payer.confirmSend(prepared.id)).rejects.toMatchObject({ code: 'may-have-been-sent' });
    const known = async () => (await fetch(`${node.url}/v1/txs/${prepared.preview.txid}`)).status;
    expect(await known()).toBe(404);
    await payer.sync({ force: true });
    expect(await known()).toBe(200);
  });

  // The twin pays the wallet's only coin away after the wallet's last run,
  // left in the mempool or mined.
  it.each([
    ['in the mempool', MORE[0]!, false],
    ['in a block', MORE[1]!, true],
  ])(
    'refuses a coin spent elsewhere %s since the last run, at the preview and at the confirmation',
    async (_, phrase, mine) => {
      const wallet = await open(phrase);
      const twin = await open(phrase);
      const stranger = await open(MORE[3]!);
      await node.fund(wallet.receiveAddress(), '5');
      await node.mine(1);
      await wallet.sync({ force: true });
      await twin.sync({ force: true });

      // Prepared from the synced set, then the coin goes before the confirmation.
      const prepared = await wallet.prepareSend({ to: stranger.receiveAddress(), amount: '1', recall: false });
      const elsewhere = await twin.prepareSend({ to: stranger.receiveAddress(), amount: '4.9', recall: false });
      await twin.confirmSend(elsewhere.id);
      if (mine) await node.mine(1);
      await expect(wallet.confirmSend(prepared.id)).rejects.toMatchObject({ code: 'prepared-expired' });
      expect((await fetch(`${node.url}/v1/txs/${prepared.preview.txid}`)).status).toBe(404);
      expect(wallet.state.pending.regtest ?? []).toEqual([]);
      await expect(wallet.confirmSend(prepared.id)).rejects.toMatchObject({ code: 'prepared-not-found' });

      // Prepared after the coin went, from the set of a run that still had
      // it: the node is asked, the account read again, and the twin's small
      // change is all there is.
      await expect(
        wallet.prepareSend({ to: stranger.receiveAddress(), amount: '1', recall: false }),
      ).rejects.toMatchObject({ code: 'insufficient-funds' });
    },
  );

  // The last run saw the coin confirmed; its block is then taken back, and
  // the coin is a stranger's unconfirmed payment again, which the wallet
  // must not spend until it is in a block once more.
  it('pays from no received coin whose block was taken back since the last run', async () => {
    const { wallet, payee } = await funded(0x41, '5');
    const prepared = await wallet.prepareSend({ to: payee.receiveAddress(), amount: '1', recall: false });
    // The node funds in a block of its own: that block and the one after.
    await node.control('disconnect', { blocks: 2 });

    await expect(wallet.confirmSend(prepared.id)).rejects.toMatchObject({ code: 'prepared-expired' });
    expect((await fetch(`${node.url}/v1/txs/${prepared.preview.txid}`)).status).toBe(404);
    await expect(wallet.prepareSend({ to: payee.receiveAddress(), amount: '1', recall: false })).rejects.toMatchObject({
      code: 'insufficient-funds',
    });
    // In a block again it is spendable, and so is the change of a payment
    // from it before that payment's block.
    await node.mine(1);
    const first = await wallet.confirmSend(
      (await wallet.prepareSend({ to: payee.receiveAddress(), amount: '1', recall: false })).id,
    );
    const next = await wallet.prepareSend({ to: payee.receiveAddress(), amount: '3.5', recall: false });
    expect(next.tx.inputs.map((i) => toHex(i.prevout.txid))).toEqual([first.txid]);
    await wallet.confirmSend(next.id);
  });

  // The node never got the first payment; the wallet has promised to send
  // it again, so a second payment must not spend its coin behind its back.
  it('keeps a payment whose answer was lost when another follows it before the next run', async () => {
    const cut = cutBroadcast();
    const { wallet, payee: alice } = await funded(0x47, '3', { fetch: cut.fetch });
    const bob = await open(phraseOf(0x49));
    const lost = await wallet.prepareSend({ to: alice.receiveAddress(), amount: '1', recall: false });
    cut.armed = true;
    await expect(wallet.confirmSend(lost.id)).rejects.toMatchObject({ code: 'may-have-been-sent' });

    const next = await wallet.prepareSend({ to: bob.receiveAddress(), amount: '1', recall: false });
    await wallet.confirmSend(next.id);
    await node.mine(1);
    expect(native(await alice.sync({ force: true })).spendable).toBe(COIN);
    expect(native(await bob.sync({ force: true })).spendable).toBe(COIN);
  });

  // Coins that came after the last run are the node's to tell: a payment
  // they make possible is not refused for the want of them.
  it('pays from coins that arrived after the last run', async () => {
    const { wallet, payee } = await funded(0x43, '1');
    await node.fund(wallet.receiveAddress(), '3');
    await node.mine(1);
    const prepared = await wallet.prepareSend({ to: payee.receiveAddress(), amount: '2', recall: false });
    expect(prepared.tx.inputs).toHaveLength(2);
    await wallet.confirmSend(prepared.id);
  });

  // A second press of Confirm while the first waits for the node.
  it('sends a prepared payment once when it is confirmed twice at the same time', async () => {
    const { wallet, payee } = await funded(0x45, '2');
    const prepared = await wallet.prepareSend({ to: payee.receiveAddress(), amount: '1', recall: false });
    const results = await Promise.allSettled([wallet.confirmSend(prepared.id), wallet.confirmSend(prepared.id)]);
    expect(results.map((r) => r.status).sort()).toEqual(['fulfilled', 'rejected']);
    const refused = results.find((r): r is PromiseRejectedResult => r.status === 'rejected')!;
    expect(refused.reason).toMatchObject({ code: 'prepared-not-found' });
    const pending = wallet.state.pending.regtest as Array<{ txid: string; unclear?: boolean }>;
    expect(pending.filter((p) => p.txid === prepared.preview.txid)).toEqual([
      expect.not.objectContaining({ unclear: true }),
    ]);
  });

  it('finds the coins of a new block with the quick run, as the full run does', async () => {
    let histories = 0;
    const counting = (async (url: string | URL | Request, init?: RequestInit) => {
      if (/\/v1\/addresses\/[^/]+\/txs/.test(new URL(String(url)).pathname)) histories++;
      return fetch(url, init);
    }) as never;
    const wallet = await open(MORE[2]!, { fetch: counting, gapLimit: 20 });
    await node.fund(wallet.receiveAddress(), '3');
    await node.mine(1);
    const first = await wallet.sync({ force: true });
    expect(native(first).spendable).toBe(3n * COIN);

    // New coins to a used address and to the next one, in new blocks.
    await node.fund(first.receiveAddress, '2');
    await node.fund(wallet.receiveAddress(), '1.5');
    await node.mine(1);
    histories = 0;
    const quick = await wallet.sync();
    const quickHistories = histories;
    expect(native(quick).spendable).toBe(650_000_000n);
    histories = 0;
    const full = await wallet.sync({ force: true });
    // The two addresses paid, and the window the newly used one opens.
    expect(quickHistories).toBeLessThan(histories / 4);
    expect(quick.balances).toEqual(full.balances);
    expect(quick.activity).toEqual(full.activity);
    expect(quick.receiveAddress).toBe(full.receiveAddress);

    // A block taken back and others in its place, as many or more: the run
    // sees that the chain no longer holds its last tip, and reads it all.
    for (const blocks of [1, 2]) {
      await node.fund(wallet.receiveAddress(), '0.5');
      await node.mine(1);
      await wallet.sync();
      await node.control('disconnect', { blocks: 1 });
      await node.mine(blocks);
      const after = await wallet.sync();
      const again = await wallet.sync({ force: true });
      expect(after.balances).toEqual(again.balances);
      expect(after.activity).toEqual(again.activity);
    }
  });

  // The last run's answers belong to the address kind and the network it
  // read; a run after a new block on another set of addresses must read them.
  it.each([
    ['after the address kind changed', phraseOf(0x51), 'kind'],
    ['after a visit to another network', phraseOf(0x52), 'network'],
  ] as const)('reads every address on a new block %s', async (_, phrase, between) => {
    const testnet = new FakeNode();
    testnet.network = 'testnet';
    const TESTNET = 'http://127.0.0.1:9';
    const routed = (async (url: string | URL | Request, init?: RequestInit) =>
      String(url).startsWith(TESTNET) ? testnet.fetch(String(url), init) : fetch(url, init)) as never;
    const wallet = await open(phrase, { fetch: routed });
    if (between === 'kind') {
      const twin = await open(phrase);
      await twin.setAddressKind('fallback');
      await node.fund(twin.receiveAddress(), '2');
    } else {
      await node.fund(wallet.receiveAddress(), '2');
    }
    await node.mine(1);
    await wallet.sync({ force: true });
    if (between === 'kind') {
      await wallet.setAddressKind('fallback');
    } else {
      await wallet.setNodeUrl('testnet', TESTNET);
      await wallet.setNetwork('testnet');
      await wallet.sync({ force: true });
      await wallet.setNetwork('regtest');
    }
    await node.mine(1);
    const quick = await wallet.sync();
    expect(native(quick).spendable).toBe(2n * COIN);
    expect(quick.balances).toEqual((await wallet.sync({ force: true })).balances);
  });

  // The block came while the last run read the addresses, and was then
  // taken back with its payment dropped: what that run kept of it is gone.
  it('forgets a coin of a block that came during the last run and was taken back', async () => {
    let mineBefore: string | undefined;
    const wallet = await open(phraseOf(0x53), {
      fetch: hooked(async (path) => {
        if (mineBefore && path === `/v1/addresses/${mineBefore}/txs`) {
          mineBefore = undefined;
          await node.mine(1);
        }
      }),
    });
    await node.fund(wallet.receiveAddress(), '3');
    await node.mine(1);
    await wallet.sync({ force: true });
    const late = wallet.receiveAddress();
    const { txid } = (await node.control('fund', { address: late, coins: '2', confirm: false })) as { txid: string };
    mineBefore = late;
    const during = await wallet.sync({ force: true });
    expect(native(during).spendable).toBe(5n * COIN);

    await node.control('disconnect', { blocks: 1 });
    await node.control('drop', { txid });
    await node.mine(2);
    const after = await wallet.sync();
    expect(native(after).spendable).toBe(3n * COIN);
    expect(after.activity.map((e) => e.txid)).not.toContain(txid);
    expect(after.balances).toEqual((await wallet.sync({ force: true })).balances);
  });

  // A node that lists fewer of a block's transactions than it counts.
  it('reads every address when a block lists fewer transactions than it holds', async () => {
    let lie = false;
    const wallet = await open(phraseOf(0x54), {
      fetch: hooked(
        () => undefined,
        async (path, res) => {
          if (!lie || !path.startsWith('/v1/blocks/')) return res;
          const block = (await res.json()) as { txs?: unknown[] };
          return new Response(JSON.stringify({ ...block, txs: [] }), { status: res.status, headers: res.headers });
        },
      ),
    });
    await node.fund(wallet.receiveAddress(), '1');
    await node.mine(1);
    const first = await wallet.sync({ force: true });
    await node.fund(first.receiveAddress, '0.5');
    await node.fund(wallet.receiveAddress(), '0.25');
    await node.mine(1);
    lie = true;
    const quick = await wallet.sync();
    lie = false;
    expect(native(quick).spendable).toBe(175_000_000n);
  });

  // The twin spends coins at two addresses; a new block pays one of them, and
  // the run finds the twin's payment in that one's mempool: the other
  // address's coin is being spent too, not spendable.
  it('reads again the addresses of a payment the run finds in the mempool', async () => {
    const phrase = phraseOf(0x55);
    const wallet = await open(phrase);
    const twin = await open(phrase);
    const stranger = await open(phraseOf(0x51));
    const first = wallet.receiveAddress();
    await node.fund(first, '2');
    await wallet.sync({ force: true });
    await node.fund(wallet.receiveAddress(), '2');
    await node.mine(1);
    await wallet.sync({ force: true });
    await twin.sync({ force: true });
    const both = await twin.prepareSend({ to: stranger.receiveAddress(), amount: '3.5', recall: false });
    expect(both.tx.inputs).toHaveLength(2);
    await twin.confirmSend(both.id);
    await node.fund(first, '1');
    const quick = await wallet.sync();
    expect(native(quick)).toEqual(native(await wallet.sync({ force: true })));
    expect(native(quick).spendable).toBeLessThan(2n * COIN);
  });
});
