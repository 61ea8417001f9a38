// Social recovery: the owner spends freely; k of the helpers can move the
// coins to a new address, but the move waits, and during the wait the owner
// can take them back.
import { lockToAddress } from '../address.js';

import type { Reader } from '../codec.js';
import { ProtectError } from '../errors.js';
import { pendingGuard, windowedParty } from '../guard-builders.js';
import { Guard, guardLock } from '../guard-nodes.js';
import { lockEquals, type Lock } from '../lock.js';
import type { NetworkName, NetworkParams } from '../networks.js';
import type { Transaction } from '../transaction.js';
import { lastWindowHeight } from './hold.js';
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
  nativeOnly,
  nativeOutput,
  optionalHeight,
  orNothing,
  Parties,
  type Party,
  readMemoLock,
  readMemoRecord,
  readMemoRest,
  spendAfterWindow,
  spendInWindow,
  sumOf,
  heldUnder,
} from './shared.js';

export function recoveryGuard(o: { owner: Lock; helpers: readonly Lock[]; k: number; blocks: number }): Guard {
  return Guard.or(
    Guard.addr(o.owner),
    Guard.and(
      Guard.thresh(
        o.k,
        o.helpers.map((h) => Guard.addr(h)),
      ),
      Guard.delay(o.blocks, windowedParty(o.owner, o.blocks)),
    ),
  );
}

// The coins on their way to the new address: the owner may take them back
// while the move is younger than `blocks`, the new address claims after.
export function recoveryMoveGuard(o: { owner: Lock; next: Lock; blocks: number }): Guard {
  return pendingGuard(windowedParty(o.owner, o.blocks), Guard.addr(o.next), o.blocks);
}

export interface RecoveryConfig {
  network: NetworkName;
  owner: Lock;
  helpers: Lock[];
  k: number;
  blocks: number;
  guard: Guard;
  lock: Lock;
  address: string;
}

export function createRecovery(o: {
  network?: NetworkParams | string;
  owner: Party;
  helpers: readonly Party[];
  k?: number;
  blocks?: number;
}): RecoveryConfig {
  const p = new Parties(o.network);
  const owner = p.party(o.owner, 'the owner');
  const helpers = o.helpers.map((h) => p.party(h, 'a helper'));
  const k = o.k ?? Math.min(2, helpers.length);
  if (
    !Number.isInteger(k) ||
    k < 1 ||
    k > helpers.length ||
    helpers.length > 8 ||
    !distinctLocks([owner, ...helpers])
  ) {
    throw new ProtectError('bad-party', 'helpers: 1 <= k <= n <= 8, distinct, and not the owner');
  }
  const blocks = blockCount(o.blocks ?? 2160, 1, 65535, 'the recovery wait is 1..65535 blocks');
  const network = p.need();
  const guard = recoveryGuard({ owner, helpers, k, blocks });
  const lock = guardLock(guard);
  return { network: network.name, owner, helpers, k, blocks, guard, lock, address: lockToAddress(lock, network) };
}

export interface RecoveryMemo {
  vout: number;
  blocks: number;
  owner: Lock;
  next: Lock;
  note: Uint8Array;
}

export function encodeRecoveryMemo(m: RecoveryMemo): Uint8Array {
  return new MemoWriter('RCV1').u8(m.vout).u16(m.blocks).lock(m.owner).lock(m.next).memo(m.note);
}

export function recoveryMemoBody(r: Reader): RecoveryMemo {
  const vout = r.u8();
  const blocks = r.u16();
  const owner = readMemoLock(r);
  const next = readMemoLock(r);
  return { vout, blocks, owner, next, note: readMemoRest(r) };
}

export function readRecoveryMemo(memo: Uint8Array): RecoveryMemo | undefined {
  return readMemoRecord(memo, 'RCV1', recoveryMemoBody);
}

export function recoveryStart(
  config: RecoveryConfig,
  o: { next: Party; coins: readonly HeldCoin[]; feeRate: bigint | number; memo?: Uint8Array | string },
): GuardSpend {
  const next = new Parties(config.network).party(o.next, 'the new address');
  if (lockEquals(next, config.owner)) throw new ProtectError('bad-party', 'the new address must differ from the owner');
  const coins = coinsAt(o.coins, config.lock, config.guard);
  const move = recoveryMoveGuard({ owner: config.owner, next, blocks: config.blocks });
  return buildGuardSpend({
    coins,
    outputs: coins.length > 0 ? [nativeOutput(sumOf(coins), guardLock(move))] : [],
    feeFromOutput: 0,
    feeRate: o.feeRate,
    memo: encodeRecoveryMemo({ vout: 0, blocks: config.blocks, owner: config.owner, next, note: memoBytes(o.memo) }),
    delayRecipients: [Guard.addr(next)],
    signers: config.k,
  });
}

export interface RecoveryRecord {
  txid: string;
  vout: number;
  blocks: number;
  owner: Lock;
  next: Lock;
  asset: Uint8Array;
  amount: bigint;
  guard: Guard;
  memo: Uint8Array;
  height?: number;
}

export function decodeRecovery(tx: Transaction): RecoveryRecord | undefined {
  return orNothing(() => {
    const m = readRecoveryMemo(tx.memo);
    if (!m || m.blocks < 1 || !isPartyLock(m.owner) || !isPartyLock(m.next) || lockEquals(m.owner, m.next))
      return undefined;
    const held = heldUnder(tx, m.vout, m.note, recoveryMoveGuard(m));
    if (!held) return undefined;
    return { ...held, blocks: m.blocks, owner: m.owner, next: m.next };
  });
}

export function recoveryCancel(
  move: RecoveryRecord,
  o: { nextHeight?: number; to?: Party; feeRate: bigint | number; network?: NetworkParams | string },
): GuardSpend {
  if (move.height === undefined || !(move.height > 0)) {
    throw new ProtectError(
      'recovery-height-needed',
      'cancelling needs the height of the block that confirmed the move',
    );
  }
  nativeOnly(move.asset, 'cancel');
  const last = lastWindowHeight(move.height, move.blocks, 'the end of the wait');
  const next = optionalHeight(o.nextHeight, 'the next height');
  if (next !== undefined && next > last) {
    throw new ProtectError('recovery-ended', 'the wait has ended: the coins belong to the new address');
  }
  const to = o.to === undefined ? move.owner : new Parties(o.network).lock(o.to);
  return spendInWindow(move, to, last, o.feeRate);
}

export function recoveryClaim(
  move: RecoveryRecord,
  o: { to?: Party; feeRate: bigint | number; network?: NetworkParams | string },
): GuardSpend {
  nativeOnly(move.asset, 'claim');
  const to = o.to === undefined ? move.next : new Parties(o.network).lock(o.to);
  return spendAfterWindow(move, to, o.feeRate);
}
