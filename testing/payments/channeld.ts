// A local channel daemon: the REST API under /v1 with bearer tokens, one
// HTTP server per node. Nodes started on the same `ChannelMesh` reach each
// other: a channel opened to a peer appears on both, an invoice of one is
// paid from the other's side of their channel and the payer gets the
// preimage. Invoices are written and signed as real ones. A store node
// relays approvals to whatever signer is attached to it.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';

import { randomBytes, toHex } from '../../web/sdk/src/bytes.js';
import { Writer } from '../../web/sdk/src/codec.js';
import { sha3Hash, taggedHash } from '../../web/sdk/src/hash.js';
import {
  decodeInvoice,
  INVOICE_CONTEXT,
  INVOICE_PREFIX,
  INVOICE_TAG,
  type Invoice,
} from '../../web/sdk/src/invoice.js';
import { NETWORKS, type NetworkName } from '../../web/sdk/src/networks.js';
import { keyFromSeed, type SigningKey } from '../../web/sdk/src/sign.js';

export const NATIVE = '0'.repeat(64);

export interface RelayAnswer {
  accepted: boolean;
  code?: string;
  detail?: string;
}

// What answers a relayed approval: the store node's hosted signer.
export type ApprovalSigner = (approvalHex: string, signatureHex: string) => RelayAnswer | Promise<RelayAnswer>;

export interface Channel {
  id: string;
  peer: string;
  asset: string;
  capacity: bigint;
  local: bigint;
  status: 'funding' | 'active' | 'shutting_down' | 'closed';
  public: boolean;
  // Blocks a force-close keeps the funds of its closer waiting.
  toSelfDelay?: number;
}

interface StoredInvoice {
  invoice: string;
  paymentHash: string;
  preimage: string;
  amount?: bigint;
  asset: string;
  description: string;
  status: 'open' | 'settled';
  created: number;
  settled_at?: number;
}

interface Payment {
  id: string;
  invoice: string;
  payment_hash: string;
  amount: string;
  asset: string;
  fee: string;
  status: 'succeeded' | 'failed';
  preimage?: string;
  created: number;
  completed?: number;
}

export interface ApiToken {
  id: string;
  name: string;
  token: string;
  scope: string[];
  created_at?: number;
  last_used_at?: number;
}

export class ChannelMesh {
  readonly nodes = new Map<string, ChannelDaemon>();
}

export interface ChannelDaemonOptions {
  network?: NetworkName;
  // The admin token; more are made through /v1/tokens.
  token?: string;
  alias?: string;
  // The node key's seed: fixed for repeatable node ids.
  seed?: Uint8Array;
  // The node key itself, when another program holds the same one.
  key?: SigningKey;
  mesh?: ChannelMesh;
  port?: number;
  // Unix seconds; the node's clock for invoices and payments.
  now?: () => number;
}

const scopesOf = (scope: unknown): string[] =>
  Array.isArray(scope) ? scope.map(String) : typeof scope === 'string' ? [scope] : ['admin'];

// What a receive-only token may do: see the node and ask for payments.
const RECEIVE_ROUTES = new Set([
  'GET /v1/info',
  'POST /v1/invoices',
  'GET /v1/invoices',
  'GET /v1/invoices/:id',
  'GET /v1/token',
]);

class Problem extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
    detail: string,
  ) {
    super(detail);
  }
}

function writeInvoice(
  key: SigningKey,
  fields: {
    magic: Uint8Array;
    paymentHash: Uint8Array;
    asset: string;
    amount?: bigint;
    description: string;
    created: number;
    expirySecs: number;
  },
): string {
  const w = new Writer(4096)
    .u8(1)
    .raw(fields.magic)
    .raw(fields.paymentHash)
    .raw(randomBytes(32))
    .raw(Uint8Array.from(Buffer.from(fields.asset, 'hex')))
    .u8(fields.amount === undefined ? 0 : 1);
  if (fields.amount !== undefined) w.u64(fields.amount);
  w.varStr(fields.description).u64(fields.created).u32(fields.expirySecs).u32(144).varint(0);
  w.varBytes(key.publicKeyBytes).varBytes(new Uint8Array(0));
  const signed = w.finish();
  const signature = key.sign(taggedHash(INVOICE_TAG, signed), INVOICE_CONTEXT);
  const all = new Writer(signed.length + signature.length + 8).raw(signed).varBytes(signature).finish();
  return INVOICE_PREFIX + Buffer.from(all).toString('base64url');
}

export class ChannelDaemon {
  readonly network: NetworkName;
  readonly alias: string;
  readonly nodeId: string;
  readonly adminToken: string;
  readonly tokens = new Map<string, ApiToken>();
  readonly channels = new Map<string, Channel>();
  readonly invoices = new Map<string, StoredInvoice>();
  readonly payments: Payment[] = [];
  readonly peers = new Set<string>();
  readonly approvals: Array<{ approval: string; signature: string; answer: RelayAnswer }> = [];
  // Set on a store node once its hosted signer is there.
  signer: ApprovalSigner | undefined;
  url = '';
  private server: Server | undefined;
  private readonly key: SigningKey;
  private readonly mesh: ChannelMesh;
  private readonly now: () => number;
  private seq = 0;

  constructor(options: ChannelDaemonOptions = {}) {
    this.network = options.network ?? 'regtest';
    this.alias = options.alias ?? 'local-node';
    this.key = options.key ?? keyFromSeed(options.seed ?? randomBytes(32));
    this.nodeId = toHex(sha3Hash(this.key.publicKeyBytes));
    this.mesh = options.mesh ?? new ChannelMesh();
    this.now = options.now ?? (() => Math.floor(Date.now() / 1000));
    this.adminToken = options.token ?? toHex(randomBytes(24));
    this.tokens.set('admin', { id: 'admin', name: 'admin', token: this.adminToken, scope: ['admin'] });
  }

  async listen(port = 0): Promise<this> {
    const server = createServer((req, res) => {
      this.handle(req, res).catch((e: unknown) => send(res, 500, { code: 'internal', detail: String(e) }));
    });
    await new Promise<void>((resolve) => server.listen(port, '127.0.0.1', resolve));
    this.server = server;
    this.url = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
    this.mesh.nodes.set(this.nodeId, this);
    return this;
  }

  close(): Promise<void> {
    this.mesh.nodes.delete(this.nodeId);
    const s = this.server;
    this.server = undefined;
    return new Promise((resolve) => (s ? s.close(() => resolve()) : resolve()));
  }

  // An open channel funded by this side, mirrored on the peer's side.
  openChannelTo(peer: string, capacity: bigint, asset = NATIVE, pub = true): Channel {
    const other = this.mesh.nodes.get(peer);
    if (!other) throw new Problem(404, 'unknown-peer', 'no such peer');
    const id = toHex(randomBytes(32));
    const mine: Channel = { id, peer, asset, capacity, local: capacity, status: 'active', public: pub };
    this.channels.set(id, mine);
    other.channels.set(id, { ...mine, peer: this.nodeId, local: 0n });
    this.peers.add(peer);
    other.peers.add(this.nodeId);
    return mine;
  }

  createInvoice(p: { amount?: bigint; asset?: string; description?: string; expirySecs?: number }): StoredInvoice {
    const preimage = randomBytes(32);
    const paymentHash = sha3Hash(preimage);
    const asset = (p.asset ?? NATIVE).toLowerCase();
    const created = this.now();
    const invoice = writeInvoice(this.key, {
      magic: NETWORKS[this.network].magic,
      paymentHash,
      asset,
      ...(p.amount !== undefined ? { amount: p.amount } : {}),
      description: p.description ?? '',
      created,
      expirySecs: p.expirySecs ?? 3600,
    });
    const stored: StoredInvoice = {
      invoice,
      paymentHash: toHex(paymentHash),
      preimage: toHex(preimage),
      asset,
      description: p.description ?? '',
      status: 'open',
      created,
      ...(p.amount !== undefined ? { amount: p.amount } : {}),
    };
    this.invoices.set(stored.paymentHash, stored);
    return stored;
  }

  private channelWith(peer: string, asset: string, amount: bigint): [Channel, Channel] {
    const other = this.mesh.nodes.get(peer);
    for (const c of this.channels.values()) {
      if (c.peer !== peer || c.asset !== asset || c.status !== 'active' || c.local < amount) continue;
      const theirs = other?.channels.get(c.id);
      if (theirs) return [c, theirs];
    }
    throw new Problem(409, 'no-route', 'no channel to the payee can carry this payment');
  }

  private pay(body: Record<string, unknown>): Payment {
    const text = String(body.invoice ?? '');
    let inv: Invoice;
    try {
      inv = decodeInvoice(text);
    } catch (e) {
      throw new Problem(400, 'bad-invoice', (e as Error).message);
    }
    const amount = inv.amount ?? (typeof body.amount === 'string' ? BigInt(body.amount) : undefined);
    if (amount === undefined || amount <= 0n) throw new Problem(400, 'no-amount', 'the invoice has no amount');
    if (inv.expiresAt < BigInt(this.now())) throw new Problem(400, 'expired', 'the invoice has expired');
    const payee = this.mesh.nodes.get(inv.payee);
    const stored = payee?.invoices.get(inv.paymentHash);
    if (!payee || !stored) throw new Problem(409, 'no-route', 'the payee is not reachable');
    const id = `pay-${++this.seq}`;
    const created = this.now();
    if (stored.status === 'settled') {
      throw new Problem(409, 'already-paid', 'the invoice is paid already');
    }
    const [mine, theirs] = this.channelWith(inv.payee, inv.asset, amount);
    mine.local -= amount;
    theirs.local += amount;
    stored.status = 'settled';
    stored.settled_at = this.now();
    const payment: Payment = {
      id,
      invoice: text,
      payment_hash: inv.paymentHash,
      amount: amount.toString(),
      asset: inv.asset,
      fee: '0',
      status: 'succeeded',
      preimage: stored.preimage,
      created,
      completed: this.now(),
    };
    this.payments.push(payment);
    return payment;
  }

  private channelView(c: Channel): Record<string, unknown> {
    return {
      id: c.id,
      peer: c.peer,
      asset: c.asset,
      status: c.status,
      public: c.public,
      capacity: c.capacity.toString(),
      local_balance: c.local.toString(),
      spendable: c.local.toString(),
      remote_balance: (c.capacity - c.local).toString(),
      to_self_delay: c.toSelfDelay ?? 144,
    };
  }

  private invoiceView(i: StoredInvoice): Record<string, unknown> {
    return {
      invoice: i.invoice,
      payment_hash: i.paymentHash,
      asset: i.asset,
      amount: i.amount?.toString() ?? null,
      description: i.description,
      status: i.status,
      created: i.created,
      settled_at: i.settled_at ?? null,
    };
  }

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const u = new URL(req.url ?? '/', 'http://local');
    const method = req.method ?? 'GET';
    const parts = u.pathname.split('/').filter(Boolean).map(decodeURIComponent);
    const literal = `/${parts.join('/')}`;
    const routeKey =
      literal === '/v1/signer/approvals' || parts.length < 3
        ? `${method} ${literal}`
        : `${method} /${parts[0]}/${parts[1]}/:id${parts.length > 3 ? `/${parts.slice(3).join('/')}` : ''}`;
    try {
      const auth = req.headers.authorization ?? '';
      const given = auth.startsWith('Bearer ') ? auth.slice(7) : '';
      const token = [...this.tokens.values()].find((t) => t.token === given && given !== '');
      if (!token) throw new Problem(401, 'unauthorized', 'a valid bearer token is required');
      if (token.id !== 'admin') token.last_used_at = this.now();
      if (!token.scope.includes('admin') && !RECEIVE_ROUTES.has(routeKey)) {
        throw new Problem(403, 'forbidden', `the token's scope does not allow ${routeKey}`);
      }
      const body = method === 'POST' ? await readJson(req) : {};
      send(res, 200, await this.answer(routeKey, parts, u, body, token));
    } catch (e) {
      if (e instanceof Problem) send(res, e.status, { code: e.code, detail: e.message, status: e.status });
      else throw e;
    }
  }

  private answer(route: string, parts: string[], u: URL, body: Record<string, unknown>, token: ApiToken): unknown {
    const id = parts[2] ?? '';
    switch (route) {
      case 'GET /v1/info':
        return { network: this.network, node_id: this.nodeId, alias: this.alias, channels: this.channels.size };
      case 'GET /v1/wallet':
        return { balance: '0' };
      case 'GET /v1/peers':
        return { peers: [...this.peers].map((p) => ({ node_id: p })) };
      case 'POST /v1/peers': {
        const peer = String(body.node_id ?? '');
        if (!this.mesh.nodes.has(peer)) throw new Problem(404, 'unknown-peer', 'no such peer');
        this.peers.add(peer);
        return { node_id: peer };
      }
      case 'GET /v1/channels':
        return { channels: [...this.channels.values()].map((c) => this.channelView(c)) };
      case 'GET /v1/channels/:id': {
        const c = this.channels.get(id);
        if (!c) throw new Problem(404, 'not-found', 'no such channel');
        return this.channelView(c);
      }
      case 'POST /v1/channels': {
        const peer = String(body.node_id ?? '');
        if (!this.peers.has(peer)) throw new Problem(409, 'not-connected', 'connect to the peer first');
        const c = this.openChannelTo(
          peer,
          BigInt(String(body.capacity ?? '0')),
          String(body.asset ?? NATIVE),
          body.public !== false,
        );
        return this.channelView(c);
      }
      case 'POST /v1/channels/:id/close': {
        const c = this.channels.get(id);
        if (!c) throw new Problem(404, 'not-found', 'no such channel');
        c.status = body.force === true ? 'closed' : 'shutting_down';
        return this.channelView(c);
      }
      case 'POST /v1/channels/:id/splice': {
        const c = this.channels.get(id);
        if (!c) throw new Problem(404, 'not-found', 'no such channel');
        const delta = BigInt(String(body.amount ?? '0').replace('+', ''));
        if (c.local + delta < 0n) throw new Problem(400, 'too-much', 'the splice takes more than the channel holds');
        c.local += delta;
        c.capacity += delta;
        return this.channelView(c);
      }
      case 'POST /v1/invoices': {
        const amount = typeof body.amount === 'string' ? BigInt(body.amount) : undefined;
        const inv = this.createInvoice({
          ...(amount !== undefined ? { amount } : {}),
          ...(typeof body.asset === 'string' ? { asset: body.asset } : {}),
          description: String(body.description ?? ''),
          ...(typeof body.expiry_secs === 'number' ? { expirySecs: body.expiry_secs } : {}),
        });
        return this.invoiceView(inv);
      }
      case 'GET /v1/invoices': {
        const status = u.searchParams.get('status');
        const list = [...this.invoices.values()].filter((i) => !status || i.status === status);
        return { invoices: list.map((i) => this.invoiceView(i)) };
      }
      case 'GET /v1/invoices/:id': {
        const i = this.invoices.get(id);
        if (!i) throw new Problem(404, 'not-found', 'no such invoice');
        return this.invoiceView(i);
      }
      case 'POST /v1/payments':
        return this.pay(body);
      case 'GET /v1/payments':
        return { payments: this.payments };
      case 'GET /v1/payments/:id': {
        const p = this.payments.find((x) => x.id === id);
        if (!p) throw new Problem(404, 'not-found', 'no such payment');
        return p;
      }
      case 'POST /v1/routes': {
        const inv = decodeInvoice(String(body.invoice ?? ''));
        const amount = inv.amount ?? (typeof body.amount === 'string' ? BigInt(body.amount) : 0n);
        this.channelWith(inv.payee, inv.asset, amount);
        return { fee: '0', hops: 1 };
      }
      case 'GET /v1/graph':
        return { nodes: [...this.mesh.nodes.keys()] };
      case 'GET /v1/tower':
        return { enabled: false };
      case 'GET /v1/token':
        return { id: token.id, name: token.name, scope: token.scope };
      case 'GET /v1/tokens':
        return {
          tokens: [...this.tokens.values()].map((t) => ({
            id: t.id,
            name: t.name,
            scope: t.scope,
            created_at: t.created_at ?? null,
            last_used_at: t.last_used_at ?? null,
          })),
        };
      case 'POST /v1/tokens': {
        const t: ApiToken = {
          id: `tok-${++this.seq}`,
          name: String(body.name ?? ''),
          token: toHex(randomBytes(24)),
          scope: scopesOf(body.scope),
          created_at: this.now(),
        };
        this.tokens.set(t.id, t);
        return { id: t.id, token: t.token, name: t.name, scope: t.scope };
      }
      case 'DELETE /v1/tokens/:id': {
        if (!this.tokens.delete(id)) throw new Problem(404, 'not-found', 'no such token');
        return { revoked: id };
      }
      case 'POST /v1/tokens/:id/rotate': {
        const t = this.tokens.get(id);
        if (!t) throw new Problem(404, 'not-found', 'no such token');
        t.token = toHex(randomBytes(24));
        return { id: t.id, token: t.token };
      }
      case 'GET /v1/signer':
        return { connected: this.signer !== undefined };
      case 'POST /v1/signer/approvals': {
        const approval = String(body.approval ?? '');
        const signature = String(body.signature ?? '');
        const signer = this.signer;
        return (async () => {
          const answer: RelayAnswer = signer
            ? await signer(approval, signature)
            : { accepted: false, code: 'signer-offline', detail: 'the store node has no signer connected' };
          this.approvals.push({ approval, signature, answer });
          return answer;
        })();
      }
      default:
        throw new Problem(404, 'not-found', `no route ${route}`);
    }
  }
}

export async function startChannelDaemon(options: ChannelDaemonOptions = {}): Promise<ChannelDaemon> {
  return new ChannelDaemon(options).listen(options.port ?? 0);
}

export function send(res: ServerResponse, status: number, body: unknown): void {
  const text = JSON.stringify(body, (_k, v: unknown) => (typeof v === 'bigint' ? v.toString() : v));
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

export async function readJson(req: IncomingMessage): Promise<Record<string, unknown>> {
  const chunks: Buffer[] = [];
  let n = 0;
  for await (const c of req) {
    n += (c as Buffer).length;
    if (n > 1_000_000) throw new Problem(413, 'too-large', 'request body too large');
    chunks.push(c as Buffer);
  }
  if (n === 0) return {};
  try {
    const v: unknown = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  } catch {
    throw new Problem(400, 'bad-json', 'the request body is not JSON');
  }
}

export { Problem };
