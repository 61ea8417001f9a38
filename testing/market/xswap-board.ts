// A local cross-chain swap board: the market's xswap endpoints over Node
// HTTP, holding offers and deals in memory. It checks every signed message as
// the real board does; tests reach in through `offers` and `deals` to play a
// board that lies.
import { createServer, type IncomingMessage, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';

import { fromHex, toHex } from '../../web/sdk/src/bytes.js';
import { verifySwapMessage, type SignedSwapMessage } from '../../web/sdk/src/crosschain/swap.js';
import { sha256Hash } from '../../web/sdk/src/hash.js';

type Body = Record<string, unknown>;

export interface BoardOffer {
  id: string;
  state: string;
  side: string;
  counter: string;
  crvn_amount: string;
  price: string;
  public_key: string;
  body: Body;
  signature: string;
  deals: { id: string; state: string }[];
}

export interface BoardDeal {
  id: string;
  state: string;
  offer: string;
  take: SignedSwapMessage<Body>;
  steps: (SignedSwapMessage<Body> & { kind: string })[];
  hash?: string;
  crvn_timeout?: number;
  crvn_outpoint?: string;
  crvn_address?: string;
  preimage?: string;
}

export interface XswapBoard {
  url: string;
  offers: Map<string, BoardOffer>;
  deals: Map<string, BoardDeal>;
  // Every request as method and path, for tests that count posts.
  log: string[];
  setDealState(id: string, state: string): void;
  stop(): Promise<void>;
}

class Refused extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
    detail: string,
  ) {
    super(detail);
  }
}

const PREFIX = '/market/v1/xswap';

export async function startXswapBoard(): Promise<XswapBoard> {
  const offers = new Map<string, BoardOffer>();
  const deals = new Map<string, BoardDeal>();
  const log: string[] = [];
  let seq = 0;
  const nextId = (p: string) => `${p}${(++seq).toString().padStart(6, '0')}`;

  const signed = (v: unknown, kind: string, network: string): SignedSwapMessage<Body> => {
    const m = v as SignedSwapMessage<Body>;
    if (
      !m ||
      typeof m !== 'object' ||
      typeof m.public_key !== 'string' ||
      typeof m.signature !== 'string' ||
      typeof m.body !== 'object'
    ) {
      throw new Refused(400, 'bad-request', 'a signed message is expected');
    }
    if (!verifySwapMessage(kind, network, m))
      throw new Refused(400, 'bad-signature', `the ${kind} signature does not verify`);
    return m;
  };
  const offerOf = (id: string) => {
    const o = offers.get(id);
    if (!o) throw new Refused(404, 'not-found', `no offer ${id}`);
    return o;
  };
  const dealOf = (id: string) => {
    const d = deals.get(id);
    if (!d) throw new Refused(404, 'not-found', `no deal ${id}`);
    return d;
  };
  const setDealState = (id: string, state: string) => {
    const d = dealOf(id);
    d.state = state;
    const entry = offerOf(d.offer).deals.find((x) => x.id === id);
    if (entry) entry.state = state;
  };
  const dealJson = (d: BoardDeal) => ({ ...d, offer: offers.get(d.offer) });

  const handle = async (method: string, path: string, query: URLSearchParams, body: unknown): Promise<unknown> => {
    const parts = path.slice(PREFIX.length).split('/').filter(Boolean).map(decodeURIComponent);
    if (method === 'GET' && parts[0] === 'pairs' && parts.length === 1) {
      return { pairs: ['BTC', 'ETH', 'USDC'].map((c) => ({ base: 'CRVN', counter: c })) };
    }
    if (parts[0] === 'offers') {
      if (parts.length === 1 && method === 'GET') {
        const list = [...offers.values()].filter(
          (o) =>
            (!query.get('counter') || o.counter === query.get('counter')) &&
            (!query.get('state') || o.state === query.get('state')),
        );
        return { offers: list.slice(0, Number(query.get('limit') ?? 200)) };
      }
      if (parts.length === 1 && method === 'POST') {
        const b = (body as SignedSwapMessage<Body>)?.body ?? {};
        const m = signed(body, 'offer', String(b.network));
        const id = nextId('xo');
        const crvn = BigInt(String(b.crvn_amount));
        const amount = BigInt(String(b.counter_amount));
        const offer: BoardOffer = {
          id,
          state: 'open',
          side: String(b.side),
          counter: String(b.counter_asset),
          crvn_amount: crvn.toString(),
          price: crvn > 0n ? (Number(amount) / Number(crvn)).toString() : '0',
          public_key: m.public_key,
          body: m.body,
          signature: m.signature,
          deals: [],
        };
        offers.set(id, offer);
        return offer;
      }
      const offer = offerOf(parts[1]!);
      const network = String(offer.body.network);
      if (parts.length === 2 && method === 'GET') return offer;
      if (parts[2] === 'cancel' && method === 'POST') {
        const m = signed(body, 'cancel', network);
        if (m.public_key !== offer.public_key) throw new Refused(403, 'forbidden', 'only the maker cancels');
        if (offer.state !== 'open') throw new Refused(409, 'conflict', `the offer is ${offer.state}`);
        offer.state = 'cancelled';
        return offer;
      }
      if (parts[2] === 'take' && method === 'POST') {
        const m = signed(body, 'take', network);
        if (offer.state !== 'open') throw new Refused(409, 'conflict', `the offer is ${offer.state}`);
        const id = nextId('xd');
        const deal: BoardDeal = { id, state: 'taken', offer: offer.id, take: m, steps: [] };
        deals.set(id, deal);
        offer.state = 'taken';
        offer.deals.push({ id, state: 'taken' });
        return dealJson(deal);
      }
    }
    if (parts[0] === 'deals' && parts.length >= 2) {
      const deal = dealOf(parts[1]!);
      const offer = offerOf(deal.offer);
      if (parts.length === 2 && method === 'GET') return dealJson(deal);
      if (parts[2] === 'steps' && method === 'POST') {
        const step = String((body as SignedSwapMessage<Body>)?.body?.step);
        const m = signed(body, step, String(offer.body.network));
        const sellerKey = offer.side === 'sell' ? offer.public_key : deal.take.public_key;
        const buyerKey = offer.side === 'sell' ? deal.take.public_key : offer.public_key;
        const b = m.body;
        if (deal.steps.some((s) => s.kind === step))
          throw new Refused(409, 'conflict', `the deal already has its ${step} step`);
        if (step === 'crvn_locked') {
          if (m.public_key !== sellerKey) throw new Refused(403, 'forbidden', 'only the seller locks CRVN');
          deal.hash = String(b.hash);
          deal.crvn_timeout = Number(b.timeout);
          deal.crvn_outpoint = String(b.outpoint);
          deal.crvn_address = String(b.address);
          setDealState(deal.id, 'crvn_locked');
        } else if (step === 'counter_locked') {
          if (m.public_key !== buyerKey) throw new Refused(403, 'forbidden', 'only the buyer locks the counter coin');
          setDealState(deal.id, 'counter_locked');
        } else if (step === 'secret') {
          if (m.public_key !== sellerKey) throw new Refused(403, 'forbidden', 'only the seller reveals');
          const preimage = String(b.preimage);
          if (!deal.hash || toHex(sha256Hash(fromHex(preimage))) !== deal.hash)
            throw new Refused(400, 'bad-preimage', 'the preimage does not match the hash');
          deal.preimage = preimage;
          setDealState(deal.id, 'secret_revealed');
        } else {
          throw new Refused(400, 'bad-request', `unknown step ${step}`);
        }
        deal.steps.push({ ...m, kind: step });
        return dealJson(deal);
      }
    }
    throw new Refused(404, 'not-found', `no route ${method} ${path}`);
  };

  const server = createServer((req: IncomingMessage, res: ServerResponse) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => {
      void (async () => {
        const u = new URL(req.url ?? '/', 'http://board');
        log.push(`${req.method} ${u.pathname}`);
        let status = 200;
        let answer: unknown;
        try {
          if (!u.pathname.startsWith(PREFIX)) throw new Refused(404, 'not-found', 'not a board path');
          const text = Buffer.concat(chunks).toString('utf8');
          answer = await handle(req.method ?? 'GET', u.pathname, u.searchParams, text ? JSON.parse(text) : undefined);
        } catch (e) {
          status = e instanceof Refused ? e.status : 500;
          answer = { code: e instanceof Refused ? e.code : 'internal', detail: (e as Error).message };
        }
        res.writeHead(status, { 'content-type': 'application/json' });
        res.end(JSON.stringify(answer));
      })();
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = (server.address() as AddressInfo).port;
  return {
    url: `http://127.0.0.1:${port}`,
    offers,
    deals,
    log,
    setDealState,
    stop: () => new Promise<void>((resolve) => server.close(() => resolve())),
  };
}
