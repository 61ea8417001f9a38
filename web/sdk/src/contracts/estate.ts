// Estate plan: the owner spends as usual (optionally through a cooling-off
// vault); once a coin has lain idle long enough, k of the heirs can move it,
// and what they move waits a veto period during which the owner can take it
// back. The plan travels as a letter that rebuilds it exactly.
import { lockToAddress } from '../address.js';
import { fromBase64, toBase64, toHex } from '../bytes.js';
import { ProtectError } from '../errors.js';
import { windowedParty } from '../guard-builders.js';
import { Guard, guardLock } from '../guard-nodes.js';
import { lockEquals, type Lock } from '../lock.js';
import { getNetwork, NETWORKS, type NetworkName, type NetworkParams } from '../networks.js';
import { checkCoolingRules, coolingPay, coolingQuarantine, coolingVaultGuard, type CoolingVault } from './cooling.js';
import { encodeRecoveryMemo, recoveryMoveGuard } from './recovery.js';
import {
  blockCount,
  buildGuardSpend,
  coinsAt,
  distinctLocks,
  heightAt,
  memoBytes,
  nativeOutput,
  Parties,
  positiveAmount,
  requiredHeight,
  sumOf,
  type GuardSpend,
  type HeldCoin,
  type Party,
} from './shared.js';

const RANGE = 'idle and veto periods are 1..65535 blocks';
const HEIRS = 'heirs: 1 <= k <= n <= 8, distinct, and not the owner';
export const ESTATE_STANDARD = 'CRVN-ESTATE-1';
const LETTER_PREFIX = 'crvn-estate:';
const DEFAULT_LABEL = 'Estate plan';

export interface EstateVault {
  canceller?: Lock;
  blocks: number;
  quarantineBlocks: number;
}

export interface EstatePlan {
  network: NetworkName;
  owner: Lock;
  heirs: Lock[];
  k: number;
  idleBlocks: number;
  vetoBlocks: number;
  vault?: EstateVault;
  guard: Guard;
  lock: Lock;
  address: string;
  quarantine?: { guard: Guard; lock: Lock; address: string; id: Uint8Array };
  label?: string;
}

export function estateGuard(o: {
  owner: Lock;
  heirs: readonly Lock[];
  k: number;
  idleBlocks: number;
  vetoBlocks: number;
  vault?: { canceller?: Lock; blocks: number; quarantineId: Uint8Array };
}): Guard {
  const ownerPart = o.vault
    ? coolingVaultGuard({
        owner: o.owner,
        ...(o.vault.canceller ? { canceller: o.vault.canceller } : {}),
        quarantineId: o.vault.quarantineId,
        blocks: o.vault.blocks,
      })
    : Guard.addr(o.owner);
  return Guard.or(
    ownerPart,
    Guard.and(
      Guard.thresh(
        o.k,
        o.heirs.map((h) => Guard.addr(h)),
      ),
      Guard.and(Guard.older(o.idleBlocks), Guard.delay(o.vetoBlocks, windowedParty(o.owner, o.vetoBlocks))),
    ),
  );
}

export function createEstatePlan(o: {
  network?: NetworkParams | string;
  owner: Party;
  heirs: readonly Party[];
  k?: number;
  idleBlocks?: number;
  vetoBlocks?: number;
  vault?: { canceller?: Party; blocks?: number; quarantineBlocks?: number };
  label?: string;
}): EstatePlan {
  const p = new Parties(o.network);
  const owner = p.party(o.owner, 'the owner');
  const heirs = o.heirs.map((h) => p.party(h, 'an heir'));
  const k = o.k ?? 1;
  if (!Number.isInteger(k) || k < 1 || k > heirs.length || heirs.length > 8 || !distinctLocks([owner, ...heirs])) {
    throw new ProtectError('bad-party', HEIRS);
  }
  const idleBlocks = blockCount(o.idleBlocks ?? 65535, 1, 65535, RANGE);
  const vetoBlocks = blockCount(o.vetoBlocks ?? 5040, 1, 65535, RANGE);
  let vault: EstateVault | undefined;
  if (o.vault) {
    const canceller = o.vault.canceller === undefined ? undefined : p.party(o.vault.canceller, 'the canceller');
    vault = {
      ...(canceller ? { canceller } : {}),
      blocks: o.vault.blocks ?? 720,
      quarantineBlocks: o.vault.quarantineBlocks ?? 5040,
    };
    checkCoolingRules({ owner, ...vault });
  }
  const network = p.need();
  const q = vault ? coolingQuarantine(owner, vault.quarantineBlocks) : undefined;
  const guard = estateGuard({
    owner,
    heirs,
    k,
    idleBlocks,
    vetoBlocks,
    ...(vault && q ? { vault: { ...vault, quarantineId: q.id } } : {}),
  });
  const lock = guardLock(guard);
  return {
    network: network.name,
    owner,
    heirs,
    k,
    idleBlocks,
    vetoBlocks,
    ...(vault ? { vault } : {}),
    guard,
    lock,
    address: lockToAddress(lock, network),
    ...(q ? { quarantine: { guard: q.guard, lock: q.lock, address: lockToAddress(q.lock, network), id: q.id } } : {}),
    ...(o.label !== undefined ? { label: o.label } : {}),
  };
}

// ---- the letter

// One byte per character, as the letter's standard writes it; a character
// beyond U+00FF travels as a JSON escape, so such a label still reads back
// as written.
function latin1Json(value: unknown): Uint8Array {
  const text = JSON.stringify(value).replace(
    /[\u0100-\uffff]/g,
    (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`,
  );
  return Uint8Array.from(text, (c) => c.charCodeAt(0));
}

function base64url(bytes: Uint8Array): string {
  return toBase64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function estateLetter(plan: EstatePlan, label?: string): string {
  const network = NETWORKS[plan.network];
  const addr = (l: Lock) => lockToAddress(l, network);
  const letter: Record<string, unknown> = {
    standard: ESTATE_STANDARD,
    network: plan.network,
    label: label ?? plan.label ?? DEFAULT_LABEL,
    owner: addr(plan.owner),
    heirs: plan.heirs.map(addr),
    k: plan.k,
    idle_blocks: plan.idleBlocks,
    veto_blocks: plan.vetoBlocks,
  };
  if (plan.vault) {
    letter.vault = {
      ...(plan.vault.canceller ? { canceller: addr(plan.vault.canceller) } : {}),
      blocks: plan.vault.blocks,
      quarantine_blocks: plan.vault.quarantineBlocks,
    };
  }
  letter.address = plan.address;
  return LETTER_PREFIX + base64url(latin1Json(letter));
}

const BASE64URL_RE = /^[A-Za-z0-9_-]*$/;

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export function readEstateLetter(text: string, network?: NetworkParams | string): EstatePlan & { label: string } {
  const bad = (detail: string) => new ProtectError('bad-letter', detail);
  const t = text.trim();
  if (!t.startsWith(LETTER_PREFIX)) throw bad('not an estate plan letter');
  const body = t.slice(LETTER_PREFIX.length);
  let letter: unknown;
  try {
    if (!BASE64URL_RE.test(body) || body.length % 4 === 1) throw new Error('bad base64url');
    const std = body.replace(/-/g, '+').replace(/_/g, '/');
    const bytes = fromBase64(std + '='.repeat((4 - (std.length % 4)) % 4));
    letter = JSON.parse(String.fromCharCode(...bytes));
  } catch {
    throw bad('the letter is damaged');
  }
  if (!isRecord(letter)) throw bad('the letter is damaged');
  if (letter.standard !== ESTATE_STANDARD) throw bad(`not an ${ESTATE_STANDARD} letter`);
  const v = letter.vault;
  if (
    typeof letter.network !== 'string' ||
    !Object.hasOwn(NETWORKS, letter.network) ||
    typeof letter.owner !== 'string' ||
    !Array.isArray(letter.heirs) ||
    !letter.heirs.every((h) => typeof h === 'string') ||
    typeof letter.k !== 'number' ||
    typeof letter.idle_blocks !== 'number' ||
    typeof letter.veto_blocks !== 'number' ||
    typeof letter.address !== 'string' ||
    (letter.label !== undefined && typeof letter.label !== 'string') ||
    (v !== undefined &&
      (!isRecord(v) ||
        typeof v.blocks !== 'number' ||
        typeof v.quarantine_blocks !== 'number' ||
        (v.canceller !== undefined && typeof v.canceller !== 'string')))
  ) {
    throw bad('the letter is damaged');
  }
  if (network !== undefined && getNetwork(network).name !== letter.network)
    throw bad(`the letter is for ${letter.network}`);
  const label = (letter.label as string | undefined) ?? DEFAULT_LABEL;
  let plan: EstatePlan;
  try {
    plan = createEstatePlan({
      network: letter.network,
      owner: letter.owner,
      heirs: letter.heirs as string[],
      k: letter.k,
      idleBlocks: letter.idle_blocks,
      vetoBlocks: letter.veto_blocks,
      ...(isRecord(v)
        ? {
            vault: {
              ...(typeof v.canceller === 'string' ? { canceller: v.canceller } : {}),
              blocks: v.blocks as number,
              quarantineBlocks: v.quarantine_blocks as number,
            },
          }
        : {}),
    });
  } catch (e) {
    if (e instanceof Error && !(e instanceof TypeError)) throw bad("the letter's address does not match its rules");
    throw e;
  }
  if (plan.address !== letter.address) throw bad("the letter's address does not match its rules");
  return { ...plan, label };
}

// ---- spending

export function estateVaultConfig(plan: EstatePlan): CoolingVault {
  if (!plan.vault || !plan.quarantine) throw new ProtectError('no-vault', 'this plan has no cooling-off vault');
  return {
    network: plan.network,
    owner: plan.owner,
    ...(plan.vault.canceller ? { canceller: plan.vault.canceller } : {}),
    blocks: plan.vault.blocks,
    quarantineBlocks: plan.vault.quarantineBlocks,
    only: [],
    vault: plan.guard,
    vaultLock: plan.lock,
    vaultAddress: plan.address,
    quarantine: plan.quarantine.guard,
    quarantineLock: plan.quarantine.lock,
    quarantineAddress: plan.quarantine.address,
    quarantineId: plan.quarantine.id,
  };
}

export function estatePay(
  plan: EstatePlan,
  o: {
    coins: readonly HeldCoin[];
    to: Party;
    amount: bigint | number;
    feeRate: bigint | number;
    memo?: Uint8Array | string;
  },
): GuardSpend {
  if (plan.vault) return coolingPay(estateVaultConfig(plan), o);
  const to = new Parties(plan.network).lock(o.to);
  const spend = buildGuardSpend({
    coins: coinsAt(o.coins, plan.lock, plan.guard),
    outputs: [nativeOutput(positiveAmount(o.amount), to)],
    rest: plan.lock,
    feeRate: o.feeRate,
    ...(o.memo !== undefined ? { memo: memoBytes(o.memo) } : {}),
    signers: 1,
  });
  return { ...spend, signers: [plan.owner] };
}

export interface EstateRefresh extends GuardSpend {
  // What the refresh does to the heirs' claim over the refreshed coins.
  heirsClaim: { kept: boolean; text: string };
}

export function estateRefresh(
  plan: EstatePlan,
  o: { coins: readonly HeldCoin[]; feeRate: bigint | number },
): EstateRefresh {
  const coins = coinsAt(o.coins, plan.lock, plan.guard);
  if (coins.length === 0) throw new ProtectError('nothing-to-spend', 'no coins at the plan address');
  if (!plan.vault) {
    const spend = buildGuardSpend({
      coins,
      outputs: [nativeOutput(sumOf(coins), plan.lock)],
      feeFromOutput: 0,
      feeRate: o.feeRate,
      signers: 1,
    });
    return {
      ...spend,
      signers: [plan.owner],
      heirsClaim: {
        kept: true,
        text: `The coins stay at the plan address; the heirs' wait of ${plan.idleBlocks} blocks starts again.`,
      },
    };
  }
  // The coins leave the plan as a cooling spend to the owner: until the
  // owner claims them and pays them back to the plan address, the heirs have
  // no claim on them.
  const config = estateVaultConfig(plan);
  const total = sumOf(coins);
  const probe = coolingPay(config, { to: plan.owner, amount: 1n, coins, feeRate: o.feeRate });
  if (total <= probe.fee) {
    throw new ProtectError('insufficient-funds', `the coins hold ${total} CRVN; the fee needs ${probe.fee}`);
  }
  const spend = coolingPay(config, { to: plan.owner, amount: total - probe.fee, coins, feeRate: o.feeRate });
  return {
    ...spend,
    heirsClaim: {
      kept: false,
      text:
        `The coins leave the plan address as a cooling spend to the owner: the heirs cannot claim them ` +
        `until the owner claims them after ${plan.vault.blocks} blocks and pays them back to the plan address.`,
    },
  };
}

export interface EstateCoinStatus {
  outpoint: string;
  amount: bigint;
  age?: number;
  heirsIn?: number;
}

export interface EstateStatus {
  coins: EstateCoinStatus[];
  heirsCanClaim: boolean;
  refreshDue: boolean;
  nextOpensIn?: number;
}

export function estateStatus(
  plan: EstatePlan,
  o: { coins: readonly HeldCoin[]; tip: number; warnBlocks?: number },
): EstateStatus {
  const tip = requiredHeight(o.tip, 'the tip');
  const warn = o.warnBlocks ?? Math.ceil(plan.idleBlocks / 10);
  let m: number | undefined;
  const coins = coinsAt(o.coins, plan.lock, plan.guard).map((c) => {
    const s: EstateCoinStatus = { outpoint: `${toHex(c.outpoint.txid)}:${c.outpoint.vout}`, amount: c.output.amount };
    if (c.height !== undefined) {
      s.age = tip - c.height + 1;
      s.heirsIn = Math.max(0, plan.idleBlocks - s.age);
      m = m === undefined ? s.heirsIn : Math.min(m, s.heirsIn);
    }
    return s;
  });
  return {
    coins,
    heirsCanClaim: m === 0,
    refreshDue: m !== undefined && m <= warn,
    ...(m !== undefined ? { nextOpensIn: m } : {}),
  };
}

export function estateClaim(
  plan: EstatePlan,
  o: { next: Party; coins: readonly HeldCoin[]; tip: number; feeRate: bigint | number; memo?: Uint8Array | string },
): GuardSpend {
  const next = new Parties(plan.network).party(o.next, "the heirs' address");
  if (lockEquals(next, plan.owner))
    throw new ProtectError('bad-party', "the heirs' address must differ from the owner");
  const nextBlock = heightAt(requiredHeight(o.tip, 'the tip'), 1, 'the next block');
  const coins = coinsAt(o.coins, plan.lock, plan.guard).filter(
    (c) => c.height !== undefined && nextBlock - c.height >= plan.idleBlocks,
  );
  if (coins.length === 0) throw new ProtectError('not-idle', `no coin has been idle for ${plan.idleBlocks} blocks yet`);
  const move = recoveryMoveGuard({ owner: plan.owner, next, blocks: plan.vetoBlocks });
  const spend = buildGuardSpend({
    coins,
    outputs: [nativeOutput(sumOf(coins), guardLock(move))],
    feeFromOutput: 0,
    feeRate: o.feeRate,
    memo: encodeRecoveryMemo({ vout: 0, blocks: plan.vetoBlocks, owner: plan.owner, next, note: memoBytes(o.memo) }),
    delayRecipients: [Guard.addr(next)],
    sequence: plan.idleBlocks,
    version: 2,
    signers: plan.k,
  });
  return { ...spend, signers: [...plan.heirs] };
}
