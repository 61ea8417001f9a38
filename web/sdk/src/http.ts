// The JSON HTTP client every service client of the library is built on: JSON
// in and out, problem-JSON errors, time-outs, an optional ETag cache and an
// optional request signature. The transport is always the `fetch` handed in.
import { bech32m } from '@scure/base';
import { sha3_256 } from '@noble/hashes/sha3.js';

import { ADDRESS_LIMIT, parseAddress } from './address.js';
import { anySignal, randomBytes, toBase64, toHex, utf8Encode, withTimeout } from './bytes.js';
import { AddressError, DecodeError, HttpError, RpcError } from './errors.js';
import { getNetwork, type NetworkName, type NetworkParams } from './networks.js';
import type { SigningKey } from './sign.js';

// ---- transport

export interface FetchInit {
  method: string;
  headers: Record<string, string>;
  body?: string;
  signal?: AbortSignal;
}

// The part of the web platform's response the library reads.
export interface FetchResponse {
  ok: boolean;
  status: number;
  headers: { get(name: string): string | null };
  body?: ReadableStream<Uint8Array> | null;
  text?(): Promise<string>;
}

export type FetchLike = (url: string, init: FetchInit) => Promise<FetchResponse>;

// Looked up at call time, so a page that swaps its fetch later is honoured.
const platformFetch: FetchLike = (url, init) => (globalThis as unknown as { fetch: FetchLike }).fetch(url, init);

// ---- answer size and text

// JSON answers larger than this are refused before parsing: the biggest
// legitimate answer (5,000 coins of an address) stays far below it.
export const MAX_ANSWER_BYTES = 8 * 1024 * 1024;

export interface AnswerText {
  text: string;
  // The body was longer than the cap; `text` holds only its first part.
  truncated: boolean;
}

// Reads the whole body as UTF-8 text (lossy, as the platform's text() does),
// stopping at `max` bytes: a longer body is cut there and the rest never read.
export async function readAnswerText(res: FetchResponse, max = MAX_ANSWER_BYTES): Promise<AnswerText> {
  const declared = Number(res.headers.get('content-length') ?? NaN);
  const body = res.body;
  if (!body) {
    if (Number.isFinite(declared) && declared > max) return { text: '', truncated: true };
    const text = res.text ? await res.text() : '';
    const bytes = utf8Encode(text);
    if (bytes.length <= max) return { text, truncated: false };
    return { text: new TextDecoder().decode(bytes.subarray(0, max)), truncated: true };
  }
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let text = '';
  let n = 0;
  try {
    if (Number.isFinite(declared) && declared > max) return { text: '', truncated: true };
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (n + value.length > max) {
        text += decoder.decode(value.subarray(0, max - n));
        return { text, truncated: true };
      }
      n += value.length;
      text += decoder.decode(value, { stream: true });
    }
    return { text: text + decoder.decode(), truncated: false };
  } finally {
    // Ends the transfer of a body cut at the cap; a no-op after its end.
    reader.cancel().catch(() => undefined);
  }
}

export interface Exchanged extends AnswerText {
  res: FetchResponse;
}

// One request and the text of its answer, under a time-out of `timeout` ms
// (none when 0) that covers the body too, joined with the caller's signal.
export function exchangeText(
  transport: FetchLike,
  url: string,
  init: FetchInit,
  timeout: number,
  caller?: AbortSignal,
): Promise<Exchanged> {
  const exchange = async (timer?: AbortSignal) => {
    const signals = [caller, timer].filter((s) => s !== undefined);
    const signal = signals.length > 1 ? anySignal(signals) : signals[0];
    const res = await transport(url, signal ? { ...init, signal } : init);
    return { res, ...(await readAnswerText(res)) };
  };
  return timeout > 0 ? withTimeout(timeout, exchange) : exchange();
}

function tooLong(max: number): DecodeError {
  return new DecodeError(`answer longer than ${max} bytes`);
}

// A text that parses as JSON becomes its value; anything else stays text.
export function parseJsonOrText(text: string): unknown {
  if (text === '') return '';
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// JSON body text; bigints travel as decimal text, so no amount is rounded.
export function jsonBody(value: unknown): string {
  return JSON.stringify(value, (_key, v: unknown) => (typeof v === 'bigint' ? v.toString() : v));
}

// ---- paths and queries

const TXID_RE = /^[0-9a-f]{64}$/;

export function txidSegment(txid: string): string {
  if (typeof txid !== 'string' || !TXID_RE.test(txid)) {
    throw new RangeError('txid must be 64 lower-case hex characters');
  }
  return txid;
}

// Native prefixes and coin prefixes are lower-case letters, digits and hyphens.
const PREFIX_RE = /^[a-z0-9-]{1,83}$/;

// With a known network the address must parse for it; without one it must at
// least be a well-formed bech32m address, whose characters are all path-safe.
export function addressSegment(address: string, network?: NetworkParams): string {
  if (typeof address !== 'string') throw new AddressError('address must be text');
  if (network) {
    parseAddress(address, network);
    return address;
  }
  let prefix: string;
  try {
    prefix = bech32m.decode(address as `${string}1${string}`, ADDRESS_LIMIT).prefix;
  } catch (e) {
    throw new AddressError(e instanceof Error ? e.message : String(e));
  }
  if (!PREFIX_RE.test(prefix.toLowerCase())) throw new AddressError(`bad address prefix '${prefix}'`);
  return address;
}

// Any other identifier: URL-encoded. "." and ".." survive encoding (and URL
// parsers treat %2e as a dot), so they are refused, as is the empty text.
export function pathSegment(value: string | number): string {
  const text = typeof value === 'number' ? integerText(value) : value;
  if (typeof text !== 'string') throw new RangeError('path identifier must be text');
  if (text === '' || text === '.' || text === '..') throw new RangeError(`bad path identifier '${text}'`);
  return encodeURIComponent(text);
}

export function indexSegment(value: number | string): string {
  const text = typeof value === 'number' ? integerText(value) : value;
  if (typeof text !== 'string' || !/^\d{1,10}$/.test(text))
    throw new RangeError('index must be a non-negative integer');
  return text;
}

function integerText(n: number): string {
  if (!Number.isSafeInteger(n) || n < 0) throw new RangeError('path number must be a non-negative integer');
  return String(n);
}

export type QueryValue = string | number | bigint | boolean | null | undefined;
export type Query = Record<string, QueryValue>;

// Absent and null entries are left out; the rest are written as text.
export function buildQuery(query: Query | undefined): string {
  if (!query) return '';
  const params = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) if (v !== undefined && v !== null) params.append(k, String(v));
  return params.toString();
}

// ---- amounts in answers

const U64_MAX = (1n << 64n) - 1n;

// An amount of an answer as a bigint: decimal text, or a JSON number only when
// it is a safe integer (a larger one was already rounded by the JSON parser).
export function parseAmount(value: unknown, field = 'amount'): bigint {
  if (typeof value === 'bigint' && value >= 0n && value <= U64_MAX) return value;
  if (typeof value === 'string' && /^\d{1,20}$/.test(value)) {
    const b = BigInt(value);
    if (b <= U64_MAX) return b;
  }
  if (typeof value === 'number') {
    if (Number.isSafeInteger(value) && value >= 0) return BigInt(value);
    if (Number.isInteger(value) && value > Number.MAX_SAFE_INTEGER) {
      throw new DecodeError(
        `${field} ${value} is above 2^53 - 1 and would lose precision; it must come as decimal text`,
      );
    }
  }
  throw new DecodeError(`${field} is not an amount: ${shortText(value)}`);
}

// A count or height of an answer: a non-negative safe integer.
export function parseCount(value: unknown, field: string): number {
  if (typeof value === 'number' && Number.isSafeInteger(value) && value >= 0) return value;
  if (typeof value === 'string' && /^\d{1,15}$/.test(value)) return Number(value);
  throw new DecodeError(`${field} is not a count: ${shortText(value)}`);
}

function shortText(value: unknown): string {
  let t: string;
  try {
    t = typeof value === 'string' ? JSON.stringify(value) : String(jsonBody(value));
  } catch {
    t = typeof value;
  }
  return t.length > 40 ? `${t.slice(0, 40)}…` : t;
}

export type Json = Record<string, unknown>;

export function isRecord(v: unknown): v is Json {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export function expectRecord(v: unknown, what: string): Json {
  if (!isRecord(v)) throw new DecodeError(`${what}: the answer is not a JSON object`);
  return v;
}

// The named fields of a record that are present (not absent or null) become
// bigints; `prefix` names the record in errors.
export function withAmounts(record: Json, fields: readonly string[], prefix = ''): Json {
  const out: Json = { ...record };
  for (const f of fields) {
    const v = record[f];
    if (v !== undefined && v !== null) out[f] = parseAmount(v, prefix + f);
  }
  return out;
}

// The same for every record of a list member, when the member is a list.
export function listWithAmounts(record: Json, list: string, fields: readonly string[]): Json {
  const items = record[list];
  if (items === undefined || items === null) return record;
  if (!Array.isArray(items)) throw new DecodeError(`${list} is not a list`);
  return {
    ...record,
    [list]: items.map((item, i) => (isRecord(item) ? withAmounts(item, fields, `${list}[${i}].`) : item)),
  };
}

// The list member of an answer that a function hands back.
export function listOf(answer: unknown, name: string): unknown[] {
  const v = isRecord(answer) ? answer[name] : undefined;
  if (!Array.isArray(v)) throw new DecodeError(`the answer has no list '${name}'`);
  return v;
}

export function memberOf(answer: unknown, name: string): unknown {
  if (!isRecord(answer) || !(name in answer)) throw new DecodeError(`the answer has no '${name}'`);
  return answer[name];
}

// ---- amounts in requests

// Decimal text of an amount given as a bigint, a safe integer or digits.
export function amountText(value: bigint | number | string, field = 'amount'): string {
  let b: bigint | null = null;
  if (typeof value === 'bigint') b = value;
  else if (typeof value === 'number' && Number.isSafeInteger(value)) b = BigInt(value);
  else if (typeof value === 'string' && /^\d{1,20}$/.test(value)) b = BigInt(value);
  if (b === null || b < 0n || b > U64_MAX) throw new RangeError(`${field} must be an integer from 0 to 2^64 - 1`);
  return b.toString();
}

// ---- request signatures

export const REQUEST_CONTEXT = 'CRVN-REQUEST-v1';

export interface SigningCredentials {
  key: SigningKey;
  apiKey: string;
}

export interface SignRequestInput extends SigningCredentials {
  method: string;
  pathAndQuery: string;
  body?: string | Uint8Array | undefined;
  timestamp?: number;
  nonce?: string;
}

export interface SignatureHeaders {
  'x-crvn-timestamp': string;
  'x-crvn-nonce': string;
  'x-crvn-signature': string;
}

export function signRequest(input: SignRequestInput): SignatureHeaders {
  const timestamp = input.timestamp ?? Math.floor(Date.now() / 1000);
  const nonce = input.nonce ?? toHex(randomBytes(16));
  const body =
    input.body === undefined ? new Uint8Array() : typeof input.body === 'string' ? utf8Encode(input.body) : input.body;
  const text = [
    input.method.toUpperCase(),
    input.pathAndQuery,
    String(timestamp),
    nonce,
    toHex(sha3_256(body)),
    input.apiKey.slice(0, 13),
  ].join('\n');
  const signature = input.key.sign(utf8Encode(text), REQUEST_CONTEXT);
  return {
    'x-crvn-timestamp': String(timestamp),
    'x-crvn-nonce': nonce,
    'x-crvn-signature': `v1,sig=${toBase64(signature)}`,
  };
}

// ---- the client

export interface ClientOptions {
  url: string;
  fetch?: FetchLike;
  headers?: Record<string, string>;
  timeout?: number;
  cache?: boolean | { maxEntries: number };
  network?: NetworkName | NetworkParams;
  adminToken?: string;
}

export interface RequestOptions {
  method?: string;
  path: string;
  query?: Query;
  headers?: Record<string, string>;
  body?: unknown;
  signal?: AbortSignal;
}

export interface Client {
  readonly kind: string;
  readonly url: string;
  readonly network: NetworkParams | undefined;
  readonly fetch: FetchLike;
  readonly headers: Readonly<Record<string, string>>;
  readonly eventsPath: string;
  readonly adminToken: string | undefined;
  request<T = unknown>(options: RequestOptions): Promise<T>;
  rpc<T = unknown>(method: string, params?: unknown, options?: { signal?: AbortSignal }): Promise<T>;
}

export const DEFAULT_TIMEOUT_MS = 30_000;
export const DEFAULT_CACHE_ENTRIES = 500;

type CacheEntry = [etag: string, text: string, contentType: string];

// Insertion-ordered: the first key is the entry stored earliest.
class EtagCache {
  private readonly map = new Map<string, CacheEntry>();
  constructor(readonly maxEntries: number) {}
  get(url: string): CacheEntry | undefined {
    return this.map.get(url);
  }
  delete(url: string): void {
    this.map.delete(url);
  }
  set(url: string, entry: CacheEntry): void {
    this.map.set(url, entry);
    while (this.map.size > this.maxEntries) this.map.delete(this.map.keys().next().value!);
  }
  keys(): string[] {
    return [...this.map.keys()];
  }
}

function lowerKeys(headers: Record<string, string> | undefined): Record<string, string> {
  const out: Record<string, string> = {};
  if (headers) for (const [k, v] of Object.entries(headers)) out[k.toLowerCase()] = v;
  return out;
}

function cacheSize(cache: ClientOptions['cache']): number {
  if (!cache) return 0;
  if (cache === true) return DEFAULT_CACHE_ENTRIES;
  const n = cache.maxEntries;
  if (!Number.isInteger(n) || n < 1) throw new RangeError('cache maxEntries must be a positive integer');
  return n;
}

// The cache's URLs, oldest first (for tests and diagnostics).
export function cachedUrls(client: Client): string[] {
  return caches.get(client)?.keys() ?? [];
}
const caches = new WeakMap<Client, EtagCache>();

export function createClient(
  kind: string,
  options: ClientOptions,
  eventsPath = '',
  signing?: SigningCredentials,
): Client {
  const url = options.url.replace(/\/+$/, '');
  const transport = options.fetch ?? platformFetch;
  const baseHeaders = Object.freeze(lowerKeys(options.headers));
  const timeout = options.timeout ?? DEFAULT_TIMEOUT_MS;
  const size = cacheSize(options.cache);
  const cache = size > 0 ? new EtagCache(size) : undefined;
  const network = options.network === undefined ? undefined : getNetwork(options.network);
  let rpcId = 0;

  async function request<T>(req: RequestOptions): Promise<T> {
    if (typeof req.path !== 'string' || !req.path.startsWith('/'))
      throw new RangeError('request path must begin with /');
    let full = url + req.path;
    const query = buildQuery(req.query);
    if (query) full += (full.includes('?') ? '&' : '?') + query;

    const headers: Record<string, string> = { accept: 'application/json', ...baseHeaders, ...lowerKeys(req.headers) };
    let body: string | undefined;
    if (req.body !== undefined) {
      headers['content-type'] = 'application/json';
      body = jsonBody(req.body);
    }
    const method = (req.method ?? (body === undefined ? 'GET' : 'POST')).toUpperCase();
    if (signing) {
      const u = new URL(full);
      Object.assign(headers, signRequest({ ...signing, method, pathAndQuery: u.pathname + u.search, body }));
    }
    const useCache = cache !== undefined && method === 'GET';
    const cached = useCache ? cache.get(full) : undefined;
    if (cached) headers['if-none-match'] = cached[0];

    const init: FetchInit = { method, headers };
    if (body !== undefined) init.body = body;
    const { res, text, truncated } = await exchangeText(transport, full, init, timeout, req.signal);

    let answerText = text;
    let contentType = res.headers.get('content-type') ?? '';
    let served = false;
    if (res.status === 304 && cached) {
      [, answerText, contentType] = cached;
      served = true;
    } else if (useCache && res.ok) {
      cache.delete(full);
      const etag = res.headers.get('etag');
      if (etag && !truncated) cache.set(full, [etag, text, contentType]);
    }
    const cut = truncated && !served;
    if (cut && res.ok) throw tooLong(MAX_ANSWER_BYTES);
    // An error body cut at the cap is kept as text: the status is the news.
    const parsed =
      answerText !== '' && !cut && contentType.toLowerCase().includes('json')
        ? parseJsonOrText(answerText)
        : answerText;
    if (!served && !res.ok) throw HttpError.fromBody(res.status, parsed);
    return parsed as T;
  }

  async function rpc<T>(method: string, params: unknown = [], opts: { signal?: AbortSignal } = {}): Promise<T> {
    rpcId += 1;
    const answer = await request<unknown>({
      method: 'POST',
      path: '/rpc',
      body: { jsonrpc: '2.0', id: rpcId, method, params },
      ...(opts.signal ? { signal: opts.signal } : {}),
    });
    if (isRecord(answer) && answer.error !== undefined && answer.error !== null) {
      const err = isRecord(answer.error) ? answer.error : {};
      const code = typeof err.code === 'number' ? err.code : 0;
      const message = typeof err.message === 'string' ? err.message : String(answer.error);
      throw new RpcError(code, message);
    }
    return (isRecord(answer) ? answer.result : undefined) as T;
  }

  const client: Client = Object.freeze({
    kind,
    url,
    network,
    fetch: transport,
    headers: baseHeaders,
    eventsPath,
    adminToken: options.adminToken,
    request,
    rpc,
  });
  if (cache) caches.set(client, cache);
  return client;
}
