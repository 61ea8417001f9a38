import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { ChannelDaemon, ChannelMesh, startChannelDaemon } from '../../../testing/payments/channeld.js';
import type { FetchLike } from '../../sdk/src/http.js';
import { utf8Encode } from '../../sdk/src/bytes.js';
import { previewInstantInvoice, readInvoiceUr, type Channels } from '../src/hosted/channels.js';
import { UrDecoder, UrEncoder } from '../src/cosign/ur.js';
import { Wallet } from '../src/wallet.js';
import { MemoryStore, PHRASE, PHRASE_24, walletOptions } from './support.js';

const PASSWORD = 'correct horse battery';
const T0 = 1_700_000_000;

async function openWallet(mnemonic: string): Promise<Wallet> {
  const w = await Wallet.open(walletOptions());
  await w.createVault({ password: PASSWORD, mnemonic, network: 'regtest' });
  return w;
}

describe('instant payments through the local channel daemon', () => {
  let mesh: ChannelMesh;
  let shopNode: ChannelDaemon;
  let myNode: ChannelDaemon;
  let me: Wallet;
  let shop: Wallet;
  let mine: Channels;
  let theirs: Channels;
  let myFile: MemoryStore;

  beforeEach(async () => {
    mesh = new ChannelMesh();
    myNode = await startChannelDaemon({ mesh, alias: 'mine' });
    shopNode = await startChannelDaemon({ mesh, alias: 'shop' });
    me = await openWallet(PHRASE);
    shop = await openWallet(PHRASE_24);
    myFile = new MemoryStore();
    mine = me.channels(myFile);
    theirs = shop.channels(new MemoryStore());
    expect(await mine.connect(myNode.url, myNode.adminToken)).toEqual({ nodeId: myNode.nodeId, alias: 'mine' });
    await theirs.connect(`${shopNode.url}/`, shopNode.adminToken);
  });
  afterEach(async () => {
    await myNode.close();
    await shopNode.close();
  });

  it('pays an invoice of another wallet and both sides see it', async () => {
    await mine.openChannel(shopNode.nodeId, shopNode.url, 100_000n);
    const { invoice } = await theirs.receive({ amount: 2_500n, description: 'coffee' });
    const quote = await mine.quote(invoice);
    expect(quote.fee).toBe(0n);
    expect(quote.preview.errors).toEqual([]);
    const result = await mine.pay(invoice);
    expect(result).toMatchObject({ status: 'succeeded' });
    expect(await mine.balances()).toEqual([
      { asset: '00'.repeat(32), local: 97_500n, spendable: 97_500n, inbound: 2_500n, channels: 1 },
    ]);
    expect(await theirs.balances()).toEqual([
      { asset: '00'.repeat(32), local: 2_500n, spendable: 2_500n, inbound: 97_500n, channels: 1 },
    ]);
    expect((await mine.activity()).map((a) => a.kind)).toEqual(['sent']);
    expect((await theirs.activity()).map((a) => a.kind)).toEqual(['received']);
    expect(await theirs.invoiceStatus(quote.preview.invoice.paymentHash)).toMatchObject({ status: 'settled' });
  });

  it('hands the invoice over as UR codes that read back, refusing another type', async () => {
    const { invoice, ur } = await theirs.receive({ amount: 700n, description: 'tea' });
    const dec = new UrDecoder();
    for (let i = 1; !dec.isComplete && i < 10 * ur.total; i++) dec.receive(ur.part(i));
    expect(readInvoiceUr({ type: dec.type, payload: dec.payload })).toBe(invoice.trim());
    expect(ur.type).toBe('corvane-invoice');
    const other = new UrDecoder();
    const bytes = new UrEncoder('bytes', utf8Encode(invoice));
    for (let i = 1; !other.isComplete && i < 10 * bytes.total; i++) other.receive(bytes.part(i));
    expect(() => readInvoiceUr({ type: other.type, payload: other.payload })).toThrow(
      'invoice: expected ur:corvane-invoice, got ur:bytes',
    );
    expect(() => readInvoiceUr({ type: 'corvane-invoice', payload: utf8Encode('not an invoice') })).toThrow(
      /^invoice: /,
    );
  });

  it('keeps the daemon token sealed, usable only while unlocked', async () => {
    expect(JSON.stringify([...myFile.data.values()])).not.toContain(myNode.adminToken);
    const again = me.channels(myFile);
    expect(await again.load()).toBe(true);
    expect(again.url).toBe(myNode.url);
    expect(await again.info()).toMatchObject({ node_id: myNode.nodeId });
    me.lock();
    await expect(again.info()).rejects.toMatchObject({ code: 'locked' });
    await again.disconnect();
    expect(await me.channels(myFile).load()).toBe(false);
    await expect(again.channels()).rejects.toThrow('channels: no channel node connected');
  });

  it('refuses a daemon of another network and a success without a proof of payment', async () => {
    const testnet = await startChannelDaemon({ network: 'testnet', mesh });
    try {
      await expect(me.channels(new MemoryStore()).connect(testnet.url, testnet.adminToken)).rejects.toThrow(
        'channels: the channel node is on testnet, the wallet on regtest',
      );
    } finally {
      await testnet.close();
    }
    myNode.openChannelTo(shopNode.nodeId, 10_000n);
    const { invoice } = await theirs.receive({ amount: 1_000n });
    // A daemon that says it paid but hands back a preimage of something else.
    const lying: FetchLike = async (url, init) => {
      const res = await fetch(url, init);
      if (!url.endsWith('/v1/payments')) return res;
      const body = (await res.json()) as Record<string, unknown>;
      return new Response(JSON.stringify({ ...body, preimage: '00'.repeat(32) }), { status: 200 });
    };
    const liar = me.channels(new MemoryStore(), lying);
    await liar.connect(myNode.url, myNode.adminToken);
    await expect(liar.pay(invoice)).rejects.toThrow(
      'channels: the node reported success without a valid proof of payment',
    );
    // One that paid more fee on the way than the person agreed to.
    const { invoice: second } = await theirs.receive({ amount: 1_000n });
    const greedy: FetchLike = async (url, init) => {
      const res = await fetch(url, init);
      if (!url.endsWith('/v1/payments')) return res;
      const body = (await res.json()) as Record<string, unknown>;
      return new Response(JSON.stringify({ ...body, fee: '500' }), { status: 200 });
    };
    const over = me.channels(new MemoryStore(), greedy);
    await over.connect(myNode.url, myNode.adminToken);
    await expect(over.pay(second, { maxFee: 10n })).rejects.toThrow(
      'channels: the node paid a fee of 500, above the 10 you agreed to',
    );
  });

  it('refuses to pay less than asked and pays more with a warning', async () => {
    myNode.openChannelTo(shopNode.nodeId, 10_000n);
    const { invoice } = await theirs.receive({ amount: 1_000n, description: 'tea' });
    await expect(mine.pay(invoice, { amount: 999n })).rejects.toThrow('invoice: amount is less than the invoice asks');
    const q = await mine.quote(invoice, 1_200n);
    expect(q.preview.warnings).toContain('paying more than the invoice asks (1200 > 1000)');
    const { invoice: open } = await theirs.receive({});
    expect((await mine.quote(open)).preview.errors).toEqual(['invoice has no amount: choose one']);
    await mine.pay(open, { amount: 300n });
    expect((await mine.balances())[0]!.local).toBe(9_700n);
    const far = await mine.quote((await theirs.receive({ amount: 50_000n })).invoice);
    expect(far.routeError).toMatch(/no channel to the payee/);
  });

  it('gives the payment service a receive-only token', async () => {
    const { link, tokenId } = await mine.pairWithPay({ payUrl: 'http://127.0.0.1:3010/' });
    const prefix = 'http://127.0.0.1:3010/dashboard?view=channels#connect=';
    expect(link.startsWith(prefix)).toBe(true);
    const sent = JSON.parse(Buffer.from(link.slice(prefix.length), 'base64url').toString()) as {
      url: string;
      token: string;
    };
    expect(sent.url).toBe(myNode.url);
    expect(myNode.tokens.get(tokenId)).toMatchObject({ name: 'Corvane Pay', scope: ['receive'] });
    // The token may ask for payments, not make them.
    const res = await fetch(`${myNode.url}/v1/payments`, {
      method: 'POST',
      headers: { authorization: `Bearer ${sent.token}` },
      body: '{}',
    });
    expect(res.status).toBe(403);
    expect((await mine.appTokens()).map((t) => (t as { id: string }).id)).toContain(tokenId);
    await mine.revokeAppToken(tokenId);
    expect(myNode.tokens.has(tokenId)).toBe(false);
    await expect(mine.pairWithPay({ payUrl: 'https://pay.example' })).rejects.toThrow(
      /^channels: Corvane Pay connects to your node over the internet: give the node a public HTTPS address first .*docs\/CHANNELD\.md.*Reaching the node/,
    );
    await expect(mine.pairWithPay()).rejects.toThrow('channels: Corvane Pay is not available on this network yet');
  });
});

describe('invoice preview', () => {
  let node: ChannelDaemon;
  beforeEach(async () => {
    node = await new ChannelDaemon({ now: () => T0 }).listen();
  });
  afterEach(() => node.close());

  it.each([
    [
      'an invoice of another network',
      { network: 'testnet' as const },
      { now: T0 },
      { errors: ['invoice is for another network (not testnet)'] },
    ],
    ['an expired invoice', {}, { now: T0 + 3601 }, { errors: ['invoice has expired'], expired: true, secondsLeft: 0 }],
    [
      'the last minute',
      {},
      { now: T0 + 3560 },
      { errors: [], warnings: ['invoice expires in under a minute'], secondsLeft: 40 },
    ],
    ['an amount below the asked', {}, { now: T0, amount: 9n }, { errors: ['amount is less than the invoice asks'] }],
    [
      'an amount above the asked',
      {},
      { now: T0, amount: 11n },
      { amount: 11n, warnings: ['paying more than the invoice asks (11 > 10)'] },
    ],
  ])('%s', (_n, where: { network?: 'testnet' }, opts, expected) => {
    const { invoice } = node.createInvoice({ amount: 10n, description: 'x' });
    expect(previewInstantInvoice(invoice, where.network ?? 'regtest', opts)).toMatchObject(expected);
  });

  it('warns of an issued coin and a missing description', () => {
    const { invoice } = node.createInvoice({ amount: 10n, asset: 'ab'.repeat(32) });
    expect(previewInstantInvoice(invoice, 'regtest', { now: T0 }).warnings).toEqual([
      `asset payment: ${'ab'.repeat(8)}…`,
      'invoice has no description',
    ]);
  });
});
