// The channel daemon's REST API under /v1: channels, invoices, payments,
// routes, API tokens and, on a store node, the relay of merchant approvals.
import { DecodeError, HttpError } from './errors.js';
import type { SignedApproval } from './hosted-signer.js';
import {
  MAX_ANSWER_BYTES,
  amountText,
  buildQuery,
  exchangeText,
  isRecord,
  jsonBody,
  listOf,
  parseJsonOrText,
  pathSegment,
  withAmounts,
  type FetchInit,
  type FetchLike,
  type Json,
  type Query,
} from './http.js';

export const CHANNEL_TIMEOUT_MS = 90_000;

export interface ChannelNodeOptions {
  url: string;
  token: string;
  fetch?: FetchLike;
  timeout?: number;
}

type Amount = bigint | number | string;

export interface OpenChannelParams {
  nodeId: string;
  capacity: Amount;
  asset?: string;
  public?: boolean;
  requestFunding?: Amount;
}

export interface CreateInvoiceParams {
  amount?: Amount;
  asset?: string;
  description?: string;
  expirySecs?: number;
}

export interface PayParams {
  invoice: string;
  amount?: Amount;
  maxFee?: Amount;
  timeoutSecs?: number;
}

export interface RouteParams {
  invoice: string;
  amount?: Amount;
  maxFee?: Amount;
}

export interface CreateTokenParams {
  name: string;
  scope?: string | string[];
  expiresInDays?: number;
}

export interface RelayAnswer {
  accepted: boolean;
  code?: string;
  detail?: string;
  [key: string]: unknown;
}

export interface ChannelNodeClient {
  readonly url: string;
  info(): Promise<unknown>;
  wallet(): Promise<unknown>;
  peers(): Promise<unknown[]>;
  connect(address: string, nodeId: string): Promise<unknown>;
  channels(): Promise<Json[]>;
  channel(id: string): Promise<unknown>;
  openChannel(p: OpenChannelParams): Promise<unknown>;
  spliceChannel(id: string, amount: Amount, address?: string): Promise<unknown>;
  closeChannel(id: string, p?: { force?: boolean }): Promise<unknown>;
  createInvoice(p: CreateInvoiceParams): Promise<unknown>;
  invoices(p?: { status?: string; limit?: number }): Promise<unknown[]>;
  invoice(id: string): Promise<unknown>;
  pay(p: PayParams): Promise<unknown>;
  payments(p?: { limit?: number }): Promise<unknown[]>;
  payment(id: string): Promise<unknown>;
  route(p: RouteParams): Promise<unknown>;
  graph(): Promise<unknown>;
  tower(): Promise<unknown>;
  tokenInfo(): Promise<unknown>;
  tokens(): Promise<unknown[]>;
  createToken(p: CreateTokenParams): Promise<unknown>;
  revokeToken(id: string): Promise<unknown>;
  rotateToken(id: string): Promise<unknown>;
  signer(): Promise<unknown>;
  relayApproval(approval: SignedApproval): Promise<RelayAnswer>;
}

const I64_MAX = (1n << 63n) - 1n;

// A splice moves funds in (positive, written with "+") or out (negative).
export function signedAmountText(value: Amount): string {
  let b: bigint | null = null;
  if (typeof value === 'bigint') b = value;
  else if (typeof value === 'number' && Number.isSafeInteger(value)) b = BigInt(value);
  else if (typeof value === 'string' && /^[+-]?\d{1,19}$/.test(value)) b = BigInt(value.replace('+', ''));
  if (b === null || b > I64_MAX || b < -I64_MAX) throw new RangeError('amount must be an integer within ±(2^63 - 1)');
  return b > 0n ? `+${b}` : b.toString();
}

const opt = (v: Amount | undefined, field: string) => (v === undefined ? undefined : amountText(v, field));

const CHANNEL_AMOUNTS = ['capacity', 'local_balance', 'spendable', 'remote_balance'];

export function channelNodeClient(options: ChannelNodeOptions): ChannelNodeClient {
  const url = options.url.replace(/\/+$/, '');
  const transport: FetchLike =
    options.fetch ?? ((u, init) => (globalThis as unknown as { fetch: FetchLike }).fetch(u, init));
  const timeout = options.timeout ?? CHANNEL_TIMEOUT_MS;
  const token = options.token;

  async function call(method: string, path: string, extra: { query?: Query; body?: unknown } = {}): Promise<unknown> {
    const query = buildQuery(extra.query);
    const headers: Record<string, string> = { accept: 'application/json', authorization: `Bearer ${token}` };
    const init: FetchInit = { method, headers };
    if (extra.body !== undefined) {
      headers['content-type'] = 'application/json';
      init.body = jsonBody(extra.body);
    }
    const { res, text, truncated } = await exchangeText(
      transport,
      url + path + (query ? `?${query}` : ''),
      init,
      timeout,
    );
    if (truncated && res.ok) throw new DecodeError(`answer longer than ${MAX_ANSWER_BYTES} bytes`);
    const parsed = text === '' ? undefined : truncated ? text : parseJsonOrText(text);
    if (!res.ok) throw HttpError.fromBody(res.status, parsed ?? '');
    return parsed;
  }

  const get = (path: string, query?: Query) => call('GET', path, query ? { query } : {});
  const post = (path: string, body?: unknown) => call('POST', path, body === undefined ? {} : { body });
  const id = pathSegment;

  // Every method answers with a promise, also when it refuses its arguments.
  const methods: Omit<ChannelNodeClient, 'url'> = {
    info: () => get('/v1/info'),
    wallet: () => get('/v1/wallet'),
    peers: async () => listOf(await get('/v1/peers'), 'peers'),
    connect: (address: string, nodeId: string) => post('/v1/peers', { address, node_id: nodeId }),
    channels: async () =>
      listOf(await get('/v1/channels'), 'channels').map((c, i) =>
        isRecord(c) ? withAmounts(c, CHANNEL_AMOUNTS, `channels[${i}].`) : (c as Json),
      ),
    channel: (cid: string) => get(`/v1/channels/${id(cid)}`),
    openChannel: (p: OpenChannelParams) =>
      post('/v1/channels', {
        node_id: p.nodeId,
        capacity: amountText(p.capacity, 'capacity'),
        asset: p.asset,
        public: p.public ?? true,
        request_funding: opt(p.requestFunding, 'requestFunding'),
      }),
    spliceChannel: (cid: string, amount: Amount, address?: string) =>
      post(`/v1/channels/${id(cid)}/splice`, { amount: signedAmountText(amount), address }),
    closeChannel: (cid: string, p: { force?: boolean } = {}) =>
      post(`/v1/channels/${id(cid)}/close`, { force: p.force ?? false }),
    createInvoice: (p: CreateInvoiceParams) =>
      post('/v1/invoices', {
        amount: opt(p.amount, 'amount'),
        asset: p.asset,
        description: p.description ?? '',
        expiry_secs: p.expirySecs,
      }),
    invoices: async (p: { status?: string; limit?: number } = {}) =>
      listOf(await get('/v1/invoices', { status: p.status, limit: p.limit }), 'invoices'),
    invoice: (iid: string) => get(`/v1/invoices/${id(iid)}`),
    pay: (p: PayParams) =>
      post('/v1/payments', {
        invoice: p.invoice,
        amount: opt(p.amount, 'amount'),
        max_fee: opt(p.maxFee, 'maxFee'),
        timeout_secs: p.timeoutSecs,
      }),
    payments: async (p: { limit?: number } = {}) => listOf(await get('/v1/payments', { limit: p.limit }), 'payments'),
    payment: (pid: string) => get(`/v1/payments/${id(pid)}`),
    route: async (p: RouteParams) => {
      const answer = await post('/v1/routes', {
        invoice: p.invoice,
        amount: opt(p.amount, 'amount'),
        max_fee: opt(p.maxFee, 'maxFee'),
      });
      return isRecord(answer) ? withAmounts(answer, ['fee']) : answer;
    },
    graph: () => get('/v1/graph'),
    tower: () => get('/v1/tower'),
    tokenInfo: () => get('/v1/token'),
    tokens: async () => listOf(await get('/v1/tokens'), 'tokens'),
    createToken: (p: CreateTokenParams) =>
      post('/v1/tokens', { name: p.name, scope: p.scope, expires_in_days: p.expiresInDays }),
    revokeToken: (tid: string) => call('DELETE', `/v1/tokens/${id(tid)}`),
    rotateToken: (tid: string) => post(`/v1/tokens/${id(tid)}/rotate`),
    signer: () => get('/v1/signer'),
    relayApproval: async (approval: SignedApproval) => {
      const answer = await post('/v1/signer/approvals', {
        approval: approval.approval,
        signature: approval.signature,
      });
      if (!isRecord(answer) || typeof answer.accepted !== 'boolean') {
        throw new DecodeError('the store node answered the approval without `accepted`');
      }
      return answer as RelayAnswer;
    },
  };
  const client: Record<string, unknown> = { url };
  for (const [name, fn] of Object.entries(methods)) {
    client[name] = async (...args: unknown[]) => (fn as (...a: unknown[]) => unknown)(...args);
  }
  return Object.freeze(client) as unknown as ChannelNodeClient;
}
