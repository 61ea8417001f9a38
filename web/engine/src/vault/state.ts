// The wallet state: one JSON record beside the vault, loaded once, kept in
// memory and written back whole after every change, in the order of the
// changes. A stored record this wallet cannot read is copied aside before
// anything is written over it.
import type { NetworkName } from '../../../sdk/src/networks.js';

import {
  DEFAULT_AUTO_LOCK_MINUTES,
  DEFAULT_ISSUER_SERVICE_URLS,
  DEFAULT_NODE_URLS,
  NETWORK_NAMES,
  STORE_KEYS,
  snapshotKey,
  type AddressKind,
} from '../base/defaults.js';
import type { KeyValueStore } from '../base/storage.js';

export const STATE_VERSION = 1;

export interface AccountEntry {
  index: number;
  name: string;
}

export interface AccountCache {
  receive: string[];
  change: string[];
  identityPublicKey: string;
  payrecv?: string[];
}

export interface AddressUsage {
  lastUsedReceive: number;
  lastUsedChange: number;
  receiveNext: number;
  changeNext: number;
  lastUsedPayRecv?: number;
}

// The fields the later parts of the engine keep are carried as they are
// stored; each of them types its own field.
export interface WalletState {
  version: 1;
  network: NetworkName;
  nodeUrls: Record<string, string>;
  autoLockMinutes: number;
  accounts: AccountEntry[];
  selectedAccount: number;
  cache: Record<string, AccountCache>;
  usage: Record<string, Record<string, AddressUsage>>;
  addressKinds?: Record<string, AddressKind>;
  knownRecipients: Record<string, string[]>;
  pending: Record<string, unknown[]>;
  permissions: Record<string, unknown>;
  coinPrefs: Record<string, unknown>;
  issuerServiceUrls: Record<string, string>;
  issuerKeys: Record<string, unknown>;
  swaps: Record<string, unknown[]>;
  [field: string]: unknown;
}

export function defaultState(): WalletState {
  return {
    version: STATE_VERSION,
    network: 'mainnet',
    nodeUrls: { ...DEFAULT_NODE_URLS },
    autoLockMinutes: DEFAULT_AUTO_LOCK_MINUTES,
    accounts: [{ index: 0, name: 'Account 1' }],
    selectedAccount: 0,
    cache: {},
    usage: {},
    knownRecipients: {},
    pending: {},
    permissions: {},
    coinPrefs: {},
    issuerKeys: {},
    swaps: {},
    issuerServiceUrls: { ...DEFAULT_ISSUER_SERVICE_URLS },
  };
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

const isTextList = (v: unknown): v is string[] => Array.isArray(v) && v.every((x) => typeof x === 'string');

// The address caches can always be derived again from the seed: an entry of
// another shape is left out rather than kept from opening the wallet.
function readableCaches(value: unknown): Record<string, AccountCache> {
  const out: Record<string, AccountCache> = {};
  if (!isObject(value)) return out;
  for (const [k, c] of Object.entries(value)) {
    if (
      isObject(c) &&
      isTextList(c.receive) &&
      isTextList(c.change) &&
      (c.identityPublicKey === undefined || typeof c.identityPublicKey === 'string') &&
      (c.payrecv === undefined || isTextList(c.payrecv))
    ) {
      out[k] = c as unknown as AccountCache;
    }
  }
  return out;
}

// Why a stored record was set aside, and where its copy is.
export interface StateBackup {
  key: string;
  reason: 'unreadable' | 'version';
  detail: string;
}

const MAX_BACKUPS = 100;

interface UnsavedChange {
  mutator: (state: WalletState) => void;
  text: string;
}

export class StateStore {
  private state: WalletState = defaultState();
  private chain: Promise<unknown> = Promise.resolve();
  private problem: StateBackup | undefined;
  // What the storage holds as far as this store knows, and the changes made
  // in memory since whose writes have not yet landed: a failed write takes
  // its change back out of memory, so no later write carries it silently.
  private saved: string = JSON.stringify(defaultState());
  private unsaved: UnsavedChange[] = [];

  constructor(
    private readonly storage: KeyValueStore,
    readonly key: string = STORE_KEYS.state,
  ) {}

  get(): WalletState {
    return this.state;
  }

  // Set when the stored record could not be used and was copied aside.
  get backup(): StateBackup | undefined {
    return this.problem;
  }

  async load(): Promise<WalletState> {
    const stored = await this.storage.get(this.key);
    this.state = defaultState();
    this.saved = JSON.stringify(this.state);
    if (stored == null) return this.state;
    let value: unknown = stored;
    let problem: Omit<StateBackup, 'key'> | undefined;
    if (typeof stored === 'string') {
      try {
        value = JSON.parse(stored);
      } catch (e) {
        problem = { reason: 'unreadable', detail: `the stored wallet state is not JSON (${(e as Error).message})` };
      }
    }
    if (!problem && !isObject(value))
      problem = { reason: 'unreadable', detail: 'the stored wallet state is not an object' };
    if (!problem && (value as Record<string, unknown>).version !== STATE_VERSION) {
      problem = {
        reason: 'version',
        detail: `the stored wallet state has version ${String((value as Record<string, unknown>).version)}; this wallet reads version 1`,
      };
    }
    if (problem) {
      // The copy lands before anything can be written over the original;
      // when it cannot be made, opening fails and the original stays.
      this.problem = { key: await this.keepCopy(stored), ...problem };
      return this.state;
    }
    const record = value as Record<string, unknown>;
    const base = this.state;
    this.state = {
      ...base,
      ...record,
      nodeUrls: { ...base.nodeUrls, ...(isObject(record.nodeUrls) ? (record.nodeUrls as Record<string, string>) : {}) },
      issuerServiceUrls: {
        ...base.issuerServiceUrls,
        ...(isObject(record.issuerServiceUrls) ? (record.issuerServiceUrls as Record<string, string>) : {}),
      },
    } as WalletState;
    this.state.cache = readableCaches(record.cache);
    this.saved = JSON.stringify(this.state);
    return this.state;
  }

  // The first backup key that is free or already holds this very text, so
  // an older copy is never replaced.
  private async keepCopy(stored: unknown): Promise<string> {
    for (let i = 0; i < MAX_BACKUPS; i++) {
      const key = i === 0 ? `${this.key}.backup` : `${this.key}.backup.${i}`;
      const there = await this.storage.get(key);
      if (there === stored) return key;
      if (there == null) {
        await this.storage.set(key, stored);
        return key;
      }
    }
    throw new Error('the stored wallet state is unreadable and no backup key is free');
  }

  // The mutation and the text of the write happen now; the write itself
  // waits for every earlier one.
  update(mutator: (state: WalletState) => void): Promise<void> {
    try {
      mutator(this.state);
    } catch (e) {
      return Promise.reject(e);
    }
    const entry = { mutator, text: JSON.stringify(this.state) };
    this.unsaved.push(entry);
    return this.enqueue(async () => {
      try {
        await this.storage.set(this.key, entry.text);
        this.saved = entry.text;
      } catch (e) {
        this.takeBack(entry);
        throw e;
      } finally {
        const at = this.unsaved.indexOf(entry);
        if (at >= 0) this.unsaved.splice(at, 1);
      }
    });
  }

  // Memory again as stored plus the changes still waiting for their writes;
  // each waiting write now carries the state of its own call without the
  // failed change.
  private takeBack(failed: UnsavedChange): void {
    const rebuilt = JSON.parse(this.saved) as WalletState;
    for (const u of this.unsaved) {
      if (u === failed) continue;
      try {
        u.mutator(rebuilt);
      } catch {
        // a change that no longer applies is dropped with the failed one
      }
      u.text = JSON.stringify(rebuilt);
    }
    const target = this.state as unknown as Record<string, unknown>;
    for (const k of Object.keys(target)) delete target[k];
    Object.assign(target, rebuilt);
  }

  // A fresh default record; the stored one and the synchronisation
  // snapshots of every account it knew go.
  reset(): Promise<void> {
    const accounts = Array.isArray(this.state.accounts) ? this.state.accounts.map((a) => a.index) : [];
    this.state = defaultState();
    this.saved = JSON.stringify(this.state);
    this.unsaved = [];
    return this.enqueue(async () => {
      await this.storage.remove(this.key);
      for (const network of NETWORK_NAMES) for (const a of accounts) await this.storage.remove(snapshotKey(network, a));
    });
  }

  // Resolves once every write queued so far has landed or failed.
  settled(): Promise<void> {
    return this.chain.then(
      () => undefined,
      () => undefined,
    );
  }

  private enqueue(write: () => Promise<void>): Promise<void> {
    const run = this.chain.then(write, write);
    this.chain = run.catch(() => undefined);
    return run;
  }
}
