// The issuer service of each network. Its address shares the node URL rules;
// an empty text means the network has none.
import type { NetworkName } from '../../../sdk/src/networks.js';

import type { WalletContext } from './context.js';
import { checkNodeUrl } from './defaults.js';

export async function setIssuerServiceUrl(ctx: WalletContext, net: NetworkName, url: string): Promise<void> {
  const text = url.trim();
  const clean = text === '' ? '' : checkNodeUrl(text);
  try {
    await ctx.store.update((s) => {
      s.issuerServiceUrls = { ...s.issuerServiceUrls, [net]: clean };
      // A key pinned for one service says nothing about another.
      const keys = { ...s.issuerKeys };
      delete keys[net];
      s.issuerKeys = keys;
    });
  } finally {
    ctx.events.emit('change', { reason: 'settings' });
  }
}
