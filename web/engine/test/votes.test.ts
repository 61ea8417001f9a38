import { chacha20poly1305 } from '@noble/ciphers/chacha.js';
import { shake256 } from '@noble/hashes/sha3.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { beforeAll, describe, expect, it } from 'vitest';

import { addressToLock } from '../../sdk/src/address.js';
import { concatBytes, fromHex, toHex, utf8Encode } from '../../sdk/src/bytes.js';
import { Writer } from '../../sdk/src/codec.js';
import {
  base64Url,
  confCall,
  confCommit,
  confidentialKeyPair,
  ConfMethod,
  confVerify,
  networkNameField,
  openEnvelope,
  otaLock,
  sealEnvelope,
  shareAad,
  voteStatement,
  type HiddenVote,
} from '../../sdk/src/conf/index.js';
import type { FetchLike } from '../../sdk/src/http.js';
import { FakeFetch, json, status, text } from '../../../testing/web/fake-fetch.js';
import { isWalletError } from '../src/base/errors.js';
import { privKey } from '../src/private/private-keys.js';
import type { PrivateEntry } from '../src/private/private-pay.js';
import { Wallet } from '../src/wallet.js';
import { ConfNode, fundReceive, PASSWORD, PHRASE, startEngine, withTicket, worldFetch } from './private-world.js';
import { walletOptions } from './support.js';

beforeAll(() => startEngine());

const STUDIO = 'https://studio.example';
const NATIVE = '00'.repeat(32);
const talliers = [
  confidentialKeyPair(new Uint8Array(32).fill(0x70)),
  confidentialKeyPair(new Uint8Array(32).fill(0x71)),
];
const disclosure = confidentialKeyPair(new Uint8Array(32).fill(0x72));

const code = async (p: Promise<unknown>) => {
  try {
    await p;
  } catch (e) {
    return isWalletError(e) ? e.message : `plain: ${(e as Error).message}`;
  }
  return 'no error';
};

async function world() {
  const node = new ConfNode();
  const studio = new FakeFetch();
  const options = walletOptions({
    fetch: worldFetch(node, { origin: STUDIO, fetch: studio.fetch as unknown as FetchLike }),
    gapLimit: 3,
  });
  const wallet = await Wallet.open(options);
  await wallet.createVault({ password: PASSWORD, mnemonic: PHRASE, network: 'regtest' });
  await wallet.setStudioUrl('regtest', `${STUDIO}/`);
  return { node, studio, wallet };
}

// A hidden coin for the wallet's private address, placed straight into the node.
async function giveHidden(
  node: ConfNode,
  wallet: Wallet,
  n: number,
  amount: bigint,
  height: number,
  lock = privKey(wallet.ctx, 0).self,
) {
  const seed = new Uint8Array(32).fill(n);
  const coin = await confCommit('regtest', amount, seed);
  const envelope = sealEnvelope(privKey(wallet.ctx, 0).ek, 1, 'regtest', coin, amount, seed);
  const txid = n.toString(16).padStart(64, '0');
  node.hidden.set(`${txid}:0`, {
    txid,
    index: 0,
    asset: NATIVE,
    lock,
    coin: toHex(coin),
    envelopes: [toHex(envelope)],
    height,
  });
  return { txid, coin };
}

function proposal(studio: FakeFetch, id: string, recordHeight: number) {
  studio.on(
    'GET',
    `/api/public/proposals/${encodeURIComponent(id)}/hidden`,
    json({
      options: ['yes', 'no'],
      asset: NATIVE,
      record_height: recordHeight,
      talliers: talliers.map((t) => toHex(t.ek)),
    }),
  );
  const votes: HiddenVote[] = [];
  studio.on('POST', `/api/public/proposals/${encodeURIComponent(id)}/hidden-vote`, (req) => {
    votes.push((req.json() as { vote: HiddenVote }).vote);
    return json({ ok: true });
  });
  return votes;
}

function openShare(dk: Uint8Array, sealed: Uint8Array, aad: Uint8Array): Uint8Array {
  const ct = sealed.subarray(0, 1088);
  const shared = ml_kem768.decapsulate(ct, dk);
  const k = shake256(concatBytes(utf8Encode('CRVN-VOTE-1/share'), shared, ct), { dkLen: 32 });
  return chacha20poly1305(k, new Uint8Array(12), aad).decrypt(sealed.subarray(1088));
}

async function tally(vote: HiddenVote): Promise<bigint> {
  const coin = fromHex(vote.coin);
  const shares = vote.shares.map((s, t) =>
    openShare(talliers[t]!.dk, fromHex(s), shareAad(vote.proposal, vote.option, t, coin)),
  );
  const sum = await confCall(ConfMethod.COMBINE_SHARES, concatBytes(...shares));
  const check = await confCall(
    ConfMethod.CHECK_VOTE,
    new Writer(0).raw(networkNameField('regtest')).raw(coin).raw(sum).u64(1n).finish(),
  );
  expect(check[0]).toBe(1);
  return new DataView(check.buffer, check.byteOffset).getBigUint64(1, true);
}

describe('hidden-weight votes', () => {
  it('casts a vote with the private balance held at the record block, which the talliers count', async () => {
    const { node, studio, wallet } = await world();
    const a = await giveHidden(node, wallet, 1, 600n, 5);
    const b = await giveHidden(node, wallet, 2, 150n, 7);
    await giveHidden(node, wallet, 3, 1_000n, 8); // one block too late
    await giveHidden(node, wallet, 4, 77n, 6, otaLock(privKey(wallet.ctx, 0).self, new Uint8Array(32).fill(4))); // one-time coins do not count
    const votes = proposal(studio, 'budget 2027', 7);
    expect(await wallet.castHiddenVote({ proposal: 'budget 2027', option: 1 })).toEqual({ weight: 750n });
    const [vote] = votes;
    expect(vote!.inputs).toEqual([`${a.txid}:0`, `${b.txid}:0`]);
    expect(await tally(vote!)).toBe(750n);
    expect(
      await confVerify(
        'regtest',
        voteStatement('regtest', 'budget 2027', 1),
        [a.coin, b.coin],
        [fromHex(vote!.coin), fromHex(vote!.leftover)],
        0n,
        fromHex(vote!.proof),
      ),
    ).toBe(true);
    expect(studio.to('/api/public/proposals/budget%202027/hidden')[0]!.headers.accept).toBe('application/json');
    expect(studio.to('/api/public/proposals/budget%202027/hidden-vote')[0]!.headers['content-type']).toBe(
      'application/json',
    );

    // A smaller weight leaves the rest in the leftover coin.
    expect(await wallet.castHiddenVote({ proposal: 'budget 2027', option: 0, weight: 100n })).toEqual({ weight: 100n });
    expect(await tally(votes[1]!)).toBe(100n);
  });

  it('counts at most the coins one proof takes, with a clear error beyond', async () => {
    const { node, studio, wallet } = await world();
    for (let n = 1; n <= 10; n++) await giveHidden(node, wallet, n, 10n, 3);
    const votes = proposal(studio, 'p', 5);
    expect(await wallet.castHiddenVote({ proposal: 'p', option: 0 })).toEqual({ weight: 80n });
    expect(votes[0]!.inputs).toHaveLength(8);
    expect(await code(wallet.castHiddenVote({ proposal: 'p', option: 0, weight: 81n }))).toBe(
      'hidden-insufficient: a vote counts at most 8 private coins, which hold 80 of this coin here; join your private coins into fewer first',
    );
  });

  it('reports what stands in the way of a vote', async () => {
    const { node, studio, wallet } = await world();
    await giveHidden(node, wallet, 1, 10n, 3);
    proposal(studio, 'early', 2);
    proposal(studio, 'open', 5);
    studio.on('GET', '/api/public/proposals/gone/hidden', status(404));
    studio.on('POST', '/api/public/proposals/open/hidden-vote', text('voting has closed', 409));
    const rows: [string, Parameters<Wallet['castHiddenVote']>[0], string][] = [
      ['unknown proposal', { proposal: 'gone', option: 0 }, 'recall-not-found: no such hidden-weight proposal'],
      ['no such option', { proposal: 'early', option: 2 }, 'plain: no such option'],
      [
        'nothing held at the record block',
        { proposal: 'early', option: 0 },
        'hidden-insufficient: no private balance of this coin held at the record block',
      ],
      ['refused by the site', { proposal: 'open', option: 0 }, 'vote-refused: the vote was refused: voting has closed'],
      [
        'more weight than held',
        { proposal: 'open', option: 0, weight: 11n },
        'plain: the weight is positive and at most what the coins hold',
      ],
    ];
    for (const [what, options, expected] of rows)
      expect(await code(wallet.castHiddenVote(options)), what).toBe(expected);
    await wallet.setStudioUrl('regtest', '  ');
    expect(wallet.studioUrl).toBe('');
    expect(await code(wallet.castHiddenVote({ proposal: 'open', option: 0 }))).toBe(
      'invalid-address: no Studio address for this network',
    );
    wallet.lock();
    expect(await code(wallet.castHiddenVote({ proposal: 'open', option: 0, studio: STUDIO }))).toMatch(/^locked/);
  });

  it('takes a site address by the node address rules', async () => {
    const { wallet } = await world();
    expect(wallet.studioUrl).toBe(STUDIO);
    await expect(wallet.setStudioUrl('regtest', `${STUDIO}/?x=1`)).rejects.toThrow(
      'node URL must not contain a query or fragment',
    );
    await expect(wallet.setStudioUrl('regtest', 'http://studio.example')).rejects.toThrow(
      'node URL must use https unless it is on this computer',
    );
    await expect(wallet.setStudioUrl('moonnet', STUDIO)).rejects.toThrow('unknown network moonnet');
    expect(wallet.studioUrl).toBe(STUDIO);
  });
});

describe('disclosure keys', () => {
  it('are read only when the site has a whole key', async () => {
    const { studio, wallet } = await world();
    const asset = 'ab'.repeat(32);
    const path = `/api/public/assets/${asset}/disclosure`;
    const rows: [string, Parameters<FakeFetch['on']>[2], number | undefined][] = [
      ['a key', json({ ek: toHex(disclosure.ek) }), 1184],
      ['one byte short', json({ ek: toHex(disclosure.ek.subarray(1)) }), undefined],
      ['no key', json({}), undefined],
      ['not hex', json({ ek: 'zz'.repeat(1184) }), undefined],
      ['a failure', status(500), undefined],
      ['not json', text('<html>'), undefined],
    ];
    for (const [what, answer, length] of rows) {
      studio.on('GET', path, answer);
      expect((await wallet.disclosureKey(asset))?.length, what).toBe(length);
    }
    const asked = studio.requests.length;
    expect(await wallet.disclosureKey('AB'.repeat(32))).toBeUndefined();
    expect(await wallet.disclosureKey('../x')).toBeUndefined();
    expect(studio.requests.length).toBe(asked);
  });

  it("make a freezable coin's private holdings readable by its issuer", async () => {
    const { node, studio, wallet } = await world();
    const asset = 'cd'.repeat(32);
    node.assets.set(asset, { ticker: 'FRZ', decimals: 0, freezable: true });
    node.fund(addressToLock(wallet.receiveAddress(), 'regtest'), 50n, fromHex(asset));
    fundReceive(node, wallet, 5_000_000n);
    await withTicket(node, wallet);
    const shield = { mode: 'shield' as const, amount: 20n, asset };
    expect(await code(wallet.prepareConfidential(shield))).toBe(
      'asset-not-private: FRZ can be frozen or clawed back by its issuer, so it can be held privately only once confidential v2 is active',
    );
    node.v2 = true;
    studio.on('GET', `/api/public/assets/${asset}/disclosure`, status(404));
    expect(await code(wallet.prepareConfidential(shield))).toBe(
      'asset-not-private: FRZ has no published disclosure key yet, so it cannot be held privately',
    );
    // An auditor the person names stands in for the missing key.
    const audited = await wallet.prepareConfidential({
      ...shield,
      auditor: `corvane:x?ck=${base64Url(disclosure.ek)}`,
    });
    expect((audited.confidential as { auditor: boolean }).auditor).toBe(true);
    wallet.cancelPrepared(audited.id);
    studio.on('GET', `/api/public/assets/${asset}/disclosure`, json({ ek: toHex(disclosure.ek) }));
    const p = await wallet.prepareConfidential(shield);
    const out = (wallet.ctx.prepared.get(p.id) as PrivateEntry).conf!.plan.hiddenOutputs[0]!;
    const coin = await confCommit('regtest', out.amount, out.seed);
    const opened = await openEnvelope(disclosure.dk, 'regtest', coin, out.envelopes![1]!);
    expect([out.envelopes![1]![0], opened.status, opened.amount]).toEqual([2, 'opened', 20n]);
    // The excess of the coin goes back as public change, and the shield goes through.
    await wallet.confirmConfidential(p.id);
    node.mine();
    expect((await wallet.hiddenBalance()).assets).toEqual([{ asset, balance: 20n, pending: 0n, coins: 1 }]);
    const assets = await wallet.privateAssets();
    expect(assets.map((a) => [a.ticker, a.eligible, a.disclosed, a.public, a.private])).toEqual([
      ['CRVN', true, undefined, expect.any(BigInt), 0n],
      ['FRZ', true, true, 30n, 20n],
    ]);
  });
});
