// The wallet's money path against the local regtest node: a full sync of an
// account whose addresses hold 10,000 coins from 2,000 transactions, the
// same sync repeated with nothing new (within a minute, and forced), and
// preview plus confirmation of a 50-input payment. Run from web/.
import { importTs } from '../lib/bundle.mjs';
import { devnodeBinary, startDevnode } from '../lib/devnode.mjs';
import { measure, report } from '../lib/timing.mjs';
import { memoryStore } from '../lib/memory.mjs';

const filter = process.argv[2];
const names = [
  'wallet.sync.10k_coins_2k_txs.full.web',
  'wallet.sync.10k_coins_2k_txs.repeat.web',
  'wallet.sync.10k_coins_2k_txs.repeat_forced.web',
  'wallet.send.preview_confirm.50_inputs.web',
];
if (!names.some((n) => new RegExp(filter ?? '.').test(n))) process.exit(0);
const binary = devnodeBinary();
if (!binary) {
  console.error('wallet-sync: corvane-devnode is not built; skipped');
  process.exit(0);
}
const m = await importTs('../bench/node/wallet-sync-entry.ts');

const PHRASE = 'abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about';
const OTHER =
  'legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth title';
const PASSWORD = 'benchmark password';
const COIN = 100_000_000n;
const fast = { kdf: { N: 16 }, minN: 16, gapLimit: 20 };

const node = await startDevnode();
try {
  const client = m.createNodeClient({ url: node.url, network: 'regtest' });
  const storage = memoryStore();
  const secure = memoryStore();
  const alice = await m.Wallet.open({ storage, secureStorage: secure, ...fast });
  await alice.createVault({ password: PASSWORD, mnemonic: PHRASE, network: 'regtest' });
  await alice.setNodeUrl('regtest', node.url);

  // A funder's 2,000 coins, then 2,000 payments of five outputs each over the 20 receive addresses.
  const funder = m.createKeychain(new Uint8Array(32).fill(0x77), { network: 'regtest' });
  const fKey = funder.key(0);
  const fLock = funder.lock(0);
  const big = [];
  for (let i = 0; i < 20; i++) big.push(await node.fund(funder.address(0), '1000'));
  const fan = [];
  for (const b of big) {
    const spent = [{ asset: m.NATIVE_ASSET, amount: 1000n * COIN, lock: fLock }];
    const tx = m.makeTransaction({
      inputs: [{ prevout: { txid: m.fromHex(b.txid), vout: b.vout }, sequence: m.SEQUENCE_FINAL }],
      outputs: Array.from({ length: 100 }, () => ({ asset: m.NATIVE_ASSET, amount: 9n * COIN, lock: fLock })),
    });
    const signed = m.signTransaction(tx, spent, [fKey], 'regtest');
    const r = await m.broadcastTx(client, { tx: signed });
    for (let v = 0; v < 100; v++) fan.push({ txid: r.txid, vout: v });
  }
  await node.mine(1);
  let n = 0;
  for (const coin of fan) {
    const spent = [{ asset: m.NATIVE_ASSET, amount: 9n * COIN, lock: fLock }];
    const outputs = Array.from({ length: 5 }, (_, k) => ({
      asset: m.NATIVE_ASSET,
      amount: COIN,
      lock: receiveLock((n * 5 + k) % 20),
    }));
    const tx = m.makeTransaction({
      inputs: [{ prevout: { txid: m.fromHex(coin.txid), vout: coin.vout }, sequence: m.SEQUENCE_FINAL }],
      outputs,
    });
    await m.broadcastTx(client, { tx: m.signTransaction(tx, spent, [fKey], 'regtest') });
    if (++n % 500 === 0) await node.mine(1);
  }
  await node.mine(1);
  function receiveLock(i) {
    return m.decodeLock(alice.state.cache['0'].receive[i]);
  }

  // Each run is a fresh wallet object (no detail cache), unlocked as the screens have it.
  let coins = 0;
  const times = [];
  for (let i = 0; i < 3; i++) {
    const w = await m.Wallet.open({ storage, secureStorage: secure, ...fast });
    await w.unlock(PASSWORD);
    const t0 = performance.now();
    const r = await w.sync({ force: true });
    times.push(performance.now() - t0);
    coins = r.balances[0].spendable / COIN;
    w.lock();
  }
  const full = times.sort((a, b) => a - b)[1];
  if (coins !== 10_000n) throw new Error(`expected 10,000 coins, the sync saw ${coins}`);
  report('wallet.sync.10k_coins_2k_txs.full.web', full, filter);
  await alice.sync({ force: true });
  report('wallet.sync.10k_coins_2k_txs.repeat.web', await measure(() => alice.sync()), filter);
  report(
    'wallet.sync.10k_coins_2k_txs.repeat_forced.web',
    await measure(() => alice.sync({ force: true }), { minRuns: 3, minMs: 0 }),
    filter,
  );

  // 50 coins of one coin each, paid out almost whole: every coin is an input.
  const bob = await m.Wallet.open({ storage: memoryStore(), ...fast });
  await bob.createVault({ password: PASSWORD, mnemonic: OTHER, network: 'regtest' });
  await bob.setNodeUrl('regtest', node.url);
  const to = alice.receiveAddress();
  times.length = 0;
  for (let round = 0; round < 5; round++) {
    for (let i = 0; i < 50; i++)
      await node.control('fund', { address: bob.receiveAddress(), coins: '1', confirm: false });
    await node.mine(1);
    await bob.sync({ force: true });
    const t0 = performance.now();
    const p = await bob.prepareSend({ to, amount: '49.9' });
    await bob.confirmSend(p.id);
    times.push(performance.now() - t0);
    if (p.tx.inputs.length < 50) throw new Error(`expected 50 inputs, got ${p.tx.inputs.length}`);
    await node.mine(1);
  }
  times.sort((a, b) => a - b);
  report('wallet.send.preview_confirm.50_inputs.web', times[times.length >> 1], filter);
  alice.lock();
  bob.lock();
} finally {
  await node.stop();
}
