// Pay-to-receive addresses in the wallet: locks of the account's family are
// cached and indexed, spent with the descriptor's key and preimages, and the
// descriptor's secret is gone once the wallet locks.
import { describe, expect, it } from 'vitest';

import { payRecvDescriptor, payRecvLock } from '../../sdk/src/conf/payrecv.js';
import { HdKey } from '../../sdk/src/hd.js';
import { decodeLock } from '../../sdk/src/lock.js';
import { mnemonicToSeed } from '../../sdk/src/mnemonic.js';
import { checkPolicyWitness, satisfyPolicy } from '../../sdk/src/policy.js';
import { toHex } from '../../sdk/src/bytes.js';
import { sha3Hash } from '../../sdk/src/hash.js';
import { lockKey, refKey } from '../src/chain/addresses.js';
import { ensurePayRecv, payRecv, payRecvSpend } from '../src/chain/payrecv.js';
import { Wallet } from '../src/wallet.js';
import { PHRASE, walletOptions } from './support.js';

async function unlocked() {
  const wallet = await Wallet.open(walletOptions());
  await wallet.createVault({ password: 'correct horse', mnemonic: PHRASE, network: 'regtest' });
  return wallet;
}

describe('pay-to-receive in the wallet', () => {
  it('caches the family of locks, indexes them and signs them with the descriptor', async () => {
    const wallet = await unlocked();
    const ctx = wallet.ctx;
    const locks = await ensurePayRecv(ctx, 0, 3);
    const expected = payRecvDescriptor(HdKey.master(mnemonicToSeed(PHRASE)), 0).descriptor;
    expect(locks).toEqual([0, 1, 2].map((i) => lockKey(payRecvLock(expected, i))));
    expect(await ensurePayRecv(ctx, 0, 2)).toHaveLength(3);
    const ref = ctx.lockIndex.get(locks[2]!);
    expect(ref).toEqual({ account: 0, change: 0, index: 2, payrecv: true });
    const key = refKey(ctx, ref!);
    expect(toHex(key.publicKeyBytes)).toBe(
      toHex(new Uint8Array([expected.publicKey.scheme, ...expected.publicKey.raw])),
    );

    const spent = [{ lock: decodeLock(locks[2]!) }, { lock: decodeLock(locks[0]!) }];
    const { redeem, preimages } = payRecvSpend(ctx, spent);
    expect(redeem).toHaveLength(2);
    // The policy of index 2 is satisfied by the key and the first preimage.
    const sighash = new Uint8Array(32).fill(7);
    const sig = key.sign(sighash);
    const sigs = new Map([[toHex(key.publicKeyBytes), sig]]);
    const items = satisfyPolicy(redeem[0]!, sigs, new Map([[toHex(sha3Hash(preimages[0]!)), preimages[0]!]]), {
      lockTime: 0,
      txVersion: 1,
      sequence: 0xffffffff,
    });
    expect(items).toBeDefined();
    checkPolicyWitness(redeem[0]!, items!, { lockTime: 0, txVersion: 1, sequence: 0xffffffff, sighash });
  });

  it('keeps what it holds while locked and forgets the secret', async () => {
    const wallet = await unlocked();
    const ctx = wallet.ctx;
    await ensurePayRecv(ctx, 0, 1);
    const secret = payRecv(ctx, 0).secret;
    wallet.lock();
    expect(secret.every((b) => b === 0)).toBe(true);
    expect(await ensurePayRecv(ctx, 0, 5)).toHaveLength(1);
    expect(() => payRecv(ctx, 0)).toThrow(/^locked:/);
  });
});
