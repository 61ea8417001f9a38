// A local payment service: pairing links that create a store node for a
// merchant once the wallet proves its signer key, merchant invoices behind
// checkout links, and the fee-sponsorship endpoints of those invoices.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';

import { randomBytes, toHex, utf8Encode } from '../../web/sdk/src/bytes.js';
import { decodePublicKey } from '../../web/sdk/src/keys.js';
import type { NetworkName } from '../../web/sdk/src/networks.js';
import { verifySignature, type SigningKey } from '../../web/sdk/src/sign.js';

import { ChannelDaemon, ChannelMesh, Problem, readJson, send, type ApprovalSigner } from './channeld.js';

export const PAIRING_CONTEXT = 'CRVN-HOSTED-PAIRING-v1';

export interface Pairing {
  id: string;
  secret: string;
  storeName: string;
  used: boolean;
  node?: ChannelDaemon;
}

export interface MerchantInvoice {
  status: string;
  network: string;
  address: string;
  amount_remaining: string;
  expires_at: string;
  asset: { id: string; ticker: string; currency?: string; freezable?: boolean; clawback?: boolean };
  store: { name: string; verified_domain?: string };
  fee_sponsor?: { offer_url: string };
  [field: string]: unknown;
}

export interface Sponsor {
  offer(invoiceId: string, body: Record<string, unknown>): Promise<{ status: number; body: unknown }>;
  submit(invoiceId: string, body: Record<string, unknown>): Promise<{ status: number; body: unknown }>;
}

// Where a pairing's node takes its signer link from, given the signer key
// the wallet proved: the link's URL, the node's key and the relay of
// approvals (see store-node-peer.ts). Without it the node has no link.
export type SignerLinks = (
  signerKey: string,
) => Promise<{ signerUrl: string; nodeKey: SigningKey; signer: ApprovalSigner }>;

export interface PayServiceOptions {
  network?: NetworkName;
  mesh?: ChannelMesh;
  port?: number;
  sponsor?: Sponsor;
  signerLinks?: SignerLinks;
}

export class PayService {
  url = '';
  readonly network: NetworkName;
  readonly mesh: ChannelMesh;
  readonly pairings = new Map<string, Pairing>();
  readonly invoices = new Map<string, MerchantInvoice>();
  // Invoice ids answered with a redirect to the given location.
  readonly redirects = new Map<string, string>();
  readonly nodes: ChannelDaemon[] = [];
  // Changes the pairing answer before it goes out (tests of what the wallet accepts).
  answerOverride: ((answer: Record<string, unknown>) => Record<string, unknown>) | undefined;
  sponsor: Sponsor | undefined;
  signerLinks: SignerLinks | undefined;
  readonly requests: Array<{ method: string; path: string; body: Record<string, unknown> }> = [];
  private server: Server | undefined;

  constructor(options: PayServiceOptions = {}) {
    this.network = options.network ?? 'regtest';
    this.mesh = options.mesh ?? new ChannelMesh();
    this.sponsor = options.sponsor;
    this.signerLinks = options.signerLinks;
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
    for (const n of this.nodes) await n.close();
    const s = this.server;
    this.server = undefined;
    await new Promise<void>((resolve) => (s ? s.close(() => resolve()) : resolve()));
  }

  createPairing(storeName = 'Test store'): Pairing & { link: string } {
    const p: Pairing = { id: `pr_${toHex(randomBytes(6))}`, secret: toHex(randomBytes(16)), storeName, used: false };
    this.pairings.set(p.id, p);
    const q = new URLSearchParams({ pay: this.url, id: p.id, secret: p.secret, store: storeName });
    return { ...p, link: `corvane://hosted-node?${q.toString()}` };
  }

  addInvoice(fields: Partial<MerchantInvoice> & Pick<MerchantInvoice, 'address' | 'amount_remaining'>): {
    id: string;
    checkout: string;
  } {
    const id = `inv_${toHex(randomBytes(6))}`;
    this.invoices.set(id, {
      status: 'open',
      network: this.network,
      expires_at: new Date(Date.now() + 3_600_000).toISOString(),
      asset: { id: '0'.repeat(64), ticker: 'CRVN' },
      store: { name: 'Test store' },
      ...fields,
    });
    return { id, checkout: `${this.url}/i/${id}` };
  }

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const method = req.method ?? 'GET';
    const path = new URL(req.url ?? '/', 'http://local').pathname;
    const body = method === 'POST' ? await readJson(req) : {};
    this.requests.push({ method, path, body });
    let m = /^\/public\/v1\/hosted-nodes\/pairings\/([^/]+)\/accept$/.exec(path);
    if (m && method === 'POST') return send(res, 200, await this.accept(decodeURIComponent(m[1]!), body));
    m = /^\/public\/v1\/invoices\/([A-Za-z0-9_-]+)$/.exec(path);
    if (m && method === 'GET') {
      const moved = this.redirects.get(m[1]!);
      if (moved) {
        res.writeHead(302, { location: moved });
        res.end();
        return;
      }
      const inv = this.invoices.get(m[1]!);
      if (!inv) throw new Problem(404, 'not-found', 'no such invoice');
      return send(res, 200, inv);
    }
    m = /^\/public\/v1\/invoices\/([A-Za-z0-9_-]+)\/sponsor(\/submit)?$/.exec(path);
    if (m && method === 'POST') {
      if (!this.invoices.has(m[1]!)) throw new Problem(404, 'not-found', 'no such invoice');
      if (!this.sponsor) throw new Problem(503, 'sponsor-unavailable', 'this store does not sponsor fees right now');
      const out = m[2] ? await this.sponsor.submit(m[1]!, body) : await this.sponsor.offer(m[1]!, body);
      return send(res, out.status, out.body);
    }
    throw new Problem(404, 'not-found', `no route ${method} ${path}`);
  }

  private async accept(id: string, body: Record<string, unknown>): Promise<Record<string, unknown>> {
    const p = this.pairings.get(id);
    if (!p) throw new Problem(404, 'not-found', 'this pairing link is unknown or has expired');
    if (body.secret !== p.secret) throw new Problem(403, 'forbidden', 'the pairing secret does not match');
    if (p.used) throw new Problem(409, 'used', 'this pairing link was used already');
    if (body.network !== this.network) throw new Problem(400, 'network', `this Corvane Pay runs on ${this.network}`);
    const signerKey = String(body.signer_key ?? '');
    let proofOk = false;
    try {
      const message = utf8Encode([PAIRING_CONTEXT, this.url, id, signerKey].join('\n'));
      proofOk = verifySignature(
        decodePublicKey(signerKey),
        Buffer.from(String(body.proof ?? ''), 'hex'),
        message,
        PAIRING_CONTEXT,
      );
    } catch {
      proofOk = false;
    }
    if (!proofOk) throw new Problem(403, 'bad-proof', 'the signer key is not proven');
    const link = this.signerLinks ? await this.signerLinks(signerKey) : undefined;
    const node = await new ChannelDaemon({
      network: this.network,
      mesh: this.mesh,
      alias: p.storeName,
      ...(link ? { key: link.nodeKey } : {}),
    }).listen();
    if (link) node.signer = link.signer;
    this.nodes.push(node);
    p.used = true;
    p.node = node;
    const answer: Record<string, unknown> = {
      node_id: node.nodeId,
      signer_url: link?.signerUrl ?? `${node.url.replace('http://', 'ws://')}/v1/signer/link`,
      api_url: node.url,
      token: node.adminToken,
      store_id: `st_${id}`,
      store_name: p.storeName,
      signer_key: signerKey,
    };
    return this.answerOverride ? this.answerOverride(answer) : answer;
  }
}

export async function startPayService(options: PayServiceOptions = {}): Promise<PayService> {
  return new PayService(options).listen(options.port ?? 0);
}
