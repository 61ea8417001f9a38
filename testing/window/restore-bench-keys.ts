// What the restore benchmark's Node scripts need of the protocol library and the engine.
export { createKeychain } from '../../web/sdk/src/keychain.js';
export { mnemonicToSeed } from '../../web/sdk/src/mnemonic.js';
export { loadSlhEngine, setSlhModuleSource } from '../../web/sdk/src/slh-wasm.js';
export { Wallet } from '../../web/engine/src/wallet.js';
