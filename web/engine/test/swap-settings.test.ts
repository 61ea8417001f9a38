// The swap endpoints of a wallet: secrets sealed in the state, readable only
// unlocked, never shown; the backends they give reach the local chains.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { Wallet } from '../src/wallet.js';
import { startBitcoinChain, type BitcoinChain } from '../../../testing/chains/bitcoin.js';
import { MemoryStore, PHRASE, walletOptions } from './support.js';

const PASSWORD = 'correct horse';

let btc: BitcoinChain;
beforeAll(async () => {
  btc = await startBitcoinChain({ rpcPassword: 'tr0ub:4dor' });
});
afterAll(async () => {
  await btc?.stop();
});

async function regtestWallet(storage = new MemoryStore()) {
  const wallet = await Wallet.open(
    walletOptions({ storage, fetch: ((url: string, init: RequestInit) => fetch(url, init)) as never }),
  );
  if (!(await wallet.hasVault()))
    await wallet.createVault({ password: PASSWORD, mnemonic: PHRASE, network: 'regtest' });
  else await wallet.unlock(PASSWORD);
  return { wallet, storage };
}

describe('swap endpoints', () => {
  it('needs a Bitcoin setting on regtest, and an Ethereum connection everywhere', async () => {
    const { wallet } = await regtestWallet();
    expect(wallet.bitcoinApi).toBeUndefined();
    await expect(wallet.bitcoinSource()).rejects.toThrow(
      'bitcoin-unavailable: set a Bitcoin API (Esplora) or your Bitcoin Core node for this network first',
    );
    await expect(wallet.ethereumSource()).rejects.toThrow(
      'ethereum-unavailable: set the Ethereum connection (JSON-RPC, swap contract, USDC) for this network first',
    );
    await wallet.setEthereumConfig({ rpc: 'http://127.0.0.1:8545', htlc: '', usdc: '' });
    expect(wallet.ethereumConfig).toBeUndefined();
  });

  it('seals a Bitcoin Core password, shows it masked, and uses it while unlocked', async () => {
    const { wallet, storage } = await regtestWallet();
    await wallet.setBitcoinApi(`  core:${btc.core}  `);
    expect(wallet.bitcoinApi).toBe(`core:${btc.core.replace('tr0ub%3A4dor', '***')}`);
    const stateText = JSON.stringify([...storage.data.values()]);
    expect(stateText).not.toContain('tr0ub');
    expect(stateText).not.toContain('4dor');
    const source = await wallet.bitcoinSource();
    expect(await source.tipHeight()).toBe(btc.tipHeight());
    wallet.lock();
    await expect(wallet.bitcoinSource()).rejects.toThrow(/^locked:/);
    // A fresh page over the same files: sealed under the seed, opened again.
    const again = await regtestWallet(storage);
    expect(await (await again.wallet.bitcoinSource()).tipHeight()).toBe(btc.tipHeight());
  });

  it('keeps an Esplora URL as typed and an Ethereum RPC URL sealed', async () => {
    const { wallet, storage } = await regtestWallet();
    await wallet.setBitcoinApi(`${btc.esplora}/`);
    expect(wallet.bitcoinApi).toBe(`${btc.esplora}/`);
    expect(await (await wallet.bitcoinSource()).tipHeight()).toBe(btc.tipHeight());
    await wallet.setEthereumConfig({ rpc: ' https://rpc.example.org/v3/SECRETTOKEN ', htlc: '0xabc', usdc: '' });
    expect(wallet.ethereumConfig).toEqual({ rpc: 'https://rpc.example.org/…', htlc: '0xabc', usdc: '' });
    expect(JSON.stringify([...storage.data.values()])).not.toContain('SECRETTOKEN');
    const { config } = await wallet.ethereumSource();
    expect(config.rpc).toBe('https://rpc.example.org/v3/SECRETTOKEN');
    await wallet.setEthereumConfig(undefined);
    expect(wallet.ethereumConfig).toBeUndefined();
    await wallet.setBitcoinApi('');
    expect(wallet.bitcoinApi).toBeUndefined();
  });
});
