// The page's entry: the platform's page scripts, the build's service
// endpoints, then the providers and the root switch in strict mode.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installPageScripts } from '../../platform/src/index';
import { DiscreetProvider, startModule, UpdateProvider, WalletProvider } from './app/providers';
import { RootSwitch } from './root';

installPageScripts();
startModule();

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <DiscreetProvider>
        <WalletProvider>
          <UpdateProvider>
            <RootSwitch />
          </UpdateProvider>
        </WalletProvider>
      </DiscreetProvider>
    </StrictMode>,
  );
}
