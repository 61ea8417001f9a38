// Which issued coins the wallet trusts. A ticker proves nothing, so a coin
// counts as verified only when the issuer service of the network lists it
// and its signed log checks against the service's key, pinned on first use.
// A later change of that key is reported, never adopted on its own.
import { fromHex, toHex } from '../../../sdk/src/bytes.js';
import { sha3Hash } from '../../../sdk/src/hash.js';
import { isValidTicker } from '../../../sdk/src/address.js';
import type { Client } from '../../../sdk/src/http.js';
import { getIssuerAssetLog, getIssuerAssets, getIssuerKeys } from '../../../sdk/src/issuer.js';
import { verifyIssuerLog, type IssuerLogEntry } from '../../../sdk/src/issuer-log.js';
import type { NetworkName } from '../../../sdk/src/networks.js';
import { getAsset } from '../../../sdk/src/node-client.js';

import { emptyEntry, NATIVE_HEX, NATIVE_TICKERS } from './coins.js';
import { assets as assetRows, type CoinListItem } from './spendable.js';
import { accountOr, requireAccount, state, type WalletContext } from '../base/context.js';
import { WalletError } from '../base/errors.js';
import { extensions } from '../base/extensions.js';
import { displayText, tickerLabel } from '../base/format.js';
import { setIssuerServiceUrl as setServiceUrl } from '../base/issuers.js';
import { limited, runBounded } from '../base/helpers.js';
import { makeClient } from '../base/network.js';
import type { Warning } from '../send/preview.js';

export const REGISTRY_FRESH_MS = 300_000;
export const LOG_CHECK_FRESH_MS = 300_000;
const LOG_CHECK_BATCH = 8;
const ASSET_LINK_PREFIX = 'corvane:asset/';

export interface IssuerAssetEntry {
  asset: string;
  ticker?: string;
  issuer?: string;
  [field: string]: unknown;
}

export interface RegistryValue {
  ok: boolean;
  keyChanged?: true;
  url: string;
  assets: Map<string, IssuerAssetEntry>;
}

export interface CoinPrefs {
  shown: string[];
  hidden: string[];
  reported: string[];
  tickers: Record<string, string>;
}

export type Trust = 'native' | 'verified' | 'added' | 'unverified' | 'unchecked';

export interface LookAlike {
  asset: string;
  ticker: string;
  verified: boolean;
}

interface KnownCoin {
  asset: string;
  ticker: string | null;
  verified: boolean;
}

export interface CoinRow extends CoinListItem {
  trust: Trust;
  issuer?: string;
  hidden: boolean;
  reported: boolean;
  lookAlikes: LookAlike[];
}

export interface CoinListView {
  main: CoinRow[];
  unverified: CoinRow[];
  hidden: CoinRow[];
  issuerService: string;
  issuerServiceOk: boolean;
  issuerServiceKeyChanged: boolean;
}

interface Memory {
  registry?: { key: string; at: number; value: RegistryValue };
  logChecks: Map<string, { at: number; ok: boolean }>;
  // The service and key the log checks were made with; another drops them.
  checksFor?: string;
}

const memories = new WeakMap<WalletContext, Memory>();

function memory(ctx: WalletContext): Memory {
  let m = memories.get(ctx);
  if (!m) {
    m = { logChecks: new Map() };
    memories.set(ctx, m);
  }
  return m;
}

function dropCaches(ctx: WalletContext): void {
  const m = memory(ctx);
  m.registry = undefined;
  m.logChecks.clear();
}

export function install(ctx: WalletContext): void {
  extensions(ctx).coinWarnings = (client, ids) => coinWarnings(ctx, client, ids);
}

// ---- look-alike tickers

const SINGLE: Record<string, string> = {
  '0': 'O',
  Q: 'O',
  '1': 'I',
  L: 'I',
  '7': 'T',
  '5': 'S',
  '8': 'B',
  '2': 'Z',
  '6': 'G',
  '9': 'G',
  '4': 'A',
  '3': 'E',
  U: 'V',
};

export function tickerForm(ticker: string): string {
  const pairs = ticker.toUpperCase().replaceAll('RN', 'M').replaceAll('VV', 'W');
  return [...pairs].map((c) => SINGLE[c] ?? c).join('');
}

// A second coin under the very same ticker deceives at least as well as a
// near one, so equal tickers of different coins count too.
export function looksAlike(a: string, b: string): boolean {
  return tickerForm(a) === tickerForm(b);
}

// ---- the service and its key

export function issuerServiceUrl(ctx: WalletContext, net?: NetworkName): string {
  const s = state(ctx);
  return s.issuerServiceUrls[net ?? s.network] ?? '';
}

function pinnedKey(ctx: WalletContext, net: NetworkName): string | undefined {
  const k = state(ctx).issuerKeys[net];
  return typeof k === 'string' && k !== '' ? k : undefined;
}

export async function setIssuerServiceUrl(ctx: WalletContext, net: NetworkName, url: string): Promise<void> {
  try {
    await setServiceUrl(ctx, net, url);
  } finally {
    dropCaches(ctx);
  }
}

export async function trustIssuerServiceKey(ctx: WalletContext): Promise<void> {
  const net = state(ctx).network;
  try {
    await ctx.store.update((s) => {
      const keys = { ...s.issuerKeys };
      delete keys[net];
      s.issuerKeys = keys;
    });
  } finally {
    dropCaches(ctx);
    ctx.events.emit('change', { reason: 'settings' });
  }
}

function serviceClient(ctx: WalletContext, url: string): Client {
  return limited(ctx, makeClient(ctx, url, state(ctx).network));
}

function fingerprint(keyHex: string): string {
  return toHex(sha3Hash(fromHex(keyHex)));
}

export async function issuerRegistry(ctx: WalletContext, refresh = false): Promise<RegistryValue> {
  const net = state(ctx).network;
  const url = issuerServiceUrl(ctx);
  const key = `${net}|${url}`;
  const m = memory(ctx);
  const now = ctx.scheduler.now();
  if (!refresh && m.registry && m.registry.key === key && now - m.registry.at < REGISTRY_FRESH_MS)
    return m.registry.value;
  let value: RegistryValue;
  if (url === '') value = { ok: false, url: '', assets: new Map() };
  else {
    try {
      value = await fetchRegistry(ctx, net, url);
    } catch {
      value = { ok: false, url, assets: new Map() };
    }
  }
  m.registry = { key, at: now, value };
  return value;
}

async function fetchRegistry(ctx: WalletContext, net: NetworkName, url: string): Promise<RegistryValue> {
  const c = serviceClient(ctx, url);
  const [list, keys] = await Promise.all([getIssuerAssets(c), getIssuerKeys(c)]);
  const reported = String(keys.public_key ?? '').toLowerCase();
  if (!/^([0-9a-f]{2})+$/.test(reported)) throw new Error('the issuer service reports no key');
  const pinned = pinnedKey(ctx, net);
  if (pinned !== undefined && pinned !== reported) {
    if (!ctx.trustedIssuerKeys[net].includes(fingerprint(reported))) {
      ctx.events.emit(
        'error',
        new WalletError(
          'issuer-key-changed',
          `the issuer service at ${url} now signs with a different key; coins are shown as unchecked until you trust the new key`,
        ),
      );
      return { ok: false, keyChanged: true, url, assets: new Map() };
    }
  }
  if (pinned !== reported) {
    await ctx.store.update((s) => {
      s.issuerKeys = { ...s.issuerKeys, [net]: reported };
    });
    memory(ctx).logChecks.clear();
  }
  const assets = new Map<string, IssuerAssetEntry>();
  for (const e of Array.isArray(list) ? list : []) {
    if (!e || typeof e !== 'object') continue;
    const entry = e as IssuerAssetEntry;
    const id = String(entry.asset ?? '').toLowerCase();
    if (/^[0-9a-f]{64}$/.test(id)) assets.set(id, { ...entry, asset: id });
  }
  return { ok: true, url, assets };
}

export async function logVerifies(ctx: WalletContext, asset: string): Promise<boolean> {
  const net = state(ctx).network;
  const id = asset.toLowerCase();
  const cacheKey = `${net}|${id}`;
  const m = memory(ctx);
  const url = issuerServiceUrl(ctx);
  const key = pinnedKey(ctx, net);
  const checksFor = `${net}|${url}|${key ?? ''}`;
  if (m.checksFor !== checksFor) {
    m.logChecks.clear();
    m.checksFor = checksFor;
  }
  const now = ctx.scheduler.now();
  const held = m.logChecks.get(cacheKey);
  if (held && now - held.at < LOG_CHECK_FRESH_MS) return held.ok;
  let ok = false;
  if (url !== '' && key !== undefined) {
    try {
      const entries = (await getIssuerAssetLog(serviceClient(ctx, url), { asset: id })) as IssuerLogEntry[];
      ok = entries.length > 0 && verifyIssuerLog(entries, key) === -1;
    } catch {
      ok = false;
    }
  }
  // The key may have changed while the log was on its way.
  if (pinnedKey(ctx, net) === key) m.logChecks.set(cacheKey, { at: now, ok });
  return ok;
}

// ---- the person's choices

function readPrefs(v: unknown): CoinPrefs {
  const o = (v && typeof v === 'object' ? v : {}) as Partial<CoinPrefs>;
  const list = (x: unknown) => (Array.isArray(x) ? x.filter((i): i is string => typeof i === 'string') : []);
  const tickers: Record<string, string> = {};
  if (o.tickers && typeof o.tickers === 'object') {
    for (const [k, t] of Object.entries(o.tickers)) if (typeof t === 'string') tickers[k] = t;
  }
  return { shown: list(o.shown), hidden: list(o.hidden), reported: list(o.reported), tickers };
}

export function coinPrefs(ctx: WalletContext): CoinPrefs {
  const s = state(ctx);
  return readPrefs(s.coinPrefs[s.network]);
}

export async function setCoinPrefs(ctx: WalletContext, mutate: (p: CoinPrefs) => void): Promise<void> {
  const net = state(ctx).network;
  try {
    await ctx.store.update((s) => {
      const p = readPrefs(s.coinPrefs[net]);
      mutate(p);
      s.coinPrefs = { ...s.coinPrefs, [net]: p };
    });
  } finally {
    ctx.events.emit('change', { reason: 'settings' });
  }
}

const without = (list: string[], id: string) => list.filter((x) => x !== id);

export async function addCoin(
  ctx: WalletContext,
  client: Client,
  text: string,
): Promise<{ asset: string; ticker: string; name: string }> {
  let t = String(text ?? '').trim();
  if (t.slice(0, ASSET_LINK_PREFIX.length).toLowerCase() === ASSET_LINK_PREFIX)
    t = t.slice(ASSET_LINK_PREFIX.length).trim();
  if (t === '') throw new WalletError('unknown-asset', 'enter a ticker or asset id');
  let info;
  try {
    info = await getAsset(limited(ctx, client), { idOrTicker: t });
  } catch (e) {
    throw new WalletError('unknown-asset', `no coin ${t} on ${state(ctx).network}`, e);
  }
  const id = String(info.asset).toLowerCase();
  if (id === NATIVE_HEX || info.native === true) throw new WalletError('unknown-asset', 'CRVN is always shown');
  const ticker = isValidTicker(String(info.ticker ?? '')) ? String(info.ticker) : '';
  await setCoinPrefs(ctx, (p) => {
    if (!p.shown.includes(id)) p.shown.push(id);
    if (ticker !== '') p.tickers[id] = ticker;
    p.hidden = without(p.hidden, id);
    p.reported = without(p.reported, id);
  });
  return { asset: id, ticker, name: displayText(info.name ?? ticker) };
}

function isNative(id: string): boolean {
  return id === NATIVE_HEX || NATIVE_TICKERS.has(id.toUpperCase());
}

export async function hideCoin(ctx: WalletContext, asset: string): Promise<void> {
  const id = asset.trim().toLowerCase();
  if (isNative(id)) throw new WalletError('unknown-asset', 'CRVN cannot be hidden');
  await setCoinPrefs(ctx, (p) => {
    if (!p.hidden.includes(id)) p.hidden.push(id);
    p.shown = without(p.shown, id);
  });
}

export async function unhideCoin(ctx: WalletContext, asset: string): Promise<void> {
  const id = asset.trim().toLowerCase();
  await setCoinPrefs(ctx, (p) => {
    p.hidden = without(p.hidden, id);
    p.reported = without(p.reported, id);
  });
}

// Local only: nothing is sent anywhere.
export async function reportCoin(ctx: WalletContext, asset: string): Promise<void> {
  const id = asset.trim().toLowerCase();
  if (isNative(id)) throw new WalletError('unknown-asset', 'CRVN cannot be reported');
  await setCoinPrefs(ctx, (p) => {
    if (!p.hidden.includes(id)) p.hidden.push(id);
    if (!p.reported.includes(id)) p.reported.push(id);
    p.shown = without(p.shown, id);
  });
}

// ---- the list

function zeroRow(info: Awaited<ReturnType<typeof getAsset>>): CoinListItem {
  const id = String(info.asset).toLowerCase();
  return {
    ...emptyEntry(id, isValidTicker(String(info.ticker ?? '')) ? info.ticker : null, info.decimals ?? 0),
    name: displayText(info.name ?? info.ticker) || id.slice(0, 12),
    native: false,
    flags: { mintable: info.mintable === true, freezable: info.freezable === true, clawback: info.clawback === true },
    supply: { issued: info.issued, burned: info.burned, circulating: info.circulating, max: info.max_supply ?? null },
    issuerControls: { canMint: false, canFreezeOrClawback: false },
  };
}

export async function coinList(
  ctx: WalletContext,
  client: Client,
  options: { account?: number; refresh?: boolean } = {},
): Promise<CoinListView> {
  const account = accountOr(ctx, options.account);
  requireAccount(ctx, account);
  const [rows, registry] = await Promise.all([
    assetRows(ctx, client, { account }),
    issuerRegistry(ctx, options.refresh === true),
  ]);
  const prefs = coinPrefs(ctx);
  const have = new Set(rows.map((r) => r.asset));
  const c = limited(ctx, client);
  const extra = await runBounded(
    prefs.shown.filter((id) => !have.has(id)),
    async (id) => {
      try {
        return zeroRow(await getAsset(c, { idOrTicker: id }));
      } catch {
        return undefined;
      }
    },
  );
  for (const r of extra) {
    if (!r || have.has(r.asset)) continue;
    rows.push(r);
    have.add(r.asset);
  }

  const verified = new Map<string, boolean>();
  const listed = rows.filter((r) => !r.native && r.asset !== NATIVE_HEX && registry.assets.has(r.asset));
  for (let i = 0; i < listed.length; i += LOG_CHECK_BATCH) {
    const batch = listed.slice(i, i + LOG_CHECK_BATCH);
    const oks = await Promise.all(batch.map((r) => logVerifies(ctx, r.asset)));
    batch.forEach((r, n) => verified.set(r.asset, oks[n]!));
  }

  const universe: KnownCoin[] = rows.map((r) => ({
    asset: r.asset,
    ticker: r.ticker,
    verified: verified.get(r.asset) === true,
  }));
  for (const [id, e] of registry.assets) {
    if (!have.has(id))
      universe.push({ asset: id, ticker: typeof e.ticker === 'string' ? e.ticker : null, verified: true });
  }

  const shown = new Set(prefs.shown);
  const hidden = new Set(prefs.hidden);
  const reported = new Set(prefs.reported);
  const out: CoinRow[] = rows.map((r) => {
    const native = r.native || r.asset === NATIVE_HEX;
    const trust: Trust = native
      ? 'native'
      : verified.get(r.asset) === true
        ? 'verified'
        : shown.has(r.asset)
          ? 'added'
          : registry.ok
            ? 'unverified'
            : 'unchecked';
    const lookAlikes: LookAlike[] = [];
    if (!native && r.ticker) {
      for (const u of universe)
        if (u.asset !== r.asset && u.ticker !== null && looksAlike(r.ticker, u.ticker))
          lookAlikes.push({ ...u, ticker: u.ticker });
    }
    lookAlikes.sort((a, b) => Number(b.verified) - Number(a.verified));
    const issuer = trust === 'verified' ? displayText(registry.assets.get(r.asset)?.issuer) || undefined : undefined;
    return {
      ...r,
      trust,
      ...(typeof issuer === 'string' ? { issuer } : {}),
      hidden: hidden.has(r.asset),
      reported: reported.has(r.asset),
      lookAlikes: lookAlikes.map((l) => ({ ...l })),
    };
  });
  out.sort((a, b) => {
    if (a.trust === 'native' || b.trust === 'native') return a.trust === 'native' ? (b.trust === 'native' ? 0 : -1) : 1;
    return (a.ticker ?? a.asset).localeCompare(b.ticker ?? b.asset);
  });
  return {
    main: out.filter((r) => !r.hidden && r.trust !== 'unverified'),
    unverified: out.filter((r) => !r.hidden && r.trust === 'unverified'),
    hidden: out.filter((r) => r.hidden),
    issuerService: registry.url,
    issuerServiceOk: registry.ok,
    issuerServiceKeyChanged: registry.keyChanged === true,
  };
}

// ---- warnings for previews

export async function coinWarnings(ctx: WalletContext, client: Client, ids: readonly string[]): Promise<Warning[]> {
  const warnings: Warning[] = [];
  const distinct = [...new Set(ids.map((a) => a.toLowerCase()))].filter((a) => a !== NATIVE_HEX);
  if (distinct.length === 0) return warnings;
  let registry: RegistryValue;
  try {
    registry = await issuerRegistry(ctx);
  } catch {
    return warnings;
  }
  const prefs = coinPrefs(ctx);
  const c = limited(ctx, client);
  for (const id of distinct) {
    let info;
    try {
      info = await getAsset(c, { idOrTicker: id });
    } catch {
      continue;
    }
    const ticker = tickerLabel(id, info.ticker);
    if (registry.ok) {
      const ok = registry.assets.has(id) && (await logVerifies(ctx, id));
      if (!ok && !prefs.shown.includes(id)) {
        warnings.push({
          code: 'unverified-asset',
          severity: 'caution',
          asset: id,
          message: `${ticker} is not verified by the issuer service. Make sure it is the coin you mean (asset ${id.slice(0, 12)}…).`,
        });
      }
    }
    const alike = [...registry.assets.values()].filter(
      (e) => e.asset !== id && typeof e.ticker === 'string' && looksAlike(ticker, e.ticker),
    );
    if (alike.length > 0) {
      const names = alike
        .map((e) => `${tickerLabel(e.asset, String(e.ticker))} (${displayText(e.issuer) || 'unknown issuer'})`)
        .join(', ');
      warnings.push({
        code: 'lookalike-ticker',
        severity: 'danger',
        asset: id,
        message: `${ticker} looks like ${names} but is a different coin. Check the asset id before you continue.`,
      });
    }
  }
  return warnings;
}
