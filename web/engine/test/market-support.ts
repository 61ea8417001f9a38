// Wallets on one FakeNode with the local issuer service and market over
// real HTTP on 127.0.0.1: the wallet's requests to the services address go
// out, everything else goes to the node model.
import { FakeNode } from '../../../testing/web/fake-node.js';
import { settle } from '../../../testing/market/fake-chain.js';
import { LocalServices, startServices } from '../../../testing/market/services.js';
import { createKeychain, type Keychain } from '../../sdk/src/keychain.js';
import { mnemonicToSeed } from '../../sdk/src/mnemonic.js';
import { Wallet } from '../src/wallet.js';
import { ManualClock, PHRASE, PHRASE_24, walletOptions } from './support.js';

export const PASSWORD = 'correct horse';
export const COIN = 100_000_000n;
export const NATIVE = '0'.repeat(64);

export interface AssetSpec {
  asset: string;
  ticker: string;
  decimals?: number;
  name?: string;
}

export function assetRecord(a: AssetSpec): Record<string, unknown> {
  return {
    asset: a.asset,
    ticker: a.ticker,
    decimals: a.decimals ?? 2,
    name: a.name ?? `${a.ticker} coin`,
    native: false,
    issued: '1000000000',
    burned: '0',
    circulating: '1000000000',
    max_supply: null,
    mintable: false,
    freezable: false,
    clawback: false,
    metadata_hash: null,
  };
}

export class Scene {
  readonly node = new FakeNode();
  readonly clock = new ManualClock();
  services!: LocalServices;
  readonly tickers = new Map<string, string>();

  async start(): Promise<this> {
    this.services = await startServices({
      now: () => Math.floor(this.clock.now() / 1000),
      height: () => this.node.height,
      broadcast: async (tx) => settle(this.node, tx, { tickers: this.tickers }),
    });
    return this;
  }

  async stop(): Promise<void> {
    await this.services.close();
  }

  readonly fetch = async (input: string | URL, init: RequestInit = {}) => {
    if (String(input).startsWith(this.services.url)) return fetch(input, init);
    return this.node.fetch(input, init);
  };

  addAsset(a: AssetSpec): void {
    const rec = assetRecord(a);
    this.node.assets.set(a.asset, rec);
    this.node.assets.set(a.ticker, rec);
    this.tickers.set(a.asset, a.ticker);
  }

  async wallet(
    phrase: 'A' | 'B' = 'A',
    extra: Record<string, unknown> = {},
  ): Promise<{ wallet: Wallet; kc: Keychain }> {
    const mnemonic = phrase === 'A' ? PHRASE : PHRASE_24;
    const wallet = await Wallet.open(walletOptions({ fetch: this.fetch as never, scheduler: this.clock, ...extra }));
    await wallet.createVault({ password: PASSWORD, mnemonic, network: 'regtest' });
    await wallet.setIssuerServiceUrl('regtest', this.services.url);
    return { wallet, kc: createKeychain(mnemonicToSeed(mnemonic), { network: 'regtest', account: 0 }) };
  }

  // Applies every broadcast the node took since the last call, then mines.
  private seen = 0;
  settleBroadcasts(mine = true): string[] {
    const out: string[] = [];
    for (; this.seen < this.node.broadcasts.length; this.seen++) {
      out.push(settle(this.node, this.node.broadcasts[this.seen]!, { tickers: this.tickers }));
    }
    if (mine) this.node.mine();
    return out;
  }
}

export function hex(n: number): string {
  return n.toString(16).padStart(64, '0');
}
