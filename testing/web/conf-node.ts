// An in-process node with confidential amounts, for engine tests: it keeps
// public coins, the pool, tickets and hidden coins, accepts transactions that
// spend what exists, keep the regtest node's group rules and whose balance
// proofs verify, and mines its mempool into blocks on demand. It answers the
// REST paths the wallet reads. (It checks no signatures: testing/devnode
// does, and testing/README.md says which tests still use this model.)
//
//   const node = new ConfNode('regtest');
//   node.fund(lock, 5_000_000n);
//   const wallet = await Wallet.open({ storage, fetch: node.fetch });
//   ...; node.mine();
//
// `failNext(pattern)` makes the next request whose path matches fail with a
// status (or at the transport), to interrupt a scan half way.
import { addressOrUndefined, addressToLock } from '../../web/sdk/src/address.js';
import { fromHex, toHex } from '../../web/sdk/src/bytes.js';
import {
  confStatementHash,
  confVerify,
  findConfidentialSection,
  groupDeltas,
  isPoolLock,
  isTicketLock,
  type ConfidentialPlan,
} from '../../web/sdk/src/conf/index.js';
import { encodeLock, lockKindName, type Lock } from '../../web/sdk/src/lock.js';
import {
  computeTxid,
  decodeTransaction,
  encodeTransaction,
  makeTransaction,
  NATIVE_ASSET,
  type Transaction,
  type TxOutput,
} from '../../web/sdk/src/transaction.js';

interface PublicCoin {
  txid: string;
  vout: number;
  out: TxOutput;
  height: number;
  spentBy?: string;
}

interface HiddenCoinRow {
  txid: string;
  index: number;
  asset: string;
  lock: Lock;
  coin: string;
  envelopes: string[];
  height: number;
  spentBy?: string;
}

interface TxRow {
  tx: Transaction;
  hex: string;
  height: number;
  fee: bigint;
}

interface Answer {
  status: number;
  body: unknown;
}

const NATIVE_HEX = '0'.repeat(64);
const lockHex = (l: Lock) => toHex(encodeLock(l));

export class ConfNode {
  height = 1;
  feePerKb = 1000n;
  active = true;
  v2 = false;
  // Block height -> txids in the block, in order.
  readonly blocks = new Map<number, string[]>();
  readonly txs = new Map<string, TxRow>();
  readonly mempool: string[] = [];
  readonly coins = new Map<string, PublicCoin>();
  readonly hidden = new Map<string, HiddenCoinRow>();
  readonly requests: string[] = [];
  readonly broadcasts: string[] = [];
  blockPage = 100;
  // Issued coins the node knows, by asset id: ticker, decimals and whether the issuer can freeze it.
  readonly assets = new Map<string, { ticker: string; decimals: number; freezable: boolean }>();
  private readonly failures: Array<{ pattern: RegExp; status: number | 'network'; times: number }> = [];
  private fundCounter = 0;

  constructor(readonly network: 'regtest' | 'testnet' | 'mainnet' = 'regtest') {}

  failNext(pattern: RegExp, status: number | 'network' = 500, times = 1): void {
    this.failures.push({ pattern, status, times });
  }

  // A confirmed coin for this lock, from a transaction of its own.
  fund(lock: Lock, amount: bigint, asset: Uint8Array = NATIVE_ASSET): string {
    const memo = new Uint8Array([++this.fundCounter & 0xff, this.fundCounter >> 8]);
    const tx = makeTransaction({ inputs: [], outputs: [{ asset, amount, lock }], memo });
    const txid = toHex(computeTxid(tx));
    this.height++;
    this.txs.set(txid, { tx, hex: toHex(encodeTransaction(tx, { witness: true })), height: this.height, fee: 0n });
    this.blocks.set(this.height, [txid]);
    this.coins.set(`${txid}:0`, { txid, vout: 0, out: tx.outputs[0]!, height: this.height });
    return txid;
  }

  mine(): number {
    this.height++;
    const ids = this.mempool.splice(0);
    this.blocks.set(this.height, ids);
    for (const id of ids) {
      this.txs.get(id)!.height = this.height;
      for (const c of this.coins.values()) if (c.txid === id) c.height = this.height;
      for (const h of this.hidden.values()) if (h.txid === id) h.height = this.height;
    }
    return this.height;
  }

  // Accepts a transaction whose inputs exist and are unspent and whose
  // confidential section, when it has one, proves its balance.
  async accept(hex: string): Promise<{ txid: string; fee: bigint }> {
    const tx = decodeTransaction(hex);
    const txid = toHex(computeTxid(tx));
    if (this.txs.has(txid)) throw new Error('already known');
    const spent: TxOutput[] = [];
    for (const i of tx.inputs) {
      const c = this.coins.get(`${toHex(i.prevout.txid)}:${i.prevout.vout}`);
      if (!c) throw new Error('missing input');
      if (c.spentBy) throw new Error('input already spent');
      spent.push(c.out);
    }
    const section = findConfidentialSection(tx);
    const burnMagic = tx.outputs.filter((o) => o.lock.kind === 0 && toHex(o.lock.payload).startsWith('43525643'));
    if (burnMagic.length > 0 && !section) throw new Error('confidential section does not match its commitment');
    if (section) {
      if (!spent.some((o) => o.lock.kind === 17)) throw new Error('no ticket or pool input');
      const seen = new Set<string>();
      const inputs = section.inputs.map((r) => {
        const key = `${toHex(r.txid)}:${r.index}`;
        if (seen.has(key)) throw new Error('hidden input spent twice');
        seen.add(key);
        const h = this.hidden.get(key);
        if (!h) throw new Error('missing hidden input');
        if (h.spentBy) throw new Error('hidden input already spent');
        return h;
      });
      // The group rules the regtest node applies: every hidden output in
      // exactly one group, every hidden input in at most one, and a group's
      // coins all of its asset.
      const outputGroups = section.outputs.map(() => 0);
      const inputGroups = section.inputs.map(() => 0);
      for (const [g, group] of section.groups.entries()) {
        const asset = toHex(group.asset);
        for (const i of group.inputs) {
          if (i >= inputs.length) throw new Error(`group ${g} names a hidden input that does not exist`);
          if (++inputGroups[i]! > 1) throw new Error(`hidden input ${i} is in more than one group`);
          if (inputs[i]!.asset !== asset) throw new Error(`group ${g}: hidden input ${i} is not of its asset`);
        }
        for (const o of group.outputs) {
          if (o >= section.outputs.length) throw new Error(`group ${g} names a hidden output that does not exist`);
          if (++outputGroups[o]! > 1) throw new Error(`hidden output ${o} is in more than one group`);
          if (toHex(section.outputs[o]!.asset) !== asset)
            throw new Error(`group ${g}: hidden output ${o} is not of its asset`);
        }
      }
      const loose = outputGroups.findIndex((n) => n === 0);
      if (loose >= 0) throw new Error(`hidden output ${loose} belongs to no group`);
      const plan = {
        publicInputs: spent.map((out) => ({ outpoint: { txid: new Uint8Array(32), vout: 0 }, out })),
        publicOutputs: tx.outputs,
        hiddenInputs: [],
        hiddenOutputs: [],
        groups: section.groups,
      } as unknown as ConfidentialPlan;
      const deltas = groupDeltas(plan);
      const statement = confStatementHash(this.network, fromHex(txid));
      for (let g = 0; g < section.groups.length; g++) {
        const group = section.groups[g]!;
        const ok = await confVerify(
          this.network,
          statement,
          group.inputs.map((i) => fromHex(inputs[i]!.coin)),
          group.outputs.map((o) => section.outputs[o]!.coin),
          deltas[g]!,
          section.proofs[g]!,
        );
        if (!ok) throw new Error(`balance proof ${g} does not verify`);
      }
      for (const h of inputs) h.spentBy = txid;
      section.outputs.forEach((o, index) => {
        this.hidden.set(`${txid}:${index}`, {
          txid,
          index,
          asset: toHex(o.asset),
          lock: o.lock,
          coin: toHex(o.coin),
          envelopes: o.envelopes.map(toHex),
          height: 0,
        });
      });
    }
    const inNative = spent.filter((o) => toHex(o.asset) === NATIVE_HEX).reduce((n, o) => n + o.amount, 0n);
    const outNative = tx.outputs.filter((o) => toHex(o.asset) === NATIVE_HEX).reduce((n, o) => n + o.amount, 0n);
    const fee = inNative - outNative;
    if (fee < 0n) throw new Error('outputs exceed inputs');
    for (const i of tx.inputs) this.coins.get(`${toHex(i.prevout.txid)}:${i.prevout.vout}`)!.spentBy = txid;
    tx.outputs.forEach((out, vout) => {
      if (out.lock.kind !== 0) this.coins.set(`${txid}:${vout}`, { txid, vout, out, height: 0 });
    });
    this.txs.set(txid, { tx, hex, height: 0, fee });
    this.mempool.push(txid);
    this.broadcasts.push(txid);
    return { txid, fee };
  }

  // ---- the REST side

  readonly fetch = async (input: string | URL, init: { method?: string; body?: unknown } = {}) => {
    const u = new URL(String(input));
    const method = (init.method ?? 'GET').toUpperCase();
    this.requests.push(`${method} ${u.pathname}${u.search}`);
    const f = this.failures.find((x) => x.times > 0 && x.pattern.test(u.pathname + u.search));
    let answer: Answer;
    if (f) {
      f.times--;
      if (f.status === 'network') throw new TypeError('connection refused');
      answer = { status: f.status, body: { code: 'injected' } };
    } else {
      try {
        answer = await this.route(method, u, typeof init.body === 'string' ? init.body : undefined);
      } catch (e) {
        answer = { status: 400, body: { code: 'rejected', detail: (e as Error).message } };
      }
    }
    const text = JSON.stringify(answer.body, (_k, v) => (typeof v === 'bigint' ? v.toString() : v));
    return {
      ok: answer.status >= 200 && answer.status < 300,
      status: answer.status,
      headers: new Headers({ 'content-type': answer.status < 300 ? 'application/json' : 'application/problem+json' }),
      body: null,
      text: async () => text,
    };
  };

  private addressOf(lock: Lock): string | undefined {
    return addressOrUndefined(lock, this.network);
  }

  private outputJson(o: TxOutput) {
    return {
      asset: toHex(o.asset),
      amount: o.amount,
      lock: lockKindName(o.lock.kind),
      ...(o.lock.kind === 0 ? { burn_data: toHex(o.lock.payload) } : {}),
      ...(this.addressOf(o.lock) ? { address: this.addressOf(o.lock) } : {}),
    };
  }

  private utxoJson(c: PublicCoin) {
    return {
      txid: c.txid,
      vout: c.vout,
      asset: toHex(c.out.asset),
      amount: c.out.amount,
      height: c.height,
      coinbase: false,
      mature: true,
      spent_in_mempool: c.spentBy !== undefined && this.mempool.includes(c.spentBy),
      ticker: toHex(c.out.asset) === NATIVE_HEX ? 'CRVN' : null,
      decimals: 8,
    };
  }

  private live(c: PublicCoin): boolean {
    return c.spentBy === undefined || this.mempool.includes(c.spentBy);
  }

  private async route(method: string, u: URL, body: string | undefined): Promise<Answer> {
    const p = u.pathname;
    const q = u.searchParams;
    const ok = (b: unknown): Answer => ({ status: 200, body: b });
    const notFound: Answer = { status: 404, body: { code: 'not-found' } };
    let m: RegExpExecArray | null;
    if (method === 'POST' && p === '/v1/txs') {
      const { hex } = JSON.parse(body ?? '{}') as { hex: string };
      return ok(await this.accept(hex));
    }
    if (method !== 'GET') return notFound;
    if (p === '/v1/chain')
      return ok({
        network: this.network,
        height: this.height,
        tip: toHex(new Uint8Array(32).fill(this.height & 0xff)),
      });
    if (p === '/v1/fees') return ok({ fee_per_kb: this.feePerKb, min_relay_fee_per_kb: 1000n });
    if (p === '/v1/confidential') return ok({ active: this.active, v2: this.v2 });
    if ((m = /^\/v1\/addresses\/([^/]+)\/utxos$/.exec(p))) {
      const key = lockHex(addressToLock(decodeURIComponent(m[1]!), this.network));
      const list = [...this.coins.values()].filter((c) => lockHex(c.out.lock) === key && this.live(c));
      return ok({ utxos: list.map((c) => this.utxoJson(c)) });
    }
    if ((m = /^\/v1\/addresses\/([^/]+)$/.exec(p))) {
      const key = lockHex(addressToLock(decodeURIComponent(m[1]!), this.network));
      const per = new Map<string, bigint>();
      for (const c of this.coins.values()) {
        if (lockHex(c.out.lock) !== key || c.spentBy !== undefined || c.height === 0) continue;
        per.set(toHex(c.out.asset), (per.get(toHex(c.out.asset)) ?? 0n) + c.out.amount);
      }
      return ok({
        balances: [...per].map(([asset, spendable]) => ({
          asset,
          ticker: asset === NATIVE_HEX ? 'CRVN' : null,
          decimals: 8,
          spendable,
          immature: 0n,
          frozen: 0n,
        })),
      });
    }
    if ((m = /^\/v1\/addresses\/([^/]+)\/(txs|mempool)$/.exec(p))) {
      const key = lockHex(addressToLock(decodeURIComponent(m[1]!), this.network));
      const items: Array<{ txid: string; height: number | null }> = [];
      for (const [txid, t] of this.txs) {
        if ((m[2] === 'mempool') !== (t.height === 0)) continue;
        const pays = t.tx.outputs.some((o) => lockHex(o.lock) === key);
        const spends = t.tx.inputs.some((i) => {
          const prev = this.txs.get(toHex(i.prevout.txid))?.tx.outputs[i.prevout.vout];
          return prev !== undefined && lockHex(prev.lock) === key;
        });
        if (pays || spends) items.push({ txid, height: t.height === 0 ? null : t.height });
      }
      items.sort((a, b) => (b.height ?? Infinity) - (a.height ?? Infinity));
      return ok({ items });
    }
    if ((m = /^\/v1\/addresses\/([^/]+)\/confidential$/.exec(p))) {
      const key = lockHex(addressToLock(decodeURIComponent(m[1]!), this.network));
      const all = [...this.hidden.values()].filter(
        (h) => lockHex(h.lock) === key && (h.spentBy === undefined || this.mempool.includes(h.spentBy)),
      );
      const after = q.get('after');
      const limit = Number(q.get('limit') ?? 1000);
      const start = after ? all.findIndex((h) => `${h.txid}:${h.index}` === after) + 1 : 0;
      const page = all.slice(start, start + limit);
      const more = start + limit < all.length;
      return ok({
        coins: page.map((h) => ({
          txid: h.txid,
          index: h.index,
          coin: h.coin,
          envelopes: h.envelopes,
          asset: h.asset,
          height: h.height,
          spent_in_mempool: h.spentBy !== undefined,
        })),
        ...(more ? { next: `${page[page.length - 1]!.txid}:${page[page.length - 1]!.index}` } : {}),
      });
    }
    if ((m = /^\/v1\/confidential\/tickets\/([^/]+)$/.exec(p))) {
      const lock = addressToLock(decodeURIComponent(m[1]!), this.network);
      const list = [...this.coins.values()].filter(
        (c) =>
          isTicketLock(c.out.lock) &&
          toHex(c.out.lock.payload.subarray(1)) === toHex(lock.payload) &&
          c.out.lock.payload[1] === lock.payload[0] &&
          this.live(c),
      );
      return ok({ utxos: list.map((c) => this.utxoJson(c)) });
    }
    if (p === '/v1/confidential/pool') {
      const asset = q.get('asset') ?? NATIVE_HEX;
      const list = [...this.coins.values()].filter(
        (c) => isPoolLock(c.out.lock) && toHex(c.out.asset) === asset && this.live(c),
      );
      return ok({ utxos: list.map((c) => this.utxoJson(c)) });
    }
    if ((m = /^\/v1\/confidential\/coins\/([0-9a-f]{64})\/(\d+)$/.exec(p))) {
      const h = this.hidden.get(`${m[1]}:${m[2]}`);
      if (!h || (h.spentBy && !this.mempool.includes(h.spentBy))) return notFound;
      return ok({
        coin: h.coin,
        envelopes: h.envelopes,
        asset: h.asset,
        address: this.addressOf(h.lock),
        height: h.height,
        spent_in_mempool: h.spentBy !== undefined,
      });
    }
    if ((m = /^\/v1\/txs\/([0-9a-f]{64})\/raw$/.exec(p))) {
      const t = this.txs.get(m[1]!);
      return t ? ok({ hex: t.hex }) : notFound;
    }
    if ((m = /^\/v1\/txs\/([0-9a-f]{64})$/.exec(p))) {
      const t = this.txs.get(m[1]!);
      if (!t) return notFound;
      return ok(this.detail(m[1]!, t));
    }
    if ((m = /^\/v1\/blocks\/(\d+)$/.exec(p))) {
      const ids = this.blocks.get(Number(m[1]));
      if (!ids) return Number(m[1]) <= this.height ? ok({ txs: [] }) : notFound;
      const start = Number(q.get('start') ?? 0);
      const limit = Math.min(Number(q.get('limit') ?? 100), this.blockPage);
      const page = ids.slice(start, start + limit);
      return ok({
        txs: page.map((id) => ({ txid: id, outputs: this.txs.get(id)!.tx.outputs.map((o) => this.outputJson(o)) })),
        ...(start + limit < ids.length ? { txs_next: start + limit } : {}),
      });
    }
    if ((m = /^\/v1\/assets\/([^/]+)$/.exec(p))) {
      const id = decodeURIComponent(m[1]!);
      const issued = [...this.assets].find(([hex, a]) => hex === id || a.ticker === id);
      if (issued) {
        const [hex, a] = issued;
        return ok({
          asset: hex,
          ticker: a.ticker,
          decimals: a.decimals,
          name: a.ticker,
          native: false,
          issued: 0n,
          burned: 0n,
          circulating: 0n,
          max_supply: null,
          mintable: false,
          freezable: a.freezable,
          clawback: false,
          metadata_hash: null,
        });
      }
      if (id !== NATIVE_HEX && id.toUpperCase() !== 'CRVN') return notFound;
      return ok({
        asset: NATIVE_HEX,
        ticker: 'CRVN',
        decimals: 8,
        name: 'Corvane',
        native: true,
        issued: 0n,
        burned: 0n,
        circulating: 0n,
        max_supply: null,
        mintable: false,
        freezable: false,
        clawback: false,
        metadata_hash: null,
      });
    }
    return notFound;
  }

  private detail(txid: string, t: TxRow) {
    const inputs = t.tx.inputs.map((i) => {
      const id = toHex(i.prevout.txid);
      const prev = this.txs.get(id)?.tx.outputs[i.prevout.vout];
      return { txid: id, vout: i.prevout.vout, ...(prev ? this.outputJson(prev) : {}) };
    });
    return {
      txid,
      status: { confirmed: t.height > 0, block_height: t.height > 0 ? t.height : null, in_mempool: t.height === 0 },
      inputs,
      outputs: t.tx.outputs.map((o) => this.outputJson(o)),
      fee: t.fee,
    };
  }
}
