// Where the later areas of the wallet (private payments, recallable
// payments, protections, issued-coin checks, swap offers) plug into
// synchronisation and sending. Each is optional: without it, that side of
// a run is simply absent. A hook that one area fills is set directly; the
// hooks several areas fill (HOOK_STEPS) are composed here, in a stated order.
import type { Client } from '../../../sdk/src/http.js';
import type { Transaction, TxOutput } from '../../../sdk/src/transaction.js';

import type { WalletContext } from './context.js';
import type { ActivityEntry, TxDetailJson, Warning } from './records.js';

export interface RecallInfo {
  role?: 'incoming' | 'outgoing';
  senderLock?: string;
  recipientLock?: string;
  [field: string]: unknown;
}

export interface Extensions {
  // The private balance summary, or undefined when private payments are off.
  privateBalance?: (client: Client, account: number, tip?: number) => Promise<unknown>;
  // Merges the private log into the activity; returns the merged list.
  mergePrivate?: (
    client: Client,
    account: number,
    activity: ActivityEntry[],
    own: Set<string>,
    txs?: readonly TxDetailJson[],
    tip?: number,
  ) => Promise<ActivityEntry[]>;
  // The recallable payment of a transaction, when it is one.
  recallOf?: (client: Client, detail: TxDetailJson) => Promise<RecallInfo | undefined>;
  // Annotates recallable payments in place.
  annotateRecalls?: (client: Client, account: number, activity: ActivityEntry[], txs: TxDetailJson[]) => Promise<void>;
  // The automatic run on a new tip: the steps of HOOK_STEPS.autoClaim.
  autoClaim?: (client: Client, account: number, tip: number) => Promise<void>;
  // Outpoints ("{txid}:{vout}") that open swap offers hold back.
  reservedOutpoints?: (account: number) => Set<string>;
  // Issued-coin warnings for the assets a payment spends.
  coinWarnings?: (client: Client, assets: string[]) => Promise<Warning[]>;
  // The watch loop's swap refresh: the steps of HOOK_STEPS.refreshSwaps. It
  // fails with an AggregateError of every step that failed.
  refreshSwaps?: () => Promise<void>;
  // Signs a transaction kind this module does not sign itself.
  signOther?: (
    prepared: Readonly<Record<string, unknown>>,
    tx: Transaction,
    spent: TxOutput[],
  ) => Promise<Transaction | undefined>;
  // Completes a sponsored payment through its shop instead of the node.
  confirmSponsored?: (
    prepared: Readonly<Record<string, unknown>>,
  ) => Promise<{ txid: string; fee: bigint; txids?: string[] }>;
  // A prepared transaction was broadcast.
  sent?: (prepared: Readonly<Record<string, unknown>>, txid: string, fee: bigint) => Promise<void>;
}

const registry = new WeakMap<WalletContext, Extensions>();

export function extensions(ctx: WalletContext): Extensions {
  let e = registry.get(ctx);
  if (!e) {
    e = {};
    registry.set(ctx, e);
  }
  return e;
}

// ---- hooks several areas fill

// Each area adds its step under its own name with `addStep`; a run calls the
// steps in the order stated here, whatever order the areas were installed
// in, each once the one before has ended. A failing step does not keep the
// later ones from running.
export const HOOK_STEPS = {
  // The claims of recallable payments first, then what payments in flight
  // and subscriptions have made the account's.
  autoClaim: ['recalls', 'in-flight'],
  // The swap offers of the market board, then the cross-chain deals.
  refreshSwaps: ['swap-offers', 'xswap'],
} as const;

export type SteppedHook = keyof typeof HOOK_STEPS;
type StepOf<H extends SteppedHook> = NonNullable<Extensions[H]>;

const stepTables = new WeakMap<WalletContext, Map<string, (...args: never[]) => Promise<void>>>();
const automaticTails = new WeakMap<WalletContext, Promise<void>>();

export function addStep<H extends SteppedHook>(
  ctx: WalletContext,
  hook: H,
  name: (typeof HOOK_STEPS)[H][number],
  step: StepOf<H>,
): void {
  let table = stepTables.get(ctx);
  if (!table) {
    table = new Map();
    stepTables.set(ctx, table);
  }
  table.set(`${hook}/${name}`, step as (...args: never[]) => Promise<void>);
  const steps = table;
  const run = async (args: unknown[]): Promise<unknown[]> => {
    const failures: unknown[] = [];
    for (const n of HOOK_STEPS[hook]) {
      const s = steps.get(`${hook}/${n}`) as ((...a: unknown[]) => Promise<void>) | undefined;
      if (!s) continue;
      try {
        await s(...args);
      } catch (e) {
        failures.push(e);
      }
    }
    return failures;
  };
  const e = extensions(ctx);
  if (hook === 'autoClaim') {
    // Each step keeps its own errors (a claim that failed says why in the
    // recall list); the run as a whole is one job of the automatic run.
    e.autoClaim = (...args) => automaticRun(ctx, async () => void (await run(args)));
  } else {
    e.refreshSwaps = async () => {
      const failures = await run([]);
      if (failures.length) throw new AggregateError(failures, 'the swap refresh failed');
    };
  }
}

// Runs a job of the wallet's automatic run: it starts only once the one
// before it has ended, so two runs never spend the same coin at once.
export function automaticRun<T>(ctx: WalletContext, job: () => Promise<T>): Promise<T> {
  const run = (automaticTails.get(ctx) ?? Promise.resolve()).then(job, job);
  automaticTails.set(
    ctx,
    run.then(
      () => undefined,
      () => undefined,
    ),
  );
  return run;
}
