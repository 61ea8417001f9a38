import { chacha20poly1305 } from '@noble/ciphers/chacha.js';
import { shake256 } from '@noble/hashes/sha3.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { beforeAll, describe, expect, it } from 'vitest';

import { concatBytes, fromHex, toHex, utf8Encode } from '../src/bytes.js';
import {
  buildHiddenVote,
  confCall,
  confCommit,
  confidentialKeyPair,
  confVerify,
  ConfMethod,
  networkNameField,
  payRecvDescriptor,
  payRecvLock,
  payRecvPolicy,
  payRecvPreimage,
  payRecvRedeem,
  shareAad,
  voteSignHash,
  voteStatement,
  type VoteCoin,
} from '../src/conf/index.js';
import { Writer } from '../src/codec.js';
import { sha3Hash } from '../src/hash.js';
import { HdKey } from '../src/hd.js';
import { decodePublicKey, TX_CONTEXT } from '../src/keys.js';
import { pubkeyHashLock } from '../src/lock.js';
import { decodePolicy, policyLock } from '../src/policy.js';
import { verifySignature } from '../src/sign.js';
import { NATIVE_ASSET } from '../src/transaction.js';
import { useBuiltConfEngine } from './conf-engine-node.js';
import { key } from './pst-fixture.js';

beforeAll(() => useBuiltConfEngine());

const NET = 'regtest';
const seed = (b: number) => new Uint8Array(32).fill(b);
const holder = key(60);
const second = key(61);
const talliers = [confidentialKeyPair(seed(0x70)), confidentialKeyPair(seed(0x71))];

async function voteCoin(amount: bigint, s: number, owner = holder): Promise<VoteCoin> {
  const coinSeed = seed(s);
  return {
    txid: new Uint8Array(32).fill(s),
    index: s,
    amount,
    seed: coinSeed,
    coin: {
      asset: NATIVE_ASSET,
      lock: pubkeyHashLock(owner),
      coin: await confCommit(NET, amount, coinSeed),
      height: 3,
    },
  };
}

function openShare(dk: Uint8Array, sealed: Uint8Array, aad: Uint8Array): Uint8Array {
  const ct = sealed.subarray(0, 1088);
  const shared = ml_kem768.decapsulate(ct, dk);
  const k = shake256(concatBytes(utf8Encode('CRVN-VOTE-1/share'), shared, ct), { dkLen: 32 });
  return chacha20poly1305(k, new Uint8Array(12), aad).decrypt(sealed.subarray(1088));
}

describe('hidden-weight votes', () => {
  it('builds a vote whose proof, shares and signatures hold', async () => {
    const coins = [await voteCoin(30n, 1), await voteCoin(12n, 2)];
    const vote = await buildHiddenVote(NET, {
      proposal: 'p-1',
      option: 2,
      coins,
      weight: 40n,
      talliers: talliers.map((t) => t.ek),
      keys: [second, holder],
    });
    expect(vote.inputs).toEqual([`${toHex(seed(1))}:1`, `${toHex(seed(2))}:2`]);
    expect(vote.shares.map((s) => s.length / 2)).toEqual([16_464, 16_464]);
    const coin = fromHex(vote.coin);
    const ok = await confVerify(
      NET,
      voteStatement(NET, 'p-1', 2),
      coins.map((c) => c.coin.coin),
      [coin, fromHex(vote.leftover)],
      0n,
      fromHex(vote.proof),
    );
    expect(ok).toBe(true);
    // Two coins of one key: one signature, over the vote's hash.
    expect(vote.sigs).toHaveLength(1);
    const [pk, sig] = vote.sigs[0]!;
    const { sigs: _s, ...record } = vote;
    expect(verifySignature(decodePublicKey(pk), fromHex(sig), voteSignHash(NET, record), TX_CONTEXT)).toBe(true);
    // The talliers' shares together open the vote coin to the weight.
    const shares = vote.shares.map((s, t) => openShare(talliers[t]!.dk, fromHex(s), shareAad('p-1', 2, t, coin)));
    const sum = await confCall(ConfMethod.COMBINE_SHARES, concatBytes(...shares));
    const check = await confCall(
      ConfMethod.CHECK_VOTE,
      new Writer(0).raw(networkNameField(NET)).raw(coin).raw(sum).u64(1n).finish(),
    );
    expect(check[0]).toBe(1);
    expect(new DataView(check.buffer, check.byteOffset).getBigUint64(1, true)).toBe(40n);
    // A share opens only for its own tallier index.
    expect(() => openShare(talliers[0]!.dk, fromHex(vote.shares[0]!), shareAad('p-1', 2, 1, coin))).toThrow();
  });

  it('refuses what a vote cannot carry', async () => {
    const one = await voteCoin(10n, 1);
    const ek = talliers.map((t) => t.ek);
    const nine = Array.from({ length: 9 }, () => one);
    const rows: [string, Parameters<typeof buildHiddenVote>[1], string][] = [
      [
        'nine coins',
        { proposal: 'p', option: 0, coins: nine, talliers: ek, keys: [holder] },
        'a vote takes at most 8 coins',
      ],
      [
        'weight 0',
        { proposal: 'p', option: 0, coins: [one], weight: 0n, talliers: ek, keys: [holder] },
        'the weight is positive and at most what the coins hold',
      ],
      [
        'weight above the coins',
        { proposal: 'p', option: 0, coins: [one], weight: 11n, talliers: ek, keys: [holder] },
        'the weight is positive and at most what the coins hold',
      ],
      [
        'no coins',
        { proposal: 'p', option: 0, coins: [], talliers: ek, keys: [holder] },
        'the weight is positive and at most what the coins hold',
      ],
    ];
    for (const [what, req, message] of rows) await expect(buildHiddenVote(NET, req), what).rejects.toThrow(message);
    await expect(
      buildHiddenVote(NET, { proposal: 'p', option: 0, coins: [one], talliers: ek, keys: [second] }),
    ).rejects.toThrow(`no key for the coin at ${toHex(seed(1))}:1`);
  });

  it('a vote of the whole amount leaves a coin of 0', async () => {
    const coins = [await voteCoin(25n, 3)];
    const vote = await buildHiddenVote(NET, {
      proposal: 'q',
      option: 1,
      coins,
      talliers: talliers.map((t) => t.ek),
      keys: [holder],
    });
    const leftover = fromHex(vote.leftover);
    // A zero amount commits to the key part alone: the shares of the vote
    // coin do not open it, and the proof balanced 25 against 25 + 0.
    expect(
      await confVerify(
        NET,
        voteStatement(NET, 'q', 1),
        [coins[0]!.coin.coin],
        [fromHex(vote.coin), leftover],
        0n,
        fromHex(vote.proof),
      ),
    ).toBe(true);
    expect(voteStatement(NET, 'q', 1)).not.toEqual(voteStatement('testnet', 'q', 1));
  });
});

describe('pay-to-receive', () => {
  const root = HdKey.master(new Uint8Array(32).fill(9));

  it('derives the account key, its secret and per-index locks', () => {
    const d = payRecvDescriptor(root, 1);
    expect(d.descriptor.path).toEqual([9000, 0, 1, 2, 0]);
    expect(d.privateKey.publicKey).toEqual(root.derive([9000, 0, 1, 2, 0]).privateKey().publicKey);
    expect(payRecvDescriptor(new Uint8Array(32).fill(9), 1).descriptor.secret).toEqual(d.descriptor.secret);
    const p0 = payRecvPreimage(d.descriptor.secret, 0);
    expect(p0).not.toEqual(payRecvPreimage(d.descriptor.secret, 1));
    const r = payRecvRedeem(d, 5);
    expect(decodePolicy(r.redeem)).toEqual(payRecvPolicy(d, 5));
    expect(r.digest).toBe(toHex(sha3Hash(r.preimage)));
    expect(policyLock(decodePolicy(r.redeem))).toEqual(payRecvLock(d.descriptor, 5));
    expect(payRecvLock(d, 5)).not.toEqual(payRecvLock(d, 6));
  });

  it('refuses bad secrets and indices', () => {
    const secret = new Uint8Array(32);
    expect(() => payRecvPreimage(new Uint8Array(31), 0)).toThrow('receive secret must be 32 bytes');
    for (const i of [2_147_483_648, -1, 1.5])
      expect(() => payRecvPreimage(secret, i)).toThrow('index must be 0..2^31-1');
    expect(payRecvPreimage(secret, 2_147_483_647)).toHaveLength(32);
  });
});
