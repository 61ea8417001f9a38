// Paying an issued coin through a shop that pays the network fee: the shop
// builds the transaction over coins the wallet offers, the wallet checks
// that it takes exactly the payment and nothing else of the person's, shows
// it, signs its own inputs and hands it back for the shop to complete.
import { addressOrUndefined, parseAddress } from '../../../sdk/src/address.js';
import { bytesEqual, toHex, withTimeout } from '../../../sdk/src/bytes.js';
import { readAnswerText, type FetchLike } from '../../../sdk/src/http.js';
import type { Lock } from '../../../sdk/src/lock.js';
import { getNetwork } from '../../../sdk/src/networks.js';
import { pstFromBase64, pstToBase64, type Pst } from '../../../sdk/src/pst.js';
import { pstSign, pstSpentOutputs } from '../../../sdk/src/pst-ops.js';
import { checkSponsoredTx } from '../../../sdk/src/sponsored.js';
import { computeTxid, encodeTransaction } from '../../../sdk/src/transaction.js';

import { freshChange, lockKey, setUsage, usage } from '../chain/addresses.js';
import { NATIVE_HEX, resolveAsset } from '../chain/coins.js';
import { sendableCoins } from '../chain/spendable.js';
import { requireAccount, state, type WalletContext } from '../base/context.js';
import { WalletError } from '../base/errors.js';
import { extensions } from '../base/extensions.js';
import { parseAmount, spentToJson } from '../base/helpers.js';
import { checkedClient } from '../base/network.js';
import { buildPreview, previewContext } from './preview.js';
import {
  changeIndexOf,
  isOwnLockKey,
  keysFor,
  record,
  type PreparedEntry,
  type PreparedTx,
  type SendResult,
} from './send.js';
import { lastResultOf, markDirty, sync, type PendingTx } from '../chain/sync.js';

export const MAX_SPONSORED_COINS = 20;
export const OFFER_TIMEOUT_MS = 15_000;
export const SUBMIT_TIMEOUT_MS = 20_000;

export interface SponsorRecord {
  submitUrl: string;
  sponsorship: string;
  pst: Pst;
  fee: bigint;
  fetch: FetchLike;
}

export interface SponsoredOptions {
  account?: number;
  offerUrl: string;
  address: string;
  amount: string | bigint | number;
  asset: string;
  fetch?: FetchLike;
}

function checkOfferUrl(url: string, network: string): URL {
  let u: URL;
  try {
    u = new URL(url);
  } catch (e) {
    throw new WalletError('sponsor-untrusted', 'the fee offer must come over https', e);
  }
  const local =
    network === 'regtest' && u.protocol === 'http:' && (u.hostname === 'localhost' || u.hostname === '127.0.0.1');
  if (u.protocol !== 'https:' && !local)
    throw new WalletError('sponsor-untrusted', 'the fee offer must come over https');
  return u;
}

async function postJson(
  fetchFn: FetchLike,
  url: string,
  body: unknown,
  ms: number,
): Promise<{ ok: boolean; status: number; body: Record<string, unknown> }> {
  return withTimeout(ms, async (signal) => {
    const res = await fetchFn(url, {
      method: 'POST',
      credentials: 'omit',
      redirect: 'error',
      cache: 'no-store',
      headers: { 'content-type': 'application/json', accept: 'application/json' },
      body: JSON.stringify(body),
      signal,
    } as never);
    let parsed: unknown;
    try {
      parsed = JSON.parse((await readAnswerText(res)).text);
    } catch {
      // a body that is not JSON (or too large) counts as empty
      parsed = undefined;
    }
    const record =
      typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed)
        ? (parsed as Record<string, unknown>)
        : {};
    return { ok: res.ok, status: res.status, body: record };
  });
}

const refused = (reason: string) => new WalletError('sponsor-refused', `the shop's transaction was refused: ${reason}`);

export async function prepareSponsoredPayment(ctx: WalletContext, options: SponsoredOptions): Promise<PreparedTx> {
  const account = options.account ?? state(ctx).selectedAccount;
  requireAccount(ctx, account);
  const network = state(ctx).network;
  const offer = checkOfferUrl(String(options.offerUrl ?? ''), network);
  const client = await checkedClient(ctx);

  const asset = await resolveAsset(ctx, client, options.asset);
  if (asset.hex === NATIVE_HEX) throw new WalletError('sponsor-native', 'CRVN payments pay their own fee');
  const amount = parseAmount(options.amount, asset.decimals);
  const to = String(options.address ?? '').trim();
  let recipient: Lock;
  try {
    recipient = parseAddress(to, network).lock;
  } catch (e) {
    throw new WalletError('invalid-address', `not a ${network} address: ${to}`, e);
  }

  if (!lastResultOf(ctx, account)) await sync(ctx, { account });
  const reserved = extensions(ctx).reservedOutpoints?.(account) ?? new Set<string>();
  const all = (await sendableCoins(ctx, client, account, reserved)).filter((c) => toHex(c.output.asset) === asset.hex);
  const taken: typeof all = [];
  let sum = 0n;
  for (const c of all) {
    if (sum >= amount || taken.length >= MAX_SPONSORED_COINS) break;
    taken.push(c);
    sum += c.output.amount;
  }
  if (sum < amount) throw new WalletError('invalid-amount', `not enough ${asset.ticker}: have ${sum}, need ${amount}`);

  const change = await freshChange(ctx, account);
  const fetchFn: FetchLike = options.fetch ?? ctx.fetch ?? ((url, init) => fetch(url, init as RequestInit) as never);
  const offerUrl = offer.href;
  const answer = await postJson(
    fetchFn,
    offerUrl,
    {
      coins: taken.map((c) => ({
        address: addressOrUndefined(c.output.lock, network),
        txid: toHex(c.outpoint.txid),
        vout: c.outpoint.vout,
      })),
      change: addressOrUndefined(change.lock, network),
    },
    OFFER_TIMEOUT_MS,
  );
  const { body } = answer;
  if (!answer.ok || typeof body['pst'] !== 'string' || typeof body['sponsorship'] !== 'string') {
    const code =
      body['code'] === 'sponsor-busy' || body['code'] === 'sponsor-unavailable'
        ? 'sponsor-unavailable'
        : 'sponsor-refused';
    const detail =
      typeof body['detail'] === 'string' && body['detail']
        ? body['detail']
        : `the shop could not offer to pay the fee (${answer.status})`;
    throw new WalletError(code, detail);
  }

  let pst: Pst;
  try {
    pst = pstFromBase64(body['pst'].trim());
  } catch (e) {
    throw refused(e instanceof Error ? e.message : 'malformed PST');
  }
  if (!bytesEqual(pst.networkMagic, getNetwork(network).magic)) throw refused('it is for another network');
  const spent = pstSpentOutputs(pst);
  const own = (lock: Lock) => ctx.lockIndex.has(lockKey(lock));
  try {
    checkSponsoredTx(pst.tx, spent, {
      payerLocks: new Set(ctx.lockIndex.keys()),
      payment: { asset: asset.id, amount, lock: recipient },
    });
  } catch (e) {
    throw refused(e instanceof Error ? e.message : String(e));
  }
  // The wallet signs every input of its own: each must be a coin it offered,
  // stated as it is, or the signature would spend what the person never saw.
  const offered = new Map(taken.map((c) => [`${toHex(c.outpoint.txid)}:${c.outpoint.vout}`, c.output]));
  pst.tx.inputs.forEach((input, n) => {
    const s = spent[n]!;
    if (!own(s.lock)) return;
    const mine = offered.get(`${toHex(input.prevout.txid)}:${input.prevout.vout}`);
    if (!mine) throw refused('it spends coins of yours that were not offered');
    if (!bytesEqual(mine.asset, s.asset) || mine.amount !== s.amount || lockKey(mine.lock) !== lockKey(s.lock)) {
      throw refused('it misstates a coin of yours');
    }
  });

  const stated = typeof body['fee'] === 'string' && /^\d{1,30}$/.test(body['fee']) ? BigInt(body['fee']) : 0n;
  const sponsor: SponsorRecord = {
    submitUrl: `${offerUrl.replace(/\/+$/, '')}/submit`,
    sponsorship: body['sponsorship'],
    pst,
    fee: stated,
    fetch: fetchFn,
  };
  const context = await previewContext(ctx, client, account, { changeLocks: new Set([lockKey(change.lock)]), pst });
  const preview = buildPreview(pst.tx, spent, isOwnLockKey(ctx), context);
  extensions(ctx).confirmSponsored = (entry) => confirmSponsored(ctx, entry as unknown as PreparedEntry);
  return record(ctx, {
    kind: 'sponsored',
    account,
    preview,
    tx: pst.tx,
    spent,
    ...changeIndexOf(pst.tx, change),
    sponsor,
  });
}

// Reached through confirmSend once it has checked the entry.
export async function confirmSponsored(ctx: WalletContext, entry: PreparedEntry): Promise<SendResult> {
  const sponsor = entry.sponsor as SponsorRecord;
  const signed = pstSign(sponsor.pst, keysFor(ctx, entry.spent));
  (ctx.prepared as Map<string, PreparedEntry>).delete(entry.id);

  const answer = await postJson(
    sponsor.fetch,
    sponsor.submitUrl,
    { sponsorship: sponsor.sponsorship, pst: pstToBase64(signed) },
    SUBMIT_TIMEOUT_MS,
  );
  if (!answer.ok || typeof answer.body['txid'] !== 'string') {
    const d = answer.body['detail'];
    throw new WalletError(
      'sponsor-refused',
      typeof d === 'string' && d ? d : `the shop did not send the payment (${answer.status})`,
    );
  }
  // The wallet's signatures hold only for this transaction, whatever id the shop reports.
  const txid = toHex(computeTxid(entry.tx));
  const network = state(ctx).network;
  const pending: PendingTx = {
    txid,
    hex: toHex(encodeTransaction(entry.tx)),
    spent: entry.spent.map(spentToJson),
    kind: 'sponsored',
    account: entry.account,
    createdAt: ctx.scheduler.now(),
  };
  const writes: Promise<void>[] = [
    ctx.store.update((s) => {
      const list = ((s.pending[network] ?? []) as PendingTx[]).filter((p) => p?.txid !== txid);
      list.push(pending);
      s.pending[network] = list;
    }),
  ];
  if (entry.changeIndex !== undefined) {
    const u = usage(ctx, entry.account);
    if (u.changeNext < entry.changeIndex + 1)
      writes.push(setUsage(ctx, entry.account, { ...u, changeNext: entry.changeIndex + 1 }));
  }
  await Promise.all(writes).catch(() => undefined);
  markDirty(ctx, entry.account);
  ctx.vault.touch();
  ctx.events.emit('change', { reason: 'tx' });
  return { txid, fee: 0n };
}
