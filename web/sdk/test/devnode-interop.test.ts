// Transactions built and signed by the SDK, judged by the native regtest node
// (which validates with the native formats and signature checks).
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { devnodeBinary, startDevnode, type Devnode } from '../../test-support/devnode.js';
import { lockToAddress } from '../src/address.js';
import { fromHex, toHex } from '../src/bytes.js';
import { pubkeyHashLock } from '../src/lock.js';
import { signatureHash } from '../src/sighash.js';
import { keyFromSeed } from '../src/sign.js';
import {
  computeTxid,
  decodeTransaction,
  encodeTransaction,
  makeTransaction,
  NATIVE_ASSET,
  SEQUENCE_FINAL,
  withWitnesses,
  type Transaction,
  type TxOutput,
} from '../src/transaction.js';
import { signPubkeyHash } from '../src/witness.js';
import { HttpError } from '../src/errors.js';
import { createKeychain } from '../src/keychain.js';
import { makeMultisig, multisigLock } from '../src/lock.js';
import { broadcastTx, createNodeClient, getAddressUtxos, getTx } from '../src/node-client.js';
import { createPst, pstAttachRedeem, pstCombine, pstFinalize, pstSign } from '../src/pst-ops.js';
import { decodePst, encodePst } from '../src/pst.js';
import { buildTransaction, type Coin } from '../src/tx-builder.js';
import { signTransaction } from '../src/tx-sign.js';

const COIN = 100_000_000n;

describe.skipIf(!devnodeBinary())('SDK transactions on the local regtest node', () => {
  let node: Devnode;
  const alice = keyFromSeed(new Uint8Array(32).fill(0x11));
  const bob = keyFromSeed(new Uint8Array(32).fill(0x22));
  const aliceLock = pubkeyHashLock(alice);

  beforeAll(async () => {
    node = await startDevnode();
  });
  afterAll(async () => {
    await node?.stop();
  });

  const post = async (tx: Transaction) => {
    const res = await fetch(`${node.url}/v1/txs`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ hex: toHex(encodeTransaction(tx)) }),
    });
    return { status: res.status, body: (await res.json()) as Record<string, unknown> };
  };

  async function fundedSpend(amount: bigint): Promise<Transaction> {
    const funded = await node.fund(lockToAddress(aliceLock, 'regtest'), '10');
    // The node's own encoding of its funding transaction decodes here to the same txid.
    const raw = (await (await fetch(`${node.url}/v1/txs/${funded.txid}/raw`)).json()) as { hex: string };
    expect(toHex(computeTxid(decodeTransaction(raw.hex)))).toBe(funded.txid);
    const spent: TxOutput = { asset: NATIVE_ASSET, amount: 10n * COIN, lock: aliceLock };
    const unsigned = makeTransaction({
      inputs: [{ prevout: { txid: fromHex(funded.txid), vout: funded.vout }, sequence: SEQUENCE_FINAL }],
      outputs: [
        { asset: NATIVE_ASSET, amount, lock: pubkeyHashLock(bob) },
        { asset: NATIVE_ASSET, amount: 10n * COIN - amount - 20_000n, lock: aliceLock },
      ],
    });
    const sighash = signatureHash(unsigned, 0, [spent], 'regtest');
    return withWitnesses(unsigned, [signPubkeyHash(alice, sighash)]);
  }

  it('accepts a signed spend and confirms it when a block is mined', async () => {
    const tx = await fundedSpend(3n * COIN);
    const r = await post(tx);
    expect(r.status).toBe(200);
    expect(r.body).toEqual({ txid: toHex(computeTxid(tx)), fee: '20000' });
    await node.mine(1);
    const detail = (await (await fetch(`${node.url}/v1/txs/${r.body.txid as string}`)).json()) as {
      status: { confirmed: boolean; confirmations: number };
      outputs: { address: string; amount: string }[];
    };
    expect(detail.status.confirmed).toBe(true);
    expect(detail.status.confirmations).toBe(1);
    expect(detail.outputs[0]).toMatchObject({
      address: lockToAddress(pubkeyHashLock(bob), 'regtest'),
      amount: '300000000',
    });
  });

  it('refuses a spend altered after signing, naming the reason', async () => {
    const tx = await fundedSpend(3n * COIN);
    const altered = { ...tx, outputs: [{ ...tx.outputs[0]!, amount: 2n * COIN }, tx.outputs[1]!] };
    const r = await post(altered);
    expect(r.status).toBe(400);
    expect(r.body).toMatchObject({ code: 'bad-signature', detail: 'input 0: signature verification failed' });
  });

  it('a wallet-built payment: node coins, coin selection, signing, broadcast through the client', async () => {
    const chain = createKeychain(new Uint8Array(32).fill(0x33), { network: 'regtest' });
    const client = createNodeClient({ url: node.url, network: 'regtest' });
    await node.fund(chain.address(0), '2');
    await node.fund(chain.address(1), '3');
    const coins: Coin[] = [];
    for (const i of [0, 1]) {
      const { utxos } = await getAddressUtxos(client, { address: chain.address(i) });
      for (const u of utxos) {
        coins.push({
          outpoint: { txid: fromHex(u.txid), vout: u.vout },
          output: { asset: NATIVE_ASSET, amount: u.amount, lock: chain.lock(i) },
        });
      }
    }
    const built = buildTransaction({
      coins,
      payments: [{ address: lockToAddress(pubkeyHashLock(bob), 'regtest'), amount: 4n * COIN }],
      change: chain.lock(0, 1),
      feeRate: 1000,
      network: 'regtest',
    });
    expect(built.tx.inputs).toHaveLength(2);
    const signed = signTransaction(built.tx, built.spent, chain.signingKeys(2), 'regtest');
    const sent = await broadcastTx(client, { tx: signed });
    expect(sent.txid).toBe(toHex(computeTxid(signed)));
    await node.mine(1);
    expect((await getTx(client, { txid: sent.txid })).status).toMatchObject({ confirmed: true });
    await expect(broadcastTx(client, { tx: signed })).rejects.toBeInstanceOf(HttpError);
  });

  it('a 2-of-3 multisig coin spent through a PST passed between co-signers', async () => {
    const signers = [0x41, 0x42, 0x43].map((b) => keyFromSeed(new Uint8Array(32).fill(b)));
    const ms = makeMultisig(2, signers);
    const lock = multisigLock(ms);
    const funded = await node.fund(lockToAddress(lock, 'regtest'), '1');
    const spent: TxOutput = { asset: NATIVE_ASSET, amount: COIN, lock };
    const tx = makeTransaction({
      inputs: [{ prevout: { txid: fromHex(funded.txid), vout: funded.vout }, sequence: SEQUENCE_FINAL }],
      outputs: [{ asset: NATIVE_ASSET, amount: COIN - 30_000n, lock: pubkeyHashLock(bob) }],
    });
    const open = pstAttachRedeem(createPst(tx, [spent], 'regtest'), [ms]);
    // Each co-signer gets the record as bytes, signs, and sends it back.
    const parts = [signers[2]!, signers[0]!].map((k) => encodePst(pstSign(decodePst(encodePst(open)), [k])));
    const done = pstFinalize(pstCombine(decodePst(parts[0]!), decodePst(parts[1]!)));
    const client = createNodeClient({ url: node.url, network: 'regtest' });
    const sent = await broadcastTx(client, { tx: done });
    expect(sent.txid).toBe(toHex(computeTxid(done)));
    expect(sent.fee).toBe(30_000n);
  });
});
