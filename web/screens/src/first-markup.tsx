// The first screens as markup, made by the page build: the page shows the
// one the first look chooses before React has loaded, and the screens then
// render the same in its place.
import { renderToStaticMarkup } from 'react-dom/server';
import type { FirstScreen } from './app/first-look';
import { WalletCtx, type WalletContextValue } from './app/providers';
import { UnlockScreen } from './root';
import { Onboarding } from './vault/onboarding';

const unused = () => {
  throw new Error('the first screen markup has no wallet');
};

// What the root switch sees before the wallet opens, for a locked vault or none.
const BEFORE_OPEN: WalletContextValue = {
  ready: true,
  hasVault: false,
  locked: true,
  version: 0,
  sync: undefined,
  syncing: false,
  syncError: undefined,
  opened: false,
  wallet: new Proxy({} as WalletContextValue['wallet'], { get: unused }),
  whenOpen: unused,
  refresh: unused,
  changed: unused,
};

export function firstScreenMarkup(): Record<FirstScreen, string> {
  const noop = () => undefined;
  return {
    onboarding: renderToStaticMarkup(
      <WalletCtx.Provider value={BEFORE_OPEN}>
        <Onboarding watchOnly={noop} />
      </WalletCtx.Provider>,
    ),
    unlock: renderToStaticMarkup(
      <WalletCtx.Provider value={{ ...BEFORE_OPEN, hasVault: true }}>
        <UnlockScreen />
      </WalletCtx.Provider>,
    ),
  };
}
