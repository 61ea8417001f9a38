// What the screens call on the wallet engine. The engine's `Wallet` fits it;
// members marked optional belong to areas of the engine that a build may not
// carry yet, and the screens treat them as absent.

export interface AccountEntry {
  index: number;
  name: string;
}

export interface SyncResult {
  tipHeight: number;
  syncedAt: number;
  [key: string]: unknown;
}

export interface PairedNode {
  nodeId: string;
  signerUrl: string;
  [key: string]: unknown;
}

export type WalletEventName = 'lock' | 'unlock' | 'change' | 'sync' | 'error';

export interface WalletApi {
  hasVault(): Promise<boolean>;
  readonly isLocked: boolean;
  readonly isDuress: boolean;
  on(event: WalletEventName, handler: (payload: unknown) => void): () => void;
  touch(): void;
  lock(): void;
  unlock(password: string): Promise<void>;
  reset(): Promise<void>;
  createVault(options: { password: string; mnemonic: string; passphrase?: string; network?: string }): Promise<unknown>;

  readonly network: { name: string; nodeUrl: string };
  setNetwork(name: string, options?: { verify?: boolean }): Promise<void>;
  setNodeUrl(network: string, url: string, options?: { verify?: boolean }): Promise<void>;
  adoptNodeDefaults(urls: Partial<Record<string, string>>): Promise<unknown>;
  adoptServiceDefaults(urls: Partial<Record<string, string>>): Promise<unknown>;

  accounts(): AccountEntry[];
  readonly selectedAccount: number;
  selectAccount(index: number): Promise<void>;
  addAccount(name?: string): Promise<AccountEntry>;
  renameAccount(index: number, name: string): Promise<void>;
  identity(account?: number): { address: string; publicKey: string };
  receiveAddress(account?: number): string;

  readonly autoLockMinutes: number;
  setAutoLockMinutes(minutes: number): Promise<void>;
  exportMnemonic(password: string): Promise<{ mnemonic: string; hasPassphrase: boolean }>;
  changePassword(oldPassword: string, newPassword: string): Promise<void>;
  hasDuressPassword(): Promise<boolean>;
  setDuressPassword(password: string, duressPassword: string): Promise<void>;
  removeDuressPassword(password: string): Promise<void>;

  // Synchronisation and watching.
  lastSyncResult?(account?: number): SyncResult | undefined;
  sync?(options?: { force?: boolean }): Promise<unknown>;
  watch?(options?: { debounceMs?: number }): () => void;
  // Private payments.
  confidentialActive?(): Promise<boolean>;
  // Store-node pairing.
  hostedNodes?(): PairedNode[];
  signerSeedHex?(): string;
  // The issuer registry.
  issuerServiceUrl?(network?: string): string;
  setIssuerServiceUrl?(network: string, url: string): Promise<void>;
  coinList?(options?: { refresh?: boolean }): Promise<{ issuerServiceOk?: boolean }>;
}
