export { keyFromSeed } from '../../web/sdk/src/sign.js';
export { pubkeyHashLock } from '../../web/sdk/src/lock.js';
export { NATIVE_ASSET } from '../../web/sdk/src/transaction.js';
export { buildTransaction } from '../../web/sdk/src/tx-builder.js';
export { decodePst, encodePst } from '../../web/sdk/src/pst.js';
export { createPst, pstSign } from '../../web/sdk/src/pst-ops.js';
