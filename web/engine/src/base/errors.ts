// The engine's one coded error: a stable kebab-case `code` and the message
// "code: detail", or the code alone. Faults in a caller's arguments are plain
// range errors instead, and the protocol library's errors pass through as
// they are.

export const WALLET_ERROR_CODES = [
  'vault-corrupt',
  'vault-version',
  'vault-exists',
  'invalid-mnemonic',
  'wrong-password',
  'weak-password',
  'no-vault',
  'locked',
  'unknown-account',
  'node-unreachable',
  'node-fault',
  'network-mismatch',
  'gap-limit',
  'address-kind-locked',
  'invalid-amount',
  'invalid-address',
  'unknown-asset',
  'awaiting-confirmation',
  'coin-not-held',
  'coin-ambiguous',
  'coin-mismatch',
  'prepared-not-found',
  'prepared-expired',
  'not-replaceable',
  'pst-invalid',
  'pst-incomplete',
  'nothing-to-sign',
  'sponsor-untrusted',
  'sponsor-native',
  'sponsor-refused',
  'sponsor-unavailable',
  'confidential-inactive',
  'asset-not-private',
  'no-ticket',
  'no-receive-key',
  'not-own',
  'payrecv-private',
  'prepared-mismatch',
  'ota-off',
  'hidden-insufficient',
  'vote-refused',
  'invalid-export',
  'recall-unavailable',
  'recall-not-found',
  'recall-window',
  'issuer-key-changed',
  'market-unavailable',
  'swap-invalid',
  'bitcoin-unavailable',
  'ethereum-unavailable',
  'hosted',
  'invoice',
  'channels',
] as const;

export type WalletErrorCode = (typeof WALLET_ERROR_CODES)[number];

export class WalletError extends Error {
  readonly code: WalletErrorCode;

  constructor(code: WalletErrorCode, detail = '', cause?: unknown) {
    super(detail ? `${code}: ${detail}` : code, cause === undefined ? undefined : { cause });
    this.code = code;
    // Set by hand: the screens test the name, and it must survive minified class names.
    this.name = 'WalletError';
  }
}

export function isWalletError(e: unknown, code?: WalletErrorCode): e is WalletError {
  return e instanceof WalletError && (code === undefined || e.code === code);
}
