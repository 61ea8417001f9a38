// The records the engine's areas hand each other: the node's transaction
// detail, an activity entry and a preview warning. They sit at the bottom so
// that the hooks of extensions.ts, and every area, can name them without
// importing the areas that make them.

// The node's transaction detail, as far as the wallet reads it.
export interface DetailInput {
  txid?: string;
  vout?: number;
  address?: string | null;
  amount?: bigint;
  asset?: string;
  ticker?: string | null;
  decimals?: number;
}

export interface DetailOutput {
  n?: number;
  address?: string | null;
  asset?: string;
  ticker?: string | null;
  decimals?: number;
  amount?: bigint;
  lock?: string;
  burn_data?: string;
}

export interface TxDetailJson {
  txid: string;
  inputs: DetailInput[];
  outputs: DetailOutput[];
  issuances?: Array<{ amount?: bigint; ticker?: string }>;
  mints?: Array<{ asset?: string; amount?: bigint; ticker?: string | null }>;
  freezes?: Array<{ asset?: string; frozen?: boolean; ticker?: string | null; address?: string | null }>;
  clawback_inputs?: unknown[];
  fee?: bigint;
  memo?: string;
  size?: number;
  status: {
    confirmed?: boolean;
    block_height?: number | null;
    in_mempool?: boolean;
    replaced_by?: string | null;
    confirmations?: number;
  };
  [field: string]: unknown;
}

export interface ActivityChange {
  asset: string;
  ticker: string | null;
  decimals: number;
  amount: bigint;
}

export interface ActivityEntry {
  txid: string;
  category: string;
  status: 'confirmed' | 'pending';
  height?: number;
  confirmations?: number;
  fee?: bigint;
  changes: ActivityChange[];
  counterparties: string[];
  issuerActions: string[];
  recall?: Record<string, unknown>;
  settles?: { kind: 'claim' | 'recall'; txid: string };
  private?: Record<string, unknown>;
  [field: string]: unknown;
}

export interface Warning {
  code: string;
  severity: 'danger' | 'caution';
  output?: number;
  asset?: string;
  message: string;
}
