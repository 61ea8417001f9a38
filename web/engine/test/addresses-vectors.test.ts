// The addresses a wallet derives for a phrase are those of the shared
// vectors, which the native side derives again from the seed.
import { describe, expect, it } from 'vitest';

import { toHex } from '../../sdk/src/bytes.js';
import { mnemonicToSeed } from '../../sdk/src/mnemonic.js';
import { loadVectors } from '../../test-support/vectors.js';
import { Wallet } from '../src/wallet.js';
import { walletOptions } from './support.js';

interface Case {
  op: 'key' | 'fallback';
  name: string;
  mnemonic: string;
  passphrase: string;
  seed: string;
  network: 'mainnet' | 'regtest';
  account: number;
  plain_receive: string[];
  plain_change: string[];
  receive?: string[];
  change?: string[];
}

const { cases } = loadVectors<Case>('wallet-addresses.json');

describe('wallet addresses against the shared vectors', () => {
  it.each(cases.map((c) => [c.name, c] as const))(
    '%s',
    async (_name, c) => {
      expect(toHex(mnemonicToSeed(c.mnemonic, c.passphrase))).toBe(c.seed);
      const wallet = await Wallet.open(walletOptions({ gapLimit: c.plain_receive.length }));
      await wallet.createVault({
        password: 'vector password',
        mnemonic: c.mnemonic,
        passphrase: c.passphrase,
        network: c.network,
      });
      while (wallet.accounts().length <= c.account) await wallet.addAccount();
      const plain = wallet.state.cache[String(c.account)]!;
      expect(plain.receive).toEqual(c.plain_receive);
      expect(plain.change).toEqual(c.plain_change);
      if (c.op === 'fallback') {
        expect(wallet.addressKind).toBe('fallback');
        const fb = wallet.state.cache[`fb:${c.account}`]!;
        expect(fb.receive).toEqual(c.receive);
        expect(fb.change).toEqual(c.change);
      } else {
        expect(wallet.addressKind).toBe('key');
      }
    },
    60_000,
  );
});
