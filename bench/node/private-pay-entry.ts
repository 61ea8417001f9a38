export { Wallet } from '../../web/engine/src/wallet.js';
export { ConfNode } from '../../testing/web/conf-node.js';
export { setConfModuleSource, confProve } from '../../web/sdk/src/conf/engine.js';
export { addressToLock } from '../../web/sdk/src/address.js';
