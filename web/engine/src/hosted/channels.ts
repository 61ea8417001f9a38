// The person's own channel daemon for instant payments. The connection is
// remembered in its own store file with the token sealed under a key of the
// seed; the token is opened for each call and never kept in the clear.
import { toBase64, toHex, utf8Decode, utf8Encode } from '../../../sdk/src/bytes.js';
import {
  channelNodeClient,
  type ChannelNodeClient,
  type CreateInvoiceParams,
} from '../../../sdk/src/channel-daemon.js';
import type { FetchLike } from '../../../sdk/src/http.js';
import { decodeInvoice, preimageMatches, type Invoice } from '../../../sdk/src/invoice.js';
import { NETWORKS, type NetworkName } from '../../../sdk/src/networks.js';

import { payOrigin } from '../base/endpoints.js';
import { WalletError } from '../base/errors.js';
import { UrEncoder } from '../cosign/ur.js';
import type { SealedSecret } from '../vault/secrets.js';
import type { KeyValueStore } from '../base/storage.js';

export const CHANNELS_KEY = 'corvane.channels';
export const NATIVE_ASSET = '0'.repeat(64);

// Seals and opens the daemon token; the wallet hands one out bound to its
// unlocked vault.
export interface TokenBox {
  seal(token: string): Promise<SealedSecret>;
  open(sealed: SealedSecret): Promise<string>;
}

type Amount = bigint | number | string;

export interface InvoicePreview {
  invoice: Invoice;
  amount: bigint | undefined;
  expired: boolean;
  secondsLeft: number;
  errors: string[];
  warnings: string[];
}

export interface BalanceRow {
  asset: string;
  local: bigint;
  spendable: bigint;
  inbound: bigint;
  channels: number;
}

const toBig = (v: unknown): bigint => {
  if (typeof v === 'bigint') return v;
  if (typeof v === 'number' && Number.isSafeInteger(v)) return BigInt(v);
  if (typeof v === 'string' && /^-?\d+$/.test(v)) return BigInt(v);
  return 0n;
};

function amountOf(v: Amount | undefined): bigint | undefined {
  if (v === undefined) return undefined;
  try {
    return BigInt(v);
  } catch {
    throw new WalletError('invalid-amount', `not an amount: ${String(v)}`);
  }
}

export function previewInstantInvoice(
  text: string,
  network: NetworkName,
  options: { amount?: Amount; now?: number } = {},
): InvoicePreview {
  const invoice = decodeInvoice(text);
  const now = BigInt(options.now ?? Math.floor(Date.now() / 1000));
  const given = amountOf(options.amount);
  const errors: string[] = [];
  const warnings: string[] = [];
  if (invoice.networkMagic !== toHex(NETWORKS[network].magic))
    errors.push(`invoice is for another network (not ${network})`);
  const expired = now > invoice.expiresAt;
  if (expired) errors.push('invoice has expired');
  let amount = invoice.amount;
  if (invoice.amount === undefined) {
    if (given === undefined || given <= 0n) errors.push('invoice has no amount: choose one');
    else amount = given;
  } else if (given !== undefined) {
    if (given < invoice.amount) errors.push('amount is less than the invoice asks');
    else if (given > invoice.amount) {
      warnings.push(`paying more than the invoice asks (${given} > ${invoice.amount})`);
      amount = given;
    }
  }
  if (invoice.asset !== NATIVE_ASSET) warnings.push(`asset payment: ${invoice.asset.slice(0, 16)}…`);
  const left = invoice.expiresAt > now ? invoice.expiresAt - now : 0n;
  if (!expired && left < 60n) warnings.push('invoice expires in under a minute');
  if (invoice.description === '') warnings.push('invoice has no description');
  return { invoice, amount, expired, secondsLeft: Number(left), errors, warnings };
}

const LOCAL_HOSTS = new Set(['127.0.0.1', 'localhost']);
const trimSlashes = (s: string) => s.replace(/\/+$/, '');

function isLocalHttp(url: string): boolean {
  try {
    const u = new URL(url);
    return u.protocol === 'http:' && LOCAL_HOSTS.has(u.hostname);
  } catch {
    return false;
  }
}

function base64Url(bytes: Uint8Array): string {
  return toBase64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

interface Stored {
  url: string;
  token: SealedSecret;
}

function isSealed(v: unknown): v is SealedSecret {
  const s = v as SealedSecret;
  return typeof v === 'object' && v !== null && typeof s.iv === 'string' && typeof s.data === 'string';
}

export interface ActivityEntry {
  kind: 'sent' | 'received';
  at: number;
  payment?: unknown;
  invoice?: unknown;
}

export class Channels {
  private conn: Stored | undefined;

  constructor(
    private readonly file: KeyValueStore,
    readonly network: NetworkName,
    private readonly fetch: FetchLike | undefined,
    private readonly box: TokenBox,
  ) {}

  get connected(): boolean {
    return this.conn !== undefined;
  }

  get url(): string | undefined {
    return this.conn?.url;
  }

  async load(): Promise<boolean> {
    let v = await this.file.get(CHANNELS_KEY);
    if (typeof v === 'string') {
      try {
        v = JSON.parse(v);
      } catch {
        return false;
      }
    }
    const r = v as Partial<Stored> | null | undefined;
    if (!r || typeof r.url !== 'string' || !isSealed(r.token)) return false;
    this.conn = { url: r.url, token: r.token };
    return true;
  }

  private client(url: string, token: string): ChannelNodeClient {
    return channelNodeClient({ url, token, ...(this.fetch ? { fetch: this.fetch } : {}) });
  }

  private async daemon(): Promise<ChannelNodeClient> {
    if (!this.conn) throw new WalletError('channels', 'no channel node connected');
    return this.client(this.conn.url, await this.box.open(this.conn.token));
  }

  async connect(url: string, token: string): Promise<{ nodeId: string; alias: string }> {
    const clean = trimSlashes(String(url).trim());
    const info = (await this.client(clean, token).info()) as Record<string, unknown> | undefined;
    const theirs = info?.network;
    if (theirs !== this.network) {
      throw new WalletError('channels', `the channel node is on ${String(theirs)}, the wallet on ${this.network}`);
    }
    const stored: Stored = { url: clean, token: await this.box.seal(token) };
    await this.file.set(CHANNELS_KEY, stored);
    this.conn = stored;
    return { nodeId: String(info?.node_id ?? ''), alias: String(info?.alias ?? '') };
  }

  async disconnect(): Promise<void> {
    this.conn = undefined;
    await this.file.remove(CHANNELS_KEY);
  }

  async pairWithPay(options: { payUrl?: string; name?: string } = {}): Promise<{ link: string; tokenId: string }> {
    if (!this.conn) throw new WalletError('channels', 'no channel node connected');
    const nodeUrl = trimSlashes(this.conn.url);
    const given = options.payUrl ?? payOrigin(this.network);
    const payUrl = given ? trimSlashes(given) : '';
    if (!payUrl) throw new WalletError('channels', 'Corvane Pay is not available on this network yet');
    if (!nodeUrl.startsWith('https://') && !(isLocalHttp(nodeUrl) && isLocalHttp(payUrl))) {
      throw new WalletError(
        'channels',
        'Corvane Pay connects to your node over the internet: give the node a public HTTPS address first ' +
          '(see docs/CHANNELD.md, section Reaching the node)',
      );
    }
    const created = (await (
      await this.daemon()
    ).createToken({
      name: (options.name ?? 'Corvane Pay').slice(0, 80),
      scope: 'receive',
    })) as Record<string, unknown>;
    const token = String(created?.token ?? '');
    const link = `${payUrl}/dashboard?view=channels#connect=${base64Url(utf8Encode(JSON.stringify({ url: nodeUrl, token })))}`;
    return { link, tokenId: String(created?.id ?? '') };
  }

  async appTokens(): Promise<unknown[]> {
    return (await this.daemon()).tokens();
  }

  async revokeAppToken(id: string): Promise<unknown> {
    return (await this.daemon()).revokeToken(id);
  }

  async info(): Promise<unknown> {
    return (await this.daemon()).info();
  }

  async channels(): Promise<Record<string, unknown>[]> {
    return (await this.daemon()).channels();
  }

  async balances(): Promise<BalanceRow[]> {
    const rows = new Map<string, BalanceRow>();
    for (const c of await this.channels()) {
      if (c.status !== 'active' && c.status !== 'shutting_down') continue;
      const asset = typeof c.asset === 'string' ? c.asset.toLowerCase() : NATIVE_ASSET;
      let row = rows.get(asset);
      if (!row) rows.set(asset, (row = { asset, local: 0n, spendable: 0n, inbound: 0n, channels: 0 }));
      row.local += toBig(c.local_balance);
      row.spendable += toBig(c.spendable);
      row.inbound += toBig(c.remote_balance);
      row.channels++;
    }
    return [...rows.values()].sort((a, b) =>
      a.asset === NATIVE_ASSET ? -1 : b.asset === NATIVE_ASSET ? 1 : a.asset < b.asset ? -1 : a.asset > b.asset ? 1 : 0,
    );
  }

  async quote(
    invoice: string,
    amount?: Amount,
  ): Promise<{ preview: InvoicePreview; fee?: bigint; routeError?: string }> {
    const preview = previewInstantInvoice(invoice, this.network, amount === undefined ? {} : { amount });
    if (preview.errors.length) return { preview };
    const daemon = await this.daemon();
    try {
      const route = (await daemon.route({
        invoice: invoice.trim(),
        ...(preview.invoice.amount === undefined && preview.amount !== undefined ? { amount: preview.amount } : {}),
      })) as Record<string, unknown>;
      return { preview, fee: toBig(route?.fee) };
    } catch (e) {
      return { preview, routeError: (e as Error)?.message ?? String(e) };
    }
  }

  async pay(
    invoice: string,
    options: { amount?: Amount; maxFee?: Amount; timeoutSecs?: number } = {},
  ): Promise<unknown> {
    const preview = previewInstantInvoice(
      invoice,
      this.network,
      options.amount === undefined ? {} : { amount: options.amount },
    );
    if (preview.errors.length) throw new WalletError('invoice', preview.errors.join('; '));
    const amount = preview.invoice.amount === undefined ? preview.amount : amountOf(options.amount);
    const result = (await (
      await this.daemon()
    ).pay({
      invoice: invoice.trim(),
      ...(amount !== undefined ? { amount } : {}),
      ...(options.maxFee !== undefined ? { maxFee: options.maxFee } : {}),
      timeoutSecs: options.timeoutSecs ?? 60,
    })) as Record<string, unknown> | undefined;
    if (result?.status === 'succeeded') {
      const preimage = result.preimage;
      if (typeof preimage !== 'string' || !preimageMatches(preview.invoice.paymentHash, preimage)) {
        throw new WalletError('channels', 'the node reported success without a valid proof of payment');
      }
    }
    return result;
  }

  async receive(options: CreateInvoiceParams): Promise<{ invoice: string; ur: UrEncoder }> {
    const answer = (await (await this.daemon()).createInvoice(options)) as Record<string, unknown> | undefined;
    const invoice = answer?.invoice;
    if (typeof invoice !== 'string') throw new WalletError('invoice', 'the channel node sent no invoice');
    // Checked as any other invoice before it is shown to a payer.
    decodeInvoice(invoice);
    return { invoice, ur: invoiceUr(invoice) };
  }

  async openChannel(
    peerNodeId: string,
    peerAddress: string,
    capacity: Amount,
    options: { asset?: string; public?: boolean } = {},
  ): Promise<unknown> {
    const daemon = await this.daemon();
    const peer = (await daemon.connect(peerAddress, peerNodeId)) as Record<string, unknown> | undefined;
    const nodeId = typeof peer?.node_id === 'string' ? peer.node_id : peerNodeId;
    return daemon.openChannel({
      nodeId,
      capacity,
      ...(options.asset !== undefined ? { asset: options.asset } : {}),
      ...(options.public !== undefined ? { public: options.public } : {}),
    });
  }

  async spliceChannel(id: string, amount: Amount, address?: string): Promise<unknown> {
    return (await this.daemon()).spliceChannel(id, amount, address);
  }

  async closeChannel(id: string, force = false): Promise<unknown> {
    return (await this.daemon()).closeChannel(id, { force });
  }

  async invoiceStatus(paymentHash: string): Promise<unknown> {
    return (await this.daemon()).invoice(paymentHash);
  }

  async activity(): Promise<ActivityEntry[]> {
    const daemon = await this.daemon();
    const [payments, invoices] = await Promise.all([daemon.payments(), daemon.invoices({ status: 'settled' })]);
    const at = (r: unknown, first: string, second: string) => {
      const rec = r as Record<string, unknown>;
      return Number(rec?.[first] ?? rec?.[second] ?? 0) || 0;
    };
    const out: ActivityEntry[] = [];
    for (const p of payments) out.push({ kind: 'sent', at: at(p, 'completed', 'created'), payment: p });
    for (const i of invoices) {
      if ((i as Record<string, unknown>)?.status !== 'settled') continue;
      out.push({ kind: 'received', at: at(i, 'settled_at', 'created'), invoice: i });
    }
    return out.sort((a, b) => b.at - a.at);
  }
}

// An invoice as animated QR codes: the trimmed text's UTF-8 in parts of at
// most 250 bytes.
export const INVOICE_UR_TYPE = 'corvane-invoice';

export function invoiceUr(text: string): UrEncoder {
  return new UrEncoder(INVOICE_UR_TYPE, utf8Encode(text.trim()), { maxFragment: 250 });
}

// The invoice text of a completely decoded UR.
export function readInvoiceUr(decoded: { type: string | undefined; payload: Uint8Array }): string {
  if (decoded.type !== INVOICE_UR_TYPE) {
    throw new WalletError('invoice', `expected ur:${INVOICE_UR_TYPE}, got ur:${decoded.type ?? ''}`);
  }
  let text: string;
  try {
    text = utf8Decode(decoded.payload);
    decodeInvoice(text);
  } catch (e) {
    throw new WalletError('invoice', e instanceof Error ? e.message : String(e));
  }
  return text;
}
