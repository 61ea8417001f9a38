// What the restore benchmark's funding script needs of the protocol library.
export { createKeychain } from '../../web/sdk/src/keychain.js';
export { mnemonicToSeed } from '../../web/sdk/src/mnemonic.js';
export { loadSlhEngine, setSlhModuleSource } from '../../web/sdk/src/slh-wasm.js';
