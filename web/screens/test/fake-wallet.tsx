// The parts of a fake wallet every screen test starts from.
import type { ReactNode } from 'react';
import { DiscreetProvider, WalletProvider } from '../src/app/providers';
import type { WalletApi } from '../src/wallet-api';
import { render } from './dom';

export type Calls = Array<[string, ...unknown[]]>;

// A test's stand-in for the engine: each member is named as on the engine's
// `Wallet` (a member the engine lacks is a type error), and answers with only
// as much as the screen under test reads.
type StandIn<T> = T extends (...args: never[]) => unknown ? (...args: never[]) => unknown : unknown;
export type FakeWallet = { [K in keyof WalletApi]?: StandIn<WalletApi[K]> };

// What the screens are given in place of the engine.
export const asWallet = (fake: FakeWallet): WalletApi => fake as unknown as WalletApi;

// An unlocked regtest wallet with one account, no events and nothing else: the
// members the shell needs before a screen reads anything of its own.
export const walletBase = () =>
  ({
    hasVault: async () => true,
    isLocked: false,
    isDuress: false,
    on:
      (_event: string, _h: (payload: unknown) => void): (() => void) =>
      () =>
        undefined,
    touch: () => undefined,
    lock: () => undefined,
    network: { name: 'regtest', nodeUrl: 'http://127.0.0.1:1' },
    adoptNodeDefaults: async () => [],
    adoptServiceDefaults: async () => [],
    setNetwork: async (_name: string, _o?: unknown): Promise<void> => undefined,
    setNodeUrl: async () => undefined,
    accounts: () => [{ index: 0, name: 'Main' }],
    selectedAccount: 0,
    lastSyncResult: () => undefined,
  }) satisfies FakeWallet;

// A wallet member that notes each call in `calls` and answers as `answer` does.
export const recorder =
  (calls: Calls) =>
  (name: string, answer: (...a: unknown[]) => unknown) =>
  async (...a: unknown[]) => {
    calls.push([name, ...a]);
    return answer(...a);
  };

export const callNames = (calls: Calls) => calls.map((c) => c[0]);

// Shows `ui` inside the providers of an opened `wallet`.
export async function renderInWallet(wallet: WalletApi, ui: ReactNode) {
  return render(
    <DiscreetProvider>
      <WalletProvider open={async () => wallet}>{ui}</WalletProvider>
    </DiscreetProvider>,
  );
}
