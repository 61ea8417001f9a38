// Watch-only account exports: the addresses of an account, no keys, for the
// online half of an air-gapped signer. The signer makes one; the online
// program reads it back from its animated UR code or its JSON.
import { addressToLock } from '../../../sdk/src/address.js';
import { fromHex, toHex, utf8Decode, utf8Encode } from '../../../sdk/src/bytes.js';
import { sha256Hash } from '../../../sdk/src/hash.js';

import { addressOf, ensureCache, ensurePlain, plainCache } from '../chain/addresses.js';
import { accountOr, requireAccount, requireUnlocked, state, type WalletContext } from '../base/context.js';
import { isNetworkName } from '../base/defaults.js';
import { WalletError } from '../base/errors.js';
import { UrDecoder, UrEncoder } from './ur.js';

export const ACCOUNT_UR_TYPE = 'corvane-account';
export const DEFAULT_EXPORT_COUNT = 50;
export const MAX_EXPORT_COUNT = 1000;

export interface AccountExport {
  v: 1;
  network: string;
  account: number;
  name: string;
  receive: string[];
  change: string[];
  id: string;
}

export function identityId(identityPublicKeyHex: string): string {
  return toHex(sha256Hash(fromHex(identityPublicKeyHex))).slice(0, 16);
}

export function exportCount(count: number | undefined): number {
  const n = Math.floor(count ?? DEFAULT_EXPORT_COUNT);
  if (Number.isNaN(n)) return DEFAULT_EXPORT_COUNT;
  return Math.min(MAX_EXPORT_COUNT, Math.max(1, n));
}

export async function exportWatchOnly(
  ctx: WalletContext,
  options: { account?: number; count?: number } = {},
): Promise<{ export: AccountExport; encoder: UrEncoder }> {
  const account = accountOr(ctx, options.account);
  requireAccount(ctx, account);
  requireUnlocked(ctx);
  const n = exportCount(options.count);
  const cache = await ensureCache(ctx, account, n, n);
  if (!cache || cache.receive.length < n || cache.change.length < n) {
    throw new WalletError('locked', 'unlock the wallet to derive the addresses to export');
  }
  let identityKey = plainCache(ctx, account)?.identityPublicKey ?? '';
  if (!identityKey) identityKey = (await ensurePlain(ctx, account, 1, 1))?.identityPublicKey ?? '';
  if (!identityKey) throw new WalletError('locked', 'unlock the wallet once to derive this account');
  const s = state(ctx);
  const entry = s.accounts.find((a) => a.index === account)!;
  const exp: AccountExport = {
    v: 1,
    network: s.network,
    account,
    name: entry.name || `Account ${account + 1}`,
    receive: cache.receive.slice(0, n).map((k) => addressOf(ctx, k)),
    change: cache.change.slice(0, n).map((k) => addressOf(ctx, k)),
    id: identityId(identityKey),
  };
  return { export: exp, encoder: new UrEncoder(ACCOUNT_UR_TYPE, utf8Encode(JSON.stringify(exp))) };
}

const unsupported = () => new WalletError('invalid-export', 'unsupported account export');

function isAddressList(v: unknown): v is string[] {
  return Array.isArray(v) && v.length > 0 && v.length <= MAX_EXPORT_COUNT && v.every((a) => typeof a === 'string');
}

// Texts are fed to one decoder in order; their UR errors pass through.
export function readAccountExport(input: Uint8Array | string | readonly string[]): AccountExport {
  let json: Uint8Array;
  if (input instanceof Uint8Array) {
    json = input;
  } else {
    const texts = typeof input === 'string' ? [input] : input;
    const dec = new UrDecoder();
    for (const t of texts) {
      if (dec.isComplete) break;
      dec.receive(t);
    }
    if (!dec.isComplete || dec.type !== ACCOUNT_UR_TYPE) {
      throw new WalletError('invalid-export', 'not a complete Corvane account export');
    }
    json = dec.payload;
  }
  let raw: unknown;
  try {
    raw = JSON.parse(utf8Decode(json));
  } catch (e) {
    throw new WalletError('invalid-export', 'account export is not valid JSON', e);
  }
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) throw unsupported();
  const r = raw as Record<string, unknown>;
  if (r['v'] !== 1 || !isAddressList(r['receive']) || !isAddressList(r['change'])) throw unsupported();
  const network = r['network'];
  const account = r['account'];
  if (!isNetworkName(network) || typeof account !== 'number' || !Number.isSafeInteger(account) || account < 0)
    throw unsupported();
  const name = typeof r['name'] === 'string' ? r['name'] : `Account ${account + 1}`;
  const id = typeof r['id'] === 'string' ? r['id'] : '';
  for (const a of [...r['receive'], ...r['change']]) addressToLock(a, network);
  return { v: 1, network, account, name, receive: [...r['receive']], change: [...r['change']], id };
}
