import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { approvalSigner } from '../../../testing/payments/approval-signer.js';
import { startPayService, type PayService } from '../../../testing/payments/pay-service.js';
import { fromHex } from '../../sdk/src/bytes.js';
import { decodePublicKey } from '../../sdk/src/keys.js';
import { verifySignature } from '../../sdk/src/sign.js';
import { signerKeyHex, APPROVAL_CONTEXT } from '../../sdk/src/hosted-signer.js';
import { MAX_ANSWER_BYTES } from '../../sdk/src/http.js';
import { loadVectors } from '../../test-support/vectors.js';
import { setServiceEndpoints, SERVICE_ENDPOINTS } from '../src/base/endpoints.js';
import {
  apiUrlAllowed,
  isApprovalLink,
  pairingMessage,
  parseApprovalLink,
  parsePairingLink,
  signerUrlAllowed,
} from '../src/hosted/hosted.js';
import { WebVaultCrypto } from '../src/vault/vault-crypto.js';
import { Wallet } from '../src/wallet.js';
import { PHRASE, walletOptions } from './support.js';

const PASSWORD = 'correct horse battery';
const ID = 'pr_abcdefgh';
const SECRET = 's'.repeat(16);
const HEX = 'ab'.repeat(32);

const pairLink = (q: string) => `corvane://hosted-node?${q}`;
const approveLink = (q: string) =>
  `corvane://hosted-approve?kind=spend&pay=https://pay.example&node=${HEX}&asset=${'00'.repeat(32)}&${q}`;

describe('pairing links', () => {
  it.each([
    [
      'corvane:// form',
      pairLink(`pay=https://pay.example/x&id=${ID}&secret=${SECRET}&store=Shop`),
      'https://pay.example',
    ],
    ['corvane: form', `corvane:hosted-node?pay=https://pay.example&id=${ID}&secret=${SECRET}`, 'https://pay.example'],
    [
      'a web page ending in /pair-node',
      `https://pay.example/app/pair-node?pay=https://pay.example&id=${ID}&secret=${SECRET}`,
      'https://pay.example',
    ],
    ['http on localhost', pairLink(`pay=http://localhost:3010&id=${ID}&secret=${SECRET}`), 'http://localhost:3010'],
  ])('reads %s', (_n, link, origin) => {
    expect(parsePairingLink(link)).toMatchObject({ payUrl: origin, pairingId: ID, secret: SECRET });
  });

  it.each([
    ['text that is no URL', 'hello', 'not a pairing link'],
    [
      'another target',
      `corvane://hosted-approve?pay=https://pay.example&id=${ID}&secret=${SECRET}`,
      'not an Corvane Pay pairing link',
    ],
    ['no pay', pairLink(`id=${ID}&secret=${SECRET}`), 'the link does not say which Corvane Pay sent it'],
    [
      'http to another host',
      pairLink(`pay=http://pay.example&id=${ID}&secret=${SECRET}`),
      'Corvane Pay must be reached over https',
    ],
    [
      'http to a look-alike of localhost',
      pairLink(`pay=http://localhost.evil.example&id=${ID}&secret=${SECRET}`),
      'Corvane Pay must be reached over https',
    ],
    ['a short id', pairLink(`pay=https://pay.example&id=short&secret=${SECRET}`), 'the pairing link is incomplete'],
    [
      'a secret with other characters',
      pairLink(`pay=https://pay.example&id=${ID}&secret=${'s'.repeat(15)}!`),
      'the pairing link is incomplete',
    ],
  ])('refuses %s', (_n, link, message) => {
    expect(() => parsePairingLink(link)).toThrow(message);
  });

  it('cuts the store name to 80 characters', () => {
    expect(
      parsePairingLink(pairLink(`pay=https://p.example&id=${ID}&secret=${SECRET}&store=${'n'.repeat(90)}`)).storeName,
    ).toHaveLength(80);
  });
});

describe('approval links', () => {
  it.each([
    ['corvane://hosted-approve?kind=spend', true],
    ['CORVANE://Hosted-Approve?x', true],
    ['corvane:hosted-approve?kind=spend', true],
    ['  corvane:hosted-approve', true],
    ['corvane://hosted-approved?x', false],
    ['corvane://hosted-node?x', false],
  ])('%j routes to the approval reader: %s', (text, yes) => {
    expect(isApprovalLink(text)).toBe(yes);
  });

  it('reads both forms the same way', () => {
    const q = `kind=spend&pay=https://pay.example&node=${HEX.toUpperCase()}&asset=${'00'.repeat(32)}&amount=5`;
    const a = parseApprovalLink(`corvane://hosted-approve?${q}`);
    expect(parseApprovalLink(`corvane:hosted-approve?${q}`)).toEqual(a);
    expect(a).toEqual({
      payUrl: 'https://pay.example',
      nodeId: HEX,
      asset: '00'.repeat(32),
      amount: 5n,
      ticker: 'units',
      decimals: 8,
      purpose: 'open',
      ttlSecs: 600,
      storeName: '',
    });
  });

  it.each([
    ['ttl=7200', { ttlSecs: 3600 }],
    ['ttl=abc', { ttlSecs: 600 }],
    ['ttl=0', { ttlSecs: 600 }],
    ['ttl=-5', { ttlSecs: 600 }],
    ['ttl=90', { ttlSecs: 90 }],
    ['decimals=0&ticker=U$S-D.x_longer-than-sixteen', { decimals: 0, ticker: 'US-D.xlonger-tha' }],
    ['purpose=top-up', { purpose: 'top-up' }],
    ['amount=18446744073709551615', { amount: 18446744073709551615n }],
  ])('with %s', (q, expected) => {
    expect(parseApprovalLink(approveLink(q.startsWith('amount') ? q : `amount=1&${q}`))).toMatchObject(expected);
  });

  it.each([
    ['corvane://hosted-node?kind=spend', 'not an Corvane Pay approval link'],
    ['nonsense', 'not an approval link'],
    [
      approveLink('amount=1').replace('kind=spend', 'kind=payment'),
      'this wallet only approves spends from these links',
    ],
    [approveLink('amount=1').replace(`node=${HEX}`, 'node=abc'), 'the approval link is incomplete'],
    [approveLink('amount=1&decimals=19'), 'the approval link is incomplete'],
    [approveLink('amount=0'), 'the approval link has no amount'],
    [approveLink('amount=007'), 'the approval link has no amount'],
    [approveLink('amount=1.5'), 'the approval link has no amount'],
    [approveLink('amount=18446744073709551616'), 'the amount is too large'],
  ])('refuses %s', (link, message) => {
    expect(() => parseApprovalLink(link)).toThrow(message);
  });
});

describe('what a pairing answer may point at', () => {
  it.each([
    ['wss://node.example/link', true],
    ['ws://127.0.0.1:9000/link', true],
    ['ws://localhost/link', true],
    ['ws://user@localhost:1/x', true],
    ['ws://localhost.evil.example/link', false],
    ['ws://127.0.0.1.evil.example/link', false],
    ['ws://evil.example/?h=localhost', false],
    ['ws://localhost@evil.example/', false],
    ['ws://[::1]/link', false],
    ['WSS://node.example', false],
    ['https://node.example', false],
  ])('signer URL %s: %s', (url, ok) => {
    expect(signerUrlAllowed(url)).toBe(ok);
  });

  it.each([
    ['https://node.example/api', true],
    ['http://127.0.0.1:9000', true],
    ['http://localhost', true],
    ['http://node.example', false],
    ['http://localhost.evil.example', false],
    ['https://user:pw@node.example', false],
    ['ftp://node.example', false],
    ['not a url', false],
  ])('API URL %s: %s', (url, ok) => {
    expect(apiUrlAllowed(url)).toBe(ok);
  });

  it('the proof signs four lines without a trailing line feed', () => {
    expect(new TextDecoder().decode(pairingMessage('https://p.example', ID, 'ab'))).toBe(
      `CRVN-HOSTED-PAIRING-v1\nhttps://p.example\n${ID}\nab`,
    );
  });
});

// A wallet whose seed is the given one, so that keys match the vectors.
class SeedCrypto extends WebVaultCrypto {
  constructor(private readonly seed: Uint8Array) {
    super();
  }
  override mnemonicToSeed(): Promise<Uint8Array> {
    return Promise.resolve(this.seed.slice());
  }
}

interface ApprovalCase {
  name: string;
  seed: string;
  kind: string;
  payment_hash?: string;
  asset?: string;
  amount: string;
  now: string;
  ttl_secs: number;
  approval: string;
  approval_key: string;
  signer_key: string;
  signature: string;
}
const CASES = (loadVectors('approvals.json') as { cases: ApprovalCase[] }).cases;
const VECTOR = CASES.find((c) => c.seed.length === 128)!;

describe('store nodes against the local payment service', () => {
  let pay: PayService;
  let wallet: Wallet;
  const seed = fromHex(VECTOR.seed);
  let clockSecs = Number(VECTOR.now);

  beforeEach(async () => {
    pay = await startPayService({ network: 'regtest' });
    setServiceEndpoints('regtest', { pay: pay.url });
    const o = walletOptions({ crypto: new SeedCrypto(seed) });
    wallet = await Wallet.open(o);
    await wallet.createVault({ password: PASSWORD, mnemonic: PHRASE, network: 'regtest' });
    clockSecs = Number(VECTOR.now);
  });
  afterEach(async () => {
    delete SERVICE_ENDPOINTS.regtest!.pay;
    await pay.close();
  });

  async function pairOnce() {
    const link = pay.createPairing('Corner shop');
    return wallet.acceptHostedPairing(parsePairingLink(link.link));
  }

  it('pairs with the signer key the native signer authenticates with, and keeps the token sealed', async () => {
    let starts = 0;
    const node = await pairOnce();
    expect(wallet.hostedSignerKey()).toBe(VECTOR.signer_key);
    expect(pay.requests[0]!.body.signer_key).toBe(VECTOR.signer_key);
    expect(node).toMatchObject({
      network: 'regtest',
      storeName: 'Corner shop',
      payUrl: pay.url,
      storeId: expect.stringMatching(/^st_/),
    });
    expect(node).not.toHaveProperty('token');
    expect(wallet.hostedNodes()).toEqual([node]);
    const daemon = pay.nodes[0]!;
    const text = JSON.stringify(wallet.state);
    expect(text).not.toContain(daemon.adminToken);

    // The screens' start call: node id, URL and the seed made for that call.
    const invoke = (cmd: string, args: Record<string, unknown>) => {
      starts++;
      expect(cmd).toBe('hosted_signer_start');
      expect(args).toEqual({ nodeId: node.nodeId, signerUrl: node.signerUrl, seedHex: VECTOR.seed });
    };
    invoke('hosted_signer_start', { nodeId: node.nodeId, signerUrl: node.signerUrl, seedHex: wallet.signerSeedHex() });
    expect(starts).toBe(1);

    // The node client opens the token for each call.
    expect(await wallet.hostedNodeClient(node.nodeId).info()).toMatchObject({ node_id: node.nodeId });
    wallet.lock();
    await expect(wallet.hostedNodeClient(node.nodeId).info()).rejects.toMatchObject({ code: 'locked' });
    expect(() => wallet.signerSeedHex()).toThrow(expect.objectContaining({ code: 'locked' }));
  });

  it('an approval made here is taken by the signer of the same seed', async () => {
    const node = await pairOnce();
    const daemon = pay.nodes[0]!;
    const signer = approvalSigner(seed, () => clockSecs);
    daemon.signer = signer.answer;

    await wallet.approveHostedPayment(node.nodeId, {
      paymentHash: VECTOR.payment_hash!,
      maxAmount: VECTOR.amount,
      ttlSecs: VECTOR.ttl_secs,
    });
    const sent = daemon.approvals[0]!;
    // Everything but the nonce is the vector's; the signature verifies under its approval key.
    expect(sent.approval.slice(0, 100)).toBe(VECTOR.approval.slice(0, 100));
    expect(
      verifySignature(
        decodePublicKey(VECTOR.approval_key),
        fromHex(sent.signature),
        fromHex(sent.approval),
        APPROVAL_CONTEXT,
      ),
    ).toBe(true);
    expect(signer.state.payments).toHaveLength(1);

    await wallet.approveHostedSpend(node.nodeId, { asset: '00'.repeat(32), amount: 5000n });
    expect(signer.state.allowance.get('00'.repeat(32))).toBe(5000n);

    // The same approval again is refused by the signer and reported.
    const replay = await wallet.hostedNodeClient(node.nodeId).relayApproval(sent);
    expect(replay).toMatchObject({ accepted: false, code: 'approval-replayed' });

    // A signer whose clock is far ahead sees an expired approval.
    clockSecs += 10_000;
    await expect(wallet.approveHostedSpend(node.nodeId, { asset: '00'.repeat(32), amount: 1 })).rejects.toThrow(
      'hosted: the approval has expired',
    );
    await expect(wallet.approveHostedSpend(node.nodeId, { asset: '00'.repeat(32), amount: 0 })).rejects.toThrow(
      'hosted: nothing to approve',
    );
    await expect(wallet.approveHostedSpend('cd'.repeat(32), { asset: '00'.repeat(32), amount: 1 })).rejects.toThrow(
      'hosted: no such hosted node',
    );
    await expect(
      wallet.approveHostedSpend(node.nodeId, { asset: '00'.repeat(32), amount: 1, ttlSecs: 3601 }),
    ).rejects.toThrow('ttlSecs must be 1\u20133600');
  });

  it("a store node without its signer refuses with the node's detail", async () => {
    const node = await pairOnce();
    await expect(wallet.approveHostedSpend(node.nodeId, { asset: '00'.repeat(32), amount: 1 })).rejects.toThrow(
      'hosted: the store node has no signer connected',
    );
  });

  it('pairing the same node twice keeps one record with the newer answer', async () => {
    const first = await pairOnce();
    pay.answerOverride = (a) => ({ ...a, node_id: first.nodeId, store_name: 'Renamed' });
    await pairOnce();
    expect(wallet.hostedNodes()).toMatchObject([{ nodeId: first.nodeId, storeName: 'Renamed' }]);
    const changes: unknown[] = [];
    wallet.on('change', (c) => changes.push(c));
    await wallet.removeHostedNode(first.nodeId);
    expect(wallet.hostedNodes()).toEqual([]);
    expect(changes).toEqual([{ reason: 'settings' }]);
  });

  it.each([
    ['a node id in capitals', (a: Record<string, unknown>) => ({ ...a, node_id: String(a.node_id).toUpperCase() })],
    ['a short node id', (a: Record<string, unknown>) => ({ ...a, node_id: 'ab' })],
    [
      'a plain ws signer URL to another host',
      (a: Record<string, unknown>) => ({ ...a, signer_url: 'ws://node.example/link' }),
    ],
    [
      'a ws URL to a look-alike host',
      (a: Record<string, unknown>) => ({ ...a, signer_url: 'ws://localhost.evil.example/link' }),
    ],
    ['an http signer URL', (a: Record<string, unknown>) => ({ ...a, signer_url: 'http://127.0.0.1/link' })],
    ['a plain http API to another host', (a: Record<string, unknown>) => ({ ...a, api_url: 'http://node.example' })],
    ['no token', (a: Record<string, unknown>) => ({ ...a, token: undefined })],
    ['more than 8 MiB in it', (a: Record<string, unknown>) => ({ ...a, note: 'x'.repeat(MAX_ANSWER_BYTES) })],
  ])('refuses an answer with %s and stores nothing', async (_n, change) => {
    pay.answerOverride = change;
    await expect(pairOnce()).rejects.toThrow('hosted: Corvane Pay sent an unusable answer');
    expect(wallet.hostedNodes()).toEqual([]);
  });

  it("reports the service's refusal and an unreachable service", async () => {
    const link = pay.createPairing();
    const pairing = parsePairingLink(link.link);
    await expect(wallet.acceptHostedPairing({ ...pairing, secret: 'x'.repeat(16) })).rejects.toThrow(
      'hosted: the pairing secret does not match',
    );
    await wallet.acceptHostedPairing(pairing);
    await expect(wallet.acceptHostedPairing(pairing)).rejects.toThrow('hosted: this pairing link was used already');
    const url = pay.url;
    await pay.close();
    setServiceEndpoints('regtest', { pay: url });
    await expect(wallet.acceptHostedPairing(pairing)).rejects.toThrow(/^hosted: Corvane Pay did not answer: /);
    pay = await startPayService();
  });

  it('a pairing from another payment service needs the person to accept its host first', async () => {
    delete SERVICE_ENDPOINTS.regtest!.pay;
    setServiceEndpoints('regtest', { pay: 'https://pay.corvane.example' });
    const pairing = parsePairingLink(pay.createPairing().link);
    const host = new URL(pay.url).host;
    expect(wallet.pairingWarning(pairing)).toContain(host);
    const before = pay.requests.length;
    await expect(wallet.acceptHostedPairing(pairing)).rejects.toThrow(host);
    await expect(wallet.acceptHostedPairing(pairing, { trustHost: 'other.example' })).rejects.toThrow(host);
    expect(pay.requests.length).toBe(before);
    await expect(wallet.acceptHostedPairing(pairing, { trustHost: host })).resolves.toMatchObject({ payUrl: pay.url });
    expect(wallet.pairingWarning({ payUrl: 'https://pay.corvane.example' })).toBeUndefined();
  });

  it('needs the wallet unlocked to pair', async () => {
    const pairing = parsePairingLink(pay.createPairing().link);
    wallet.lock();
    await expect(wallet.acceptHostedPairing(pairing)).rejects.toMatchObject({ code: 'locked' });
    expect(pay.requests).toEqual([]);
  });
});

describe('the signer stand-in of these tests', () => {
  it.each(CASES.map((c) => [c.name, c] as const))('takes the vector approval %s', (_n, c) => {
    const { answer } = approvalSigner(c.seed, () => Number(c.now));
    expect(answer(c.approval, c.signature)).toEqual({ accepted: true });
    expect(signerKeyHex(c.seed)).toBe(c.signer_key);
    const other = approvalSigner('07'.repeat(32), () => Number(c.now));
    expect(other.answer(c.approval, c.signature)).toMatchObject({ code: 'approval-signature' });
  });
});
