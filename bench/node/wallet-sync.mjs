// The wallet's money path against the local regtest node: a full sync of an
// account whose addresses hold 10,000 coins from 2,000 transactions, the
// same sync repeated with nothing new (within a minute, and forced), the
// preview of a one-input payment from those coins beside the coin selection
// alone, preview plus confirmation of a 50-input payment, and the sync after
// a new block of an account with 800 used addresses beside its full sync.
// Run from web/.
import { importTs } from '../lib/bundle.mjs';
import { devnodeBinary, startDevnode } from '../lib/devnode.mjs';
import { measure, report } from '../lib/timing.mjs';
import { memoryStore } from '../lib/memory.mjs';

const filter = process.argv[2];
const names = [
  'wallet.sync.10k_coins_2k_txs.full.web',
  'wallet.sync.10k_coins_2k_txs.repeat.web',
  'wallet.sync.10k_coins_2k_txs.repeat_forced.web',
  'wallet.send.prepare.1_input.10k_coins.web',
  'wallet.send.prepare.1_input.10k_coins.coin_selection.web',
  'wallet.send.preview_confirm.50_inputs.web',
  'wallet.sync.new_block.800_addresses.web',
  'wallet.sync.new_block.800_addresses.full.web',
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
const THIRD = 'zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong';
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

  // One input from the 10,000 coins, after a sync: the whole preview, and
  // the coin selection alone over the same coins as the wallet sorts them.
  {
    const to = funder.address(1);
    const prepare = async () => {
      const p = await alice.prepareSend({ to, amount: '0.5', recall: false });
      if (p.tx.inputs.length !== 1) throw new Error(`expected 1 input, got ${p.tx.inputs.length}`);
      alice.cancelPrepared(p.id);
    };
    report('wallet.send.prepare.1_input.10k_coins.web', await measure(prepare, { minRuns: 10 }), filter);
    const found = [];
    for (const key of alice.state.cache['0'].receive.slice(0, 20)) {
      const lock = m.decodeLock(key);
      const list = await m.getAddressUtxos(client, { address: m.lockToAddress(lock, 'regtest'), limit: 5000 });
      for (const u of list.utxos)
        found.push({
          outpoint: { txid: m.fromHex(u.txid), vout: u.vout },
          output: { asset: m.fromHex(u.asset), amount: u.amount, lock },
          height: u.height,
          coinbase: false,
        });
    }
    if (found.length !== 10_000) throw new Error(`expected 10,000 coins, found ${found.length}`);
    const coins = m.sortCoins(found);
    const change = m.decodeLock(alice.state.cache['0'].change[0]);
    const payments = [{ lock: fLock, amount: COIN / 2n, asset: m.NATIVE_ASSET }];
    report(
      'wallet.send.prepare.1_input.10k_coins.coin_selection.web',
      await measure(() => m.buildTransaction({ coins, payments, change, feeRate: 1000n, network: 'regtest' }), {
        minRuns: 10,
      }),
      filter,
    );
  }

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

  // 800 used receive addresses, one coin each; then a new block paying one
  // of them, and the sync that follows it, beside the forced full sync.
  const carol = await m.Wallet.open({ storage: memoryStore(), ...fast });
  await carol.createVault({ password: PASSWORD, mnemonic: THIRD, network: 'regtest' });
  await carol.setNodeUrl('regtest', node.url);
  await m.ensureCache(carol.ctx, 0, 800, 20);
  const carolLocks = carol.state.cache['0'].receive.slice(0, 800).map((k) => m.decodeLock(k));
  const pots = [];
  for (let i = 0; i < 4; i++) pots.push(await node.fund(funder.address(2), '300'));
  await node.mine(1);
  const fLock2 = funder.lock(2);
  for (let i = 0; i < 4; i++) {
    const spent = [{ asset: m.NATIVE_ASSET, amount: 300n * COIN, lock: fLock2 }];
    const tx = m.makeTransaction({
      inputs: [{ prevout: { txid: m.fromHex(pots[i].txid), vout: pots[i].vout }, sequence: m.SEQUENCE_FINAL }],
      outputs: carolLocks.slice(i * 200, i * 200 + 200).map((lock) => ({ asset: m.NATIVE_ASSET, amount: COIN, lock })),
    });
    await m.broadcastTx(client, { tx: m.signTransaction(tx, spent, [funder.key(2)], 'regtest') });
  }
  await node.mine(1);
  let held = (await carol.sync({ force: true })).balances[0].spendable;
  if (held !== 800n * COIN) throw new Error(`expected 800 coins, the sync saw ${held / COIN}`);
  times.length = 0;
  for (let round = 0; round < 7; round++) {
    await node.fund(m.lockToAddress(carolLocks[(round * 131) % 800], 'regtest'), '1');
    await node.mine(1);
    const t0 = performance.now();
    const r = await carol.sync();
    times.push(performance.now() - t0);
    held += COIN;
    if (r.balances[0].spendable !== held) throw new Error('the sync after a new block missed its coin');
  }
  times.sort((a, b) => a - b);
  report('wallet.sync.new_block.800_addresses.web', times[times.length >> 1], filter);
  report(
    'wallet.sync.new_block.800_addresses.full.web',
    await measure(() => carol.sync({ force: true }), { minRuns: 3, minMs: 0 }),
    filter,
  );

  alice.lock();
  bob.lock();
  carol.lock();
} finally {
  await node.stop();
}
