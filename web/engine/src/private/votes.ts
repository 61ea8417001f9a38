// Casting a vote on the voting site weighted by the account's private
// balance of a coin, without showing it. The site's client is studio.ts.
import { fromHex } from '../../../sdk/src/bytes.js';
import { buildHiddenVote, loadConfEngine, MAX_VOTE_COINS, RECEIVE_KEY_BYTES } from '../../../sdk/src/conf/index.js';
import { LockKind } from '../../../sdk/src/lock.js';
import { toHex } from '../../../sdk/src/bytes.js';

import { accountOr, requireAccount, requireUnlocked, state, type WalletContext } from '../base/context.js';
import { checkNodeUrl } from '../base/defaults.js';
import { WalletError } from '../base/errors.js';
import { checkedClient } from '../base/network.js';
import { confidentialKey } from './private-keys.js';
import { hiddenScan } from './private-pay.js';
import { ASSET_HEX, bodyText, fetchOf, getJson, siteOf, studioUrl } from './studio.js';

export { disclosureKey, setStudioUrl, studioUrl } from './studio.js';

interface Proposal {
  options: unknown[];
  asset: string;
  recordHeight: number;
  talliers: [Uint8Array, Uint8Array];
}

function readProposal(v: unknown): Proposal {
  const p = (v ?? {}) as Record<string, unknown>;
  const asset = typeof p.asset === 'string' ? p.asset.toLowerCase() : '';
  const talliers = Array.isArray(p.talliers) ? p.talliers : [];
  const keys = talliers.map((t) =>
    typeof t === 'string' && /^[0-9a-fA-F]*$/.test(t) && t.length === 2 * RECEIVE_KEY_BYTES
      ? fromHex(t.toLowerCase())
      : undefined,
  );
  if (
    !Array.isArray(p.options) ||
    !ASSET_HEX.test(asset) ||
    !Number.isInteger(p.record_height) ||
    keys.length !== 2 ||
    keys.some((k) => !k)
  ) {
    throw new WalletError('recall-not-found', 'no such hidden-weight proposal');
  }
  return { options: p.options, asset, recordHeight: Number(p.record_height), talliers: [keys[0]!, keys[1]!] };
}

function parseWeight(w: bigint | number | string): bigint {
  if (typeof w === 'bigint') return w;
  if (typeof w === 'number' && Number.isSafeInteger(w)) return BigInt(w);
  if (typeof w === 'string' && /^[0-9]+$/.test(w.trim())) return BigInt(w.trim());
  throw new WalletError('invalid-amount', `cannot parse weight ${JSON.stringify(String(w))}`);
}

export interface CastVoteOptions {
  account?: number;
  studio?: string;
  proposal: string;
  option: number;
  weight?: bigint | number | string;
}

export async function castHiddenVote(ctx: WalletContext, options: CastVoteOptions): Promise<{ weight: bigint }> {
  requireUnlocked(ctx);
  const account = accountOr(ctx, options.account);
  requireAccount(ctx, account);
  const given =
    options.studio !== undefined && options.studio.trim() !== '' ? checkNodeUrl(options.studio) : studioUrl(ctx);
  const site = siteOf(given);
  if (site === '') throw new WalletError('invalid-address', 'no Studio address for this network');
  if (typeof options.proposal !== 'string' || options.proposal === '')
    throw new RangeError('a proposal identifier is required');
  const path = `${site}/api/public/proposals/${encodeURIComponent(options.proposal)}`;
  let answer: { ok: boolean; value: unknown };
  try {
    answer = await getJson(ctx, `${path}/hidden`);
  } catch (e) {
    throw new WalletError('recall-not-found', 'no such hidden-weight proposal', e);
  }
  if (!answer.ok) throw new WalletError('recall-not-found', 'no such hidden-weight proposal');
  const proposal = readProposal(answer.value);
  if (!Number.isInteger(options.option) || options.option < 0 || options.option >= proposal.options.length) {
    throw new RangeError('no such option');
  }
  const weight = options.weight === undefined ? undefined : parseWeight(options.weight);

  await loadConfEngine();
  const client = await checkedClient(ctx);
  const scan = await hiddenScan(ctx, client, account);
  const qualifying = scan.coins.filter(
    (c) =>
      !c.pending &&
      toHex(c.coin.asset) === proposal.asset &&
      c.coin.height > 0 &&
      c.coin.height <= proposal.recordHeight &&
      c.coin.lock.kind === LockKind.PUBKEY_HASH,
  );
  if (qualifying.length === 0) {
    throw new WalletError('hidden-insufficient', 'no private balance of this coin held at the record block');
  }
  // One balance proof takes the coins of a vote.
  const coins = qualifying.slice(0, MAX_VOTE_COINS);
  const counted = coins.reduce((n, c) => n + c.amount, 0n);
  if (weight !== undefined && weight > counted && qualifying.length > coins.length) {
    throw new WalletError(
      'hidden-insufficient',
      `a vote counts at most ${MAX_VOTE_COINS} private coins, which hold ${counted} of this coin here; join your private coins into fewer first`,
    );
  }
  const vote = await buildHiddenVote(state(ctx).network, {
    proposal: options.proposal,
    option: options.option,
    coins: coins.map((c) => ({ txid: c.txid, index: c.index, amount: c.amount, seed: c.seed, coin: c.coin })),
    ...(weight !== undefined ? { weight } : {}),
    talliers: proposal.talliers,
    keys: [confidentialKey(ctx, account)],
  });
  const res = await fetchOf(ctx)(`${path}/hidden-vote`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', accept: 'application/json' },
    body: JSON.stringify({ vote }),
  });
  if (!res.ok) {
    const text = await bodyText(res).catch(() => '');
    throw new WalletError('vote-refused', `the vote was refused: ${text}`);
  }
  await bodyText(res).catch(() => '');
  return { weight: weight ?? counted };
}
