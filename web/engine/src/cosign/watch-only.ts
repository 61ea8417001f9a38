// The online half of an air-gapped signer: an account known only by its
// exported addresses. It reads balances and coins from the node, prepares
// unsigned payments as PSTs for the signer, and broadcasts what comes back
// only when it is the very transaction it prepared.
import { addressToLock } from '../../../sdk/src/address.js';
import { fromHex, toHex, utf8Encode } from '../../../sdk/src/bytes.js';
import { PstError } from '../../../sdk/src/errors.js';
import type { Client, FetchLike } from '../../../sdk/src/http.js';
import type { Lock } from '../../../sdk/src/lock.js';
import type { NetworkName } from '../../../sdk/src/networks.js';
import {
  broadcastTx,
  createNodeClient,
  getAddress,
  getAddressTxs,
  getAddressUtxos,
  getChain,
  getFees,
  type Balance,
} from '../../../sdk/src/node-client.js';
import { decodePst, encodePst, type Pst } from '../../../sdk/src/pst.js';
import { createPst, pstFinalize, pstTxid } from '../../../sdk/src/pst-ops.js';
import { buildTransaction, type Coin } from '../../../sdk/src/tx-builder.js';
import { computeTxid, NATIVE_ASSET, type Transaction } from '../../../sdk/src/transaction.js';

import { lockKey } from '../chain/addresses.js';
import { NATIVE_HEX, UTXO_LIMIT } from '../chain/coins.js';
import { WalletError } from '../base/errors.js';
import type { AccountExport } from './export.js';
import { buildPreview, type Preview } from '../send/preview.js';
import { DEFAULT_FEE_RATE_CEILING, refuseNodeRate } from '../send/send.js';
import { UrDecoder, UrEncoder } from './ur.js';

export const PST_UR_TYPE = 'corvane-pst';
// Requests per address run at most this many at a time.
const PARALLEL = 8;

export interface WatchOnlyOptions {
  account: AccountExport;
  nodeUrl: string;
  fetch?: FetchLike;
}

export interface WatchOnlyBalance {
  asset: string;
  ticker: string;
  decimals: number;
  spendable: bigint;
  immature: bigint;
}

export interface WatchOnlyCoin extends Coin {
  height: number;
  address: string;
}

export interface WatchOnlyPayment {
  to: string;
  amount: bigint | number;
  asset?: string;
}

export interface PaymentRequestResult {
  pst: Pst;
  txid: string;
  // What the signer is asked to sign, for the screens.
  preview: Preview;
  encoder: UrEncoder;
}

interface Watched {
  address: string;
  lock: Lock;
  change: boolean;
}

async function mapLimited<T, R>(items: readonly T[], fn: (item: T) => Promise<R>): Promise<R[]> {
  const out = new Array<R>(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      out[i] = await fn(items[i]!);
    }
  };
  await Promise.all(Array.from({ length: Math.min(PARALLEL, items.length) }, worker));
  return out;
}

export class WatchOnlyAccount {
  readonly account: AccountExport;
  private readonly client: Client;
  private readonly locks = new Map<string, Watched>();

  constructor(options: WatchOnlyOptions) {
    this.account = options.account;
    const network = options.account.network as NetworkName;
    this.client = createNodeClient({
      url: options.nodeUrl,
      network,
      ...(options.fetch ? { fetch: options.fetch } : {}),
    });
    for (const [list, change] of [
      [options.account.receive, false],
      [options.account.change, true],
    ] as const) {
      for (const address of list) {
        const lock = addressToLock(address, network);
        const key = lockKey(lock);
        if (!this.locks.has(key)) this.locks.set(key, { address, lock, change });
      }
    }
  }

  get network(): NetworkName {
    return this.account.network as NetworkName;
  }

  // Lock keys of every exported address.
  ownLocks(): Set<string> {
    return new Set(this.locks.keys());
  }

  private get addresses(): string[] {
    return [...this.account.receive, ...this.account.change];
  }

  async checkNetwork(): Promise<void> {
    const chain = await getChain(this.client);
    if (chain.network !== this.network) {
      throw new WalletError(
        'network-mismatch',
        `the node is on ${String(chain.network)}, the account on ${this.network}`,
      );
    }
  }

  async balances(): Promise<WatchOnlyBalance[]> {
    await this.checkNetwork();
    const answers = await mapLimited(this.addresses, (address) => getAddress(this.client, { address }));
    const total = new Map<string, WatchOnlyBalance>();
    for (const a of answers) {
      for (const b of a.balances) {
        const t = total.get(b.asset) ?? {
          asset: b.asset,
          ticker: b.ticker ?? '',
          decimals: b.decimals ?? 8,
          spendable: 0n,
          immature: 0n,
        };
        t.spendable += b.spendable;
        t.immature += b.immature;
        total.set(b.asset, t);
      }
    }
    return [...total.values()].sort((x, y) =>
      x.asset === NATIVE_HEX ? -1 : y.asset === NATIVE_HEX ? 1 : x.asset.localeCompare(y.asset),
    );
  }

  private async firstUnused(change: boolean): Promise<string> {
    const list = change ? this.account.change : this.account.receive;
    for (let i = 0; i < list.length; i += PARALLEL) {
      const batch = list.slice(i, i + PARALLEL);
      const used = await mapLimited(
        batch,
        async (address) => (await getAddressTxs(this.client, { address, limit: 1 })).items.length > 0,
      );
      const j = used.indexOf(false);
      if (j >= 0) return batch[j]!;
    }
    throw new WalletError(
      'gap-limit',
      `every exported ${change ? 'change' : 'receive'} address is used; export more from the signer`,
    );
  }

  receiveAddress(): Promise<string> {
    return this.firstUnused(false);
  }

  async coins(): Promise<WatchOnlyCoin[]> {
    const watched = [...this.locks.values()];
    const lists = await mapLimited(watched, async (w) => {
      const [utxos, info] = await Promise.all([
        getAddressUtxos(this.client, { address: w.address, limit: UTXO_LIMIT }),
        getAddress(this.client, { address: w.address }),
      ]);
      const frozen = new Set(info.balances.filter((b: Balance) => b.frozen > 0n).map((b: Balance) => b.asset));
      return utxos.utxos
        .filter((u) => u.mature && !u.spent_in_mempool && !frozen.has(u.asset))
        .map((u) => ({
          outpoint: { txid: fromHex(u.txid), vout: u.vout },
          output: { asset: fromHex(u.asset), amount: u.amount, lock: w.lock },
          height: u.height,
          address: w.address,
        }));
    });
    return lists
      .flat()
      .sort(
        (a, b) =>
          a.height - b.height ||
          (toHex(a.outpoint.txid) < toHex(b.outpoint.txid)
            ? -1
            : toHex(a.outpoint.txid) > toHex(b.outpoint.txid)
              ? 1
              : 0) ||
          a.outpoint.vout - b.outpoint.vout,
      );
  }

  async createRequest(options: {
    payments: readonly WatchOnlyPayment[];
    feeRate?: bigint | number;
    memo?: string;
  }): Promise<PaymentRequestResult> {
    if (!options.payments || options.payments.length === 0) throw new WalletError('invalid-amount', 'nothing to send');
    await this.checkNetwork();
    const payments = options.payments.map((p) => {
      const to = String(p.to).trim();
      let lock: Lock;
      try {
        lock = addressToLock(to, this.network);
      } catch (e) {
        throw new WalletError('invalid-address', `not a ${this.network} address: ${to}`, e);
      }
      const amount = BigInt(p.amount);
      if (amount <= 0n) throw new WalletError('invalid-amount', 'amounts must be positive');
      return { lock, amount, asset: p.asset ? fromHex(p.asset) : NATIVE_ASSET };
    });
    const [coins, changeAddress, fees, chain, balances] = await Promise.all([
      this.coins(),
      this.firstUnused(true),
      getFees(this.client),
      getChain(this.client),
      this.balances(),
    ]);
    const estimate = fees.fee_per_kb > fees.min_relay_fee_per_kb ? fees.fee_per_kb : fees.min_relay_fee_per_kb;
    const feeRate = options.feeRate ?? refuseNodeRate(estimate, DEFAULT_FEE_RATE_CEILING);
    const changeLock = addressToLock(changeAddress, this.network);
    const built = buildTransaction({
      coins,
      payments,
      change: changeLock,
      feeRate,
      network: this.network,
      ...(options.memo ? { memo: utf8Encode(options.memo) } : {}),
    });
    const pst = createPst(built.tx, built.spent, this.network);
    const txid = toHex(pstTxid(pst));
    const assetInfo: Record<string, { ticker: string | null; decimals: number }> = {};
    for (const b of balances) assetInfo[b.asset] = { ticker: b.ticker || null, decimals: b.decimals };
    const preview = buildPreview(built.tx, built.spent, this.ownLocks(), {
      network: this.network,
      tipHeight: Number(chain.height),
      feeRateEstimate: estimate,
      changeLocks: new Set([lockKey(changeLock)]),
      assetInfo,
      pst,
    });
    return { pst, txid, preview, encoder: new UrEncoder(PST_UR_TYPE, encodePst(pst)) };
  }

  finalize(request: { txid: string } | string, input: Uint8Array | string | readonly string[]): Transaction {
    const want = typeof request === 'string' ? request : request.txid;
    let bytes: Uint8Array;
    if (input instanceof Uint8Array) {
      bytes = input;
    } else {
      const texts = typeof input === 'string' ? [input] : input;
      const dec = new UrDecoder();
      for (const t of texts) {
        if (dec.isComplete) break;
        dec.receive(t);
      }
      if (!dec.isComplete || dec.type !== PST_UR_TYPE)
        throw new WalletError('pst-invalid', 'not a complete signed PST');
      bytes = dec.payload;
    }
    let pst: Pst;
    try {
      pst = decodePst(bytes);
    } catch (e) {
      throw new WalletError('pst-invalid', e instanceof Error ? e.message : 'malformed PST', e);
    }
    if (toHex(pstTxid(pst)) !== want.toLowerCase()) {
      throw new WalletError('pst-invalid', 'the signed PST is for a different transaction than the one requested');
    }
    try {
      const tx = pstFinalize(pst);
      if (toHex(computeTxid(tx)) !== want.toLowerCase()) {
        throw new WalletError('pst-invalid', 'the signed PST is for a different transaction than the one requested');
      }
      return tx;
    } catch (e) {
      if (e instanceof WalletError) throw e;
      if (e instanceof PstError || e instanceof Error)
        throw new WalletError('pst-incomplete', 'the signer did not sign every input', e);
      throw e;
    }
  }

  async broadcast(tx: Transaction): Promise<string> {
    const answer = await broadcastTx(this.client, { tx });
    return typeof answer.txid === 'string' ? answer.txid : toHex(computeTxid(tx));
  }
}
