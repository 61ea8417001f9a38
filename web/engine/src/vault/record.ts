// Where the vault's record is stored, apart from the vault itself: the first
// screen asks whether a wallet exists before the engine has loaded.
import type { KeyValueStore } from '../base/storage.js';

export const VAULT_KEY = 'corvane.vault';

export async function vaultRecordStored(storage: KeyValueStore, key = VAULT_KEY): Promise<boolean> {
  return (await storage.get(key)) != null;
}
