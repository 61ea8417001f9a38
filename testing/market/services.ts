// The local issuer service and market, on one address of 127.0.0.1 as the
// real services share one: coins with signed issuer logs under a fixed test
// key, the public offer board with acceptances and withdrawals, and
// liquidity pools that quote, sign their own side of a swap and broadcast it
// through a node the test hands in.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';

import { lockToAddress, parseAddress } from '../../web/sdk/src/address.js';
import { formatUnits } from '../../web/sdk/src/amounts.js';
import { fromHex, randomBytes, toHex } from '../../web/sdk/src/bytes.js';
import { issuerLogDigest, ISSUER_LOG_CONTEXT, type IssuerLogEntry } from '../../web/sdk/src/issuer-log.js';
import { decodePublicKey } from '../../web/sdk/src/keys.js';
import { lockEquals, pubkeyHashLock, type Lock } from '../../web/sdk/src/lock.js';
import {
  decodeSwapOffer,
  marketOfferId,
  marketWithdrawalText,
  MARKET_ORIGIN,
  pstExtends,
} from '../../web/sdk/src/market/links.js';
import type { NetworkName } from '../../web/sdk/src/networks.js';
import { pstFromBase64 } from '../../web/sdk/src/pst.js';
import { pstFinalize, pstSign } from '../../web/sdk/src/pst-ops.js';
import { keyFromSeed, type SigningKey } from '../../web/sdk/src/sign.js';
import { verifyMessageSignature } from '../../web/sdk/src/signed-message.js';
import { assetIdOf, computeTxid, type Transaction } from '../../web/sdk/src/transaction.js';

import { Problem, readJson, send } from '../payments/channeld.js';

export const NATIVE = '0'.repeat(64);
// The issuer service's signing key in every test run.
export const ISSUER_TEST_SEED = '49'.repeat(32);

export interface ServiceCoin {
  asset: string;
  ticker: string;
  decimals: number;
  issuer: string;
}

export interface BoardOffer {
  id: string;
  offer: string;
  state: 'open' | 'cancelled' | 'completed';
  base: string;
  quote: string;
  give: { asset: string; amount: string };
  want: { asset: string; amount: string };
  expires: number;
  acceptances: Array<{ acceptance: string; at: number }>;
  createdAt: number;
}

export interface PoolCoin {
  txid: string;
  vout: number;
  asset: string;
  amount: bigint;
}

export interface Pool {
  id: string;
  base: ServiceCoin | { asset: string; ticker: string; decimals: number };
  quote: ServiceCoin | { asset: string; ticker: string; decimals: number };
  share?: { asset: string; ticker: string; decimals: number; circulating: bigint };
  key: SigningKey;
  lock: Lock;
  address: string;
  state: 'open' | 'closed';
  online: boolean;
  coins: PoolCoin[];
  // Basis points the pool keeps of every swap.
  feeBps: bigint;
  // The share coin the first deposit issues, for a pool without one yet.
  issueShare?: { ticker: string; name: string };
}

interface Quote {
  id: string;
  pool: Pool;
  kind: 'swap' | 'deposit' | 'withdraw';
  body: Record<string, unknown>;
  coins: PoolCoin[];
  expires: number;
  taken: boolean;
}

export interface ServicesOptions {
  network?: NetworkName;
  port?: number;
  // Unix seconds; the tests drive it.
  now?: () => number;
  // The chain height a quote may be mined until is this plus 20.
  height?: () => Promise<number> | number;
  // Posts a finished transaction to the chain; answers its txid.
  broadcast?: (tx: Transaction) => Promise<string>;
}

export class LocalServices {
  url = '';
  readonly network: NetworkName;
  issuerKey: SigningKey = keyFromSeed(ISSUER_TEST_SEED);
  readonly coins = new Map<string, ServiceCoin>();
  readonly logs = new Map<string, IssuerLogEntry[]>();
  readonly offers = new Map<string, BoardOffer>();
  readonly pools = new Map<string, Pool>();
  readonly quotes = new Map<string, Quote>();
  readonly swaps = new Map<string, { txid: string; state: string; error?: string }>();
  readonly trades: Array<Record<string, unknown>> = [];
  readonly requests: Array<{ method: string; path: string; body: Record<string, unknown> }> = [];
  // How long a firm quote holds, in seconds.
  quoteSeconds = 120;
  // Changes a firm quote before it goes out (tests of what the wallet accepts).
  quoteOverride: ((quote: Record<string, unknown>) => void) | undefined;
  // The state the next submitted pool swap takes instead of being broadcast.
  nextSwapState: string | undefined;
  now: () => number;
  private readonly height: () => Promise<number> | number;
  private readonly broadcast: ((tx: Transaction) => Promise<string>) | undefined;
  private server: Server | undefined;

  constructor(options: ServicesOptions = {}) {
    this.network = options.network ?? 'regtest';
    this.now = options.now ?? (() => Math.floor(Date.now() / 1000));
    this.height = options.height ?? (() => 100);
    this.broadcast = options.broadcast;
  }

  async listen(port = 0): Promise<this> {
    const server = createServer((req, res) => {
      this.handle(req, res).catch((e: unknown) => {
        if (e instanceof Problem) send(res, e.status, { code: e.code, detail: e.message });
        else send(res, 500, { code: 'internal', detail: String(e) });
      });
    });
    await new Promise<void>((resolve) => server.listen(port, '127.0.0.1', resolve));
    this.server = server;
    this.url = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
    return this;
  }

  async close(): Promise<void> {
    const s = this.server;
    this.server = undefined;
    await new Promise<void>((resolve) => (s ? s.close(() => resolve()) : resolve()));
  }

  // ---- the issuer service

  get publicKeyHex(): string {
    return toHex(this.issuerKey.publicKeyBytes);
  }

  // Lists a coin and writes its log, signed with the current key.
  listCoin(coin: ServiceCoin): void {
    this.coins.set(coin.asset, coin);
    this.logs.set(coin.asset, []);
    this.appendLog(coin.asset, 'issue', { asset: coin.asset, ticker: coin.ticker, issuer: coin.issuer });
  }

  appendLog(asset: string, kind: string, data: unknown): IssuerLogEntry {
    const log = this.logs.get(asset) ?? [];
    const prevHex = log.length === 0 ? '00'.repeat(32) : log[log.length - 1]!.hash;
    const fields = { seq: log.length, kind, data, at: this.now() };
    const digest = issuerLogDigest(fromHex(prevHex), fields);
    const entry: IssuerLogEntry = {
      ...fields,
      hash: toHex(digest),
      prev_hash: prevHex,
      signature: toHex(this.issuerKey.sign(digest, ISSUER_LOG_CONTEXT)),
    };
    log.push(entry);
    this.logs.set(asset, log);
    return entry;
  }

  // Signs with another key from now on (old logs stay as they were).
  rotateKey(seedHex: string): void {
    this.issuerKey = keyFromSeed(seedHex);
  }

  // ---- the board

  openOffers(): BoardOffer[] {
    const t = this.now();
    return [...this.offers.values()].filter((o) => o.state === 'open' && o.expires >= t);
  }

  // ---- pools

  // A pool of two coins whose key the service holds; its coins are added
  // with `fundPool` once they are on the chain.
  addPool(p: {
    id: string;
    base: Pool['base'];
    quote: Pool['quote'];
    share?: Pool['share'];
    issueShare?: Pool['issueShare'];
    seed?: string;
    feeBps?: bigint;
  }): Pool {
    const key = keyFromSeed(p.seed ?? toHex(randomBytes(32)));
    const lock = pubkeyHashLock(key);
    const pool: Pool = {
      id: p.id,
      base: p.base,
      quote: p.quote,
      ...(p.share ? { share: p.share } : {}),
      ...(p.issueShare ? { issueShare: p.issueShare } : {}),
      key,
      lock,
      address: lockToAddress(lock, this.network),
      state: 'open',
      online: true,
      coins: [],
      feeBps: p.feeBps ?? 30n,
    };
    this.pools.set(p.id, pool);
    return pool;
  }

  reserve(pool: Pool, asset: string): bigint {
    return pool.coins.filter((c) => c.asset === asset).reduce((s, c) => s + c.amount, 0n);
  }

  private poolJson(p: Pool): Record<string, unknown> {
    return {
      id: p.id,
      pair: `${p.base.ticker}/${p.quote.ticker}`,
      address: p.address,
      reserves: { base: String(this.reserve(p, p.base.asset)), quote: String(this.reserve(p, p.quote.asset)) },
      base: { ...p.base, reserve: String(this.reserve(p, p.base.asset)) },
      quote: { ...p.quote, reserve: String(this.reserve(p, p.quote.asset)) },
      ...(p.share ? { share: { ...p.share, circulating: String(p.share.circulating) } } : {}),
      state: p.state,
      online: p.online,
      fee_bps: Number(p.feeBps),
    };
  }

  private findPool(give: string, want: string, id?: unknown): Pool {
    for (const p of this.pools.values()) {
      if (id !== undefined && p.id !== id) continue;
      const pair = [p.base.asset, p.quote.asset];
      if (pair.includes(give) && pair.includes(want) && give !== want) return p;
    }
    throw new Problem(404, 'no-pool', 'no pool trades these coins');
  }

  private label(p: Pool, asset: string) {
    const c = p.base.asset === asset ? p.base : p.quote;
    return { asset, ticker: c.ticker, decimals: c.decimals };
  }

  // Constant product with the pool's cut taken from what comes in.
  private price(p: Pool, give: string, want: string, amount: bigint, exact: string): { gives: bigint; gets: bigint } {
    const x = this.reserve(p, give);
    const y = this.reserve(p, want);
    const keep = 10_000n - p.feeBps;
    if (x === 0n || y === 0n) throw new Problem(409, 'pool-empty', 'the pool holds no coins yet');
    if (exact === 'out') {
      if (amount >= y) throw new Problem(409, 'too-large', 'the pool cannot pay that much');
      const gives = (x * amount * 10_000n) / ((y - amount) * keep) + 1n;
      return { gives, gets: amount };
    }
    const inKept = amount * keep;
    const gets = (inKept * y) / (x * 10_000n + inKept);
    if (gets <= 0n) throw new Problem(409, 'too-small', 'the amount is too small for this pool');
    return { gives: amount, gets };
  }

  // The price of the base coin in the quote coin that a swap gets, and how
  // far below the pool's current price (before its fee) it pays out.
  private figures(
    p: Pool,
    give: string,
    want: string,
    gives: bigint,
    gets: bigint,
  ): { price: string; price_impact_bps: number } {
    const [baseAmount, quoteAmount] = give === p.base.asset ? [gives, gets] : [gets, gives];
    const scaled = (quoteAmount * 10n ** BigInt(p.base.decimals + 8)) / (baseAmount * 10n ** BigInt(p.quote.decimals));
    const ideal = (gives * (10_000n - p.feeBps) * this.reserve(p, want)) / (this.reserve(p, give) * 10_000n);
    const impact = ideal > 0n ? ((ideal - gets) * 10_000n) / ideal : 0n;
    return { price: formatUnits(scaled, 8), price_impact_bps: Number(impact < 0n ? 0n : impact) };
  }

  // Pool coins of the asset, in order, until they reach the amount.
  private pick(p: Pool, asset: string, amount: bigint): PoolCoin[] {
    const out: PoolCoin[] = [];
    let sum = 0n;
    for (const c of p.coins) {
      if (sum >= amount) break;
      if (c.asset !== asset) continue;
      out.push(c);
      sum += c.amount;
    }
    if (sum < amount) throw new Problem(409, 'pool-short', 'the pool cannot pay that much');
    return out;
  }

  private coinJson(c: PoolCoin) {
    return { txid: c.txid, vout: c.vout, asset: c.asset, amount: String(c.amount) };
  }

  private async quote(body: Record<string, unknown>): Promise<Record<string, unknown>> {
    const give = String(body.give ?? '');
    const want = String(body.want ?? '');
    const amount = BigInt(String(body.amount ?? '0'));
    if (amount <= 0n) throw new Problem(400, 'bad-amount', 'amount must be positive');
    const exact = body.exact === 'out' ? 'out' : 'in';
    const p = this.findPool(give, want, body.pool);
    const { gives, gets } = this.price(p, give, want, amount, exact);
    const answer: Record<string, unknown> = {
      pool: { id: p.id, address: p.address, fee_bps: Number(p.feeBps) },
      give: { ...this.label(p, give), amount: String(gives) },
      want: { ...this.label(p, want), amount: String(gets) },
      exact,
      ...this.figures(p, give, want, gives, gets),
    };
    if (!Array.isArray(body.taker_coins)) return { ...answer, firm: false };
    const coins = this.pick(p, want, gets);
    const q: Quote = {
      id: `q_${toHex(randomBytes(8))}`,
      pool: p,
      kind: 'swap',
      body: answer,
      coins,
      expires: this.now() + this.quoteSeconds,
      taken: false,
    };
    this.quotes.set(q.id, q);
    const firm: Record<string, unknown> = {
      ...structuredClone(answer),
      id: q.id,
      firm: true,
      coins: coins.map((c) => this.coinJson(c)),
      expires: q.expires,
      valid_until: (await this.height()) + 20,
    };
    this.quoteOverride?.(firm);
    return firm;
  }

  private async liquidity(p: Pool, body: Record<string, unknown>): Promise<Record<string, unknown>> {
    if (p.state !== 'open' || !p.online) throw new Problem(409, 'pool-closed', 'the pool is closed');
    if (!p.share && p.issueShare && body.kind === 'deposit') return this.firstDeposit(p, p.issueShare, body);
    if (!p.share) throw new Problem(409, 'no-shares', 'this pool has no share coin');
    const share = p.share;
    const rb = this.reserve(p, p.base.asset);
    const rq = this.reserve(p, p.quote.asset);
    let amounts: { base: bigint; quote: bigint; shares: bigint };
    let coins: PoolCoin[] = [];
    const kind = body.kind === 'withdraw' ? 'withdraw' : 'deposit';
    if (kind === 'deposit') {
      const base = BigInt(String(body.base_amount));
      const quote = BigInt(String(body.quote_amount));
      const shares = rb === 0n ? base : (base * share.circulating) / rb;
      amounts = { base, quote, shares };
      if (body.firm === true) coins = this.pick(p, share.asset, shares);
    } else {
      const shares = BigInt(String(body.shares));
      const base = (rb * shares) / share.circulating;
      const quote = (rq * shares) / share.circulating;
      if (body.min_base !== undefined && base < BigInt(String(body.min_base)))
        throw new Problem(409, 'slippage', 'the pool moved');
      if (body.min_quote !== undefined && quote < BigInt(String(body.min_quote)))
        throw new Problem(409, 'slippage', 'the pool moved');
      amounts = { base, quote, shares };
      if (body.firm === true) coins = [...this.pick(p, p.base.asset, base), ...this.pick(p, p.quote.asset, quote)];
    }
    const answer: Record<string, unknown> = {
      kind,
      pool: { id: p.id, address: p.address },
      base: p.base,
      quote: p.quote,
      share: { asset: share.asset, ticker: share.ticker, decimals: share.decimals },
      amounts: { base: String(amounts.base), quote: String(amounts.quote), shares: String(amounts.shares) },
    };
    if (body.firm !== true) return { ...answer, firm: false };
    const q: Quote = {
      id: `l_${toHex(randomBytes(8))}`,
      pool: p,
      kind,
      body: answer,
      coins,
      expires: this.now() + this.quoteSeconds,
      taken: false,
    };
    this.quotes.set(q.id, q);
    const firm: Record<string, unknown> = {
      ...structuredClone(answer),
      id: q.id,
      firm: true,
      coins: coins.map((c) => this.coinJson(c)),
      expires: q.expires,
      valid_until: (await this.height()) + 20,
    };
    this.quoteOverride?.(firm);
    return firm;
  }

  // The deposit that issues the share coin: the depositor's transaction
  // creates it, so the pool names no coins of its own.
  private async firstDeposit(
    p: Pool,
    issue: { ticker: string; name: string },
    body: Record<string, unknown>,
  ): Promise<Record<string, unknown>> {
    const base = BigInt(String(body.base_amount));
    const quote = BigInt(String(body.quote_amount));
    const answer: Record<string, unknown> = {
      kind: 'deposit',
      pool: { id: p.id, address: p.address },
      base: p.base,
      quote: p.quote,
      amounts: { base: String(base), quote: String(quote), shares: String(base) },
      issue: { ticker: issue.ticker, name: issue.name, minted: String(base) },
    };
    if (body.firm !== true) return { ...answer, firm: false };
    const q: Quote = {
      id: `l_${toHex(randomBytes(8))}`,
      pool: p,
      kind: 'deposit',
      body: answer,
      coins: [],
      expires: this.now() + this.quoteSeconds,
      taken: false,
    };
    this.quotes.set(q.id, q);
    return { ...answer, id: q.id, firm: true, coins: [], expires: q.expires, valid_until: (await this.height()) + 20 };
  }

  // Signs the pool's inputs of a swap the taker signed, after checking that
  // it spends exactly the quoted pool coins and pays the pool what the quote
  // says; then broadcasts it.
  private async submit(body: Record<string, unknown>): Promise<Record<string, unknown>> {
    const q = this.quotes.get(String(body.quote_id ?? ''));
    if (!q) throw new Problem(404, 'no-quote', 'no such quote');
    if (q.taken) throw new Problem(409, 'quote-used', 'this quote was used');
    if (this.now() > q.expires) throw new Problem(409, 'quote-expired', 'this quote has expired');
    const pst = pstFromBase64(String(body.swap ?? ''));
    const p = q.pool;
    const spendsPool = pst.inputs.map((i) => lockEquals(i.spent.lock, p.lock));
    const quoted = new Set(q.coins.map((c) => `${c.txid}:${c.vout}`));
    pst.tx.inputs.forEach((input, n) => {
      const op = `${toHex(input.prevout.txid)}:${input.prevout.vout}`;
      if (spendsPool[n] && !quoted.has(op))
        throw new Problem(409, 'bad-swap', 'the swap spends a pool coin the quote did not name');
      if (!spendsPool[n] && quoted.has(op))
        throw new Problem(409, 'bad-swap', 'a quoted coin is spent under another lock');
    });
    const net = new Map<string, bigint>();
    pst.inputs.forEach((i, n) => {
      if (spendsPool[n]) net.set(toHex(i.spent.asset), (net.get(toHex(i.spent.asset)) ?? 0n) - i.spent.amount);
    });
    for (const o of pst.tx.outputs)
      if (lockEquals(o.lock, p.lock)) net.set(toHex(o.asset), (net.get(toHex(o.asset)) ?? 0n) + o.amount);
    const a = (q.body.amounts ?? {}) as Record<string, string>;
    const expected = new Map<string, bigint>();
    const put = (asset: string, v: bigint) => expected.set(asset, (expected.get(asset) ?? 0n) + v);
    if (q.kind === 'swap') {
      const g = q.body.give as { asset: string; amount: string };
      const w = q.body.want as { asset: string; amount: string };
      put(g.asset, BigInt(g.amount));
      put(w.asset, -BigInt(w.amount));
    } else if (q.kind === 'deposit' && q.body.issue) {
      // The new share coin's treasury stays with the pool.
      const share = toHex(assetIdOf(pst.tx.inputs[0]!.prevout, 0));
      put(p.base.asset, BigInt(a.base!));
      put(p.quote.asset, BigInt(a.quote!));
      put(share, net.get(share) ?? 0n);
    } else if (q.kind === 'deposit') {
      put(p.base.asset, BigInt(a.base!));
      put(p.quote.asset, BigInt(a.quote!));
      put(p.share!.asset, -BigInt(a.shares!));
    } else {
      put(p.base.asset, -BigInt(a.base!));
      put(p.quote.asset, -BigInt(a.quote!));
      put(p.share!.asset, BigInt(a.shares!));
    }
    for (const asset of new Set([...net.keys(), ...expected.keys()])) {
      if ((net.get(asset) ?? 0n) !== (expected.get(asset) ?? 0n))
        throw new Problem(409, 'bad-swap', 'the swap does not pay the pool what was quoted');
    }
    q.taken = true;
    const txid = toHex(computeTxid(pst.tx));
    if (this.nextSwapState !== undefined) {
      const state = this.nextSwapState;
      this.nextSwapState = undefined;
      this.swaps.set(txid, { txid, state });
      return { txid, state };
    }
    const signed = pstSign(pst, [p.key]);
    const tx = pstFinalize(signed);
    if (!this.broadcast) throw new Problem(503, 'no-chain', 'the market has no node');
    await this.broadcast(tx);
    // The pool's coins are now its outputs of this transaction.
    const spent = new Set(pst.tx.inputs.map((i) => `${toHex(i.prevout.txid)}:${i.prevout.vout}`));
    p.coins = p.coins.filter((c) => !spent.has(`${c.txid}:${c.vout}`));
    tx.outputs.forEach((o, vout) => {
      if (lockEquals(o.lock, p.lock)) p.coins.push({ txid, vout, asset: toHex(o.asset), amount: o.amount });
    });
    const issued = q.body.issue as { ticker: string } | undefined;
    if (issued)
      p.share = {
        asset: toHex(assetIdOf(pst.tx.inputs[0]!.prevout, 0)),
        ticker: issued.ticker,
        decimals: 8,
        circulating: BigInt(a.shares!),
      };
    else if (p.share && q.kind === 'deposit') p.share.circulating += BigInt(a.shares!);
    if (p.share && q.kind === 'withdraw') p.share.circulating -= BigInt(a.shares!);
    this.swaps.set(txid, { txid, state: 'broadcast' });
    this.trades.push({ pool: p.id, txid, kind: q.kind, at: this.now() });
    return { txid, state: 'broadcast' };
  }

  // ---- routes

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const u = new URL(req.url ?? '/', 'http://x');
    const method = req.method ?? 'GET';
    const parts = u.pathname.split('/').filter(Boolean).map(decodeURIComponent);
    const body = method === 'POST' ? await readJson(req) : {};
    this.requests.push({ method, path: u.pathname, body });
    const ok = (v: unknown) => send(res, 200, v);

    if (parts[0] === 'issuer' && parts[1] === 'v1' && parts[2] === 'public') {
      if (parts[3] === 'keys' && parts.length === 4) return ok({ public_key: this.publicKeyHex, scheme: 'ml-dsa-65' });
      if (parts[3] === 'assets' && parts.length === 4) return ok({ assets: [...this.coins.values()] });
      if (parts[3] === 'assets' && parts[5] === 'log' && parts.length === 6) {
        const log = this.logs.get(parts[4]!);
        if (!log) throw new Problem(404, 'not-found', 'no such coin');
        return ok({ entries: log });
      }
    }
    if (parts[0] !== 'market' || parts[1] !== 'v1') throw new Problem(404, 'no-route', 'no such route');
    const r = parts.slice(2);

    if (r[0] === 'pairs' && r.length === 1) {
      const pairs = new Map<string, Record<string, unknown>>();
      for (const o of this.openOffers()) {
        const k = `${o.base}|${o.quote}`;
        const base = this.boardCoin(o.base);
        const quote = this.boardCoin(o.quote);
        const offers = Number(pairs.get(k)?.open_offers ?? 0) + 1;
        pairs.set(k, {
          pair: `${base.ticker}/${quote.ticker}`,
          base,
          quote,
          last_price: null,
          best_ask: null,
          best_bid: null,
          volume_24h: '0',
          open_offers: offers,
        });
      }
      return ok({ pairs: [...pairs.values()] });
    }
    if (r[0] === 'trades' && r.length === 1) return ok({ trades: this.trades });
    if (r[0] === 'offers') {
      if (r.length === 1 && method === 'GET') {
        const base = u.searchParams.get('base');
        const quote = u.searchParams.get('quote');
        const list = this.openOffers().filter(
          (o) => !base || !quote || (o.base === base && o.quote === quote) || (o.base === quote && o.quote === base),
        );
        return ok({ offers: list.map((o) => this.offerJson(o)) });
      }
      if (r.length === 1 && method === 'POST') {
        let env;
        try {
          env = decodeSwapOffer(String(body.offer ?? ''), { network: this.network, now: this.now() });
        } catch (e) {
          throw new Problem(400, 'bad-offer', (e as Error).message);
        }
        if (env.kind !== 'offer') throw new Problem(400, 'bad-offer', 'only offers are listed');
        const id = marketOfferId(env.pst);
        const existing = this.offers.get(id);
        if (existing) return ok(this.offerJson(existing));
        const o: BoardOffer = {
          id,
          offer: String(body.offer),
          state: 'open',
          base: env.give.asset,
          quote: env.want.asset,
          give: { asset: env.give.asset, amount: String(env.give.amount) },
          want: { asset: env.want.asset, amount: String(env.want.amount) },
          expires: env.expires,
          acceptances: [],
          createdAt: this.now(),
        };
        this.offers.set(id, o);
        return ok(this.offerJson(o));
      }
      const o = this.offers.get(r[1] ?? '');
      if (!o) throw new Problem(404, 'not-found', 'no such offer');
      if (r.length === 2) return ok(this.offerJson(o));
      if (r[2] === 'acceptances' && method === 'GET') return ok({ acceptances: o.acceptances });
      if (r[2] === 'acceptances' && method === 'POST') {
        if (o.state !== 'open') throw new Problem(409, 'closed', 'this offer is no longer open');
        let acc;
        try {
          acc = decodeSwapOffer(String(body.acceptance ?? ''), { network: this.network, now: this.now() });
        } catch (e) {
          throw new Problem(400, 'bad-acceptance', (e as Error).message);
        }
        const offer = decodeSwapOffer(o.offer);
        if (acc.kind !== 'accept' || !pstExtends(offer.pst, acc.pst))
          throw new Problem(400, 'bad-acceptance', 'this does not answer the offer');
        o.acceptances.push({ acceptance: String(body.acceptance), at: this.now() });
        return ok({ id: o.id, acceptances: o.acceptances.length });
      }
      if (r[2] === 'cancel' && method === 'POST') {
        const offer = decodeSwapOffer(o.offer);
        const pub = String(body.public_key ?? '');
        const signed = verifyMessageSignature(
          pub,
          MARKET_ORIGIN,
          marketWithdrawalText(o.id, this.network),
          String(body.signature ?? ''),
        );
        let owner = false;
        try {
          owner = lockEquals(pubkeyHashLock(decodePublicKey(pub)), offer.pst.inputs[0]!.spent.lock);
        } catch {
          owner = false;
        }
        if (!signed || !owner) throw new Problem(403, 'not-maker', 'only the maker can withdraw this offer');
        o.state = 'cancelled';
        return ok(this.offerJson(o));
      }
    }
    if (r[0] === 'pools') {
      if (r.length === 1) return ok({ pools: [...this.pools.values()].map((p) => this.poolJson(p)) });
      if (r[1] === 'quote' && method === 'POST') return ok(await this.quote(body));
      if (r[1] === 'swaps' && r.length === 2 && method === 'POST') return ok(await this.submit(body));
      if (r[1] === 'swaps' && r.length === 3) {
        const s = this.swaps.get(r[2]!);
        if (!s) throw new Problem(404, 'not-found', 'no such swap');
        return ok(s);
      }
      const p = this.pools.get(r[1] ?? '');
      if (!p) throw new Problem(404, 'not-found', 'no such pool');
      if (r.length === 2) return ok(this.poolJson(p));
      if (r[2] === 'liquidity' && method === 'POST') return ok(await this.liquidity(p, body));
    }
    throw new Problem(404, 'no-route', 'no such route');
  }

  private offerJson(o: BoardOffer): Record<string, unknown> {
    // A pair's base is what its offers give: each offer sells its base.
    const price = this.boardPrice(
      BigInt(o.give.amount),
      this.boardCoin(o.base).decimals,
      BigInt(o.want.amount),
      this.boardCoin(o.quote).decimals,
    );
    return {
      id: o.id,
      offer: o.offer,
      state: o.state,
      base: o.base,
      quote: o.quote,
      give: o.give,
      want: o.want,
      expires: o.expires,
      acceptances: o.acceptances.length,
      side: 'sell',
      price,
      base_amount: o.give.amount,
      quote_amount: o.want.amount,
    };
  }

  private boardCoin(asset: string): { asset: string; ticker: string; decimals: number } {
    if (asset === NATIVE) return { asset, ticker: 'CRVN', decimals: 8 };
    const c = this.coins.get(asset);
    return c ? { asset, ticker: c.ticker, decimals: c.decimals } : { asset, ticker: asset.slice(0, 6), decimals: 0 };
  }

  // The quote per base as decimal text with 8 places, trailing zeros cut.
  private boardPrice(base: bigint, baseDecimals: number, quote: bigint, quoteDecimals: number): string {
    if (base === 0n) return '0';
    const scaled = (quote * 10n ** BigInt(baseDecimals + 8)) / (base * 10n ** BigInt(quoteDecimals));
    const s = scaled.toString().padStart(9, '0');
    const frac = s.slice(-8).replace(/0+$/, '');
    return s.slice(0, -8) + (frac ? `.${frac}` : '');
  }
}

export function addressLock(address: string, network: NetworkName): Lock {
  return parseAddress(address, network).lock;
}

export async function startServices(options: ServicesOptions = {}): Promise<LocalServices> {
  return new LocalServices(options).listen(options.port ?? 0);
}
