// A wallet on regtest against a hand-driven node, and recallable payments
// built with the protocol library, for the recall and protection tests.
import { FakeFetch, json, type FakeRequest } from '../../../testing/web/fake-fetch.js';
import { lockToAddress } from '../../sdk/src/address.js';
import { toHex } from '../../sdk/src/bytes.js';
import { guardLock } from '../../sdk/src/guard-nodes.js';
import { createKeychain } from '../../sdk/src/keychain.js';
import { decodeLock, type Lock } from '../../sdk/src/lock.js';
import { mnemonicToSeed } from '../../sdk/src/mnemonic.js';
import { recallablePayment } from '../../sdk/src/recall.js';
import {
  computeTxid,
  encodeTransaction,
  makeTransaction,
  NATIVE_ASSET,
  type Transaction,
} from '../../sdk/src/transaction.js';
import { Wallet } from '../src/wallet.js';
import { PHRASE, PHRASE_24, walletOptions } from './support.js';

export const PASSWORD = 'correct horse';
export const UPGRADES = ['guards', 'deadlines', 'windows', 'delegation'];

export interface Utxo {
  txid: string;
  vout: number;
  amount: bigint;
  height: number;
  asset?: string;
  spent_in_mempool?: boolean;
}

// The node's answers are kept in plain maps the tests change between calls.
export class FakeNode {
  readonly net = new FakeFetch();
  height = 100;
  active = new Set(UPGRADES);
  readonly raw = new Map<string, Transaction>();
  readonly heights = new Map<string, number>();
  readonly utxos = new Map<string, Utxo[]>();
  readonly addressTxs = new Map<string, string[]>();
  readonly posted: string[] = [];
  postAnswer: ((hex: string) => { status: number; body: unknown }) | undefined;

  constructor() {
    this.net.on('GET', '/v1/chain', () => json({ network: 'regtest', height: this.height, tip: '00'.repeat(32) }));
    this.net.on('GET', '/v1/deployments', () =>
      json({ deployments: UPGRADES.map((name) => ({ name, state: this.active.has(name) ? 'active' : 'defined' })) }),
    );
    this.net.on('GET', '/v1/fees', json({ fee_per_kb: '1000', min_relay_fee_per_kb: '1000' }));
    this.net.on('POST', '/v1/txs', (req: FakeRequest) => {
      const hex = (req.json() as { hex: string }).hex;
      this.posted.push(hex);
      const a = this.postAnswer?.(hex);
      if (a) return json(a.body, a.status);
      return json({ txid: 'ab'.repeat(32), fee: '1000' });
    });
  }

  addTx(tx: Transaction, height?: number): string {
    const txid = toHex(computeTxid(tx));
    this.raw.set(txid, tx);
    if (height !== undefined) this.heights.set(txid, height);
    this.net.on('GET', `/v1/txs/${txid}/raw`, () =>
      json({ hex: toHex(encodeTransaction(this.raw.get(txid)!, { witness: true })) }),
    );
    this.net.on('GET', `/v1/txs/${txid}`, () => {
      const h = this.heights.get(txid);
      return json({
        txid,
        status: h === undefined ? { confirmed: false } : { confirmed: true, block_height: h },
        inputs: [],
        outputs: [],
      });
    });
    return txid;
  }

  setUtxos(address: string, list: Utxo[]): void {
    this.utxos.set(address, list);
    this.net.on('GET', `/v1/addresses/${address}/utxos`, () =>
      json({
        utxos: (this.utxos.get(address) ?? []).map((u) => ({
          txid: u.txid,
          vout: u.vout,
          asset: u.asset ?? '0'.repeat(64),
          amount: u.amount.toString(),
          height: u.height,
          coinbase: false,
          mature: true,
          spent_in_mempool: u.spent_in_mempool ?? false,
          ticker: null,
          decimals: 8,
        })),
      }),
    );
  }

  setTxs(address: string, txids: string[]): void {
    this.addressTxs.set(address, txids);
    this.net.on('GET', `/v1/addresses/${address}/txs`, () =>
      json({ items: (this.addressTxs.get(address) ?? []).map((txid) => ({ txid })) }),
    );
  }
}

export const otherKeys = createKeychain(mnemonicToSeed(PHRASE_24), { network: 'regtest', account: 0 });
export const otherLock = (index: number): Lock => otherKeys.lock(index, 0);
export const otherAddress = (index: number): string => otherKeys.address(index, 0);

export async function guardWallet(extra: Record<string, unknown> = {}) {
  const node = new FakeNode();
  const options = walletOptions({ fetch: node.net.fetch as never, gapLimit: 20, ...extra });
  const wallet = await Wallet.open(options);
  await wallet.createVault({ password: PASSWORD, mnemonic: PHRASE, network: 'regtest' });
  return { wallet, node, options };
}

export function ownLock(wallet: Wallet, index = 0): Lock {
  return decodeLock(wallet.state.cache['0']!.receive[index]!);
}

// A recallable payment as a sender's wallet would build it, confirmed at
// `height` when given.
export function recallTx(o: {
  sender: Lock;
  recipient: Lock;
  amount: bigint;
  blocks: number;
  deadline?: number;
  asset?: Uint8Array;
}) {
  const p = recallablePayment({
    sender: o.sender,
    recipient: o.recipient,
    amount: o.amount,
    blocks: o.blocks,
    ...(o.deadline !== undefined ? { deadline: o.deadline } : {}),
    ...(o.asset ? { asset: o.asset } : {}),
  });
  const tx = makeTransaction({
    version: 1,
    inputs: [{ prevout: { txid: new Uint8Array(32).fill(7), vout: 0 }, sequence: 0xffffffff }],
    outputs: p.payments.map((x) => ({ asset: x.asset, amount: x.amount, lock: x.lock })),
    memo: p.memo,
    lockTime: 0,
    validUntil: 0,
  });
  return { tx, guard: p.guard, guardAddress: lockToAddress(guardLock(p.guard), 'regtest') };
}

export { NATIVE_ASSET };
