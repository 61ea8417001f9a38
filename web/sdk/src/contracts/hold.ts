// Guardian hold vault: the owner pays alone, but every payment waits as a
// held payment that the guardian can move into a quarantine during its hold;
// the quarantine returns to the owner after its own wait.
import { lockToAddress } from '../address.js';
import { asBytes, bytesEqual } from '../bytes.js';
import type { Reader } from '../codec.js';
import { ProtectError } from '../errors.js';
import { pendingGuard } from '../guard-builders.js';
import { windowCondition } from '../guard-markers.js';
import { Guard, guardLock, lockHash } from '../guard-nodes.js';
import { lockEquals, type Lock } from '../lock.js';
import type { NetworkName, NetworkParams } from '../networks.js';
import { NATIVE_ASSET, type Transaction } from '../transaction.js';
import {
  blockCount,
  buildGuardSpend,
  coinsAt,
  type GuardSpend,
  heightAt,
  type HeldCoin,
  isPartyLock,
  memoBytes,
  MemoWriter,
  nativeOnly,
  nativeOutput,
  optionalHeight,
  orNothing,
  Parties,
  type Party,
  positiveAmount,
  readMemoLock,
  readMemoRecord,
  readMemoRest,
  spendAfterWindow,
  spendInWindow,
  sumOf,
  heldUnder,
} from './shared.js';

const RANGE = 'hold and quarantine are 1..65535 blocks';

export function quarantineGuard(owner: Lock, guardian: Lock, blocks: number): Guard {
  return Guard.or(
    Guard.and(Guard.addr(owner), Guard.addr(guardian)),
    Guard.and(Guard.addr(owner), Guard.older(blocks)),
  );
}

// The guardian's path over a held payment: only into the quarantine, and only
// while the payment is younger than its hold.
export function holdStopGuard(guardian: Lock, quarantineId: Uint8Array, blocks: number): Guard {
  return Guard.and(Guard.addr(guardian), Guard.and(Guard.onlyTo([quarantineId]), windowCondition(blocks)));
}

export function heldPaymentGuard(o: { guardian: Lock; quarantineId: Uint8Array; payee: Lock; blocks: number }): Guard {
  return pendingGuard(holdStopGuard(o.guardian, o.quarantineId, o.blocks), Guard.addr(o.payee), o.blocks);
}

export function holdVaultGuard(o: {
  owner: Lock;
  guardian: Lock;
  blocks: number;
  quarantineId: Uint8Array;
  instant?: { asset: Uint8Array; amount: bigint };
}): Guard {
  let p = Guard.and(Guard.addr(o.owner), Guard.delay(o.blocks, holdStopGuard(o.guardian, o.quarantineId, o.blocks)));
  if (o.instant) p = Guard.or(p, Guard.and(Guard.addr(o.owner), Guard.limit(o.instant.asset, o.instant.amount)));
  return Guard.or(Guard.and(Guard.addr(o.owner), Guard.addr(o.guardian)), p);
}

export interface HoldVault {
  network: NetworkName;
  owner: Lock;
  guardian: Lock;
  blocks: number;
  quarantineBlocks: number;
  instant?: { asset: Uint8Array; amount: bigint };
  vault: Guard;
  vaultLock: Lock;
  vaultAddress: string;
  quarantine: Guard;
  quarantineLock: Lock;
  quarantineAddress: string;
  quarantineId: Uint8Array;
}

export function createHoldVault(o: {
  network?: NetworkParams | string;
  owner: Party;
  guardian: Party;
  blocks?: number;
  quarantineBlocks?: number;
  instant?: { asset?: Uint8Array | string; amount: bigint | number };
}): HoldVault {
  const blocks = blockCount(o.blocks ?? 720, 1, 65535, RANGE);
  const quarantineBlocks = blockCount(o.quarantineBlocks ?? 21_600, 1, 65535, RANGE);
  const p = new Parties(o.network);
  const owner = p.party(o.owner, 'the owner');
  const guardian = p.party(o.guardian, 'the guardian');
  if (lockEquals(owner, guardian)) throw new ProtectError('bad-party', 'the guardian must be another address');
  const network = p.need();
  const instant = o.instant
    ? {
        asset: o.instant.asset === undefined ? NATIVE_ASSET.slice() : asBytes(o.instant.asset).slice(),
        amount: BigInt(o.instant.amount),
      }
    : undefined;
  const quarantine = quarantineGuard(owner, guardian, quarantineBlocks);
  const quarantineLock = guardLock(quarantine);
  const quarantineId = lockHash(quarantineLock);
  const vault = holdVaultGuard({ owner, guardian, blocks, quarantineId, ...(instant ? { instant } : {}) });
  const vaultLock = guardLock(vault);
  return {
    network: network.name,
    owner,
    guardian,
    blocks,
    quarantineBlocks,
    ...(instant ? { instant } : {}),
    vault,
    vaultLock,
    vaultAddress: lockToAddress(vaultLock, network),
    quarantine,
    quarantineLock,
    quarantineAddress: lockToAddress(quarantineLock, network),
    quarantineId,
  };
}

export interface HoldMemo {
  vout: number;
  blocks: number;
  guardian: Lock;
  quarantineId: Uint8Array;
  payee: Lock;
  note: Uint8Array;
}

export function encodeHoldMemo(m: HoldMemo): Uint8Array {
  return new MemoWriter('HLD1')
    .u8(m.vout)
    .u16(m.blocks)
    .lock(m.guardian)
    .fixed(m.quarantineId, 32)
    .lock(m.payee)
    .memo(m.note);
}

export function holdMemoBody(r: Reader): HoldMemo {
  const vout = r.u8();
  const blocks = r.u16();
  const guardian = readMemoLock(r);
  const quarantineId = r.read(32);
  const payee = readMemoLock(r);
  return { vout, blocks, guardian, quarantineId, payee, note: readMemoRest(r) };
}

export function readHoldMemo(memo: Uint8Array): HoldMemo | undefined {
  return readMemoRecord(memo, 'HLD1', holdMemoBody);
}

export function holdPay(
  config: HoldVault,
  o: {
    to: Party;
    amount: bigint | number;
    coins: readonly HeldCoin[];
    feeRate: bigint | number;
    memo?: Uint8Array | string;
  },
): GuardSpend {
  const payee = new Parties(config.network).party(o.to, 'the payee');
  const amount = positiveAmount(o.amount);
  const held = heldPaymentGuard({
    guardian: config.guardian,
    quarantineId: config.quarantineId,
    payee,
    blocks: config.blocks,
  });
  const memo = encodeHoldMemo({
    vout: 0,
    blocks: config.blocks,
    guardian: config.guardian,
    quarantineId: config.quarantineId,
    payee,
    note: memoBytes(o.memo),
  });
  const spend = buildGuardSpend({
    coins: coinsAt(o.coins, config.vaultLock, config.vault),
    outputs: [nativeOutput(amount, guardLock(held))],
    rest: config.vaultLock,
    feeRate: o.feeRate,
    memo,
    delayRecipients: [Guard.addr(payee)],
    signers: 1,
  });
  return { ...spend, signers: [config.owner] };
}

export interface HoldRecord {
  txid: string;
  vout: number;
  blocks: number;
  guardian: Lock;
  quarantineId: Uint8Array;
  payee: Lock;
  asset: Uint8Array;
  amount: bigint;
  guard: Guard;
  memo: Uint8Array;
  // The height of the block that confirmed the payment, once known.
  height?: number;
}

export function decodeHold(tx: Transaction): HoldRecord | undefined {
  return orNothing(() => {
    const m = readHoldMemo(tx.memo);
    if (!m || m.blocks < 1 || !isPartyLock(m.guardian) || !isPartyLock(m.payee)) return undefined;
    const held = heldUnder(tx, m.vout, m.note, heldPaymentGuard(m));
    if (!held) return undefined;
    return { ...held, blocks: m.blocks, guardian: m.guardian, quarantineId: m.quarantineId, payee: m.payee };
  });
}

// The last height at which a payment confirmed at `height` can still be
// stopped or cancelled (its window ends at height + blocks).
export function lastWindowHeight(height: number, blocks: number, what: string): number {
  return heightAt(height, blocks - 1, what);
}

interface WindowedPayment {
  txid: string;
  vout: number;
  asset: Uint8Array;
  amount: bigint;
  guard: Guard;
  height?: number;
  blocks: number;
  quarantineId: Uint8Array;
  payee: Lock;
}

// Stopping a payment that waits in a window (a hold, a cooling-off spend):
// the whole coin to the vault's quarantine while the window is open. The
// texts name the contract in the refusals.
export function stopToQuarantine(
  rec: WindowedPayment,
  o: { nextHeight?: number; quarantineLock: Party; feeRate: bigint | number; network?: NetworkParams | string },
  t: { heightCode: string; heightText: string; vault: string; wait: string; endedCode: string; endedText: string },
): GuardSpend {
  if (rec.height === undefined || !(rec.height > 0)) throw new ProtectError(t.heightCode, t.heightText);
  const quarantine = new Parties(o.network).lock(o.quarantineLock);
  if (!bytesEqual(lockHash(quarantine), rec.quarantineId)) {
    throw new ProtectError('wrong-quarantine', `that is not this ${t.vault}\u2019s quarantine`);
  }
  nativeOnly(rec.asset, 'stop');
  const last = lastWindowHeight(rec.height, rec.blocks, t.wait);
  const next = optionalHeight(o.nextHeight, 'the next height');
  if (next !== undefined && next > last) throw new ProtectError(t.endedCode, t.endedText);
  return spendInWindow(rec, quarantine, last, o.feeRate);
}

// Taking a windowed payment once its window has passed, to its payee or
// wherever the payee says.
export function claimAfterWindow(
  rec: WindowedPayment,
  o: { to?: Party; feeRate: bigint | number; network?: NetworkParams | string },
): GuardSpend {
  nativeOnly(rec.asset, 'claim');
  const to = o.to === undefined ? rec.payee : new Parties(o.network).lock(o.to);
  return spendAfterWindow(rec, to, o.feeRate);
}

export function holdStop(
  hold: HoldRecord,
  o: { nextHeight?: number; quarantineLock: Party; feeRate: bigint | number; network?: NetworkParams | string },
): GuardSpend {
  return stopToQuarantine(hold, o, {
    heightCode: 'hold-height-needed',
    heightText: 'stopping needs the height of the block that confirmed the payment',
    vault: 'hold',
    wait: 'the end of the hold',
    endedCode: 'hold-ended',
    endedText: 'the hold has ended: the payment is the payee\u2019s now',
  });
}

export function holdClaim(
  hold: HoldRecord,
  o: { to?: Party; feeRate: bigint | number; network?: NetworkParams | string },
): GuardSpend {
  return claimAfterWindow(hold, o);
}

export function holdQuarantineRelease(
  config: HoldVault,
  o: { coins: readonly HeldCoin[]; to?: Party; feeRate: bigint | number; withGuardian?: boolean },
): GuardSpend {
  const coins = coinsAt(o.coins, config.quarantineLock, config.quarantine);
  const to = o.to === undefined ? config.vaultLock : new Parties(config.network).lock(o.to);
  return buildGuardSpend({
    coins,
    outputs: [nativeOutput(sumOf(coins), to)],
    feeFromOutput: 0,
    feeRate: o.feeRate,
    ...(o.withGuardian ? { signers: 2 } : { signers: 1, sequence: config.quarantineBlocks, version: 2 }),
  });
}
