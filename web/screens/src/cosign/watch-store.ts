// The watch-only account's file, opened with the wallet's other files so the
// first screen can look for an account before the screens that use it load.
import { walletFiles } from '../app/first-look';

export const watchOnlyStore = () => walletFiles().watch;
