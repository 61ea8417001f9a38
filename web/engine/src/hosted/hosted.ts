// Store nodes: the payment service runs a channel node for a merchant whose
// keys stay here, and the hosted signer signs for it. Pairing proves which
// signer key will sign; approvals let the node spend once what the merchant
// agreed to. Each node's API token is sealed in the state under a key of the
// seed and opened only for a call.
import { toHex, utf8Encode, withTimeout } from '../../../sdk/src/bytes.js';
import { channelNodeClient, type ChannelNodeClient } from '../../../sdk/src/channel-daemon.js';
import {
  deriveKey,
  signApproval,
  signerKeyHex,
  SIGNER_KEY_PATH,
  type ApprovalFields,
} from '../../../sdk/src/hosted-signer.js';
import { readAnswerText, type FetchInit, type FetchLike } from '../../../sdk/src/http.js';

import { requireUnlocked, state, type WalletContext } from '../base/context.js';
import { payOrigin } from '../base/endpoints.js';
import { WalletError } from '../base/errors.js';
import { openSecret, sealSecret, type SealedSecret } from '../vault/secrets.js';

export const PAIRING_CONTEXT = 'CRVN-HOSTED-PAIRING-v1';
export const PAIRING_TIMEOUT_MS = 60_000;

export interface HostedPairing {
  payUrl: string;
  pairingId: string;
  secret: string;
  storeName: string;
}

export interface ApprovalRequest {
  payUrl: string;
  nodeId: string;
  asset: string;
  amount: bigint;
  ticker: string;
  decimals: number;
  purpose: 'top-up' | 'open';
  ttlSecs: number;
  storeName: string;
}

// What the screens see of a paired node: everything but its token. A type,
// not an interface, so that it fits the screens' open record of a node.
export type HostedNode = {
  network: string;
  nodeId: string;
  signerUrl: string;
  apiUrl: string;
  payUrl: string;
  storeId: string;
  storeName: string;
  createdAt: number;
};

type StoredNode = HostedNode & { token: SealedSecret };

// ---- links

const ID_RE = /^[A-Za-z0-9_-]{8,80}$/;
const SECRET_RE = /^[A-Za-z0-9_-]{16,128}$/;
const HEX64_RE = /^[0-9a-fA-F]{64}$/;
const LOCAL_HOSTS = new Set(['127.0.0.1', 'localhost']);
const U64_MAX = (1n << 64n) - 1n;
const MAX_TTL = 3600;
const DEFAULT_TTL = 600;

function parseUrl(text: string, notLink: string): URL {
  try {
    return new URL(String(text).trim());
  } catch {
    throw new Error(notLink);
  }
}

// "corvane://name?…" has the name as its host, "corvane:name?…" as its path.
function corvaneTarget(u: URL): string | undefined {
  if (u.protocol !== 'corvane:') return undefined;
  return (u.hostname || u.pathname.replace(/^\/+/, '')).toLowerCase();
}

function payOriginOf(u: URL): string {
  return checkPayOrigin(u.searchParams.get('pay'));
}

function checkPayOrigin(pay: string | null): string {
  if (!pay) throw new Error('the link does not say which Corvane Pay sent it');
  let p: URL;
  try {
    p = new URL(pay);
  } catch {
    throw new Error('the link does not say which Corvane Pay sent it');
  }
  if (p.protocol === 'https:') return p.origin;
  if (p.protocol === 'http:' && LOCAL_HOSTS.has(p.hostname)) return p.origin;
  throw new Error('Corvane Pay must be reached over https');
}

export function parsePairingLink(text: string): HostedPairing {
  const u = parseUrl(text, 'not a pairing link');
  const target = corvaneTarget(u);
  if (target !== 'hosted-node' && !u.pathname.endsWith('/pair-node'))
    throw new Error('not an Corvane Pay pairing link');
  const payUrl = payOriginOf(u);
  const pairingId = u.searchParams.get('id') ?? '';
  const secret = u.searchParams.get('secret') ?? '';
  if (!ID_RE.test(pairingId) || !SECRET_RE.test(secret)) throw new Error('the pairing link is incomplete');
  return { payUrl, pairingId, secret, storeName: (u.searchParams.get('store') ?? '').slice(0, 80) };
}

// Both spellings of the scheme, any case, followed by the end or a character
// that cannot continue the name.
export function isApprovalLink(text: string): boolean {
  return /^corvane:(\/\/)?hosted-approve(?![A-Za-z0-9_-])/i.test(String(text).trim());
}

function ttlOf(text: string | null): number {
  if (text === null || !/^\d+$/.test(text)) return DEFAULT_TTL;
  const n = Number(text);
  return n > 0 ? Math.min(n, MAX_TTL) : DEFAULT_TTL;
}

export function parseApprovalLink(text: string): ApprovalRequest {
  const u = parseUrl(text, 'not an approval link');
  if (corvaneTarget(u) !== 'hosted-approve') throw new Error('not an Corvane Pay approval link');
  if (u.searchParams.get('kind') !== 'spend') throw new Error('this wallet only approves spends from these links');
  const payUrl = payOriginOf(u);
  const q = (name: string) => u.searchParams.get(name);
  const nodeId = q('node') ?? '';
  const asset = q('asset') ?? '';
  const decimalsText = q('decimals');
  const decimals = decimalsText === null ? 8 : /^\d{1,2}$/.test(decimalsText) ? Number(decimalsText) : -1;
  if (!HEX64_RE.test(nodeId) || !HEX64_RE.test(asset) || decimals < 0 || decimals > 18) {
    throw new Error('the approval link is incomplete');
  }
  const amountText = q('amount') ?? '';
  if (!/^[1-9]\d{0,19}$/.test(amountText)) throw new Error('the approval link has no amount');
  const amount = BigInt(amountText);
  if (amount > U64_MAX) throw new Error('the amount is too large');
  const ticker = (q('ticker') ?? '').replace(/[^A-Za-z0-9.-]/g, '').slice(0, 16) || 'units';
  return {
    payUrl,
    nodeId: nodeId.toLowerCase(),
    asset: asset.toLowerCase(),
    amount,
    ticker,
    decimals,
    purpose: q('purpose') === 'top-up' ? 'top-up' : 'open',
    ttlSecs: ttlOf(q('ttl')),
    storeName: (q('store') ?? '').slice(0, 80),
  };
}

// ---- what a pairing answer may point at

// The hosted signer's own test of the URL it connects to, byte for byte:
// "wss://" anything, "ws://" only when the host is exactly 127.0.0.1 or
// localhost. A node stored here that the signer would refuse never signs.
export function signerUrlAllowed(url: string): boolean {
  if (url.startsWith('wss://')) return true;
  if (!url.startsWith('ws://')) return false;
  const rest = url.slice(5);
  const end = rest.search(/[/?#]/);
  let authority = end < 0 ? rest : rest.slice(0, end);
  const at = authority.lastIndexOf('@');
  if (at >= 0) authority = authority.slice(at + 1);
  const colon = authority.indexOf(':');
  const host = colon < 0 ? authority : authority.slice(0, colon);
  return LOCAL_HOSTS.has(host);
}

// The node's REST API carries its bearer token: never over plain http to
// another computer.
export function apiUrlAllowed(url: string): boolean {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return false;
  }
  if (u.username !== '' || u.password !== '') return false;
  return u.protocol === 'https:' || (u.protocol === 'http:' && LOCAL_HOSTS.has(u.hostname));
}

// The warning the person must see before a pairing goes to a payment service
// other than the one this build was made for; nothing when it is that one.
export function pairingWarning(pairing: Pick<HostedPairing, 'payUrl'>, network: string): string | undefined {
  const configured = payOrigin(network);
  let origin: string;
  let host: string;
  try {
    const u = new URL(pairing.payUrl);
    origin = u.origin;
    host = u.host;
  } catch {
    return 'the pairing link names no usable Corvane Pay';
  }
  if (configured !== undefined) {
    try {
      if (new URL(configured).origin === origin) return undefined;
    } catch {
      // a configured value that is no URL matches nothing
    }
  }
  return `This pairing link comes from ${host}, which is not the Corvane Pay this wallet was built for. Pair only if you trust ${host}.`;
}

// ---- pairing

// Four lines, no line feed after the last.
export function pairingMessage(payOrigin: string, pairingId: string, signerKey: string): Uint8Array {
  return utf8Encode([PAIRING_CONTEXT, payOrigin, pairingId, signerKey].join('\n'));
}

function proofOf(seed: Uint8Array, payUrl: string, pairingId: string): { signerKey: string; proof: string } {
  const key = deriveKey(seed, SIGNER_KEY_PATH);
  try {
    const signerKey = toHex(key.publicKeyBytes);
    return { signerKey, proof: toHex(key.sign(pairingMessage(payUrl, pairingId, signerKey), PAIRING_CONTEXT)) };
  } finally {
    key.seed.fill(0);
  }
}

const NODE_PURPOSE = (network: string, nodeId: string) => `hosted-node/${network}/${nodeId}`;

function allNodes(ctx: WalletContext): Record<string, StoredNode[]> {
  const v = state(ctx).hostedNodes;
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, StoredNode[]>) : {};
}

function networkNodes(ctx: WalletContext): StoredNode[] {
  const list = allNodes(ctx)[state(ctx).network];
  return Array.isArray(list) ? list : [];
}

function shown(n: StoredNode): HostedNode {
  return {
    network: n.network,
    nodeId: n.nodeId,
    signerUrl: n.signerUrl,
    apiUrl: n.apiUrl,
    payUrl: n.payUrl,
    storeId: n.storeId,
    storeName: n.storeName,
    createdAt: n.createdAt,
  };
}

function fetchOf(ctx: WalletContext): FetchLike {
  return ctx.fetch ?? ((url, init) => (globalThis as unknown as { fetch: FetchLike }).fetch(url, init));
}

const asText = (v: unknown): string | undefined =>
  typeof v === 'string' ? v : typeof v === 'number' ? String(v) : undefined;

export interface AcceptOptions {
  // The host the person agreed to pair with after seeing `pairingWarning`.
  trustHost?: string;
}

export async function acceptHostedPairing(
  ctx: WalletContext,
  pairing: HostedPairing,
  options: AcceptOptions = {},
): Promise<HostedNode> {
  requireUnlocked(ctx);
  const network = state(ctx).network;
  // Checked again here: a pairing record may come from anywhere.
  const payUrl = checkPayOrigin(pairing.payUrl);
  if (!ID_RE.test(pairing.pairingId) || !SECRET_RE.test(pairing.secret))
    throw new Error('the pairing link is incomplete');
  const warning = pairingWarning({ payUrl }, network);
  if (warning && options.trustHost !== new URL(payUrl).host) throw new WalletError('hosted', warning);

  const seed = ctx.vault.seed();
  let proof: { signerKey: string; proof: string };
  try {
    proof = proofOf(seed, payUrl, pairing.pairingId);
  } finally {
    seed.fill(0);
  }
  const body = JSON.stringify({ secret: pairing.secret, signer_key: proof.signerKey, proof: proof.proof, network });
  let status = 0;
  let ok = false;
  let answer: Record<string, unknown> = {};
  try {
    await withTimeout(PAIRING_TIMEOUT_MS, async (signal) => {
      const init: FetchInit = {
        method: 'POST',
        headers: { 'content-type': 'application/json', accept: 'application/json' },
        body,
        signal,
      };
      const res = await fetchOf(ctx)(
        `${payUrl}/public/v1/hosted-nodes/pairings/${encodeURIComponent(pairing.pairingId)}/accept`,
        init,
      );
      status = res.status;
      ok = res.ok;
      try {
        // Read up to the cap of every answer: a service that sends more is
        // not read to the end, and what it sent is no answer.
        const { text, truncated } = await readAnswerText(res);
        const parsed: unknown = truncated ? null : JSON.parse(text);
        if (typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed))
          answer = parsed as Record<string, unknown>;
      } catch {
        // unreadable: an empty record
      }
    });
  } catch (e) {
    throw new WalletError('hosted', `Corvane Pay did not answer: ${(e as Error)?.message ?? String(e)}`, e);
  }
  if (!ok) throw new WalletError('hosted', asText(answer.detail) ?? `Corvane Pay refused (${status})`);

  const nodeId = asText(answer.node_id) ?? '';
  const signerUrl = asText(answer.signer_url) ?? '';
  const apiUrl = asText(answer.api_url) ?? '';
  const token = asText(answer.token) ?? '';
  if (!/^[0-9a-f]{64}$/.test(nodeId) || !signerUrlAllowed(signerUrl) || !apiUrlAllowed(apiUrl) || token === '') {
    throw new WalletError('hosted', 'Corvane Pay sent an unusable answer');
  }
  const node: StoredNode = {
    network,
    nodeId,
    signerUrl,
    apiUrl,
    token: await sealSecret(ctx, NODE_PURPOSE(network, nodeId), token),
    payUrl,
    storeId: asText(answer.store_id) ?? '',
    storeName: asText(answer.store_name) ?? pairing.storeName,
    createdAt: ctx.scheduler.now(),
  };
  const write = ctx.store.update((s) => {
    const nodes = { ...allNodes(ctx) };
    nodes[network] = [...(nodes[network] ?? []).filter((n) => n.nodeId !== nodeId), node];
    s.hostedNodes = nodes;
  });
  try {
    await write;
  } finally {
    ctx.events.emit('change', { reason: 'settings' });
  }
  return shown(node);
}

export function hostedNodes(ctx: WalletContext): HostedNode[] {
  return networkNodes(ctx).map(shown);
}

export async function removeHostedNode(ctx: WalletContext, nodeId: string): Promise<void> {
  const network = state(ctx).network;
  const write = ctx.store.update((s) => {
    const nodes = { ...allNodes(ctx) };
    nodes[network] = (nodes[network] ?? []).filter((n) => n.nodeId !== nodeId);
    s.hostedNodes = nodes;
  });
  try {
    await write;
  } finally {
    ctx.events.emit('change', { reason: 'settings' });
  }
}

function findNode(ctx: WalletContext, nodeId: string): StoredNode {
  const node = networkNodes(ctx).find((n) => n.nodeId === nodeId);
  if (!node) throw new WalletError('hosted', 'no such hosted node');
  return node;
}

// The token is opened at each call, so it needs the wallet unlocked then and
// is never held between calls.
export function hostedNodeClient(ctx: WalletContext, nodeId: string): ChannelNodeClient {
  const node = findNode(ctx, nodeId);
  const purpose = NODE_PURPOSE(node.network, node.nodeId);
  const fetch = fetchOf(ctx);
  const open = async () =>
    channelNodeClient({ url: node.apiUrl, token: await openSecret(ctx, purpose, node.token), fetch });
  const probe = channelNodeClient({ url: node.apiUrl, token: '', fetch });
  const client: Record<string, unknown> = { url: probe.url };
  for (const name of Object.keys(probe)) {
    if (name === 'url') continue;
    client[name] = async (...args: unknown[]) => {
      const c = (await open()) as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>;
      return c[name]!(...args);
    };
  }
  return Object.freeze(client) as unknown as ChannelNodeClient;
}

// ---- approvals

export interface PaymentApprovalOptions {
  paymentHash: string;
  maxAmount: bigint | number | string;
  ttlSecs?: number;
}

export interface SpendApprovalOptions {
  asset: string;
  amount: bigint | number | string;
  ttlSecs?: number;
}

async function approve(
  ctx: WalletContext,
  nodeId: string,
  fields: ApprovalFields,
  ttlSecs: number | undefined,
): Promise<void> {
  requireUnlocked(ctx);
  const client = hostedNodeClient(ctx, nodeId);
  const seed = ctx.vault.seed();
  let signed;
  try {
    signed = signApproval(seed, fields, {
      ...(ttlSecs !== undefined ? { ttlSecs } : {}),
      now: Math.floor(ctx.scheduler.now() / 1000),
      nonce: ctx.crypto.randomBytes(16),
    });
  } finally {
    seed.fill(0);
  }
  const answer = await client.relayApproval(signed);
  if (answer.accepted !== true) {
    const detail = asText(answer.detail) || asText(answer.code) || 'the signer refused the approval';
    throw new WalletError('hosted', detail);
  }
  ctx.vault.touch();
}

export function approveHostedPayment(ctx: WalletContext, nodeId: string, o: PaymentApprovalOptions): Promise<void> {
  return approve(ctx, nodeId, { kind: 'payment', paymentHash: o.paymentHash, maxAmount: o.maxAmount }, o.ttlSecs);
}

export async function approveHostedSpend(ctx: WalletContext, nodeId: string, o: SpendApprovalOptions): Promise<void> {
  requireUnlocked(ctx);
  let zero = false;
  try {
    zero = BigInt(o.amount) === 0n;
  } catch {
    // the encoder names a malformed amount
  }
  if (zero) throw new WalletError('hosted', 'nothing to approve');
  return approve(ctx, nodeId, { kind: 'spend', asset: o.asset, amount: o.amount }, o.ttlSecs);
}

// ---- the seed the hosted signer starts with

// Only for the `hosted_signer_start` call being made: the caller passes it on
// at once and keeps no copy.
export function signerSeedHex(ctx: WalletContext): string {
  requireUnlocked(ctx);
  const seed = ctx.vault.seed();
  try {
    return toHex(seed);
  } finally {
    seed.fill(0);
  }
}

export function hostedSignerKey(ctx: WalletContext): string {
  requireUnlocked(ctx);
  const seed = ctx.vault.seed();
  try {
    return signerKeyHex(seed);
  } finally {
    seed.fill(0);
  }
}
