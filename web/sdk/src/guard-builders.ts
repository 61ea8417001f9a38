// The guard shapes that recallable payments, contracts and agents are built
// from. Each is a plain tree of nodes: its encoding is what a peer rebuilds
// and compares, so the nesting here is part of the format.
import { asBytes } from './bytes.js';
import { Guard, lockHash, partyLock, type GuardParty, type IntegerLike } from './guard-nodes.js';
import { deadlineCondition, windowCondition } from './guard-markers.js';
import type { Lock } from './lock.js';

type Bytes = Uint8Array | string;

// The lock a delay sends each outgoing output to: the cancel path may take the
// coin back at any time, the recipient only once it is `blocks` old.
export function pendingGuard(cancel: Guard, recipient: Guard, blocks: number): Guard {
  return Guard.or(cancel, Guard.and(recipient, Guard.older(blocks)));
}

export function recallGuard(o: { sender: GuardParty; recipient: GuardParty; blocks: number }): Guard {
  return Guard.or(Guard.addr(o.sender), Guard.and(Guard.addr(o.recipient), Guard.older(o.blocks)));
}

// The sender may recall until the deadline height, the recipient may claim
// from the next height on: the two paths never overlap.
export function deadlineRecallGuard(o: { sender: GuardParty; recipient: GuardParty; deadline: number }): Guard {
  return Guard.or(
    Guard.and(Guard.addr(o.sender), deadlineCondition(o.deadline)),
    Guard.and(Guard.addr(o.recipient), Guard.after(o.deadline + 1)),
  );
}

export function windowedParty(party: GuardParty, blocks: number): Guard {
  return Guard.and(Guard.addr(party), windowCondition(blocks));
}

export function agentBudgetGuard(o: {
  owner: GuardParty;
  agent: GuardParty;
  asset: Bytes;
  perTx: IntegerLike;
  allowed: readonly Lock[];
}): Guard {
  return Guard.or(
    Guard.addr(o.owner),
    Guard.and(Guard.addr(o.agent), Guard.and(Guard.limit(o.asset, o.perTx), Guard.onlyTo(o.allowed.map(lockHash)))),
  );
}

export function inheritanceGuard(o: { owner: GuardParty; heir: GuardParty; idleBlocks: number }): Guard {
  return Guard.or(Guard.addr(o.owner), Guard.and(Guard.addr(o.heir), Guard.older(o.idleBlocks)));
}

// The only shape a child pocket of a delegate node may take (the evaluator
// rebuilds it byte for byte).
export function delegatingAgentGuard(o: {
  owner: GuardParty;
  agent: GuardParty;
  asset: Bytes;
  limit: IntegerLike;
  payees?: readonly Bytes[];
  sub?: Guard;
}): Guard {
  let g = Guard.and(Guard.addr(o.agent), Guard.limit(o.asset, o.limit));
  if (o.payees && o.payees.length > 0) g = Guard.and(g, Guard.onlyTo(o.payees.map((p) => asBytes(p))));
  if (o.sub) g = Guard.and(g, o.sub);
  return Guard.or(Guard.addr(partyLock(o.owner)), g);
}
