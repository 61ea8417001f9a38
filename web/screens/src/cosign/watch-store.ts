// The watch-only account's file, apart from the screens that use it, so the
// first screen can look for an account before those screens load.
import { createStoreAdapter, type StoreAdapter } from '../../../platform/src/index';

let defaultStore: StoreAdapter | undefined;
export const watchOnlyStore = () => (defaultStore ??= createStoreAdapter('watchonly.json'));
