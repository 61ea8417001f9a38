import { beforeAll, describe, expect, it } from 'vitest';

import { addressToLock, lockToAddress } from '../../sdk/src/address.js';
import { fromHex, toHex } from '../../sdk/src/bytes.js';
import { confCommitmentLock, poolLock } from '../../sdk/src/conf/index.js';
import { pubkeyHashLock } from '../../sdk/src/lock.js';
import {
  computeTxid,
  encodeTransaction,
  makeTransaction,
  NATIVE_ASSET,
  type TxOutput,
} from '../../sdk/src/transaction.js';
import { STORE_KEYS } from '../src/base/defaults.js';
import { client as nodeClient } from '../src/base/network.js';
import { privKey } from '../src/private/private-keys.js';
import {
  emptyLog,
  logPrivate,
  mergePrivateLog,
  notePrivateReceipts,
  notePublicConfidential,
  openPrivateLog,
  privateActivityText,
  readPrivateLog,
  sealPrivateLog,
  updatePrivateLog,
  type PrivateLog,
  type PrivateLogEntry,
  type ScannedCoin,
} from '../src/private/private-log.js';
import type { ActivityEntry } from '../src/base/records.js';
import { Wallet } from '../src/wallet.js';
import { BOB_PHRASE, ConfNode, openWallet, PASSWORD, PHRASE, startEngine } from './private-world.js';
import { key } from '../../sdk/test/pst-fixture.js';

beforeAll(() => startEngine());

const entry = (txid: string, mode: PrivateLogEntry['mode'], extra: Partial<PrivateLogEntry> = {}): PrivateLogEntry => ({
  txid,
  mode,
  at: 1,
  ...extra,
});
const txidOf = (n: number) => n.toString(16).padStart(64, '0');

describe('the sealed log', () => {
  it('survives a restart, reads nothing while locked and shows nothing in the plain state', async () => {
    const node = new ConfNode();
    const { wallet, options } = await openWallet(node, PHRASE);
    await logPrivate(wallet.ctx, 'regtest', 0, entry(txidOf(7), 'send', { amount: '123456789', to: 'somebody' }));
    const text = String(options.storage.data.get(STORE_KEYS.state));
    for (const secret of [txidOf(7), '123456789', 'somebody', '"send"']) expect(text).not.toContain(secret);

    const again = await Wallet.open({ ...options });
    expect(await readPrivateLog(again.ctx, 'regtest', 0)).toBeUndefined();
    await again.unlock(PASSWORD);
    expect((await readPrivateLog(again.ctx, 'regtest', 0))?.entries).toEqual([
      entry(txidOf(7), 'send', { amount: '123456789', to: 'somebody' }),
    ]);
    // Another recovery phrase has another log key: the same stored log reads as empty.
    const other = await openWallet(node, BOB_PHRASE, { storage: options.storage });
    expect((await readPrivateLog(other.wallet.ctx, 'regtest', 0))?.entries).toEqual([]);
    const held = privKey(again.ctx, 0);
    again.lock();
    await expect(logPrivate(again.ctx, 'regtest', 0, entry(txidOf(8), 'send'))).rejects.toThrow(/^locked/);
    // The receive and log keys held in memory are wiped by the lock.
    expect([held.dk.some((b) => b !== 0), held.logKey.some((b) => b !== 0)]).toEqual([false, false]);
  });

  it('opens as empty under another identifier, with another key, or when it is not a log', async () => {
    const crypto = (await openWallet(new ConfNode(), PHRASE)).wallet.ctx.crypto;
    const k = new Uint8Array(32).fill(3);
    const log: PrivateLog = { v: 1, entries: [entry(txidOf(1), 'receive', { amount: '5' })], seen: ['x:0'] };
    const sealed = await sealPrivateLog(crypto, k, 'testnet|0', log);
    expect(await openPrivateLog(crypto, k, 'testnet|0', sealed)).toEqual(log);
    const junkV2 = await sealPrivateLog(crypto, k, 'testnet|0', {
      v: 2,
      entries: [],
      seen: [],
    } as unknown as PrivateLog);
    const rows: [string, Uint8Array, string, unknown][] = [
      ['another account', k, 'testnet|1', sealed],
      ['another key', new Uint8Array(32).fill(4), 'testnet|0', sealed],
      ['no text', k, 'testnet|0', undefined],
      ['not base64', k, 'testnet|0', '%%%'],
      ['too short', k, 'testnet|0', 'AAAA'],
      ['another version', k, 'testnet|0', junkV2],
    ];
    for (const [what, key, id, text] of rows)
      expect(await openPrivateLog(crypto, key, id, text), what).toEqual(emptyLog());
    // A fresh iv each time.
    expect(await sealPrivateLog(crypto, k, 'testnet|0', log)).not.toBe(sealed);
  });

  it('runs updates of one log one after another; a failed one stops nothing', async () => {
    const { wallet } = await openWallet(new ConfNode(), PHRASE);
    const seenFirst: string[][] = [];
    const a = updatePrivateLog(wallet.ctx, 'regtest', 0, (l) => {
      l.entries.push(entry(txidOf(1), 'shield'));
    });
    const b = updatePrivateLog(wallet.ctx, 'regtest', 0, () => {
      throw new Error('mutator failed');
    });
    const c = updatePrivateLog(wallet.ctx, 'regtest', 0, (l) => {
      seenFirst.push(l.entries.map((e) => e.txid));
      l.entries.push(entry(txidOf(2), 'send'));
    });
    await a;
    await expect(b).rejects.toThrow('mutator failed');
    await c;
    expect(seenFirst).toEqual([[txidOf(1)]]);
    expect((await readPrivateLog(wallet.ctx, 'regtest', 0))?.entries.map((e) => e.txid)).toEqual([
      txidOf(1),
      txidOf(2),
    ]);
    // The same txid is logged once.
    await logPrivate(wallet.ctx, 'regtest', 0, entry(txidOf(2), 'send', { amount: '9' }));
    expect((await readPrivateLog(wallet.ctx, 'regtest', 0))?.entries).toHaveLength(2);
  });
});

// A transaction put straight into the node, with a section commitment
// output so that it reads as confidential.
function place(node: ConfNode, outputs: TxOutput[], inputs: { txid: string; vout: number }[] = [], height = 0): string {
  const tx = makeTransaction({
    inputs: inputs.map((i) => ({ prevout: { txid: fromHex(i.txid), vout: i.vout }, sequence: 0xffffffff })),
    outputs,
  });
  const txid = toHex(computeTxid(tx));
  node.txs.set(txid, { tx, hex: toHex(encodeTransaction(tx, { witness: true })), height, fee: 0n });
  return txid;
}
const commitment = () => ({ asset: NATIVE_ASSET, amount: 0n, lock: confCommitmentLock(new Uint8Array(32).fill(9)) });

describe('what the scans note in the log', () => {
  it('records foreign hidden coins as receipts, one per transaction and asset, and leaves its own change out', async () => {
    const node = new ConfNode();
    const { wallet } = await openWallet(node, PHRASE);
    const ticket = privKey(wallet.ctx, 0).ticket;
    const stranger = pubkeyHashLock(key(5));
    const foreign = place(node, [{ asset: NATIVE_ASSET, amount: 1n, lock: stranger }, commitment()], [], 4);
    const own = place(node, [{ asset: NATIVE_ASSET, amount: 400_000n, lock: ticket }, commitment()], [], 4);
    const missing = txidOf(99);
    const coin = (txid: string, index: number, amount: bigint): ScannedCoin => ({
      txid: fromHex(txid),
      index,
      amount,
      coin: { asset: NATIVE_ASSET, lock: stranger, height: 4 },
    });
    const client = nodeClient(wallet.ctx);
    await notePrivateReceipts(wallet.ctx, client, 0, [
      coin(foreign, 0, 3n),
      coin(foreign, 1, 4n),
      coin(own, 1, 10n),
      coin(missing, 0, 1n),
    ]);
    let log = (await readPrivateLog(wallet.ctx, 'regtest', 0))!;
    expect(log.entries.map((e) => [e.txid, e.mode, e.amount, e.height])).toEqual([[foreign, 'receive', '7', 4]]);
    // The coin whose transaction could not be read stays unseen.
    expect(log.seen.sort()).toEqual([`${foreign}:0`, `${foreign}:1`, `${own}:1`].sort());
    // Seen coins are not counted again; the missing one is looked at again.
    place(node, [{ asset: NATIVE_ASSET, amount: 1n, lock: stranger }], [], 5);
    const before = node.requests.length;
    await notePrivateReceipts(wallet.ctx, client, 0, [coin(foreign, 0, 3n), coin(missing, 0, 1n)]);
    log = (await readPrivateLog(wallet.ctx, 'regtest', 0))!;
    expect(log.entries).toHaveLength(1);
    expect(node.requests.slice(before)).toEqual([`GET /v1/txs/${missing}/raw`]);
  });

  it('recognises what the same phrase did on another device from the public transaction', async () => {
    const node = new ConfNode();
    const { wallet } = await openWallet(node, PHRASE);
    const ticket = privKey(wallet.ctx, 0).ticket;
    const mine = wallet.receiveAddress();
    const theirs = lockToAddress(pubkeyHashLock(key(6)), 'regtest');
    const pool8 = node.fund(poolLock(), 8n);
    const fund = node.fund(addressToLock(mine, 'regtest'), 1_000_000n);
    const ticketOut = { asset: NATIVE_ASSET, amount: 400_000n, lock: ticket };
    const unshield = place(
      node,
      [
        { asset: NATIVE_ASSET, amount: 3n, lock: poolLock() },
        { asset: NATIVE_ASSET, amount: 5n, lock: addressToLock(theirs, 'regtest') },
        ticketOut,
        commitment(),
      ],
      [{ txid: pool8, vout: 0 }],
      9,
    );
    const shield = place(
      node,
      [{ asset: NATIVE_ASSET, amount: 20n, lock: poolLock() }, ticketOut, commitment()],
      [{ txid: fund, vout: 0 }],
      9,
    );
    const send = place(node, [ticketOut, commitment()], [], 0);
    const setup = makeTransaction({
      inputs: [{ prevout: { txid: fromHex(fund), vout: 0 }, sequence: 0xffffffff }],
      outputs: [ticketOut],
    });
    const setupId = toHex(computeTxid(setup));
    node.txs.set(setupId, { tx: setup, hex: toHex(encodeTransaction(setup)), height: 8, fee: 100n });
    const stranger = place(node, [{ asset: NATIVE_ASSET, amount: 2n, lock: poolLock() }, commitment()], [], 9);
    const detail = (txid: string, inputs: { address?: string }[], confirmed: boolean, reserved = true) => ({
      txid,
      status: { confirmed, block_height: confirmed ? 9 : null },
      inputs,
      outputs: [reserved ? { lock: 'reserved' } : { lock: 'pubkey_hash' }],
      fee: 77n,
    });
    const client = nodeClient(wallet.ctx);
    node.failNext(new RegExp(`^/v1/txs/${stranger}/raw`), 503);
    await notePublicConfidential(
      wallet.ctx,
      client,
      0,
      [
        detail(unshield, [{}], true),
        detail(shield, [{ address: mine }], true),
        detail(send, [], false),
        detail(setupId, [{ address: mine }], true),
        detail(stranger, [], true),
        detail(txidOf(55), [], true, false),
      ],
      new Set([mine]),
    );
    const log = (await readPrivateLog(wallet.ctx, 'regtest', 0))!;
    const rows = log.entries.map((e) => [e.txid, e.mode, e.amount, e.to, e.fee, e.height]);
    expect(rows).toEqual([
      [unshield, 'unshield', '5', theirs, undefined, 9],
      [shield, 'shield', '20', undefined, '77', 9],
      [send, 'send', undefined, undefined, undefined, undefined],
      [setupId, 'setup', '400000', undefined, '77', 9],
    ]);
    // The one that could not be read is tried again next time.
    expect(log.seen).not.toContain(`tx:${stranger}`);
    expect(log.seen).toContain(`tx:${unshield}`);
  });
});

const act = (txid: string, extra: Partial<ActivityEntry> = {}): ActivityEntry => ({
  txid,
  category: 'sent',
  status: 'confirmed',
  height: 5,
  changes: [],
  counterparties: [],
  issuerActions: [],
  ...extra,
});

describe('merging the log into the activity', () => {
  const own = (a: string) => a === 'me';

  it('annotates known transactions, adds the others and sorts pending first, then by height and log time', () => {
    const log: PrivateLog = {
      v: 1,
      seen: [],
      entries: [
        entry('a', 'send', { amount: '10', to: 'them', height: 5, at: 10, fee: '3' }),
        entry('b', 'receive', { amount: '4', height: 7, at: 20 }),
        entry('c', 'receive', { amount: '2', height: 7, at: 30, asset: 'ab'.repeat(32) }),
        entry('d', 'unshield', { amount: '6', to: 'me', at: 40 }),
        entry('e', 'shield', { amount: '1', height: 2, at: 5 }),
      ],
    };
    const activity = [
      act('a', { counterparties: ['other', 'them'] }),
      act('x', { height: 6, changes: [{ asset: '00'.repeat(32), ticker: 'CRVN', decimals: 8, amount: 1n }] }),
      act('empty', { height: 9 }),
    ];
    const merged = mergePrivateLog(activity, log, 10, own);
    expect(merged.map((m) => [m.txid, m.category, m.status, m.confirmations])).toEqual([
      ['d', 'self', 'pending', undefined],
      ['c', 'received', 'confirmed', 4],
      ['b', 'received', 'confirmed', 4],
      ['x', 'sent', 'confirmed', undefined],
      ['a', 'sent', 'confirmed', undefined],
      ['e', 'self', 'confirmed', 9],
    ]);
    const a = merged.find((m) => m.txid === 'a')!;
    expect(a.counterparties).toEqual(['them']);
    expect(a.fee).toBe(3n);
    expect(a.private).toEqual({ mode: 'send', amount: '10', to: 'them' });
    expect(merged.find((m) => m.txid === 'c')!.changes).toEqual([
      { asset: 'ab'.repeat(32), ticker: 'abababab', decimals: 0, amount: 2n },
    ]);
    expect(merged.find((m) => m.txid === 'b')!.changes).toEqual([
      { asset: '00'.repeat(32), ticker: 'CRVN', decimals: 8, amount: 4n },
    ]);
    expect(merged.find((m) => m.txid === 'e')!.changes).toEqual([]);
    // The caller's list is left as it was.
    expect(activity[0]!.counterparties).toEqual(['other', 'them']);
  });

  it('gives each mode its texts', () => {
    const rows: [Parameters<typeof privateActivityText>[0], boolean, string, string][] = [
      [{ mode: 'setup' }, false, 'Private payments set up', 'One-time setup'],
      [{ mode: 'shield', amount: '1' }, true, 'Made private', 'Public → private balance'],
      [{ mode: 'send' }, false, 'Paid privately', 'Sent from another device'],
      [{ mode: 'send', amount: '1' }, false, 'Paid privately', 'Amount hidden'],
      [{ mode: 'unshield', amount: '1' }, true, 'Made public', 'Private → public balance'],
      [{ mode: 'unshield', amount: '1' }, false, 'Paid from private', 'To a public address'],
      [{ mode: 'receive', amount: '1' }, false, 'Received privately', 'Amount hidden'],
    ];
    for (const [annotation, toSelf, title, note] of rows) {
      const t = privateActivityText(annotation, toSelf);
      expect([t.title, t.note]).toEqual([title, note]);
      expect(t.detail.length).toBeGreaterThan(20);
    }
  });
});
