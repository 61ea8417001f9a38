export { Wallet } from '../../web/engine/src/wallet.js';
export { ensureCache } from '../../web/engine/src/chain/addresses.js';
export { dropKeychains } from '../../web/engine/src/base/context.js';
export { createKeychain } from '../../web/sdk/src/keychain.js';
export { mnemonicToSeed } from '../../web/sdk/src/mnemonic.js';
export { WebVaultCrypto } from '../../web/engine/src/vault/vault-crypto.js';
export { sortCoins } from '../../web/engine/src/chain/spendable.js';
export { toHex } from '../../web/sdk/src/bytes.js';
