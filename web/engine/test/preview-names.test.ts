// The preview names the wallet's own protections and the vaults it guards,
// quarantines included, as their records store them.
import { describe, expect, it } from 'vitest';

import { lockToAddress } from '../../sdk/src/address.js';
import { pubkeyHashLock } from '../../sdk/src/lock.js';
import { keyFromSeed } from '../../sdk/src/sign.js';
import { lockKey } from '../src/chain/addresses.js';
import { knownProtectionLocks } from '../src/send/preview.js';
import { Wallet } from '../src/wallet.js';
import { PHRASE, walletOptions } from './support.js';

const addr = (b: number) => lockToAddress(pubkeyHashLock(keyFromSeed(new Uint8Array(32).fill(b))), 'regtest');
const key = (b: number) => lockKey(pubkeyHashLock(keyFromSeed(new Uint8Array(32).fill(b))));

describe('names of protection locks in previews', () => {
  it('covers vaults, their quarantines and the vaults this wallet guards', async () => {
    const wallet = await Wallet.open(walletOptions());
    await wallet.createVault({ password: 'correct horse', mnemonic: PHRASE, network: 'regtest' });
    await wallet.ctx.store.update((s) => {
      s.protections = { regtest: [{ label: 'Savings', address: addr(1), quarantineAddress: addr(2) }] };
      s.protectionRoles = {
        regtest: [{ label: 'Mum', role: 'guardian', address: addr(3), quarantineAddress: addr(4) }],
      };
    });
    const names = knownProtectionLocks(wallet.ctx);
    expect(names[key(1)]).toBe('your Savings');
    expect(names[key(2)]).toBe('the quarantine of your Savings');
    expect(names[key(3)]).toBe('Mum (a vault you guard)');
    expect(names[key(4)]).toBe('the quarantine of Mum: only its owner can open it');
    wallet.lock();
  });
});
