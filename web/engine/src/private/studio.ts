// The voting site's client: where the site is, how its answers are read, and
// the disclosure keys that issuers of freezable coins publish there. Private
// payments (which need the disclosure keys) and votes both build on it.
import { fromHex, utf8Decode } from '../../../sdk/src/bytes.js';
import { RECEIVE_KEY_BYTES } from '../../../sdk/src/conf/index.js';
import type { FetchLike, FetchResponse } from '../../../sdk/src/http.js';
import type { NetworkName } from '../../../sdk/src/networks.js';

import { state, type WalletContext } from '../base/context.js';
import { checkNodeUrl, DEFAULT_STUDIO_URLS } from '../base/defaults.js';
import { checkNetworkName } from '../base/network.js';

// Answers of the site are small; anything larger is not read.
const MAX_SITE_ANSWER = 1 << 20;
export const ASSET_HEX = /^[0-9a-f]{64}$/;

function studioUrls(ctx: WalletContext): Record<string, string> {
  const v = state(ctx).studioUrls;
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, string>) : {};
}

export function studioUrl(ctx: WalletContext): string {
  const net = state(ctx).network;
  return studioUrls(ctx)[net] ?? DEFAULT_STUDIO_URLS[net];
}

export async function setStudioUrl(ctx: WalletContext, network: string, url: string): Promise<void> {
  const net: NetworkName = checkNetworkName(network);
  const text = String(url).trim();
  const clean = text === '' ? '' : checkNodeUrl(text);
  try {
    await ctx.store.update((s) => {
      s.studioUrls = { ...studioUrls(ctx), [net]: clean };
    });
  } finally {
    ctx.events.emit('change', { reason: 'settings' });
  }
}

export function fetchOf(ctx: WalletContext): FetchLike {
  return ctx.fetch ?? ((url, init) => (globalThis as unknown as { fetch: FetchLike }).fetch(url, init));
}

export async function bodyText(res: FetchResponse): Promise<string> {
  if (res.body) {
    const reader = res.body.getReader();
    const parts: Uint8Array[] = [];
    let n = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      n += value.length;
      if (n > MAX_SITE_ANSWER) {
        await reader.cancel().catch(() => undefined);
        throw new Error('the answer of the voting site is too large');
      }
      parts.push(value);
    }
    const all = new Uint8Array(n);
    let off = 0;
    for (const p of parts) {
      all.set(p, off);
      off += p.length;
    }
    return utf8Decode(all);
  }
  const t = res.text ? await res.text() : '';
  if (t.length > MAX_SITE_ANSWER) throw new Error('the answer of the voting site is too large');
  return t;
}

export async function getJson(ctx: WalletContext, url: string): Promise<{ ok: boolean; value: unknown }> {
  const res = await fetchOf(ctx)(url, { method: 'GET', headers: { accept: 'application/json' } });
  const text = await bodyText(res);
  if (!res.ok) return { ok: false, value: undefined };
  return { ok: true, value: JSON.parse(text) as unknown };
}

export const siteOf = (url: string) => url.replace(/\/+$/, '');

export async function disclosureKey(ctx: WalletContext, asset: string): Promise<Uint8Array | undefined> {
  const site = siteOf(studioUrl(ctx));
  if (site === '' || typeof asset !== 'string' || !ASSET_HEX.test(asset)) return undefined;
  try {
    const answer = await getJson(ctx, `${site}/api/public/assets/${asset}/disclosure`);
    if (!answer.ok) return undefined;
    const ek = (answer.value as { ek?: unknown } | null)?.ek;
    if (typeof ek !== 'string' || ek.length !== 2 * RECEIVE_KEY_BYTES || !/^[0-9a-fA-F]+$/.test(ek)) return undefined;
    return fromHex(ek.toLowerCase());
  } catch {
    return undefined;
  }
}
