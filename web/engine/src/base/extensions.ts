// Where the later areas of the wallet (private payments, recallable
// payments, protections, issued-coin checks, swap offers) plug into
// synchronisation and sending. Each is optional: without it, that side of
// a run is simply absent.
import type { Client } from '../../../sdk/src/http.js';
import type { Transaction, TxOutput } from '../../../sdk/src/transaction.js';

import type { WalletContext } from './context.js';
import type { ActivityEntry } from '../chain/activity.js';
import type { TxDetailJson } from '../chain/coins.js';
import type { Warning } from '../send/preview.js';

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
  autoClaim?: (client: Client, account: number, tip: number) => Promise<void>;
  // Outpoints ("{txid}:{vout}") that open swap offers hold back.
  reservedOutpoints?: (account: number) => Set<string>;
  // Issued-coin warnings for the assets a payment spends.
  coinWarnings?: (client: Client, assets: string[]) => Promise<Warning[]>;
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
