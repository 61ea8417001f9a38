// Roles other people hand this wallet: a role code carries the rules of
// someone's protection (never a key). Pasted here, it is checked to name one
// of this account's addresses, the protection's addresses are rebuilt from
// it, and the role is remembered so that this wallet can act on it: helpers
// start a recovery move, heirs an estate claim, an heir an inheritance claim;
// guardians and cancellers stop payments in flight.
import { lockToAddress } from '../../../sdk/src/address.js';
import { toBase64, toHex } from '../../../sdk/src/bytes.js';
import {
  contractPst,
  createCoolingVault,
  createEstatePlan,
  createHoldVault,
  createRecovery,
  estateClaim,
  estateLetter,
  estateStatus,
  readEstateLetter,
  recoveryStart,
  type GuardSpend,
} from '../../../sdk/src/contracts/index.js';
import { ProtectError } from '../../../sdk/src/errors.js';
import { decodeGuard, guardAddrLocks, guardLock, type Guard } from '../../../sdk/src/guard-nodes.js';
import { NETWORKS, type NetworkName } from '../../../sdk/src/networks.js';
import { encodePst } from '../../../sdk/src/pst.js';

import { lockKey, newReceiveAddress, ownLocks } from '../chain/addresses.js';
import { accountOr, now, requireAccount, requireUnlocked, state, type WalletContext } from '../base/context.js';
import { WalletError } from '../base/errors.js';
import {
  feeRateOf,
  guardCoins,
  networkLock,
  plainLock,
  randomHexId,
  recordGuardSpend,
  sumCoins,
  sweepTo,
  targetSpacing,
  tipOrChain,
  type HeldCoinOf,
} from './guard-spend.js';
import { limited } from '../base/helpers.js';
import { checkedClient } from '../base/network.js';
import { protectionMemory, signProtectionPst, type ProtectionRecord, type PstPreview } from './protections.js';
import type { PreparedTx } from '../send/send.js';

export const ROLE_KINDS = ['guardian', 'helper', 'canceller', 'heir'] as const;
export type RoleKind = (typeof ROLE_KINDS)[number];

export const DEFAULT_ROLE_LABELS: Readonly<Record<RoleKind, string>> = Object.freeze({
  guardian: 'Vault I guard',
  canceller: 'Vault I can stop',
  heir: 'Estate I may inherit',
  helper: 'Recovery I help',
});

// A type rather than an interface: the screens read it as a plain record.
export type ProtectionRole = {
  id: string;
  kind: RoleKind;
  // The hold vault, the recoverable address, the cooling vault's quarantine
  // or the estate plan's address.
  address: string;
  owner: string;
  account: number;
  label: string;
  createdAt: number;
  guardian?: string;
  canceller?: string;
  // The helpers of a recovery, or the heirs of an estate.
  helpers?: string[];
  k?: number;
  // Hold, wait, cooling or veto blocks.
  blocks: number;
  quarantineBlocks?: number;
  quarantineAddress?: string;
  quarantineId?: string;
  idleBlocks?: number;
  letter?: string;
};

export type RoleFields = Omit<ProtectionRole, 'id' | 'account' | 'label' | 'createdAt'>;

// A contract transaction this wallet starts and others may co-sign: its
// preview, and the PST text to hand back to `signProtectionPst` with the
// preview's id to sign (and broadcast once the signatures suffice).
export type RolePreview = PstPreview & { pst: string };

export const GUARDIAN_SITE_URL = 'https://guardian.corvane.org';

// ---- codes

const GUARDIAN = 'crvn-guardian:v1:';
const HELPER = 'crvn-helper:v1:';
const CANCELLER = 'crvn-canceller:v1:';
const ESTATE = 'crvn-estate:';
const GUARD = 'crvn-guard:';

const GUARDIAN_RE = /^crvn-guardian:v1:([^:]+):([^:]+):([0-9]+):([0-9]+)$/;
const HELPER_RE = /^crvn-helper:v1:([^:]+):([0-9]+):([0-9]+):(.*)$/;
const CANCELLER_RE = /^crvn-canceller:v1:([^:]+):([^:]+):([0-9]+):([0-9]+)$/;
const GUARD_RE = /^crvn-guard:((?:[0-9a-f]{2})+)$/i;

const NOT_A_ROLE_CODE =
  'not a guardian, helper, canceller or heir code (crvn-guardian:\u2026 / crvn-helper:\u2026 / crvn-canceller:\u2026 / crvn-estate:\u2026)';

// An address as the network writes it, whatever case or spacing it was typed in.
function canonical(ctx: WalletContext, text: string | undefined): string {
  return lockToAddress(networkLock(ctx, text ?? ''), state(ctx).network);
}

// The network of an owner address, by its native prefix.
export function networkOfOwner(address: string): NetworkName {
  for (const name of ['mainnet', 'testnet', 'regtest'] as const) {
    if (address.startsWith(`${NETWORKS[name].hrp}1`)) return name;
  }
  throw new WalletError('invalid-address', 'unknown network');
}

export function guardCode(record: Pick<ProtectionRecord, 'guard'>): string {
  return GUARD + String(record.guard).toLowerCase();
}

export function readGuardCode(text: string): { guard: string } {
  const t = String(text).trim();
  const m = GUARD_RE.exec(t);
  if (!m) {
    throw new WalletError('invalid-export', 'not a protection code (crvn-guard:\u2026)');
  }
  return { guard: m[1]!.toLowerCase() };
}

function estatePlanOf(r: ProtectionRecord) {
  const network = networkOfOwner(String(r.owner));
  return createEstatePlan({
    network,
    owner: String(r.owner),
    heirs: r.heirs ?? [],
    k: r.k!,
    idleBlocks: r.idleBlocks!,
    vetoBlocks: r.vetoBlocks!,
    ...(r.quarantineAddress !== undefined
      ? {
          vault: {
            ...(r.canceller ? { canceller: r.canceller } : {}),
            blocks: r.coolBlocks!,
            quarantineBlocks: r.quarantineBlocks!,
          },
        }
      : {}),
  });
}

export function protectionRoleCode(ctx: WalletContext, r: ProtectionRecord): string {
  switch (r.kind) {
    case 'hold':
      return `${GUARDIAN}${canonical(ctx, r.owner)}:${canonical(ctx, r.guardian)}:${r.holdBlocks}:${r.quarantineBlocks}`;
    case 'recovery':
      return `${HELPER}${canonical(ctx, r.owner)}:${r.k}:${r.waitBlocks}:${(r.helpers ?? []).map((h) => canonical(ctx, h)).join(',')}`;
    case 'cooling':
      if (r.canceller) {
        return `${CANCELLER}${canonical(ctx, r.owner)}:${canonical(ctx, r.canceller)}:${r.coolBlocks}:${r.quarantineBlocks}`;
      }
      return guardCode(r);
    case 'estate':
      return estateLetter(estatePlanOf(r), r.label);
    default:
      return guardCode(r);
  }
}

export function estateCancellerCode(ctx: WalletContext, r: ProtectionRecord): string | undefined {
  if (r.kind !== 'estate' || !r.canceller || r.quarantineAddress === undefined) return undefined;
  return `${CANCELLER}${canonical(ctx, r.owner)}:${canonical(ctx, r.canceller)}:${r.coolBlocks}:${r.quarantineBlocks}`;
}

export function readRoleCode(code: string, network: NetworkName): RoleFields {
  const t = String(code).trim();
  const addr = (lock: Parameters<typeof lockToAddress>[0]) => lockToAddress(lock, network);
  if (t.startsWith(ESTATE)) {
    const plan = readEstateLetter(t, network);
    return {
      kind: 'heir',
      address: plan.address,
      owner: addr(plan.owner),
      helpers: plan.heirs.map(addr),
      k: plan.k,
      blocks: plan.vetoBlocks,
      idleBlocks: plan.idleBlocks,
      letter: t,
    };
  }
  let m = GUARDIAN_RE.exec(t);
  if (m) {
    const v = createHoldVault({
      network,
      owner: m[1]!,
      guardian: m[2]!,
      blocks: Number(m[3]),
      quarantineBlocks: Number(m[4]),
    });
    return {
      kind: 'guardian',
      address: v.vaultAddress,
      owner: addr(v.owner),
      guardian: addr(v.guardian),
      blocks: v.blocks,
      quarantineBlocks: v.quarantineBlocks,
      quarantineAddress: v.quarantineAddress,
      quarantineId: toHex(v.quarantineId),
    };
  }
  m = HELPER_RE.exec(t);
  if (m) {
    const helpers = m[4]!
      .split(',')
      .map((h) => h.trim())
      .filter((h) => h !== '');
    const r = createRecovery({ network, owner: m[1]!, helpers, k: Number(m[2]), blocks: Number(m[3]) });
    return {
      kind: 'helper',
      address: r.address,
      owner: addr(r.owner),
      helpers: r.helpers.map(addr),
      k: r.k,
      blocks: r.blocks,
    };
  }
  m = CANCELLER_RE.exec(t);
  if (m) {
    const v = createCoolingVault({
      network,
      owner: m[1]!,
      canceller: m[2]!,
      blocks: Number(m[3]),
      quarantineBlocks: Number(m[4]),
    });
    return {
      kind: 'canceller',
      address: v.quarantineAddress,
      owner: addr(v.owner),
      canceller: addr(v.canceller!),
      blocks: v.blocks,
      quarantineBlocks: v.quarantineBlocks,
      quarantineAddress: v.quarantineAddress,
      quarantineId: toHex(v.quarantineId),
    };
  }
  throw new WalletError('invalid-export', NOT_A_ROLE_CODE);
}

// ---- remembered roles

function roleList(ctx: WalletContext): ProtectionRole[] {
  const s = state(ctx);
  const all = (s.roles ?? {}) as Record<string, ProtectionRole[]>;
  return Array.isArray(all[s.network]) ? all[s.network]! : [];
}

export function protectionRoles(ctx: WalletContext): ProtectionRole[] {
  return roleList(ctx).map((r) => structuredClone(r));
}

export function roleById(ctx: WalletContext, id: string, kind: RoleKind, missing: string): ProtectionRole {
  const r = roleList(ctx).find((x) => x.id === id && x.kind === kind);
  if (!r) throw new WalletError('recall-not-found', missing);
  return r;
}

// The roles of a kind that stop payments of the vault whose quarantine has this id.
export function rolesForQuarantine(
  ctx: WalletContext,
  kind: 'guardian' | 'canceller',
  quarantineId: string,
): ProtectionRole[] {
  return roleList(ctx).filter((r) => r.kind === kind && r.quarantineId === quarantineId);
}

function namedAddresses(f: RoleFields): string[] {
  if (f.kind === 'guardian') return f.guardian ? [f.guardian] : [];
  if (f.kind === 'canceller') return f.canceller ? [f.canceller] : [];
  return f.helpers ?? [];
}

export async function acceptProtectionRole(
  ctx: WalletContext,
  code: string,
  options: { account?: number; label?: string } = {},
): Promise<ProtectionRole> {
  const account = accountOr(ctx, options.account);
  requireAccount(ctx, account);
  const fields = readRoleCode(code, state(ctx).network);
  const own = ownLocks(ctx, account);
  if (!namedAddresses(fields).some((a) => own.has(lockKey(networkLock(ctx, a))))) {
    throw new WalletError('invalid-address', `this code does not name any address of this account as ${fields.kind}`);
  }
  const label = typeof options.label === 'string' ? options.label.trim() : '';
  const role: ProtectionRole = {
    ...fields,
    id: randomHexId(),
    account,
    label: label || DEFAULT_ROLE_LABELS[fields.kind],
    createdAt: now(ctx),
  };
  await ctx.store.update((s) => {
    const all = { ...((s.roles ?? {}) as Record<string, ProtectionRole[]>) };
    all[s.network] = [...(all[s.network] ?? []).filter((r) => r.address !== role.address), role];
    s.roles = all;
  });
  ctx.events.emit('change', { reason: 'settings' });
  return structuredClone(role);
}

export async function removeProtectionRole(ctx: WalletContext, id: string): Promise<void> {
  if (!roleList(ctx).some((r) => r.id === id))
    throw new WalletError('recall-not-found', 'no such role on this network');
  await ctx.store.update((s) => {
    const all = { ...((s.roles ?? {}) as Record<string, ProtectionRole[]>) };
    all[s.network] = (all[s.network] ?? []).filter((r) => r.id !== id);
    s.roles = all;
  });
  ctx.events.emit('change', { reason: 'settings' });
}

// ---- acting on a role

const confirmed = (coins: HeldCoinOf[]) => coins.filter((c) => c.height !== undefined);

// The contract transaction goes through the co-signing path: first its
// preview; only the confirmation naming that preview signs it.
export async function contractPreview(ctx: WalletContext, spend: GuardSpend): Promise<RolePreview> {
  const pst = toBase64(encodePst(contractPst(spend, state(ctx).network)));
  const shown = (await signProtectionPst(ctx, pst)) as PstPreview;
  return { ...shown, pst };
}

export async function startRecovery(
  ctx: WalletContext,
  roleId: string,
  newAddress: string,
  options: { feeRate?: bigint | number } = {},
): Promise<RolePreview> {
  requireUnlocked(ctx);
  const role = roleById(ctx, roleId, 'helper', 'no such recovery role');
  const network = state(ctx).network;
  const config = createRecovery({
    network,
    owner: role.owner,
    helpers: role.helpers ?? [],
    k: role.k!,
    blocks: role.blocks,
  });
  const client = limited(ctx, await checkedClient(ctx));
  const coins = confirmed(await guardCoins(client, config.address, config.lock));
  if (coins.length === 0) throw new WalletError('invalid-amount', 'nothing confirmed at the recoverable address');
  const next = plainLock(ctx, newAddress, 'the new address');
  const feeRate = await feeRateOf(ctx, client, options.feeRate);
  return contractPreview(ctx, recoveryStart(config, { next, coins, feeRate }));
}

function rolePlan(ctx: WalletContext, role: ProtectionRole) {
  return readEstateLetter(role.letter!, state(ctx).network);
}

export async function startEstateClaim(
  ctx: WalletContext,
  roleId: string,
  heirAddress: string,
  options: { feeRate?: bigint | number } = {},
): Promise<RolePreview> {
  requireUnlocked(ctx);
  const role = roleById(ctx, roleId, 'heir', 'no such estate');
  if (!role.letter) throw new WalletError('recall-not-found', 'no such estate');
  const plan = rolePlan(ctx, role);
  const client = limited(ctx, await checkedClient(ctx));
  const coins = confirmed(await guardCoins(client, plan.address, plan.lock));
  if (coins.length === 0) throw new WalletError('invalid-amount', 'nothing confirmed at the estate address');
  const tip = await tipOrChain(ctx, client, role.account);
  const next = plainLock(ctx, heirAddress, 'the new address');
  const feeRate = await feeRateOf(ctx, client, options.feeRate);
  let spend: GuardSpend;
  try {
    spend = estateClaim(plan, { next, coins, tip, feeRate });
  } catch (e) {
    const st = estateStatus(plan, { coins, tip });
    if (e instanceof ProtectError && e.code === 'not-idle' && st.nextOpensIn !== undefined && st.nextOpensIn > 0) {
      throw new WalletError(
        'recall-window',
        `not yet: the owner moved these coins recently; a claim opens in ${st.nextOpensIn} blocks`,
        e,
      );
    }
    throw e;
  }
  return contractPreview(ctx, spend);
}

export async function estateRoleStatus(
  ctx: WalletContext,
  roleId: string,
): Promise<{ balance: bigint; heirsCanClaim: boolean; nextOpensIn?: number; blockSeconds: number }> {
  const role = roleById(ctx, roleId, 'heir', 'no such estate');
  if (!role.letter) throw new WalletError('recall-not-found', 'no such estate');
  const plan = rolePlan(ctx, role);
  const client = limited(ctx, await checkedClient(ctx));
  const coins = await guardCoins(client, plan.address, plan.lock);
  const st = estateStatus(plan, { coins, tip: await tipOrChain(ctx, client, role.account) });
  return {
    balance: sumCoins(coins),
    heirsCanClaim: st.heirsCanClaim,
    ...(st.nextOpensIn !== undefined ? { nextOpensIn: st.nextOpensIn } : {}),
    blockSeconds: targetSpacing(ctx),
  };
}

// The block count of the first relative wait of a guard, depth first.
export function firstOlder(g: Guard): number {
  switch (g.type) {
    case 'older':
      return g.blocks;
    case 'and':
    case 'or':
      return firstOlder(g.left) || firstOlder(g.right);
    case 'thresh':
      for (const sub of g.subs) {
        const n = firstOlder(sub);
        if (n) return n;
      }
      return 0;
    case 'delay':
      return firstOlder(g.cancel);
    default:
      return 0;
  }
}

export async function prepareInheritanceClaim(
  ctx: WalletContext,
  code: string,
  options: { account?: number; feeRate?: bigint | number } = {},
): Promise<PreparedTx> {
  const account = accountOr(ctx, options.account);
  requireAccount(ctx, account);
  const guard = decodeGuard(readGuardCode(code).guard);
  const own = ownLocks(ctx, account);
  if (!guardAddrLocks(guard).some((l) => own.has(lockKey(l)))) {
    throw new WalletError('recall-not-found', 'this plan does not name any address of this account');
  }
  const lock = guardLock(guard);
  const address = lockToAddress(lock, state(ctx).network);
  const idle = firstOlder(guard);
  const client = limited(ctx, await checkedClient(ctx));
  const tip = await tipOrChain(ctx, client, account);
  const coins = (await guardCoins(client, address, lock)).filter(
    (c) => c.height !== undefined && tip - c.height + 1 >= idle,
  );
  if (coins.length === 0) {
    throw new WalletError('recall-window', 'nothing is claimable yet: the coins have moved within the idle period');
  }
  const feeRate = await feeRateOf(ctx, client, options.feeRate);
  const to = networkLock(ctx, await newReceiveAddress(ctx, account));
  const built = sweepTo(
    { coins: coins.map((c) => ({ ...c, guard })), version: 2, sequence: idle },
    to,
    feeRate,
    'the balance is smaller than the fee to move it',
  );
  return recordGuardSpend(ctx, {
    kind: 'protected',
    account,
    tx: built.tx,
    spent: built.spent,
    change: [],
    sign: { guards: [guard] },
  });
}

export function guardianInvitationText(url: string = GUARDIAN_SITE_URL): string {
  return `Would you be my guardian for my Corvane savings? Open ${url}, create your guardian key and send me the guardian address it shows. You will see my payments before they leave and can stop a scam; you can never take my money.`;
}

export function install(ctx: WalletContext): void {
  protectionMemory(ctx).roleCode = (record) => protectionRoleCode(ctx, record);
}
