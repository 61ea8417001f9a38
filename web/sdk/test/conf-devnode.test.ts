// Private payments built by the SDK and judged by the native regtest node:
// its section reader, group rules, hidden-input signatures and balance
// proofs (the confidential engine's native build) against the SDK's builder
// and the engine's wasm build.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { devnodeBinary, startDevnode, type Devnode } from '../../test-support/devnode.js';
import { lockToAddress } from '../src/address.js';
import { fromHex, toHex } from '../src/bytes.js';
import {
  buildConfidentialTx,
  confCommit,
  confidentialKeyPair,
  openEnvelope,
  poolLock,
  sealEnvelope,
  ticketLock,
  type ConfidentialPlan,
} from '../src/conf/index.js';
import { pubkeyHashLock } from '../src/lock.js';
import { computeTxid, encodeTransaction, NATIVE_ASSET, type Transaction } from '../src/transaction.js';
import { useBuiltConfEngine } from './conf-engine-node.js';
import { key } from './pst-fixture.js';

const NET = 'regtest';
const COIN = 100_000_000n;
const TICKET = 400_000n;
const FEE = 300_000n;
const seed = (b: number) => new Uint8Array(32).fill(b);

describe.skipIf(!devnodeBinary())('private payments on the local regtest node', () => {
  let node: Devnode;
  const alice = key(51);
  const bob = key(52);
  const aliceLock = pubkeyHashLock(alice);
  const aliceView = confidentialKeyPair(alice.seed);

  beforeAll(async () => {
    useBuiltConfEngine();
    node = await startDevnode();
  });
  afterAll(async () => {
    await node?.stop();
  });

  const get = async (path: string) => {
    const res = await fetch(`${node.url}${path}`);
    return { status: res.status, body: (await res.json()) as Record<string, unknown> };
  };
  const post = async (tx: Transaction) => {
    const res = await fetch(`${node.url}/v1/txs`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ hex: toHex(encodeTransaction(tx)) }),
    });
    return { status: res.status, body: (await res.json()) as Record<string, unknown> };
  };
  const coinAt = async (address: string, amount: bigint) => {
    const f = await node.fund(address, (Number(amount) / 1e8).toString());
    return { txid: fromHex(f.txid), vout: f.vout };
  };

  it('shields, pays a hidden coin on and unshields, and refuses a section its transaction does not commit to', async () => {
    // A ticket lock has no address: it is funded through its encoded lock.
    const fundLock = async (lockHex: string, amount: bigint) => {
      const f = await node.control('fund', { lock: lockHex, amount: amount.toString() });
      return { txid: fromHex(String(f.txid)), vout: Number(f.vout) };
    };
    const tLock = ticketLock(alice);
    const tLockHex = toHex(new Uint8Array([tLock.kind, tLock.payload.length, ...tLock.payload]));
    expect((await get('/v1/confidential')).body).toEqual({ active: true, v2: false });

    // Shield 5 coins.
    const c5 = await confCommit(NET, 5n * COIN, seed(1));
    const shield: ConfidentialPlan = {
      publicInputs: [
        {
          outpoint: await fundLock(tLockHex, TICKET),
          out: { asset: NATIVE_ASSET, amount: TICKET, lock: tLock },
          key: alice,
        },
        {
          outpoint: await coinAt(lockToAddress(aliceLock, NET), 10n * COIN),
          out: { asset: NATIVE_ASSET, amount: 10n * COIN, lock: aliceLock },
          key: alice,
        },
      ],
      publicOutputs: [
        { asset: NATIVE_ASSET, amount: 5n * COIN, lock: poolLock() },
        { asset: NATIVE_ASSET, amount: TICKET, lock: tLock },
        { asset: NATIVE_ASSET, amount: 5n * COIN - FEE, lock: aliceLock },
      ],
      hiddenInputs: [],
      hiddenOutputs: [
        {
          asset: NATIVE_ASSET,
          lock: aliceLock,
          amount: 5n * COIN,
          seed: seed(1),
          envelopes: [sealEnvelope(aliceView.ek, 1, NET, c5, 5n * COIN, seed(1))],
        },
      ],
      groups: [{ asset: NATIVE_ASSET, inputs: [], outputs: [0] }],
      rng: seed(0x31),
    };
    const shieldTx = await buildConfidentialTx(NET, shield);
    const accepted = await post(shieldTx);
    expect(accepted.status, JSON.stringify(accepted.body)).toBe(200);
    await node.mine(1);

    // The wallet's scan: the coin is listed at alice's address and its envelope opens.
    const listed = (await get(`/v1/addresses/${lockToAddress(aliceLock, NET)}/confidential?limit=1000`)).body as {
      coins: Array<{ txid: string; index: number; coin: string; envelopes: string[]; height: number }>;
    };
    expect(listed.coins).toHaveLength(1);
    const found = listed.coins[0]!;
    const opened = await openEnvelope(aliceView.dk, NET, fromHex(found.coin), fromHex(found.envelopes[0]!));
    expect(opened.status).toBe('opened');
    expect(opened.amount).toBe(5n * COIN);

    // Pay 2 of them to bob; the ticket and change of the shield pay the fee.
    const shieldId = computeTxid(shieldTx);
    const hidden = { asset: NATIVE_ASSET, lock: aliceLock, coin: fromHex(found.coin), height: found.height };
    const pay = (outputsTo: Uint8Array): ConfidentialPlan => ({
      publicInputs: [
        { outpoint: { txid: shieldId, vout: 1 }, out: shield.publicOutputs[1]!, key: alice },
        { outpoint: { txid: shieldId, vout: 2 }, out: shield.publicOutputs[2]!, key: alice },
      ],
      publicOutputs: [
        { asset: NATIVE_ASSET, amount: TICKET, lock: tLock },
        { asset: NATIVE_ASSET, amount: 5n * COIN - 2n * FEE, lock: aliceLock },
      ],
      hiddenInputs: [{ txid: shieldId, index: 0, coin: hidden, amount: 5n * COIN, seed: seed(1), key: alice }],
      hiddenOutputs: [
        { asset: NATIVE_ASSET, lock: pubkeyHashLock(bob), amount: 2n * COIN, seed: outputsTo },
        { asset: NATIVE_ASSET, lock: aliceLock, amount: 3n * COIN, seed: seed(3) },
      ],
      groups: [{ asset: NATIVE_ASSET, inputs: [0], outputs: [0, 1] }],
      rng: seed(0x32),
    });
    const payTx = await buildConfidentialTx(NET, pay(seed(2)));
    // Another payment's transaction carrying this one's section is refused.
    const other = await buildConfidentialTx(NET, pay(seed(9)));
    const forged = structuredClone(other);
    forged.witnesses[0] = payTx.witnesses[0]!;
    const refused = await post(forged);
    expect(refused.status).toBe(400);
    expect(refused.body.code).toBe('conf-commit');
    const paid = await post(payTx);
    expect(paid.status, JSON.stringify(paid.body)).toBe(200);
    await node.mine(1);
    expect((await get(`/v1/confidential/coins/${toHex(shieldId)}/0`)).status).toBe(404);

    // Unshield 1 of alice's 3 to bob: the pool's 5 come in, 4 go back.
    const payId = computeTxid(payTx);
    const change = (await get(`/v1/confidential/coins/${toHex(payId)}/1`)).body as { coin: string; height: number };
    const unshield: ConfidentialPlan = {
      publicInputs: [
        { outpoint: { txid: payId, vout: 0 }, out: { asset: NATIVE_ASSET, amount: TICKET, lock: tLock }, key: alice },
        { outpoint: { txid: shieldId, vout: 0 }, out: shield.publicOutputs[0]! },
        {
          outpoint: { txid: payId, vout: 1 },
          out: { asset: NATIVE_ASSET, amount: 5n * COIN - 2n * FEE, lock: aliceLock },
          key: alice,
        },
      ],
      publicOutputs: [
        { asset: NATIVE_ASSET, amount: COIN, lock: pubkeyHashLock(bob) },
        { asset: NATIVE_ASSET, amount: 4n * COIN, lock: poolLock() },
        { asset: NATIVE_ASSET, amount: 5n * COIN - 3n * FEE, lock: aliceLock },
      ],
      hiddenInputs: [
        {
          txid: payId,
          index: 1,
          coin: { asset: NATIVE_ASSET, lock: aliceLock, coin: fromHex(change.coin), height: change.height },
          amount: 3n * COIN,
          seed: seed(3),
          key: alice,
        },
      ],
      hiddenOutputs: [{ asset: NATIVE_ASSET, lock: aliceLock, amount: 2n * COIN, seed: seed(4) }],
      groups: [{ asset: NATIVE_ASSET, inputs: [0], outputs: [0] }],
      rng: seed(0x33),
    };
    const out = await post(await buildConfidentialTx(NET, unshield));
    expect(out.status, JSON.stringify(out.body)).toBe(200);
    await node.mine(1);
    const pool = (await get(`/v1/confidential/pool?asset=${'0'.repeat(64)}`)).body as {
      utxos: Array<{ amount: string }>;
    };
    expect(pool.utxos.map((u) => u.amount)).toEqual([(4n * COIN).toString()]);
  }, 120_000);
});
