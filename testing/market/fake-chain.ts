// Puts a broadcast transaction into the FakeNode's chain model, so that the
// wallets that share that node see the coins it moved.
import { lockToAddress } from '../../web/sdk/src/address.js';
import { toHex } from '../../web/sdk/src/bytes.js';
import type { NetworkName } from '../../web/sdk/src/networks.js';
import { computeTxid, decodeTransaction, type Transaction } from '../../web/sdk/src/transaction.js';

import type { FakeNode } from '../web/fake-node.js';

export function settle(
  node: FakeNode,
  txOrHex: Transaction | string,
  options: { network?: NetworkName; height?: number | null; tickers?: ReadonlyMap<string, string> } = {},
): string {
  const tx = typeof txOrHex === 'string' ? decodeTransaction(txOrHex) : txOrHex;
  const txid = toHex(computeTxid(tx));
  const network = options.network ?? 'regtest';
  node.addTx(
    tx.inputs.map((i) => ({ txid: toHex(i.prevout.txid), vout: i.prevout.vout })),
    tx.outputs.map((o) => {
      const asset = toHex(o.asset);
      let address: string | null = null;
      try {
        address = lockToAddress(o.lock, network);
      } catch {
        address = null;
      }
      // Issued coins keep the decimals their asset record gives them.
      const decimals = node.assets.get(asset)?.decimals;
      return {
        address,
        asset,
        amount: o.amount,
        ticker: options.tickers?.get(asset) ?? (asset === '0'.repeat(64) ? 'RCRVN' : null),
        ...(typeof decimals === 'number' ? { decimals } : {}),
      };
    }),
    { txid, height: options.height === undefined ? null : options.height },
  );
  return txid;
}
