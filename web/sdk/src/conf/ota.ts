// One-time receive: a hidden coin paid to a guard lock that depends on the
// coin's own seed, so that only the recipient recognises it, and the block
// scanner that finds such coins.
import { addressToLock } from '../address.js';
import { bytesEqual, fromHex, toHex } from '../bytes.js';
import { HttpError } from '../errors.js';
import { Guard, GUARD_LOCK_KIND, guardLock } from '../guard-nodes.js';
import { sha256Hash, taggedHash } from '../hash.js';
import type { Client } from '../http.js';
import { encodeLock, LockKind, type Lock } from '../lock.js';
import { getConfidentialCoin, getNetworkOf, getRawTx } from '../node-client.js';
import type { SigningKey } from '../sign.js';
import { openEnvelope, privateReceiveLink } from './envelope.js';
import { CONF_MAGIC, findConfidentialSection, type HiddenCoin } from './section.js';

export function otaPreimage(seed: Uint8Array): Uint8Array {
  if (seed.length !== 32) throw new RangeError('a coin seed is 32 bytes');
  return taggedHash('CRVN-OTA-1/preimage', seed);
}

export function otaGuard(spend: Lock, seed: Uint8Array): Guard {
  if (spend.kind !== LockKind.PUBKEY_HASH && spend.kind !== LockKind.MULTISIG_HASH) {
    throw new RangeError('the spend address is a plain or multisig address');
  }
  return Guard.and(Guard.addr(spend), Guard.sha256(sha256Hash(otaPreimage(seed))));
}

export function otaLock(spend: Lock, seed: Uint8Array): Lock {
  return guardLock(otaGuard(spend, seed));
}

export function isOtaLock(lock: Lock, spend: Lock, seed: Uint8Array): boolean {
  try {
    return bytesEqual(encodeLock(lock), encodeLock(otaLock(spend, seed)));
  } catch {
    return false;
  }
}

export function otaSpend(
  key: SigningKey,
  spend: Lock,
  seed: Uint8Array,
): { node: Guard; keys: SigningKey[]; preimages: Uint8Array[] } {
  return { node: otaGuard(spend, seed), keys: [key], preimages: [otaPreimage(seed)] };
}

export function otaReceiveLink(address: string, ek: Uint8Array): string {
  return `${privateReceiveLink(address, ek)}&ota=1`;
}

// ---- the scanner

export interface FoundCoin {
  txid: Uint8Array;
  index: number;
  coin: HiddenCoin;
  amount: bigint;
  seed: Uint8Array;
  pending: false;
}

// Where a scan goes on: the block height and the position of the next
// transaction in that block.
export interface ScanCursor {
  height: number;
  start: number;
}

export interface OneTimeScan {
  coins: FoundCoin[];
  // Where the next run starts; null once the whole range was read.
  next: ScanCursor | null;
  // The failed request that stopped this run early, if one did. Nothing after
  // the cursor was judged, so a retry from `next` loses no coin.
  error?: unknown;
}

export interface ScanOptions {
  from: number;
  to: number;
  dk: Uint8Array;
  spend: Lock | string;
  // Resume a run that stopped; it must lie within from..to.
  resume?: ScanCursor;
  // Block pages fetched per run at most.
  maxPages?: number;
  signal?: AbortSignal;
}

export const SCAN_PAGE = 100;
export const DEFAULT_SCAN_PAGES = 200;
const MAGIC_HEX = toHex(CONF_MAGIC);

interface BlockTx {
  txid?: unknown;
  outputs?: unknown;
}

function mayCarrySection(tx: BlockTx): boolean {
  if (!Array.isArray(tx.outputs)) return false;
  return tx.outputs.some((o: unknown) => {
    const out = o as { lock?: unknown; burn_data?: unknown };
    return out.lock === 'burn' && typeof out.burn_data === 'string' && out.burn_data.startsWith(MAGIC_HEX);
  });
}

// A coin the node says it does not have is spent; any other failure tells
// nothing about the coin.
function isMissing(e: unknown): boolean {
  return e instanceof HttpError && (e.status === 404 || e.status === 410);
}

class StopScan {
  constructor(readonly error: unknown) {}
}

async function attempt<T>(f: () => Promise<T>): Promise<T> {
  try {
    return await f();
  } catch (e) {
    throw new StopScan(e);
  }
}

export async function scanOneTimeCoins(client: Client, options: ScanOptions): Promise<OneTimeScan> {
  const sig = options.signal ? { signal: options.signal } : {};
  const found: FoundCoin[] = [];
  let cursor: ScanCursor = options.resume ? { ...options.resume } : { height: options.from, start: 0 };
  const maxPages = options.maxPages ?? DEFAULT_SCAN_PAGES;
  let pages = 0;
  try {
    const network = await attempt(() => getNetworkOf(client, sig));
    const spend = typeof options.spend === 'string' ? addressToLock(options.spend, network) : options.spend;
    while (cursor.height <= options.to) {
      if (pages >= maxPages) return { coins: found, next: cursor };
      const height = cursor.height;
      const start = cursor.start;
      const page = await attempt(() =>
        client.request<{ txs?: BlockTx[]; txs_next?: number | null }>({
          path: `/v1/blocks/${height}`,
          query: { txs: 'full', start, limit: SCAN_PAGE },
          ...sig,
        }),
      );
      pages++;
      const txs = Array.isArray(page?.txs) ? page.txs : [];
      for (let k = 0; k < txs.length; k++) {
        const entry = txs[k]!;
        if (mayCarrySection(entry) && typeof entry.txid === 'string') {
          const coins = await coinsOfTx(client, network, entry.txid, height, options.dk, spend, sig);
          found.push(...coins);
        }
        cursor = { height, start: start + k + 1 };
      }
      const next = page?.txs_next;
      if (typeof next === 'number' && Number.isInteger(next) && next > start) cursor = { height, start: next };
      else cursor = { height: height + 1, start: 0 };
    }
    return { coins: found, next: null };
  } catch (e) {
    if (e instanceof StopScan) return { coins: found, next: cursor, error: e.error };
    throw e;
  }
}

// The coins of one transaction, all or none: a failed lookup stops the run
// before this transaction, so the next run reads it again whole.
async function coinsOfTx(
  client: Client,
  network: Awaited<ReturnType<typeof getNetworkOf>>,
  txidHex: string,
  height: number,
  dk: Uint8Array,
  spend: Lock,
  sig: { signal?: AbortSignal },
): Promise<FoundCoin[]> {
  const raw = await attempt(() => getRawTx(client, { txid: txidHex, ...sig }));
  const section = findConfidentialSection(raw.tx);
  if (!section) return [];
  const txid = fromHex(txidHex);
  const out: FoundCoin[] = [];
  for (let index = 0; index < section.outputs.length; index++) {
    const o = section.outputs[index]!;
    if (o.lock.kind !== GUARD_LOCK_KIND) continue;
    for (const envelope of o.envelopes) {
      const opened = await openEnvelope(dk, network, o.coin, envelope);
      if (opened.status !== 'opened') continue;
      if (!isOtaLock(o.lock, spend, opened.coinSeed)) break;
      let live = true;
      await attempt(async () => {
        try {
          await getConfidentialCoin(client, { txid: txidHex, index, ...sig });
        } catch (e) {
          if (!isMissing(e)) throw e;
          live = false;
        }
      });
      if (live) {
        out.push({
          txid,
          index,
          coin: { asset: o.asset, lock: o.lock, coin: o.coin, height },
          amount: opened.amount,
          seed: opened.coinSeed,
          pending: false,
        });
      }
      break;
    }
  }
  return out;
}
