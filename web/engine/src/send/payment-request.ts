// Payment requests pasted or scanned, and the check that a checkout's terms
// are still the merchant's: the wallet pays only what the merchant's own
// invoice, fetched from a payment service the wallet trusts, still asks.
import { withTimeout } from '../../../sdk/src/bytes.js';
import { isNativeTicker, isValidAddress } from '../../../sdk/src/address.js';
import { decodeReceiveKey } from '../../../sdk/src/conf/envelope.js';
import { readAnswerText, type FetchInit, type FetchLike, type FetchResponse } from '../../../sdk/src/http.js';
import type { NetworkName } from '../../../sdk/src/networks.js';

import { NATIVE_ASSET } from '../hosted/channels.js';
import { payOrigin } from '../base/endpoints.js';
import { displayText, tickerLabel } from '../base/format.js';

export const MAX_REQUEST_LENGTH = 4096;
export const CHECKOUT_TIMEOUT_MS = 5000;
export const MAX_CHECKOUT_ANSWER = 128_000;

export type PaymentRequest =
  | { type: 'instant'; raw: string }
  | {
      type: 'onchain';
      raw: string;
      address: string;
      amount?: string;
      asset?: string;
      network: string;
      checkout?: string;
      receiveKey?: string;
    };

export type OnchainRequest = Extract<PaymentRequest, { type: 'onchain' }>;

const SINGLE = ['amount', 'asset', 'network', 'checkout', 'ck'] as const;

export function parsePaymentRequest(text: string, network: NetworkName): PaymentRequest {
  const raw = String(text).trim();
  if (raw.length > MAX_REQUEST_LENGTH) throw new Error('payment request is too long');
  if (/^duvuvevovo:/i.test(raw)) return { type: 'instant', raw };
  let addressPart = raw;
  let query = '';
  if (/^corvane:/i.test(raw)) {
    const rest = raw.slice('corvane:'.length);
    const q = rest.indexOf('?');
    addressPart = q < 0 ? rest : rest.slice(0, q);
    query = q < 0 ? '' : rest.slice(q + 1);
  }
  let address: string;
  try {
    address = decodeURIComponent(addressPart);
  } catch {
    throw new Error(`payment address is not valid on ${network}`);
  }
  if (!isValidAddress(address, network)) throw new Error(`payment address is not valid on ${network}`);
  const params = new URLSearchParams(query);
  for (const name of SINGLE) {
    if (params.getAll(name).length > 1) throw new Error(`duplicate payment parameter: ${name}`);
  }
  const requested = params.get('network');
  if (requested !== null && requested !== network)
    throw new Error(`payment request is for ${requested}, wallet is on ${network}`);
  const out: OnchainRequest = { type: 'onchain', raw, address, network };
  const amount = params.get('amount');
  if (amount !== null) {
    if (!/^(0|[1-9]\d*)(\.\d+)?$/.test(amount) || !/[1-9]/.test(amount))
      throw new Error('payment amount must be a positive decimal');
    out.amount = amount;
  }
  const asset = params.get('asset');
  if (asset !== null) {
    if (/^[0-9a-fA-F]{64}$/.test(asset)) out.asset = asset.toLowerCase();
    else if (/^[A-Za-z][A-Za-z0-9]{1,9}$/.test(asset)) out.asset = asset;
    else throw new Error('payment asset must be a ticker or 32-byte asset id');
  }
  const checkout = params.get('checkout');
  if (checkout !== null) out.checkout = checkout;
  const ck = params.get('ck');
  if (ck !== null) {
    try {
      decodeReceiveKey(ck);
    } catch {
      throw new Error('payment request has an invalid receive key');
    }
    out.receiveKey = ck;
  }
  return out;
}

export interface CheckoutInfo {
  currency?: string;
  feeSponsorUrl?: string;
  merchant: string;
  verifiedDomain?: string;
  expiresAt: string;
  ticker: string;
  asset: string;
  amount: string;
  network: string;
  freezable: boolean;
  clawback: boolean;
  source: string;
}

export interface VerifyCheckoutOptions {
  fetch?: FetchLike;
  trustedOrigins?: readonly string[];
  // Milliseconds since the epoch.
  now?: number;
  // The asset id of a ticker the wallet knows (the coin list); the native
  // coin's tickers are always known.
  resolveTicker?: (ticker: string) => string | undefined;
  // The invoice as the person reviewed it: asked again before paying, the
  // merchant must still state the same terms under the same name.
  reviewed?: CheckoutInfo;
}

const UNTRUSTED = 'This checkout origin is not trusted by the wallet';
const UNVERIFIED = 'Could not verify the merchant invoice';
const EXPIRED = 'This invoice has expired or no longer accepts payment';
const CHANGED = 'Invoice terms changed; reopen checkout before paying';
const INVALID = 'Invalid merchant invoice';
const LOCAL_HOSTS = new Set(['127.0.0.1', 'localhost']);

function originOf(text: string): string | undefined {
  try {
    return new URL(text).origin;
  } catch {
    return undefined;
  }
}

// 10.500 and 10.5 are the same amount; 010 is not 10 (requests refuse it).
function normalAmount(text: string): string {
  return text.includes('.') ? text.replace(/0+$/, '').replace(/\.$/, '') : text;
}

// The id the request pays: absent means the native coin, a ticker is the id
// the wallet knows it by, and an unknown ticker matches nothing.
function requestAsset(asset: string | undefined, resolve: VerifyCheckoutOptions['resolveTicker']): string | undefined {
  if (asset === undefined) return NATIVE_ASSET;
  if (/^[0-9a-fA-F]{64}$/.test(asset)) return asset.toLowerCase();
  if (isNativeTicker(asset)) return NATIVE_ASSET;
  return resolve?.(asset)?.toLowerCase();
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

export async function verifyCheckout(
  request: OnchainRequest,
  options: VerifyCheckoutOptions = {},
): Promise<CheckoutInfo | undefined> {
  if (request.checkout === undefined) return undefined;
  let u: URL;
  try {
    u = new URL(request.checkout);
  } catch {
    throw new Error(UNTRUSTED);
  }
  const m = /^\/i\/([A-Za-z0-9_-]+)$/.exec(u.pathname);
  if (
    u.username !== '' ||
    u.password !== '' ||
    u.search !== '' ||
    u.hash !== '' ||
    /[?#]/.test(request.checkout) ||
    !m
  ) {
    throw new Error(UNTRUSTED);
  }
  const id = m[1]!;
  const trusted = new Set<string>();
  const built = payOrigin(request.network);
  for (const o of [...(built ? [built] : []), ...(options.trustedOrigins ?? [])]) {
    const origin = originOf(o);
    if (origin?.startsWith('https://')) trusted.add(origin);
  }
  const okHttps = u.protocol === 'https:' && trusted.has(u.origin);
  const okLocal = request.network === 'regtest' && u.protocol === 'http:' && LOCAL_HOSTS.has(u.hostname);
  if (!okHttps && !okLocal) throw new Error(UNTRUSTED);

  const fetch = options.fetch ?? ((url, init) => (globalThis as unknown as { fetch: FetchLike }).fetch(url, init));
  const target = `${u.origin}/public/v1/invoices/${id}`;
  const text = await withTimeout(CHECKOUT_TIMEOUT_MS, async (signal) => {
    // The platform's fetch honours these; a transport that follows a redirect
    // anyway is caught by the checks of the answer.
    const init = {
      method: 'GET',
      headers: { accept: 'application/json' },
      signal,
      redirect: 'error',
      credentials: 'omit',
      cache: 'no-store',
    } as FetchInit;
    let res: FetchResponse;
    try {
      res = await fetch(target, init);
    } catch {
      throw new Error(UNVERIFIED);
    }
    const moved = res as FetchResponse & { redirected?: boolean; url?: string };
    if (
      !res.ok ||
      res.status < 200 ||
      res.status > 299 ||
      moved.redirected === true ||
      (moved.url && moved.url !== target)
    ) {
      throw new Error(UNVERIFIED);
    }
    const { text, truncated } = await readAnswerText(res, MAX_CHECKOUT_ANSWER * 4);
    if (truncated || text.length > MAX_CHECKOUT_ANSWER) throw new Error('Invoice response is too large');
    return text;
  });
  let inv: unknown;
  try {
    inv = JSON.parse(text);
  } catch {
    throw new Error(INVALID);
  }
  if (!isObj(inv)) throw new Error(INVALID);

  const now = options.now ?? Date.now();
  const expires =
    typeof inv.expires_at === 'string' || typeof inv.expires_at === 'number' ? new Date(inv.expires_at).getTime() : NaN;
  if ((inv.status !== 'open' && inv.status !== 'partial') || !Number.isFinite(expires) || expires <= now)
    throw new Error(EXPIRED);

  const asset = isObj(inv.asset) ? inv.asset : {};
  const invoiceAsset = typeof asset.id === 'string' ? asset.id.toLowerCase() : undefined;
  const remaining = inv.amount_remaining;
  if (
    inv.network !== request.network ||
    inv.address !== request.address ||
    invoiceAsset === undefined ||
    invoiceAsset !== requestAsset(request.asset, options.resolveTicker) ||
    typeof remaining !== 'string' ||
    request.amount === undefined ||
    normalAmount(remaining) !== normalAmount(request.amount)
  ) {
    throw new Error(CHANGED);
  }
  const store = isObj(inv.store) ? inv.store : {};
  const merchant = displayText(store.name);
  if (merchant === '' || typeof asset.ticker !== 'string') throw new Error(INVALID);

  const info: CheckoutInfo = {
    merchant,
    expiresAt: String(inv.expires_at),
    ticker: checkoutTicker(invoiceAsset, asset.ticker),
    asset: invoiceAsset,
    amount: remaining,
    network: request.network,
    freezable: asset.freezable === true || inv.freezable === true,
    clawback: asset.clawback === true || inv.clawback === true,
    source: u.origin,
  };
  const sponsor = isObj(inv.fee_sponsor) ? inv.fee_sponsor.offer_url : undefined;
  if (typeof sponsor === 'string') {
    try {
      const s = new URL(sponsor);
      if (
        s.origin === u.origin &&
        s.pathname === `/public/v1/invoices/${id}/sponsor` &&
        s.search === '' &&
        s.hash === '' &&
        !/[?#]/.test(sponsor)
      ) {
        info.feeSponsorUrl = s.href;
      }
    } catch {
      // not kept
    }
  }
  if (typeof asset.currency === 'string' && /^[A-Z]{3}$/.test(asset.currency)) info.currency = asset.currency;
  const domain = displayText(store.verified_domain);
  if (domain) info.verifiedDomain = domain;
  if (options.reviewed && !sameTerms(options.reviewed, info)) throw new Error(CHANGED);
  return info;
}

// The native coin keeps the network's own ticker (RCRVN on regtest) and no
// other name; an issued coin reads as the wallet labels it.
function checkoutTicker(asset: string, ticker: string): string {
  if (asset !== NATIVE_ASSET) return tickerLabel(asset, ticker);
  return isNativeTicker(ticker) ? ticker.toUpperCase() : tickerLabel(asset);
}

// Everything the invoice showed the person but its expiry, which the service
// may extend; a merchant renamed or a coin relabelled is another invoice.
function sameTerms(a: CheckoutInfo, b: CheckoutInfo): boolean {
  const shown = (c: CheckoutInfo) =>
    JSON.stringify([
      c.merchant,
      c.verifiedDomain ?? '',
      c.ticker,
      c.asset,
      normalAmount(c.amount),
      c.network,
      c.freezable,
      c.clawback,
      c.currency ?? '',
      c.feeSponsorUrl ?? '',
      c.source,
    ]);
  return shown(a) === shown(b);
}
