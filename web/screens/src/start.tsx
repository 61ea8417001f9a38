// The screens: the build's service endpoints, then the providers and the
// root switch in strict mode, in place of the first screen's markup.
import { StrictMode } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { takeFirstLook, type FirstLookHandoff } from './app/first-look';
import { DiscreetProvider, startModule, UpdateProvider, WalletProvider } from './app/providers';
import { RootSwitch } from './root';

export function startScreens(root: HTMLElement, look: FirstLookHandoff): void {
  takeFirstLook(look);
  startModule();
  // Live again before the screens commit, so the field that takes focus on
  // mount gets it; the commit replaces the markup in the same task.
  root.inert = false;
  const app = createRoot(root);
  flushSync(() =>
    app.render(
      <StrictMode>
        <DiscreetProvider>
          <WalletProvider>
            <UpdateProvider>
              <RootSwitch />
            </UpdateProvider>
          </WalletProvider>
        </DiscreetProvider>
      </StrictMode>,
    ),
  );
}
