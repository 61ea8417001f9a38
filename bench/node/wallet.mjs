// The wallet engine on Node: unlocking with the default scrypt parameters,
// and the first derivation of an account's 40 addresses (20 receive, 20
// change) on regtest (public-key-hash locks) and on mainnet (guard locks
// with SLH-DSA fallback keys). Peers: the bare scrypt and the bare keychain.
// Run from web/.
import { importTs } from '../lib/bundle.mjs';
import { measure, report } from '../lib/timing.mjs';
import { memoryStore } from '../lib/memory.mjs';

const filter = process.argv[2];
const names = [
  'wallet.unlock.default_kdf.web',
  'wallet.unlock.scrypt_only.web',
  'wallet.first_addresses.40.regtest.web',
  'wallet.first_addresses.40.regtest.keychain_only.web',
  'wallet.first_addresses.40.mainnet.web',
  'wallet.first_addresses.40.mainnet.keychain_only.web',
  'wallet.coins.sort.10k.web',
  'wallet.coins.sort.10k.hex_per_compare.web',
];
if (!names.some((n) => new RegExp(filter ?? '.').test(n))) process.exit(0);
const m = await importTs('../bench/node/wallet-entry.ts');

const PHRASE = 'abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about';
const PASSWORD = 'benchmark password';
const wants = (name) => new RegExp(filter ?? '.').test(name);

if (wants('wallet.unlock')) {
  const wallet = await m.Wallet.open({ storage: memoryStore(), gapLimit: 1 });
  await wallet.createVault({ password: PASSWORD, mnemonic: PHRASE, network: 'regtest' });
  report(
    'wallet.unlock.default_kdf.web',
    await measure(
      async () => {
        wallet.lock();
        await wallet.unlock(PASSWORD);
      },
      { minRuns: 3 },
    ),
    filter,
  );
  wallet.lock();
  const salt = new Uint8Array(32);
  const crypto = new m.WebVaultCrypto();
  report(
    'wallet.unlock.scrypt_only.web',
    await measure(
      () => crypto.scrypt(new TextEncoder().encode(PASSWORD), salt, { N: 2 ** 17, r: 8, p: 1, dkLen: 32 }),
      { minRuns: 3 },
    ),
    filter,
  );
}

for (const network of ['regtest', 'mainnet']) {
  const name = `wallet.first_addresses.40.${network}.web`;
  if (!wants(name) && !wants(`${name.slice(0, -4)}.keychain_only.web`)) continue;
  const wallet = await m.Wallet.open({ storage: memoryStore(), gapLimit: 1, kdf: { N: 16 }, minN: 16 });
  await wallet.createVault({ password: PASSWORD, mnemonic: PHRASE, network });
  const runs = network === 'mainnet' ? 1 : 3;
  report(
    name,
    await measure(
      async () => {
        await wallet.ctx.store.update((s) => (s.cache = {}));
        m.dropKeychains(wallet.ctx);
        await m.ensureCache(wallet.ctx, 0, 20, 20);
      },
      { minRuns: runs, minMs: 0 },
    ),
    filter,
  );
  wallet.lock();
  const seed = m.mnemonicToSeed(PHRASE);
  report(
    `wallet.first_addresses.40.${network}.keychain_only.web`,
    await measure(
      () => {
        const kc = m.createKeychain(seed, { network });
        for (const c of [0, 1])
          for (let i = 0; i < 20; i++) network === 'mainnet' ? (kc.lock(i, c), kc.fallbackLock(i, c)) : kc.lock(i, c);
      },
      { minRuns: runs, minMs: 0 },
    ),
    filter,
  );
}

// Sorting an account's 10,000 coins, against the same order with each txid
// turned into hex on every comparison.
if (wants('wallet.coins.sort')) {
  const coins = Array.from({ length: 10_000 }, (_, i) => ({
    outpoint: { txid: Uint8Array.from({ length: 32 }, (_, j) => (i * 7919 + j * 31) & 255), vout: i % 3 },
    output: { asset: new Uint8Array(32), amount: 1000n, lock: { kind: 0, payload: new Uint8Array(32) } },
    height: 100 + (i % 5),
    coinbase: false,
  }));
  report('wallet.coins.sort.10k.web', await measure(() => m.sortCoins(coins)), filter);
  const hexEach = () =>
    [...coins].sort(
      (x, y) =>
        x.height - y.height ||
        (m.toHex(x.outpoint.txid) < m.toHex(y.outpoint.txid)
          ? -1
          : m.toHex(x.outpoint.txid) > m.toHex(y.outpoint.txid)
            ? 1
            : 0) ||
        x.outpoint.vout - y.outpoint.vout,
    );
  report('wallet.coins.sort.10k.hex_per_compare.web', await measure(hexEach), filter);
}
