// A coin its issuer freezes and unfreezes, on the local regtest node: the
// node refuses to move a frozen coin and reports it frozen, and the wallet
// counts it as frozen rather than spendable and will not send it.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { devnodeBinary, startDevnode, type Devnode } from '../../test-support/devnode.js';
import { addressToLock, lockToAddress } from '../../sdk/src/address.js';
import { fromHex, toHex } from '../../sdk/src/bytes.js';
import { pubkeyHashLock, type Lock } from '../../sdk/src/lock.js';
import { keyFromSeed } from '../../sdk/src/sign.js';
import {
  AssetFlags,
  assetControlId,
  assetIdOf,
  encodeTransaction,
  makeTransaction,
  NATIVE_ASSET,
  normalizeIssuance,
  SEQUENCE_FINAL,
  computeTxid,
  type Transaction,
  type TxOutput,
} from '../../sdk/src/transaction.js';
import { signTransaction } from '../../sdk/src/tx-sign.js';
import type { SyncResult } from '../src/chain/sync.js';
import { Wallet } from '../src/wallet.js';
import { PHRASE, walletOptions } from './support.js';

const COIN = 100_000_000n;
const FEE = 200_000n;

describe.skipIf(!devnodeBinary())('a frozen coin on the local regtest node', () => {
  let node: Devnode;
  let holder: Wallet;
  const issuer = keyFromSeed(new Uint8Array(32).fill(0x61));
  const issuerLock = pubkeyHashLock(issuer);

  beforeAll(async () => {
    node = await startDevnode();
    holder = await Wallet.open(walletOptions());
    await holder.createVault({ password: 'correct horse', mnemonic: PHRASE, network: 'regtest' });
    await holder.setNodeUrl('regtest', node.url);
  });
  afterAll(async () => {
    holder?.lock();
    await node?.stop();
  });

  const post = async (tx: Transaction) => {
    const res = await fetch(`${node.url}/v1/txs`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ hex: toHex(encodeTransaction(tx)) }),
    });
    const body = (await res.json()) as Record<string, unknown>;
    if (res.status !== 200) throw new Error(`${String(body.code)}: ${String(body.detail)}`);
    await node.mine(1);
    return computeTxid(tx);
  };
  const spend = (coins: Array<{ txid: Uint8Array; vout: number; out: TxOutput }>, rest: Partial<Transaction>) =>
    signTransaction(
      makeTransaction({
        inputs: coins.map((c) => ({ prevout: { txid: c.txid, vout: c.vout }, sequence: SEQUENCE_FINAL })),
        outputs: [],
        ...rest,
      }),
      coins.map((c) => c.out),
      [issuer],
      'regtest',
    );
  const entry = (r: SyncResult, asset: string) => r.balances.find((b) => b.asset === asset);

  it('is frozen for the holder until its issuer unfreezes it', async () => {
    const holderLock: Lock = addressToLock(holder.receiveAddress(), 'regtest');
    const funded = await node.fund(lockToAddress(issuerLock, 'regtest'), '20');
    const first = { txid: fromHex(funded.txid), vout: funded.vout };
    const asset = assetIdOf(first, 0);
    const control = assetControlId(asset);
    const issued = await post(
      spend([{ ...first, out: { asset: NATIVE_ASSET, amount: 20n * COIN, lock: issuerLock } }], {
        issuances: [
          normalizeIssuance({ ticker: 'FRZ', name: 'Freezable', amount: 1000n, flags: AssetFlags.FREEZABLE }),
        ],
        outputs: [
          { asset, amount: 1000n, lock: holderLock },
          { asset: control, amount: 1n, lock: issuerLock },
          { asset: NATIVE_ASSET, amount: 19n * COIN - FEE, lock: issuerLock },
        ],
      }),
    );
    const hex = toHex(asset);
    expect(entry(await holder.sync({ force: true }), hex)).toMatchObject({
      spendable: 1000n,
      frozen: 0n,
      ticker: 'FRZ',
    });

    // The issuer freezes the holder's coins.
    // The control token at vout `at` and a fee coin after it, both back out
    // at vouts 0 and 1.
    const freeze = (txid: Uint8Array, at: number, frozen: boolean, native: bigint) =>
      spend(
        [
          { txid, vout: at, out: { asset: control, amount: 1n, lock: issuerLock } },
          { txid, vout: at + 1, out: { asset: NATIVE_ASSET, amount: native, lock: issuerLock } },
        ],
        {
          freezes: [{ asset, lock: holderLock, frozen }],
          outputs: [
            { asset: control, amount: 1n, lock: issuerLock },
            { asset: NATIVE_ASSET, amount: native - FEE, lock: issuerLock },
          ],
        },
      );
    const frozen = await post(freeze(issued, 1, true, 19n * COIN - FEE));
    const during = await holder.sync({ force: true });
    expect(entry(during, hex)).toMatchObject({ spendable: 0n, frozen: 1000n });
    const list = (await (await fetch(`${node.url}/v1/assets/${hex}/frozen`)).json()) as {
      frozen: Array<{ address: string }>;
    };
    expect(list.frozen.map((f) => f.address)).toEqual([lockToAddress(holderLock, 'regtest')]);
    await expect(
      holder.prepareSend({ to: lockToAddress(issuerLock, 'regtest'), amount: '1', asset: hex, recall: false }),
    ).rejects.toMatchObject({ code: 'insufficient-funds' });

    await post(freeze(frozen, 0, false, 19n * COIN - 2n * FEE));
    expect(entry(await holder.sync({ force: true }), hex)).toMatchObject({ spendable: 1000n, frozen: 0n });
  }, 60_000);
});
