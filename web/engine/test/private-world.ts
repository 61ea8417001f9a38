// Wallets on one in-process confidential node, for the private-payment tests:
// each gets its own stores and clock and a funded receive address.
import { addressToLock } from '../../sdk/src/address.js';
import type { FetchLike } from '../../sdk/src/http.js';
import { ConfNode } from '../../../testing/web/conf-node.js';
import { useBuiltConfEngine } from '../../sdk/test/conf-engine-node.js';
import { Wallet } from '../src/wallet.js';
import { PHRASE, PHRASE_24, walletOptions } from './support.js';

export const PASSWORD = 'correct horse';
export const BOB_PHRASE = PHRASE_24;
export { PHRASE };

export function startEngine(): void {
  useBuiltConfEngine();
}

// The node, and another service beside it under its own origin.
export function worldFetch(node: ConfNode, other?: { origin: string; fetch: FetchLike }): FetchLike {
  return ((url: string, init: unknown) => {
    if (other && url.startsWith(other.origin)) return other.fetch(url, init as never);
    return node.fetch(url, init as never);
  }) as unknown as FetchLike;
}

export async function openWallet(node: ConfNode, mnemonic: string, extra: Parameters<typeof walletOptions>[0] = {}) {
  const options = walletOptions({ fetch: worldFetch(node), gapLimit: 3, ...extra });
  const wallet = await Wallet.open(options);
  await wallet.createVault({ password: PASSWORD, mnemonic, network: 'regtest' });
  return { wallet, options };
}

export function fundReceive(node: ConfNode, wallet: Wallet, amount: bigint): string {
  return node.fund(addressToLock(wallet.receiveAddress(), 'regtest'), amount);
}

export async function withTicket(node: ConfNode, wallet: Wallet): Promise<string> {
  const p = await wallet.prepareConfidentialTicket();
  const { txid } = await wallet.confirmConfidential(p.id);
  node.mine();
  return txid;
}

export { ConfNode };
