// Protections: guarded addresses of the wallet that hold native coins under
// one of eight templates. The guards and contract transactions are the
// protocol library's; this is the wallet's workflow over them: creating and
// remembering a protection, its balance and quarantine, spending out of it,
// releasing stopped coins, the estate plan's status, the pockets of a
// delegating agent budget, and co-signing contract transactions others start.
import { lockToAddress } from '../../../sdk/src/address.js';
import { bytesEqual, fromBase64, toBase64, toHex } from '../../../sdk/src/bytes.js';
import {
  coolingPay,
  coolingQuarantineRelease,
  createCoolingVault,
  createEstatePlan,
  createHoldVault,
  createRecovery,
  estatePay,
  estateRefresh,
  estateStatus,
  estateVaultConfig,
  holdPay,
  holdQuarantineRelease,
  pstFinalizeContract,
  type CoolingVault,
  type EstatePlan,
  type GuardSpend,
  type HoldVault,
} from '../../../sdk/src/contracts/index.js';
import { agentBudgetGuard, delegatingAgentGuard, inheritanceGuard } from '../../../sdk/src/guard-builders.js';
import {
  decodeByteList,
  decodeGuard,
  delegatedLock,
  encodeGuard,
  Guard,
  guardAddrLocks,
  guardLock,
  lockHash,
  type Guard as GuardNode,
} from '../../../sdk/src/guard-nodes.js';
import type { Client } from '../../../sdk/src/http.js';
import { keychainFromMnemonic } from '../../../sdk/src/keychain.js';
import { lockEquals, type Lock } from '../../../sdk/src/lock.js';
import { generateMnemonic, isValidMnemonic } from '../../../sdk/src/mnemonic.js';
import { NETWORKS, type NetworkName } from '../../../sdk/src/networks.js';
import { broadcastTx, getAddressTxs, getAddressUtxos, getRawTx } from '../../../sdk/src/node-client.js';
import { decodePst, encodePst, type Pst } from '../../../sdk/src/pst.js';
import { pstSign } from '../../../sdk/src/pst-ops.js';
import type { SigningKey } from '../../../sdk/src/sign.js';
import { computeTxid, NATIVE_ASSET, type Transaction, type TxOutput } from '../../../sdk/src/transaction.js';

import { lockKey, newReceiveAddress, ownLocks, plainLockOf } from '../chain/addresses.js';
import { accountOr, now, requireAccount, requireUnlocked, state, type WalletContext } from '../base/context.js';
import { WalletError } from '../base/errors.js';
import {
  addressOfLock,
  blocksFor,
  feeRateOf,
  guardCoins,
  NATIVE_HEX,
  networkLock,
  ownKeysFor,
  plainLock,
  randomHexId,
  recordGuardSpend,
  requestGate,
  buildSpend,
  spendBytes,
  sumCoins,
  sweepTo,
  targetSpacing,
  tipOrChain,
  type HeldCoinOf,
  type SpendCoin,
} from './guard-spend.js';
import { checkedClient } from '../base/network.js';
import { parseAmount } from '../base/helpers.js';
import type { Preview } from '../send/preview.js';
import { previewTransaction, type PreparedTx } from '../send/send.js';
import { delegationActive, guardsActive, windowsActive } from './recalls.js';

export const PROTECTION_KINDS = [
  'hold',
  'cooling',
  'recovery',
  'savings',
  'estate',
  'inheritance',
  'agent',
  'delegating',
] as const;
export type ProtectionKind = (typeof PROTECTION_KINDS)[number];

export const PROTECTION_GROUPS = [
  { id: 'everyday', title: 'Keep savings safe' },
  { id: 'legacy', title: 'Pass it on' },
  { id: 'agents', title: 'AI agents' },
] as const;

export interface ProtectionTemplate {
  kind: ProtectionKind;
  title: string;
  tagline: string;
  group: 'everyday' | 'legacy' | 'agents';
  points: readonly [string, string, string];
}

export const PROTECTION_TEMPLATES: readonly ProtectionTemplate[] = Object.freeze([
  {
    kind: 'hold',
    title: 'Family protection',
    tagline: 'Payments wait, so someone you trust can stop a scam.',
    group: 'everyday',
    points: [
      'Every payment from this vault waits 1 to 3 days before the payee gets it.',
      'Your guardian sees it and can stop it. Stopped money goes to a quarantine only you can open.',
      'The guardian can never take or spend the money.',
    ],
  },
  {
    kind: 'cooling',
    title: 'Cooling-off vault',
    tagline: 'Nothing moves at once, even if someone forces you.',
    group: 'everyday',
    points: [
      'Every spend waits before it reaches anyone. There is no faster way, not even with a second signature.',
      'During the wait you, or a canceller you name, can stop it.',
      'A stopped spend rests a week, then comes back to you.',
    ],
  },
  {
    kind: 'recovery',
    title: 'Recovery helpers',
    tagline: 'Friends can move your savings to a new wallet if you lose this one.',
    group: 'everyday',
    points: [
      'Name your helpers and how many of them must agree.',
      'If you lose this wallet, they move these savings to your new one.',
      'The move waits and this wallet can cancel it. Helpers can never take the money.',
    ],
  },
  {
    kind: 'savings',
    title: 'Savings vault',
    tagline: 'A spending limit. Anything above it needs a phrase you keep offline.',
    group: 'everyday',
    points: [
      'Pay up to a limit per payment, as usual.',
      'Above the limit you need a recovery phrase you write down now and keep offline.',
      'Someone holding only this device cannot empty the vault.',
    ],
  },
  {
    kind: 'estate',
    title: 'Estate plan',
    tagline: 'Heirs can claim if your coins sit idle. You can always veto.',
    group: 'legacy',
    points: [
      'If the coins don’t move for the idle period, your heirs can start a claim.',
      'Your wallet is warned, and you can veto the claim during a set period.',
      'Optional cooling-off: your own spends wait too, so a threat buys nothing today.',
    ],
  },
  {
    kind: 'inheritance',
    title: 'Inheritance',
    tagline: 'One heir can claim after a long idle period.',
    group: 'legacy',
    points: [
      'Name one heir and an idle period of up to about 90 days.',
      'If the coins don’t move for that long, the heir can claim them.',
      'Refresh from time to time to restart the clock.',
    ],
  },
  {
    kind: 'agent',
    title: 'Agent budget',
    tagline: 'An AI agent pays only the payees you list, up to a cap.',
    group: 'agents',
    points: [
      'Give an AI agent its own pocket with a cap per payment.',
      'It can pay only the payees you list.',
      'Sweep what is left back to you at any time.',
    ],
  },
  {
    kind: 'delegating',
    title: 'Delegating agent budget',
    tagline: 'An agent that can hand sub-agents smaller budgets.',
    group: 'agents',
    points: [
      'The agent can open smaller pockets for its sub-agents.',
      'Each pocket has a cap and can only pay your payees.',
      'You can take any pocket back.',
    ],
  },
]) as readonly ProtectionTemplate[];

export const DEFAULT_LABELS: Readonly<Record<ProtectionKind, string>> = Object.freeze({
  hold: 'Family protection',
  cooling: 'Cooling-off vault',
  recovery: 'Recoverable savings',
  savings: 'Savings vault',
  estate: 'Estate plan',
  inheritance: 'Inheritance plan',
  agent: 'Agent budget',
  delegating: 'Delegating agent budget',
});

export const MAX_PAYEES = 16;
export const CHILD_DEPTH = 4;
export const CHILD_TXS = 200;
export const CHILD_CONCURRENCY = 8;
// Every address visited costs a listing and its transactions; a budget
// that fans out wider than this is cut off rather than walked for ever.
export const CHILD_ADDRESS_CAP = 64;

export interface ProtectionRecord {
  id: string;
  kind: ProtectionKind;
  label: string;
  guard: string;
  address: string;
  account: number;
  createdAt: number;
  owner?: string;
  guardian?: string;
  canceller?: string;
  holdBlocks?: number;
  coolBlocks?: number;
  quarantineBlocks?: number;
  quarantineAddress?: string;
  quarantineGuard?: string;
  only?: string[];
  helpers?: string[];
  k?: number;
  waitBlocks?: number;
  heirs?: string[];
  idleBlocks?: number;
  vetoBlocks?: number;
  perTx?: string;
  childMax?: string;
  heir?: string;
  agent?: string;
  allowed?: string[];
}

export interface ProtectOptions {
  kind: ProtectionKind;
  label?: string;
  account?: number;
  guardian?: string;
  holdDays?: number;
  quarantineDays?: number;
  coolDays?: number;
  canceller?: string;
  only?: string[];
  helpers?: string[];
  k?: number;
  waitDays?: number;
  heirs?: string[];
  idleDays?: number;
  vetoDays?: number;
  cooling?: { coolDays?: number; quarantineDays?: number; canceller?: string };
  perTx?: string;
  heir?: string;
  agent?: string;
  allowed?: string[];
  childMax?: string;
}

interface ProtectionMemory {
  // Role codes come from the role area of the wallet; absent, none is given.
  roleCode?: (record: ProtectionRecord) => string;
  // Previews of pasted contract transactions awaiting confirmation.
  pstPreviews: Map<string, { pst: Pst; keys: SigningKey[]; expiresAt: number; network: string }>;
}
const memories = new WeakMap<WalletContext, ProtectionMemory>();

export function protectionMemory(ctx: WalletContext): ProtectionMemory {
  let m = memories.get(ctx);
  if (!m) {
    m = { pstPreviews: new Map() };
    memories.set(ctx, m);
  }
  return m;
}

// ---- records

function records(ctx: WalletContext): ProtectionRecord[] {
  const s = state(ctx);
  const all = (s.protections ?? {}) as Record<string, ProtectionRecord[]>;
  return Array.isArray(all[s.network]) ? all[s.network]! : [];
}

function hasCooling(r: ProtectionRecord): boolean {
  return r.kind === 'cooling' || (r.kind === 'estate' && r.quarantineAddress !== undefined);
}

export function protections(ctx: WalletContext): ProtectionRecord[] {
  const list = records(ctx).map((r) => structuredClone(r));
  return ctx.vault.isDuress ? list.filter((r) => !hasCooling(r)) : list;
}

export function protectionById(ctx: WalletContext, id: string): ProtectionRecord {
  const r = records(ctx).find((x) => x.id === id);
  if (!r || (ctx.vault.isDuress && hasCooling(r)))
    throw new WalletError('recall-not-found', 'no such protection on this network');
  return r;
}

export async function removeProtection(ctx: WalletContext, id: string): Promise<void> {
  protectionById(ctx, id);
  await ctx.store.update((s) => {
    const all = { ...((s.protections ?? {}) as Record<string, ProtectionRecord[]>) };
    all[s.network] = (all[s.network] ?? []).filter((r) => r.id !== id);
    s.protections = all;
  });
  ctx.events.emit('change', { reason: 'settings' });
}

// ---- creating

function parseAmountText(text: unknown, _what: string): bigint {
  return parseAmount(typeof text === 'string' ? text.trim() : (text as string), 8);
}

function requireOther(ctx: WalletContext, account: number, lock: Lock, text: string): void {
  if (ownLocks(ctx, account).has(lockKey(lock))) throw new WalletError('invalid-address', text);
}

const GUARDIAN_SELF = 'the guardian must be someone else (or another device), not this wallet';
const CANCELLER_SELF = 'the canceller must be someone else (or another device), not this wallet';
const HELPER_SELF = 'helpers must be other people or devices, not this wallet';
const HEIR_SELF = 'heirs must be other people, not this wallet';

function cleanList(list: readonly string[] | undefined): string[] {
  return (list ?? []).map((a) => String(a).trim()).filter((a) => a !== '');
}

export async function protect(
  ctx: WalletContext,
  o: ProtectOptions,
): Promise<{ protection: ProtectionRecord; code: string; recoveryPhrase?: string }> {
  if (!PROTECTION_KINDS.includes(o.kind)) throw new RangeError(`unknown protection kind ${String(o.kind)}`);
  const account = accountOr(ctx, o.account);
  requireAccount(ctx, account);
  requireUnlocked(ctx);
  await requireUpgrades(ctx, await checkedClient(ctx), o.kind);
  // Everything the person typed is read before an address is handed out.
  const pre = prevalidate(ctx, account, o, (text: string) => networkLock(ctx, text));
  const ownerAddress = await newReceiveAddress(ctx, account);
  const owner = plainLockOf(ctx, networkLock(ctx, ownerAddress));
  const making: Making = { ctx, o, pre, owner, ownerText: addressOfLock(ctx, owner), net: state(ctx).network };
  const { phrase, ...fields } = MAKERS[o.kind](making);
  const record: ProtectionRecord = {
    id: randomHexId(),
    kind: o.kind,
    label: o.label?.trim() || DEFAULT_LABELS[o.kind],
    account,
    createdAt: now(ctx),
    ...fields,
  };
  await saveProtection(ctx, record);
  const code = protectionMemory(ctx).roleCode?.(record) ?? '';
  return { protection: structuredClone(record), code, ...(phrase !== undefined ? { recoveryPhrase: phrase } : {}) };
}

// The network upgrades a kind of protection needs, checked before anything is made.
async function requireUpgrades(ctx: WalletContext, client: Client, kind: ProtectionKind): Promise<void> {
  if (!(await guardsActive(ctx, client))) {
    throw new WalletError(
      'recall-unavailable',
      'protections need the guards upgrade, which is not active on this network yet',
    );
  }
  if (['hold', 'recovery', 'cooling', 'estate'].includes(kind) && !(await windowsActive(ctx, client))) {
    throw new WalletError(
      'recall-unavailable',
      'this protection needs the windows upgrade, which is not active on this network yet',
    );
  }
  if (kind === 'delegating' && !(await delegationActive(ctx, client))) {
    throw new WalletError(
      'recall-unavailable',
      'delegated pockets need the delegation upgrade, which is not active on this network yet',
    );
  }
}

async function saveProtection(ctx: WalletContext, record: ProtectionRecord): Promise<void> {
  await ctx.store.update((s) => {
    const all = { ...((s.protections ?? {}) as Record<string, ProtectionRecord[]>) };
    all[s.network] = [...(all[s.network] ?? []), record];
    s.protections = all;
  });
  ctx.events.emit('change', { reason: 'settings' });
}

// What each kind's maker reads: the checked options and the owner's new lock.
interface Making {
  ctx: WalletContext;
  o: ProtectOptions;
  pre: ReturnType<typeof prevalidate>;
  owner: Lock;
  ownerText: string;
  net: NetworkName;
}

// A kind's own fields of the record (and the offline key's phrase of savings).
type Made = Omit<ProtectionRecord, 'id' | 'kind' | 'label' | 'account' | 'createdAt'> & { phrase?: string };

const MAKERS: Record<ProtectionKind, (m: Making) => Made> = {
  hold: holdRecord,
  cooling: coolingRecord,
  recovery: recoveryRecord,
  estate: estateRecord,
  savings: savingsRecord,
  inheritance: inheritanceRecord,
  agent: agentRecord,
  delegating: delegatingRecord,
};

// What a vault with its quarantine adds to the record, whichever kind it is.
function vaultFields(v: {
  vault: Guard;
  vaultAddress: string;
  quarantine: Guard;
  quarantineBlocks: number;
  quarantineAddress: string;
}): Pick<Made, 'guard' | 'address' | 'quarantineBlocks' | 'quarantineAddress' | 'quarantineGuard'> {
  return {
    guard: toHex(encodeGuard(v.vault)),
    address: v.vaultAddress,
    quarantineBlocks: v.quarantineBlocks,
    quarantineAddress: v.quarantineAddress,
    quarantineGuard: toHex(encodeGuard(v.quarantine)),
  };
}

function holdRecord({ ctx, o, pre, owner, ownerText, net }: Making): Made {
  const v = createHoldVault({
    network: net,
    owner,
    guardian: pre.guardian!,
    blocks: blocksFor(ctx, o.holdDays ?? 1),
    quarantineBlocks: blocksFor(ctx, o.quarantineDays ?? 30),
  });
  return { ...vaultFields(v), owner: ownerText, guardian: String(o.guardian).trim(), holdBlocks: v.blocks };
}

function coolingRecord({ ctx, o, pre, owner, ownerText, net }: Making): Made {
  const v = createCoolingVault({
    network: net,
    owner,
    ...(pre.canceller ? { canceller: pre.canceller } : {}),
    only: pre.only,
    blocks: blocksFor(ctx, o.coolDays ?? 1),
    quarantineBlocks: blocksFor(ctx, o.quarantineDays ?? 7),
  });
  return {
    ...vaultFields(v),
    owner: ownerText,
    ...(pre.canceller ? { canceller: String(o.canceller).trim() } : {}),
    coolBlocks: v.blocks,
    ...(pre.only.length > 0 ? { only: cleanList(o.only) } : {}),
  };
}

function recoveryRecord({ ctx, o, pre, owner, ownerText, net }: Making): Made {
  const r = createRecovery({
    network: net,
    owner,
    helpers: pre.helpers,
    ...(o.k !== undefined ? { k: o.k } : {}),
    blocks: blocksFor(ctx, o.waitDays ?? 3),
  });
  return {
    guard: toHex(encodeGuard(r.guard)),
    address: r.address,
    owner: ownerText,
    helpers: cleanList(o.helpers),
    k: r.k,
    waitBlocks: r.blocks,
  };
}

function estateRecord({ ctx, o, pre, owner, ownerText, net }: Making): Made {
  const plan = createEstatePlan({
    network: net,
    owner,
    heirs: pre.heirs,
    k: o.k ?? 1,
    idleBlocks: blocksFor(ctx, o.idleDays ?? 90),
    vetoBlocks: blocksFor(ctx, o.vetoDays ?? 7),
    ...(o.cooling
      ? {
          vault: {
            ...(pre.canceller ? { canceller: pre.canceller } : {}),
            blocks: blocksFor(ctx, o.cooling.coolDays ?? 1),
            quarantineBlocks: blocksFor(ctx, o.cooling.quarantineDays ?? 7),
          },
        }
      : {}),
  });
  return {
    guard: toHex(encodeGuard(plan.guard)),
    address: plan.address,
    owner: ownerText,
    heirs: cleanList(o.heirs),
    k: plan.k,
    idleBlocks: plan.idleBlocks,
    vetoBlocks: plan.vetoBlocks,
    ...(plan.vault && plan.quarantine
      ? {
          coolBlocks: plan.vault.blocks,
          quarantineBlocks: plan.vault.quarantineBlocks,
          quarantineAddress: plan.quarantine.address,
          quarantineGuard: toHex(encodeGuard(plan.quarantine.guard)),
          ...(pre.canceller ? { canceller: String(o.cooling?.canceller).trim() } : {}),
        }
      : {}),
  };
}

function savingsRecord({ o, owner, net }: Making): Made {
  const perTx = parseAmountText(o.perTx, 'the limit per payment');
  const phrase = generateMnemonic(24);
  const offline = keychainFromMnemonic(phrase, { network: net }).lock(0);
  const guard = Guard.or(Guard.addr(offline), Guard.and(Guard.addr(owner), Guard.limit(NATIVE_ASSET, perTx)));
  return {
    guard: toHex(encodeGuard(guard)),
    address: lockToAddress(guardLock(guard), net),
    perTx: perTx.toString(),
    phrase,
  };
}

function inheritanceRecord({ ctx, o, pre, owner, net }: Making): Made {
  if (o.idleDays === undefined) throw new RangeError('an inheritance needs its idle days');
  const idleBlocks = blocksFor(ctx, o.idleDays);
  const guard = inheritanceGuard({ owner, heir: pre.heir!, idleBlocks });
  return {
    guard: toHex(encodeGuard(guard)),
    address: lockToAddress(guardLock(guard), net),
    idleBlocks,
    heir: String(o.heir).trim(),
  };
}

function agentRecord({ o, pre, owner, net }: Making): Made {
  const perTx = parseAmountText(o.perTx, 'the limit per payment');
  const guard = agentBudgetGuard({ owner, agent: pre.agent!, asset: NATIVE_ASSET, perTx, allowed: pre.allowed });
  return {
    guard: toHex(encodeGuard(guard)),
    address: lockToAddress(guardLock(guard), net),
    perTx: perTx.toString(),
    agent: String(o.agent).trim(),
    allowed: cleanList(o.allowed),
  };
}

function delegatingRecord({ o, pre, owner, ownerText, net }: Making): Made {
  const perTx = parseAmountText(o.perTx, 'the limit per payment');
  const childMax = parseAmountText(o.childMax, 'the largest child pocket');
  const payees = pre.allowed.map((l) => lockHash(l));
  const guard = delegatingAgentGuard({
    owner,
    agent: pre.agent!,
    asset: NATIVE_ASSET,
    limit: perTx,
    // The payees bind the pockets: the budget itself may only hand out
    // pockets (every output a child within the delegation node).
    sub: Guard.delegate(owner, NATIVE_ASSET, childMax, payees),
  });
  return {
    guard: toHex(encodeGuard(guard)),
    address: lockToAddress(delegatedLock(guard), net),
    perTx: perTx.toString(),
    childMax: childMax.toString(),
    agent: String(o.agent).trim(),
    owner: ownerText,
    ...(pre.allowed.length > 0 ? { allowed: cleanList(o.allowed) } : {}),
  };
}

interface Parsed {
  guardian?: Lock;
  canceller?: Lock;
  only: Lock[];
  helpers: Lock[];
  heirs: Lock[];
  heir?: Lock;
  agent?: Lock;
  allowed: Lock[];
}

function prevalidate(ctx: WalletContext, account: number, o: ProtectOptions, parse: (t: string) => Lock): Parsed {
  const out: Parsed = { only: [], helpers: [], heirs: [], allowed: [] };
  const other = (lock: Lock, text: string) => requireOther(ctx, account, lock, text);
  switch (o.kind) {
    case 'hold':
      out.guardian = parse(o.guardian ?? '');
      other(out.guardian, GUARDIAN_SELF);
      break;
    case 'cooling':
      if (o.canceller !== undefined && o.canceller.trim() !== '') {
        out.canceller = parse(o.canceller);
        other(out.canceller, CANCELLER_SELF);
      }
      out.only = cleanList(o.only).map(parse);
      break;
    case 'recovery':
      out.helpers = cleanList(o.helpers).map(parse);
      for (const h of out.helpers) other(h, HELPER_SELF);
      break;
    case 'estate':
      out.heirs = cleanList(o.heirs).map(parse);
      for (const h of out.heirs) other(h, HEIR_SELF);
      if (o.cooling?.canceller !== undefined && o.cooling.canceller.trim() !== '') {
        out.canceller = parse(o.cooling.canceller);
        other(out.canceller, CANCELLER_SELF);
      }
      break;
    case 'inheritance':
      out.heir = parse(o.heir ?? '');
      break;
    case 'agent':
      out.agent = parse(o.agent ?? '');
      out.allowed = cleanList(o.allowed).map(parse);
      if (out.allowed.length < 1 || out.allowed.length > MAX_PAYEES)
        throw new RangeError('an agent budget allows 1 to 16 payees');
      break;
    case 'delegating':
      out.agent = parse(o.agent ?? '');
      out.allowed = cleanList(o.allowed).map(parse);
      if (out.allowed.length > MAX_PAYEES) throw new RangeError('at most 16 payees');
      break;
    default:
      break;
  }
  return out;
}

// ---- configurations rebuilt from a record

const lockOfText = (ctx: WalletContext, text: string | undefined) => networkLock(ctx, text ?? '');

export function holdConfig(ctx: WalletContext, r: ProtectionRecord): HoldVault {
  return createHoldVault({
    network: state(ctx).network,
    owner: lockOfText(ctx, r.owner),
    guardian: lockOfText(ctx, r.guardian),
    blocks: r.holdBlocks!,
    quarantineBlocks: r.quarantineBlocks!,
  });
}

export function coolingConfig(ctx: WalletContext, r: ProtectionRecord): CoolingVault {
  if (r.kind === 'estate') return estateVaultConfig(estateConfig(ctx, r));
  return createCoolingVault({
    network: state(ctx).network,
    owner: lockOfText(ctx, r.owner),
    ...(r.canceller ? { canceller: lockOfText(ctx, r.canceller) } : {}),
    only: (r.only ?? []).map((a) => lockOfText(ctx, a)),
    blocks: r.coolBlocks!,
    quarantineBlocks: r.quarantineBlocks!,
  });
}

export function estateConfig(ctx: WalletContext, r: ProtectionRecord): EstatePlan {
  const plan = createEstatePlan({
    network: state(ctx).network,
    owner: lockOfText(ctx, r.owner),
    heirs: (r.heirs ?? []).map((h) => lockOfText(ctx, h)),
    k: r.k!,
    idleBlocks: r.idleBlocks!,
    vetoBlocks: r.vetoBlocks!,
    ...(r.quarantineAddress !== undefined
      ? {
          vault: {
            ...(r.canceller ? { canceller: lockOfText(ctx, r.canceller) } : {}),
            blocks: r.coolBlocks!,
            quarantineBlocks: r.quarantineBlocks!,
          },
        }
      : {}),
  });
  if (plan.address !== r.address)
    throw new WalletError('recall-not-found', 'this estate plan no longer matches its address');
  return plan;
}

function recordLock(ctx: WalletContext, r: ProtectionRecord): Lock {
  return networkLock(ctx, r.address);
}

function recordGuard(r: ProtectionRecord): GuardNode {
  return decodeGuard(r.guard, r.kind === 'delegating');
}

// ---- balances and quarantine

export async function protectionBalance(ctx: WalletContext, id: string): Promise<bigint> {
  const r = protectionById(ctx, id);
  const client = await checkedClient(ctx);
  return sumCoins(await guardCoins(client, r.address, recordLock(ctx, r)));
}

export async function holdQuarantine(
  ctx: WalletContext,
  id: string,
): Promise<{ balance: bigint; coins: HeldCoinOf[]; releasableAt?: number; releasable: boolean }> {
  const r = protectionById(ctx, id);
  if (!['hold', 'cooling', 'estate'].includes(r.kind) || !r.quarantineAddress) {
    throw new WalletError('recall-not-found', 'not a guardian hold or cooling-off vault');
  }
  const client = await checkedClient(ctx);
  const coins = await guardCoins(client, r.quarantineAddress, networkLock(ctx, r.quarantineAddress));
  const heights = coins.map((c) => c.height).filter((h): h is number => h !== undefined);
  const releasableAt = heights.length > 0 ? Math.max(...heights) + r.quarantineBlocks! : undefined;
  const tip = await tipOrChain(ctx, client, r.account);
  return {
    balance: sumCoins(coins),
    coins,
    ...(releasableAt !== undefined ? { releasableAt } : {}),
    releasable: releasableAt !== undefined && tip + 1 >= releasableAt,
  };
}

function previewAndRecord(
  ctx: WalletContext,
  r: ProtectionRecord,
  spend: {
    tx: Transaction;
    spent: TxOutput[];
    guards: GuardNode[];
    preimages?: GuardSpend['preimages'];
    delayRecipients?: GuardNode[];
  },
  change: Lock[],
  extra: { extraKeys?: SigningKey[]; delegateChildren?: GuardNode[]; inputNames?: Record<string, string> } = {},
): Promise<PreparedTx> {
  return recordGuardSpend(ctx, {
    kind: 'protected',
    account: r.account,
    tx: spend.tx,
    spent: spend.spent,
    change,
    sign: {
      guards: spend.guards,
      ...(spend.preimages ? { preimages: spend.preimages } : {}),
      ...(spend.delayRecipients ? { delayRecipients: spend.delayRecipients } : {}),
      ...(extra.extraKeys && extra.extraKeys.length > 0 ? { extraKeys: extra.extraKeys } : {}),
      ...(extra.delegateChildren ? { delegateChildren: extra.delegateChildren } : {}),
    },
    ...(extra.inputNames ? { inputNames: extra.inputNames } : {}),
  });
}

export async function prepareQuarantineRelease(
  ctx: WalletContext,
  id: string,
  options: { feeRate?: bigint | number } = {},
): Promise<PreparedTx> {
  const r = protectionById(ctx, id);
  const client = await checkedClient(ctx);
  const feeRate = await feeRateOf(ctx, client, options.feeRate);
  const tip = await tipOrChain(ctx, client, r.account);
  const old = (coins: HeldCoinOf[], blocks: number) =>
    coins.filter((c) => c.height !== undefined && tip + 1 - c.height >= blocks);
  if ((r.kind === 'cooling' || r.kind === 'estate') && r.quarantineAddress) {
    const config = coolingConfig(ctx, r);
    const coins = old(
      await guardCoins(client, config.quarantineAddress, config.quarantineLock),
      config.quarantineBlocks,
    );
    if (coins.length === 0) throw new WalletError('recall-window', 'nothing stopped can be moved back yet');
    const spend = coolingQuarantineRelease(config, { coins, feeRate });
    return previewAndRecord(ctx, r, spend, [config.vaultLock]);
  }
  if (r.kind === 'hold') {
    const config = holdConfig(ctx, r);
    const coins = old(
      await guardCoins(client, config.quarantineAddress, config.quarantineLock),
      config.quarantineBlocks,
    );
    if (coins.length === 0) throw new WalletError('recall-window', 'nothing in the quarantine can be released yet');
    const spend = holdQuarantineRelease(config, { coins, feeRate });
    return previewAndRecord(ctx, r, spend, [config.vaultLock]);
  }
  throw new WalletError('recall-not-found', 'not a guardian hold');
}

export async function estatePlanStatus(
  ctx: WalletContext,
  id: string,
): Promise<{
  balance: bigint;
  heirsCanClaim: boolean;
  refreshDue: boolean;
  nextOpensIn?: number;
  blockSeconds: number;
}> {
  const r = protectionById(ctx, id);
  if (r.kind !== 'estate') throw new WalletError('recall-not-found', 'not an estate plan');
  const plan = estateConfig(ctx, r);
  const client = await checkedClient(ctx);
  const coins = await guardCoins(client, plan.address, plan.lock);
  const tip = await tipOrChain(ctx, client, r.account);
  const st = estateStatus(plan, { coins, tip });
  return {
    balance: sumCoins(coins),
    heirsCanClaim: st.heirsCanClaim,
    refreshDue: st.refreshDue,
    ...(st.nextOpensIn !== undefined ? { nextOpensIn: st.nextOpensIn } : {}),
    blockSeconds: targetSpacing(ctx),
  };
}

// ---- spending out of a protection

export interface ProtectedSendOptions {
  to?: string;
  amount?: string;
  sweep?: boolean;
  feeRate?: bigint | number;
  recoveryPhrase?: string;
}

async function freshReceiveLock(ctx: WalletContext, account: number): Promise<Lock> {
  return networkLock(ctx, await newReceiveAddress(ctx, account));
}

// A sweep through a contract builder: once with one unit to learn the fee,
// then again with the balance less that fee.
function contractSweep(balance: bigint, build: (amount: bigint) => GuardSpend): GuardSpend {
  const probe = build(1n);
  if (balance <= probe.fee) throw new WalletError('invalid-amount', 'the balance is smaller than the fee to move it');
  return build(balance - probe.fee);
}

export async function prepareProtectedSend(
  ctx: WalletContext,
  id: string,
  o: ProtectedSendOptions = {},
): Promise<PreparedTx> {
  const r = protectionById(ctx, id);
  const guard = recordGuard(r);
  const lock = recordLock(ctx, r);
  const client = await checkedClient(ctx);
  const coins = await guardCoins(client, r.address, lock);
  if (coins.length === 0) throw new WalletError('invalid-amount', 'nothing confirmed at this address yet');
  const balance = sumCoins(coins);
  const feeRate = await feeRateOf(ctx, client, o.feeRate);
  const amountOf = () => parseAmountText(o.amount, 'the amount');

  if (r.kind === 'cooling') {
    const config = coolingConfig(ctx, r);
    const payee = o.sweep
      ? (config.only[0] ?? (await freshReceiveLock(ctx, r.account)))
      : plainLock(ctx, o.to ?? '', 'the payee');
    const build = (amount: bigint) => coolingPay(config, { to: payee, amount, coins, feeRate });
    const spend = o.sweep ? contractSweep(balance, build) : build(amountOf());
    return previewAndRecord(ctx, r, spend, [config.vaultLock]);
  }
  if (r.kind === 'estate') {
    const plan = estateConfig(ctx, r);
    if (o.sweep && o.to === 'self') {
      const spend = estateRefresh(plan, { coins, feeRate });
      return previewAndRecord(ctx, r, spend, [plan.lock]);
    }
    const payee = o.sweep ? await freshReceiveLock(ctx, r.account) : plainLock(ctx, o.to ?? '', 'the payee');
    const build = (amount: bigint) => estatePay(plan, { to: payee, amount, coins, feeRate });
    const spend = o.sweep ? contractSweep(balance, build) : build(amountOf());
    return previewAndRecord(ctx, r, spend, [plan.lock]);
  }
  if (r.kind === 'hold') {
    const config = holdConfig(ctx, r);
    const payee = o.sweep ? await freshReceiveLock(ctx, r.account) : plainLock(ctx, o.to ?? '', 'the payee');
    const build = (amount: bigint) => holdPay(config, { to: payee, amount, coins, feeRate });
    const spend = o.sweep ? contractSweep(balance, build) : build(amountOf());
    return previewAndRecord(ctx, r, spend, [config.vaultLock]);
  }

  // Every other kind spends its guard directly.
  const extraKeys: SigningKey[] = [];
  if (o.recoveryPhrase !== undefined) {
    const words = o.recoveryPhrase.trim().toLowerCase().split(/\s+/).join(' ');
    if (!isValidMnemonic(words)) throw new WalletError('invalid-mnemonic', 'those are not valid recovery words');
    extraKeys.push(keychainFromMnemonic(words, { network: state(ctx).network }).key(0));
  }
  const spendCoins: SpendCoin[] = coins.map((c) => ({ ...c, guard }));
  if (o.sweep) {
    const to = o.to === 'self' ? lock : await freshReceiveLock(ctx, r.account);
    const built = sweepTo({ coins: spendCoins }, to, feeRate, 'the balance is smaller than the fee to move it');
    return previewAndRecord(ctx, r, { ...built, guards: [guard] }, o.to === 'self' ? [lock] : [], { extraKeys });
  }
  if (!o.to || o.amount === undefined) throw new WalletError('invalid-amount', 'to and amount are required');
  const payee = networkLock(ctx, o.to);
  const amount = amountOf();
  const outs = [
    { asset: NATIVE_ASSET.slice(), amount, lock: payee },
    { asset: NATIVE_ASSET.slice(), amount: 1n, lock },
  ];
  const fee = (BigInt(spendBytes({ coins: spendCoins, outputs: outs })) * feeRate + 999n) / 1000n;
  if (balance < amount + fee)
    throw new WalletError('invalid-amount', 'the balance does not cover the amount and the fee');
  const rest = balance - amount - fee;
  const built = buildSpend({
    coins: spendCoins,
    outputs: rest > 0n ? [outs[0]!, { ...outs[1]!, amount: rest }] : [outs[0]!],
  });
  return previewAndRecord(ctx, r, { ...built, guards: [guard] }, [lock], { extraKeys });
}

// ---- delegated pockets

export interface ChildPocket {
  address: string;
  guard: string;
  depth: number;
  limit: string;
  balance: bigint;
}

// The amount of the first limit node on the or/and path of the right side.
function firstLimit(g: GuardNode): bigint {
  const walk = (n: GuardNode): bigint | undefined => {
    if (n.type === 'limit') return n.amount;
    if (n.type === 'and' || n.type === 'or') return walk(n.left) ?? walk(n.right);
    return undefined;
  };
  return g.type === 'or' ? (walk(g.right) ?? 0n) : 0n;
}

type Gate = <T>(fn: () => Promise<T>) => Promise<T>;

async function childrenAt(
  ctx: WalletContext,
  client: Client,
  gate: Gate,
  address: string,
  lock: Lock,
): Promise<Array<{ address: string; guard: GuardNode; lock: Lock }>> {
  let items: Array<{ txid: string }>;
  try {
    items = (await gate(() => getAddressTxs(client, { address, limit: CHILD_TXS }))).items;
  } catch {
    return [];
  }
  const net = state(ctx).network;
  const found: Array<{ address: string; guard: GuardNode; lock: Lock }> = [];
  const txids = items.map((i) => i.txid).filter((t) => typeof t === 'string' && /^[0-9a-f]{64}$/.test(t));
  const txs = await Promise.all(
    txids.map(async (txid) => {
      try {
        return (await gate(() => getRawTx(client, { txid }))).tx;
      } catch {
        return undefined;
      }
    }),
  );
  for (const tx of txs) {
    if (!tx) continue;
    // An input of this address shows in its witness: the first item is the
    // address's own guard, committed by its lock.
    for (let n = 0; n < tx.inputs.length; n++) {
      const w = tx.witnesses[n] ?? [];
      const first = w[0];
      if (!first || !isOwnGuard(first, lock)) continue;
      for (const item of w.slice(1)) {
        let list: Uint8Array[];
        try {
          list = decodeByteList(item);
        } catch {
          continue;
        }
        for (const bytes of list) {
          let g: GuardNode;
          try {
            g = decodeGuard(bytes, true);
          } catch {
            continue;
          }
          const child = delegatedLock(g);
          if (!tx.outputs.some((o) => lockEquals(o.lock, child))) continue;
          found.push({ address: lockToAddress(child, net), guard: g, lock: child });
        }
      }
    }
  }
  return found;
}

function isOwnGuard(bytes: Uint8Array, lock: Lock): boolean {
  try {
    const g = decodeGuard(bytes, true);
    return lockEquals(delegatedLock(g), lock);
  } catch {
    return false;
  }
}

export async function delegatedChildren(ctx: WalletContext, id: string): Promise<ChildPocket[]> {
  const r = protectionById(ctx, id);
  if (r.kind !== 'delegating') throw new WalletError('recall-not-found', 'not a delegating agent budget');
  const client = await checkedClient(ctx);
  // One gate for the whole walk, however wide each level fans out.
  const gate = requestGate(CHILD_CONCURRENCY);
  const visited = new Set<string>([r.address]);
  const out: Array<Omit<ChildPocket, 'balance'>> = [];
  let level: Array<{ address: string; lock: Lock }> = [{ address: r.address, lock: recordLock(ctx, r) }];
  for (let depth = 1; depth <= CHILD_DEPTH && level.length > 0; depth++) {
    const found = (await Promise.all(level.map((a) => childrenAt(ctx, client, gate, a.address, a.lock)))).flat();
    const next: Array<{ address: string; lock: Lock }> = [];
    for (const c of found) {
      if (visited.has(c.address)) continue;
      if (visited.size >= CHILD_ADDRESS_CAP) break;
      visited.add(c.address);
      out.push({
        address: c.address,
        guard: toHex(encodeGuard(c.guard)),
        depth,
        limit: firstLimit(c.guard).toString(),
      });
      next.push({ address: c.address, lock: c.lock });
    }
    level = next;
  }
  const balances = await Promise.all(
    out.map(async (c) => {
      try {
        const list = await gate(() => getAddressUtxos(client, { address: c.address }));
        return list.utxos
          .filter((u) => u.asset === NATIVE_HEX && !u.spent_in_mempool)
          .reduce((s, u) => s + u.amount, 0n);
      } catch {
        return 0n;
      }
    }),
  );
  return out.map((c, i) => ({ ...c, balance: balances[i]! }));
}

export async function reclaimDelegated(
  ctx: WalletContext,
  id: string,
  options: { child?: string; feeRate?: bigint | number } = {},
): Promise<PreparedTx> {
  requireUnlocked(ctx);
  const r = protectionById(ctx, id);
  if (r.kind !== 'delegating') throw new WalletError('recall-not-found', 'not a delegating agent budget');
  let address = r.address;
  let guard = recordGuard(r);
  if (options.child !== undefined) {
    const child = (await delegatedChildren(ctx, id)).find((c) => c.address === String(options.child).trim());
    if (!child) throw new WalletError('recall-not-found', 'no such child pocket of this budget');
    address = child.address;
    guard = decodeGuard(child.guard, true);
  }
  const client = await checkedClient(ctx);
  const lock = networkLock(ctx, address);
  const coins = await guardCoins(client, address, lock);
  if (coins.length === 0) throw new WalletError('invalid-amount', 'nothing to take back');
  const feeRate = await feeRateOf(ctx, client, options.feeRate);
  const to = await freshReceiveLock(ctx, r.account);
  const built = sweepTo({ coins: coins.map((c) => ({ ...c, guard })) }, to, feeRate, 'less than the fee to move it');
  return previewAndRecord(ctx, r, { ...built, guards: [guard] }, [], {
    inputNames: { [lockKey(lock)]: 'your delegating agent budget (or one of its child pockets)' },
  });
}

// ---- co-signing contract transactions others started

export const PST_PREVIEW_TTL_MS = 600_000;

export interface PstPreview {
  previewId: string;
  preview: Preview;
  // Inputs this wallet would sign.
  signs: number[];
}

export type SignPstResult =
  { pst: string; complete: false } | { pst: string; complete: true } | { txid: string; complete: true };

function readPst(ctx: WalletContext, text: string): Pst {
  let pst: Pst;
  try {
    pst = decodePst(fromBase64(String(text).trim()));
  } catch (e) {
    throw new WalletError('pst-invalid', 'not a partially signed transaction', e);
  }
  if (!bytesEqual(pst.networkMagic, NETWORKS[state(ctx).network].magic)) {
    throw new WalletError('pst-invalid', `this transaction is not for ${state(ctx).network}`);
  }
  return pst;
}

// First the preview: what the transaction pays, to whom, the fee and which
// inputs this wallet signs. Only a second call naming that preview signs.
export async function signProtectionPst(
  ctx: WalletContext,
  text: string,
  options: { broadcast?: boolean; confirm?: string } = {},
): Promise<PstPreview | SignPstResult> {
  requireUnlocked(ctx);
  const m = protectionMemory(ctx);
  if (options.confirm !== undefined) {
    const held = m.pstPreviews.get(options.confirm);
    if (!held || held.network !== state(ctx).network) throw new WalletError('prepared-not-found', 'no such preview');
    m.pstPreviews.delete(options.confirm);
    if (now(ctx) > held.expiresAt) throw new WalletError('prepared-expired', 'read the transaction again');
    // The same text must come back: a different one was never shown.
    const again = readPst(ctx, text);
    if (toHex(encodePst(again)) !== toHex(encodePst(held.pst))) {
      throw new WalletError('prepared-mismatch', 'that is not the transaction that was shown');
    }
    const signed = pstSign(held.pst, held.keys);
    let tx: Transaction;
    try {
      tx = pstFinalizeContract(signed);
    } catch (e) {
      // Only a missing signature means "waiting for another one"; any other
      // failure is a transaction that can never go out, and is said.
      if ((e as { code?: unknown })?.code === 'pst-incomplete')
        return { pst: toBase64(encodePst(signed)), complete: false };
      throw new WalletError('pst-invalid', e instanceof Error ? e.message : String(e), e);
    }
    if (options.broadcast === false) return { pst: toBase64(encodePst(signed)), complete: true };
    const client = await checkedClient(ctx);
    const answer = await broadcastTx(client, { tx });
    // The transaction is out: a malformed answer never turns that into a failure.
    const txid =
      typeof answer.txid === 'string' && /^[0-9a-f]{64}$/.test(answer.txid) ? answer.txid : toHex(computeTxid(tx));
    return { txid, complete: true };
  }
  const pst = readPst(ctx, text);
  const guards: GuardNode[] = [];
  const signs: number[] = [];
  const keys: SigningKey[] = [];
  pst.inputs.forEach((input, n) => {
    if (input.spent.lock.kind !== 16 || input.redeem.length === 0) return;
    let g: GuardNode;
    try {
      g = decodeGuard(input.redeem);
    } catch {
      return;
    }
    if (!lockEquals(guardLock(g), input.spent.lock)) return;
    const own = ownKeysFor(ctx, guardAddrLocks(g));
    if (own.length === 0) return;
    guards.push(g);
    signs.push(n);
    for (const k of own) if (!keys.some((x) => bytesEqual(x.publicKeyBytes, k.publicKeyBytes))) keys.push(k);
  });
  if (keys.length === 0) throw new WalletError('recall-not-found', 'this wallet has no key for that transaction');
  const net = state(ctx).network;
  const preview = await previewTransaction(
    ctx,
    pst.tx,
    pst.inputs.map((i) => i.spent),
    { pst },
  );
  const previewId = randomHexId();
  m.pstPreviews.set(previewId, { pst, keys, expiresAt: now(ctx) + PST_PREVIEW_TTL_MS, network: net });
  return { previewId, preview, signs };
}
