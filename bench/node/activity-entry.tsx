import { act } from 'react';
import { NATIVE_ASSET_HEX } from '../../web/engine/src/index';
import { Activity } from '../../web/screens/src/money/activity';
import type { ActivityEntry, SyncResult, WalletApi } from '../../web/screens/src/wallet-api';
import { BridgeDouble, field, settle } from '../../web/screens/test/dom';
import { renderInWallet, walletBase } from '../../web/screens/test/fake-wallet';

// The Activity screen of a wallet whose history holds `count` received
// payments; returns one keystroke in its search field, timed from the input
// event to the list redrawn (the deferred render included).
export async function activityScreen(count: number): Promise<(value: string) => Promise<number>> {
  new BridgeDouble();
  const activity: ActivityEntry[] = Array.from({ length: count }, (_, i) => ({
    txid: i.toString(16).padStart(64, '0'),
    status: 'confirmed',
    category: 'received',
    counterparties: [],
    changes: [{ asset: NATIVE_ASSET_HEX, amount: BigInt(1000 + i), decimals: 8, ticker: 'CRVN' }],
    confirmations: 10 + i,
    height: 5 + i,
  })) as ActivityEntry[];
  const sync = { tipHeight: 100 + count, syncedAt: 1, balances: [], activity } as unknown as SyncResult;
  const wallet = {
    ...walletBase(),
    lastSyncResult: () => sync,
    sync: async () => sync,
    // Nothing protected: the alerts above the list stay empty.
    recoveryAlarms: async () => [],
    paymentsToCheck: async () => [],
    coolingAlarms: async () => [],
    privateActivityText: () => undefined,
  } as unknown as WalletApi;
  await renderInWallet(wallet, <Activity go={() => undefined} />);
  await settle();
  const input = field('Search') as HTMLInputElement;
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
  return async (value) => {
    const t0 = performance.now();
    await act(async () => {
      setter.call(input, value);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    return performance.now() - t0;
  };
}
