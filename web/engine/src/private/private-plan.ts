// The planner of a private payment: which hidden and public coins it spends,
// the hidden outputs with their envelopes, the next ticket, and the fee loop
// that adds native coins until the public side and the fee are covered.
import { randomBytes, toHex } from '../../../sdk/src/bytes.js';
import {
  confCommit,
  confidentialTxSize,
  otaLock,
  poolLock,
  sealEnvelope,
  ticketLock,
  type ConfidentialPlan,
  type ConfNetwork,
  type HiddenCoin,
  type HiddenInputPlan,
  type HiddenOutputPlan,
  type PublicInputPlan,
} from '../../../sdk/src/conf/index.js';
import type { Lock } from '../../../sdk/src/lock.js';
import type { SigningKey } from '../../../sdk/src/sign.js';
import { NATIVE_ASSET, type TxOutput } from '../../../sdk/src/transaction.js';

export const TICKET_AMOUNT = 400_000n;
export const MAX_HIDDEN_INPUTS = 6;

export type PrivatePaymentMode = 'shield' | 'send' | 'unshield';

export interface PlannedHiddenCoin {
  txid: Uint8Array;
  index: number;
  amount: bigint;
  seed: Uint8Array;
  pending: boolean;
  coin: HiddenCoin;
  guard?: HiddenInputPlan['guard'];
}

export interface Reader {
  ek: Uint8Array;
  role: number;
}

export interface PlanInput {
  network: ConfNetwork;
  mode: PrivatePaymentMode;
  amount: bigint;
  asset?: Uint8Array;
  selfEk: Uint8Array;
  self: Lock;
  key: SigningKey;
  ticket: PublicInputPlan;
  coins: readonly PublicInputPlan[];
  assetCoins?: readonly PublicInputPlan[];
  hidden: readonly PlannedHiddenCoin[];
  pool?: readonly PublicInputPlan[];
  change: Lock;
  feeRate: bigint;
  to?: { lock: Lock; ek?: Uint8Array; ota?: boolean };
  auditorEk?: Uint8Array;
  extraReaders?: readonly Reader[];
  into?: Lock;
  from?: { lock: Lock; guard: NonNullable<HiddenInputPlan['guard']> };
}

export interface PlanResult {
  plan: ConfidentialPlan;
  fee: bigint;
  size: number;
  hiddenSpent: bigint;
  hiddenChange: bigint;
}

const sameAsset = (a: Uint8Array, b: Uint8Array) => toHex(a) === toHex(b);
const isNative = (a: Uint8Array) => sameAsset(a, NATIVE_ASSET);
const sum = (xs: readonly { amount: bigint }[]) => xs.reduce((n, x) => n + x.amount, 0n);
const ceilDiv = (a: bigint, b: bigint) => (a + b - 1n) / b;

async function hiddenOutput(
  network: ConfNetwork,
  asset: Uint8Array,
  lock: Lock | ((seed: Uint8Array) => Lock),
  amount: bigint,
  readers: readonly Reader[],
): Promise<HiddenOutputPlan> {
  const seed = randomBytes(32);
  const coin = await confCommit(network, amount, seed);
  return {
    asset,
    lock: typeof lock === 'function' ? lock(seed) : lock,
    amount,
    seed,
    envelopes: readers.map((r) => sealEnvelope(r.ek, r.role, network, coin, amount, seed)),
  };
}

// Takes coins in order until they cover the amount.
function cover<T extends { amount: bigint }>(list: readonly T[], amount: bigint): T[] | undefined {
  const taken: T[] = [];
  let have = 0n;
  for (const c of list) {
    if (have >= amount) break;
    taken.push(c);
    have += c.amount;
  }
  return have >= amount ? taken : undefined;
}

export async function planPrivatePayment(input: PlanInput): Promise<PlanResult> {
  if (input.amount <= 0n) throw new RangeError('amount must be positive');
  const asset = input.asset ?? NATIVE_ASSET;
  const { network, amount } = input;
  const others: Reader[] = [
    ...(input.auditorEk ? [{ ek: input.auditorEk, role: 2 }] : []),
    ...(input.extraReaders ?? []),
  ];
  const ownReaders: Reader[] = [{ ek: input.selfEk, role: 1 }, ...others];

  const fixedInputs: PublicInputPlan[] = [input.ticket];
  const publicOutputs: TxOutput[] = [];
  const hiddenInputs: HiddenInputPlan[] = [];
  const hiddenOutputs: HiddenOutputPlan[] = [];

  if (input.mode === 'shield') {
    hiddenOutputs.push(await hiddenOutput(network, asset, input.into ?? input.self, amount, ownReaders));
    publicOutputs.push({ asset, amount, lock: poolLock() });
    if (!isNative(asset)) {
      const taken = cover(
        (input.assetCoins ?? []).map((c) => ({ c, amount: c.out.amount })),
        amount,
      );
      if (!taken) throw new RangeError('not enough of this asset to make private');
      fixedInputs.push(...taken.map((t) => t.c));
      const excess = sum(taken) - amount;
      if (excess > 0n) publicOutputs.push({ asset, amount: excess, lock: input.change });
    }
  } else {
    const candidates = input.hidden
      .filter((h) => sameAsset(h.coin.asset, asset) && !h.pending && h.amount > 0n)
      .sort((a, b) => (a.amount === b.amount ? 0 : a.amount > b.amount ? -1 : 1));
    const taken = cover(candidates, amount);
    if (!taken || taken.length > MAX_HIDDEN_INPUTS)
      throw new RangeError(`hidden balance too small (or spread over more than ${MAX_HIDDEN_INPUTS} coins)`);
    for (const h of taken) {
      const guard = h.guard ?? input.from?.guard;
      hiddenInputs.push({
        txid: h.txid,
        index: h.index,
        coin: h.coin,
        amount: h.amount,
        seed: h.seed,
        ...(guard ? { guard } : { key: input.key }),
      });
    }
    if (input.mode === 'send') {
      const to = input.to;
      if (!to?.ek) throw new RangeError("a confidential send needs the recipient's receive key");
      const lock = to.ota ? (seed: Uint8Array) => otaLock(to.lock, seed) : to.lock;
      hiddenOutputs.push(await hiddenOutput(network, asset, lock, amount, [{ ek: to.ek, role: 1 }, ...others]));
    } else {
      if (!input.to) throw new RangeError('an unshield needs a recipient');
      const pool = cover(
        (input.pool ?? []).filter((p) => sameAsset(p.out.asset, asset)).map((c) => ({ c, amount: c.out.amount })),
        amount,
      );
      if (!pool) throw new RangeError('the pool holds less than this amount');
      fixedInputs.push(...pool.map((p) => p.c));
      const excess = sum(pool) - amount;
      if (excess > 0n) publicOutputs.push({ asset, amount: excess, lock: poolLock() });
      publicOutputs.push({ asset, amount, lock: input.to.lock });
    }
    const change = sum(taken) - amount;
    hiddenOutputs.push(await hiddenOutput(network, asset, input.from?.lock ?? input.self, change, ownReaders));
  }
  publicOutputs.push({ asset: NATIVE_ASSET, amount: TICKET_AMOUNT, lock: ticketLock(input.key) });

  const groups = [{ asset, inputs: hiddenInputs.map((_, i) => i), outputs: hiddenOutputs.map((_, i) => i) }];
  const added: PublicInputPlan[] = [];
  const nativeOut = sum(publicOutputs.filter((o) => isNative(o.asset)));
  const pending = [...input.coins];
  for (;;) {
    const publicInputs = [...fixedInputs, ...added];
    const surplus = sum(publicInputs.filter((p) => isNative(p.out.asset)).map((p) => p.out)) - nativeOut;
    const planOf = (changeAmount: bigint | undefined): ConfidentialPlan => ({
      publicInputs,
      publicOutputs:
        changeAmount === undefined
          ? publicOutputs
          : [...publicOutputs, { asset: NATIVE_ASSET, amount: changeAmount, lock: input.change }],
      hiddenInputs,
      hiddenOutputs,
      groups,
    });
    let size = await confidentialTxSize(network, planOf(1n));
    let fee = ceilDiv(BigInt(size) * input.feeRate, 1000n);
    let leftover = surplus - fee;
    let withChange = true;
    if (leftover <= 0n) {
      size = await confidentialTxSize(network, planOf(undefined));
      fee = ceilDiv(BigInt(size) * input.feeRate, 1000n);
      leftover = surplus - fee;
      withChange = false;
    }
    if (leftover >= 0n) {
      // Sized without a change output, what is left over goes to the fee:
      // a change output now would make the transaction larger than paid for.
      const change = withChange && leftover > 0n;
      const plan = planOf(change ? leftover : undefined);
      return {
        plan,
        fee: change ? fee : surplus,
        size,
        hiddenSpent: sum(hiddenInputs),
        hiddenChange: input.mode === 'shield' ? 0n : (hiddenOutputs[hiddenOutputs.length - 1]?.amount ?? 0n),
      };
    }
    const next = pending.shift();
    if (!next) throw new RangeError('not enough CRVN for the public side and the fee');
    added.push(next);
  }
}
