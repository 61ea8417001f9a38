// An in-process stand-in for the node's REST API with a small chain model:
// transactions with their status, and per address its coins, balances,
// history and mempool, all answered from the model. Any route can still be
// given canned answers (which win over the model), and every request is
// logged, as with FakeFetch.
//
//   const node = new FakeNode();
//   const { txid } = node.pay(address, 5_0000_0000n);          // confirmed at the tip
//   node.pay(address, 1n, { height: null });                     // waiting in the mempool
//   node.on('GET', '/v1/events', events('event: block_connected\ndata: {}\n\n', { hang: true }));
import { computeTxid, decodeTransaction } from '../../web/sdk/src/transaction.js';
import { toHex } from '../../web/sdk/src/bytes.js';
import { FakeFetch, json, problem, type CannedAnswer, type FakeRequest, type Handler } from './fake-fetch.js';

export const NATIVE = '0'.repeat(64);

export interface FakeOutput {
  address?: string | null;
  asset?: string;
  amount: bigint;
  ticker?: string | null;
  decimals?: number;
  lock?: string;
}

export interface FakeInput {
  txid: string;
  vout: number;
  // Filled in from the model when the spent output is known.
  address?: string | null;
  asset?: string;
  amount?: bigint;
}

export interface FakeTxOptions {
  txid?: string;
  // The block it is in; null for the mempool. Default: the tip.
  height?: number | null;
  coinbase?: boolean;
  fee?: bigint;
  memo?: string;
  extra?: Record<string, unknown>;
}

interface TxRecord {
  txid: string;
  inputs: FakeInput[];
  outputs: FakeOutput[];
  height: number | null;
  inMempool: boolean;
  replacedBy: string | null;
  coinbase: boolean;
  fee?: bigint;
  memo: string;
  extra: Record<string, unknown>;
}

const MODEL_PATHS = [
  /^\/v1\/chain$/,
  /^\/v1\/fees$/,
  /^\/v1\/addresses\/[^/]+(\/(txs|utxos|mempool))?$/,
  /^\/v1\/txs\/[^/]+$/,
  /^\/v1\/txs$/,
  /^\/v1\/assets\/[^/]+(\/frozen)?$/,
];

export class FakeNode {
  readonly net = new FakeFetch();
  network = 'regtest';
  height = 100;
  feePerKb = 1000n;
  minRelayFeePerKb = 1000n;
  coinbaseMaturity = 100;
  readonly txs = new Map<string, TxRecord>();
  readonly assets = new Map<string, Record<string, unknown>>();
  // (asset, address) pairs an issuer froze.
  readonly frozen = new Set<string>();
  readonly broadcasts: string[] = [];
  broadcastFee = 0n;
  private seq = 0;
  private readonly overridden = new Set<string>();

  get requests(): FakeRequest[] {
    return this.net.requests;
  }

  // Requests whose path (without query) matches.
  count(pattern: RegExp, method = 'GET'): number {
    return this.net.requests.filter((r) => r.method === method && pattern.test(new URL(r.url).pathname)).length;
  }

  on(method: string, path: string, handlers: Handler | Handler[]): this {
    this.overridden.add(`${method.toUpperCase()} ${path}`);
    this.net.on(method, path, handlers);
    return this;
  }

  get tip(): string {
    return this.height.toString(16).padStart(64, '0');
  }

  nextTxid(): string {
    this.seq++;
    return `f${this.seq.toString(16).padStart(63, '0')}`;
  }

  // A transaction with the given inputs and outputs; returns its txid.
  addTx(inputs: FakeInput[], outputs: FakeOutput[], o: FakeTxOptions = {}): string {
    const txid = o.txid ?? this.nextTxid();
    const height = o.height === undefined ? this.height : o.height;
    const filled = inputs.map((i) => {
      const src = this.txs.get(i.txid)?.outputs[i.vout];
      return src ? { address: src.address ?? null, asset: src.asset ?? NATIVE, amount: src.amount, ...i } : { ...i };
    });
    this.txs.set(txid, {
      txid,
      inputs: filled,
      outputs: outputs.map((x) => ({ asset: NATIVE, ...x })),
      height,
      inMempool: height === null,
      replacedBy: null,
      coinbase: o.coinbase ?? false,
      ...(o.fee !== undefined ? { fee: o.fee } : {}),
      memo: o.memo ?? '',
      extra: o.extra ?? {},
    });
    return txid;
  }

  // A payment from outside to an address.
  pay(
    address: string,
    amount: bigint,
    o: FakeTxOptions & { asset?: string; ticker?: string | null; decimals?: number } = {},
  ): { txid: string; vout: number } {
    const from = this.addTx([], [], { height: 0 });
    const txid = this.addTx(
      [{ txid: from, vout: 0, address: null }],
      [
        {
          address,
          amount,
          asset: o.asset ?? NATIVE,
          ticker: o.ticker ?? (o.asset && o.asset !== NATIVE ? null : 'RCRVN'),
          decimals: o.decimals ?? 8,
        },
      ],
      o,
    );
    return { txid, vout: 0 };
  }

  mine(blocks = 1): void {
    for (let b = 0; b < blocks; b++) {
      this.height++;
      for (const t of this.txs.values()) {
        if (t.inMempool) {
          t.inMempool = false;
          t.height = this.height;
        }
      }
    }
  }

  // Leaves the mempool without a block: replaced by another, or dropped.
  evict(txid: string, replacedBy: string | null = null): void {
    const t = this.txs.get(txid);
    if (!t) throw new Error(`no transaction ${txid}`);
    t.inMempool = false;
    t.replacedBy = replacedBy;
  }

  private live(t: TxRecord): boolean {
    return t.height !== null || t.inMempool;
  }

  private spentBy(txid: string, vout: number): TxRecord | undefined {
    for (const t of this.txs.values())
      if (this.live(t) && t.inputs.some((i) => i.txid === txid && i.vout === vout)) return t;
    return undefined;
  }

  private coinsOf(address: string) {
    const out: Array<{ t: TxRecord; vout: number; o: FakeOutput; spender?: TxRecord }> = [];
    for (const t of this.txs.values()) {
      if (t.height === null) continue;
      t.outputs.forEach((o, vout) => {
        if (o.address !== address) return;
        const spender = this.spentBy(t.txid, vout);
        if (spender && spender.height !== null) return;
        out.push({ t, vout, o, ...(spender ? { spender } : {}) });
      });
    }
    return out;
  }

  private touches(t: TxRecord, address: string): boolean {
    return t.outputs.some((o) => o.address === address) || t.inputs.some((i) => i.address === address);
  }

  private mature(t: TxRecord): boolean {
    return !t.coinbase || (t.height !== null && this.height - t.height + 1 >= this.coinbaseMaturity);
  }

  detail(t: TxRecord): Record<string, unknown> {
    const conf = t.height === null ? 0 : Math.max(0, this.height - t.height + 1);
    return {
      txid: t.txid,
      status: {
        confirmed: t.height !== null,
        block_height: t.height,
        in_mempool: t.inMempool,
        replaced_by: t.replacedBy,
        confirmations: conf,
      },
      inputs: t.inputs.map((i) => ({ ...i, ...(i.amount !== undefined ? { amount: String(i.amount) } : {}) })),
      outputs: t.outputs.map((o, n) => ({
        n,
        lock: 'pubkey_hash',
        decimals: 8,
        ticker: 'RCRVN',
        ...o,
        amount: String(o.amount),
      })),
      issuances: [],
      mints: [],
      freezes: [],
      clawback_inputs: [],
      ...(t.fee !== undefined ? { fee: String(t.fee) } : {}),
      memo: t.memo,
      size: 300,
      ...t.extra,
    };
  }

  private answer(req: FakeRequest): CannedAnswer {
    const path = new URL(req.url).pathname;
    const parts = path.split('/').map(decodeURIComponent);
    if (path === '/v1/chain') return json({ network: this.network, height: this.height, tip: this.tip });
    if (path === '/v1/fees')
      return json({ fee_per_kb: String(this.feePerKb), min_relay_fee_per_kb: String(this.minRelayFeePerKb) });
    if (parts[2] === 'addresses') {
      const a = parts[3]!;
      const limit = Number(req.query.get('limit') ?? 50);
      if (parts[4] === 'txs') {
        const items = [...this.txs.values()]
          .filter((t) => this.live(t) && this.touches(t, a))
          .sort((x, y) => (y.height ?? Infinity) - (x.height ?? Infinity))
          .slice(0, limit)
          .map((t) => ({ txid: t.txid, height: t.height }));
        return json({ items });
      }
      if (parts[4] === 'mempool') {
        return json({
          items: [...this.txs.values()].filter((t) => t.inMempool && this.touches(t, a)).map((t) => ({ txid: t.txid })),
        });
      }
      const coins = this.coinsOf(a);
      if (parts[4] === 'utxos') {
        return json({
          utxos: coins.slice(0, limit).map(({ t, vout, o }) => ({
            txid: t.txid,
            vout,
            asset: o.asset ?? NATIVE,
            amount: String(o.amount),
            height: t.height,
            coinbase: t.coinbase,
            mature: this.mature(t),
            spent_in_mempool: coins.find((c) => c.t === t && c.vout === vout)?.spender !== undefined,
            ticker: o.ticker ?? null,
            decimals: o.decimals ?? 8,
            authority_for: null,
            control_for: null,
          })),
        });
      }
      const sums = new Map<string, { spendable: bigint; immature: bigint; ticker: string | null; decimals: number }>();
      sums.set(NATIVE, { spendable: 0n, immature: 0n, ticker: 'RCRVN', decimals: 8 });
      for (const { t, o } of coins) {
        const asset = o.asset ?? NATIVE;
        const s = sums.get(asset) ?? {
          spendable: 0n,
          immature: 0n,
          ticker: o.ticker ?? null,
          decimals: o.decimals ?? 8,
        };
        if (this.mature(t)) s.spendable += o.amount;
        else s.immature += o.amount;
        sums.set(asset, s);
      }
      return json({
        address: a,
        balances: [...sums].map(([asset, s]) => ({
          asset,
          ticker: s.ticker,
          decimals: s.decimals,
          spendable: String(s.spendable),
          immature: String(s.immature),
          frozen: this.frozen.has(`${asset}|${a}`) ? String(s.spendable) : '0',
        })),
      });
    }
    if (parts[2] === 'txs' && parts.length === 4) {
      const t = this.txs.get(parts[3]!);
      if (!t) return problem(404, { code: 'not-found', detail: 'no such transaction' });
      return json(this.detail(t));
    }
    if (path === '/v1/txs' && req.method === 'POST') {
      const hex = String((req.json() as { hex?: unknown }).hex);
      const txid = toHex(computeTxid(decodeTransaction(hex)));
      this.broadcasts.push(hex);
      return json({ txid, fee: String(this.broadcastFee) });
    }
    if (parts[2] === 'assets') {
      const a = this.assets.get(parts[3]!);
      if (!a) return problem(404, { code: 'not-found', detail: 'no such asset' });
      if (parts[4] === 'frozen') {
        return json({
          frozen: [...this.frozen]
            .filter((k) => k.startsWith(`${String(a.asset)}|`))
            .map((k) => ({ address: k.split('|')[1] })),
        });
      }
      return json(a);
    }
    return problem(404, { code: 'no-route' });
  }

  readonly fetch = async (input: string | URL, init: RequestInit = {}) => {
    const u = new URL(String(input));
    const method = (init.method ?? 'GET').toUpperCase();
    const route = `${method} ${u.pathname}`;
    if (!this.overridden.has(route) && MODEL_PATHS.some((p) => p.test(u.pathname))) {
      this.net.on(method, u.pathname, (req) => this.answer(req));
    }
    return this.net.fetch(input, init);
  };
}
