// Cooling-off vault: the owner alone spends, but every payment first waits as
// a cooling spend that the owner (or a canceller) can still move into a
// quarantine; quarantined coins come back to the owner after their own wait.
import { lockToAddress } from '../address.js';

import type { Reader } from '../codec.js';
import { ProtectError } from '../errors.js';
import { pendingGuard } from '../guard-builders.js';
import { windowCondition } from '../guard-markers.js';
import { Guard, guardLock, lockHash } from '../guard-nodes.js';
import { lockEquals, type Lock } from '../lock.js';
import type { NetworkName, NetworkParams } from '../networks.js';
import type { Transaction } from '../transaction.js';
import { claimAfterWindow, stopToQuarantine } from './hold.js';
import {
  blockCount,
  buildGuardSpend,
  coinsAt,
  distinctLocks,
  type GuardSpend,
  type HeldCoin,
  isPartyLock,
  memoBytes,
  MemoWriter,
  nativeOutput,
  orNothing,
  Parties,
  type Party,
  positiveAmount,
  readMemoLock,
  readMemoRecord,
  readMemoRest,
  readOptionalMemoLock,
  sumOf,
  heldUnder,
} from './shared.js';

const RANGE = 'cooling and quarantine are 1..65535 blocks';
export const MAX_ALLOWED_PAYEES = 16;

export function coolingQuarantineGuard(owner: Lock, blocks: number): Guard {
  return Guard.and(Guard.addr(owner), Guard.older(blocks));
}

export function coolingStopGuard(o: {
  owner: Lock;
  canceller?: Lock;
  quarantineId: Uint8Array;
  blocks: number;
}): Guard {
  const who = o.canceller ? Guard.or(Guard.addr(o.owner), Guard.addr(o.canceller)) : Guard.addr(o.owner);
  return Guard.and(who, Guard.and(Guard.onlyTo([o.quarantineId]), windowCondition(o.blocks)));
}

export function coolingSpendGuard(o: {
  owner: Lock;
  canceller?: Lock;
  quarantineId: Uint8Array;
  payee: Lock;
  blocks: number;
}): Guard {
  return pendingGuard(coolingStopGuard(o), Guard.addr(o.payee), o.blocks);
}

export function coolingVaultGuard(o: {
  owner: Lock;
  canceller?: Lock;
  quarantineId: Uint8Array;
  blocks: number;
  only?: readonly Lock[];
}): Guard {
  const delay = Guard.delay(o.blocks, coolingStopGuard(o));
  if (!o.only || o.only.length === 0) return Guard.and(Guard.addr(o.owner), delay);
  const ids = o.only.map((payee) => lockHash(guardLock(coolingSpendGuard({ ...o, payee }))));
  return Guard.and(Guard.addr(o.owner), Guard.and(Guard.onlyTo(ids), delay));
}

export interface CoolingVault {
  network: NetworkName;
  owner: Lock;
  canceller?: Lock;
  blocks: number;
  quarantineBlocks: number;
  only: Lock[];
  vault: Guard;
  vaultLock: Lock;
  vaultAddress: string;
  quarantine: Guard;
  quarantineLock: Lock;
  quarantineAddress: string;
  quarantineId: Uint8Array;
}

export interface CoolingRules {
  owner: Lock;
  canceller?: Lock;
  blocks: number;
  quarantineBlocks: number;
}

// Checks the owner, canceller and waits shared by the vault and an estate
// plan's vault; parties were read by the caller.
export function checkCoolingRules(r: CoolingRules): void {
  blockCount(r.blocks, 1, 65535, RANGE);
  blockCount(r.quarantineBlocks, 1, 65535, RANGE);
  if (!isPartyLock(r.owner)) throw new ProtectError('bad-party', 'the owner must be a plain or multisig address');
  if (r.canceller && (!isPartyLock(r.canceller) || lockEquals(r.canceller, r.owner))) {
    throw new ProtectError('bad-party', 'the canceller must be another plain or multisig address');
  }
}

export function coolingQuarantine(owner: Lock, quarantineBlocks: number) {
  const guard = coolingQuarantineGuard(owner, quarantineBlocks);
  const lock = guardLock(guard);
  return { guard, lock, id: lockHash(lock) };
}

export function createCoolingVault(o: {
  network?: NetworkParams | string;
  owner: Party;
  canceller?: Party;
  only?: readonly Party[];
  blocks?: number;
  quarantineBlocks?: number;
}): CoolingVault {
  const blocks = o.blocks ?? 720;
  const quarantineBlocks = o.quarantineBlocks ?? 5040;
  blockCount(blocks, 1, 65535, RANGE);
  blockCount(quarantineBlocks, 1, 65535, RANGE);
  const p = new Parties(o.network);
  const owner = p.lock(o.owner);
  const canceller = o.canceller === undefined ? undefined : p.lock(o.canceller);
  checkCoolingRules({ owner, ...(canceller ? { canceller } : {}), blocks, quarantineBlocks });
  const list = o.only ?? [];
  if (list.length > MAX_ALLOWED_PAYEES) throw new ProtectError('bad-party', 'at most 16 distinct addresses');
  const only = list.map((a) => p.party(a, 'an allowed address'));
  if (!distinctLocks(only)) throw new ProtectError('bad-party', 'at most 16 distinct addresses');
  const network = p.need();
  const q = coolingQuarantine(owner, quarantineBlocks);
  const vault = coolingVaultGuard({ owner, ...(canceller ? { canceller } : {}), quarantineId: q.id, blocks, only });
  const vaultLock = guardLock(vault);
  return {
    network: network.name,
    owner,
    ...(canceller ? { canceller } : {}),
    blocks,
    quarantineBlocks,
    only,
    vault,
    vaultLock,
    vaultAddress: lockToAddress(vaultLock, network),
    quarantine: q.guard,
    quarantineLock: q.lock,
    quarantineAddress: lockToAddress(q.lock, network),
    quarantineId: q.id,
  };
}

export interface CoolingMemo {
  vout: number;
  blocks: number;
  owner: Lock;
  canceller?: Lock;
  quarantineId: Uint8Array;
  payee: Lock;
  note: Uint8Array;
}

export function encodeCoolingMemo(m: CoolingMemo): Uint8Array {
  return new MemoWriter('CLV1')
    .u8(m.vout)
    .u16(m.blocks)
    .lock(m.owner)
    .lock(m.canceller)
    .fixed(m.quarantineId, 32)
    .lock(m.payee)
    .memo(m.note);
}

export function coolingMemoBody(r: Reader): CoolingMemo {
  const vout = r.u8();
  const blocks = r.u16();
  const owner = readMemoLock(r);
  const canceller = readOptionalMemoLock(r);
  const quarantineId = r.read(32);
  const payee = readMemoLock(r);
  return { vout, blocks, owner, ...(canceller ? { canceller } : {}), quarantineId, payee, note: readMemoRest(r) };
}

export function readCoolingMemo(memo: Uint8Array): CoolingMemo | undefined {
  return readMemoRecord(memo, 'CLV1', coolingMemoBody);
}

export function coolingPay(
  config: CoolingVault,
  o: {
    to: Party;
    amount: bigint | number;
    coins: readonly HeldCoin[];
    feeRate: bigint | number;
    memo?: Uint8Array | string;
  },
): GuardSpend {
  const payee = new Parties(config.network).party(o.to, 'the payee');
  if (config.only.length > 0 && !config.only.some((l) => lockEquals(l, payee))) {
    throw new ProtectError('not-allowed', 'this vault can only pay its own listed addresses');
  }
  const amount = positiveAmount(o.amount);
  const rules = { owner: config.owner, ...(config.canceller ? { canceller: config.canceller } : {}) };
  const cooling = coolingSpendGuard({ ...rules, quarantineId: config.quarantineId, payee, blocks: config.blocks });
  const memo = encodeCoolingMemo({
    vout: 0,
    blocks: config.blocks,
    ...rules,
    quarantineId: config.quarantineId,
    payee,
    note: memoBytes(o.memo),
  });
  const spend = buildGuardSpend({
    coins: coinsAt(o.coins, config.vaultLock, config.vault),
    outputs: [nativeOutput(amount, guardLock(cooling))],
    rest: config.vaultLock,
    feeRate: o.feeRate,
    memo,
    delayRecipients: [Guard.addr(payee)],
    signers: 1,
  });
  return { ...spend, signers: [config.owner] };
}

export interface CoolingSpendRecord {
  txid: string;
  vout: number;
  blocks: number;
  owner: Lock;
  canceller?: Lock;
  quarantineId: Uint8Array;
  payee: Lock;
  asset: Uint8Array;
  amount: bigint;
  guard: Guard;
  memo: Uint8Array;
  height?: number;
}

export function decodeCoolingSpend(tx: Transaction): CoolingSpendRecord | undefined {
  return orNothing(() => {
    const m = readCoolingMemo(tx.memo);
    if (!m || m.blocks < 1 || !isPartyLock(m.owner) || !isPartyLock(m.payee)) return undefined;
    const held = heldUnder(tx, m.vout, m.note, coolingSpendGuard(m));
    if (!held) return undefined;
    return {
      ...held,
      blocks: m.blocks,
      owner: m.owner,
      ...(m.canceller ? { canceller: m.canceller } : {}),
      quarantineId: m.quarantineId,
      payee: m.payee,
    };
  });
}

export function coolingStop(
  spend: CoolingSpendRecord,
  o: { nextHeight?: number; quarantineLock: Party; feeRate: bigint | number; network?: NetworkParams | string },
): GuardSpend {
  return stopToQuarantine(spend, o, {
    heightCode: 'cooling-height-needed',
    heightText: 'stopping needs the height of the block that confirmed the spend',
    vault: 'vault',
    wait: 'the end of the cooling wait',
    endedCode: 'cooling-ended',
    endedText: 'the wait has ended: the payment is the payee\u2019s now',
  });
}

export function coolingClaim(
  spend: CoolingSpendRecord,
  o: { to?: Party; feeRate: bigint | number; network?: NetworkParams | string },
): GuardSpend {
  return claimAfterWindow(spend, o);
}

export function coolingQuarantineRelease(
  config: Pick<CoolingVault, 'network' | 'quarantine' | 'quarantineLock' | 'quarantineBlocks' | 'vaultLock'>,
  o: { coins: readonly HeldCoin[]; to?: Party; feeRate: bigint | number },
): GuardSpend {
  const coins = coinsAt(o.coins, config.quarantineLock, config.quarantine);
  const to = o.to === undefined ? config.vaultLock : new Parties(config.network).lock(o.to);
  return buildGuardSpend({
    coins,
    outputs: coins.length > 0 ? [nativeOutput(sumOf(coins), to)] : [],
    feeFromOutput: 0,
    feeRate: o.feeRate,
    sequence: config.quarantineBlocks,
    version: 2,
    signers: 1,
  });
}
