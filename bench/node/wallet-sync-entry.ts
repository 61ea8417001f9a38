export { Wallet } from '../../web/engine/src/wallet.js';
export { createKeychain } from '../../web/sdk/src/keychain.js';
export { fromHex, toHex } from '../../web/sdk/src/bytes.js';
export {
  makeTransaction,
  encodeTransaction,
  computeTxid,
  NATIVE_ASSET,
  SEQUENCE_FINAL,
} from '../../web/sdk/src/transaction.js';
export { signTransaction } from '../../web/sdk/src/tx-sign.js';
export { decodeLock } from '../../web/sdk/src/lock.js';
export { createNodeClient, getAddressUtxos, broadcastTx } from '../../web/sdk/src/node-client.js';
export { buildTransaction } from '../../web/sdk/src/tx-builder.js';
export { sortCoins } from '../../web/engine/src/chain/spendable.js';
export { ensureCache } from '../../web/engine/src/chain/addresses.js';
export { lockToAddress } from '../../web/sdk/src/address.js';
