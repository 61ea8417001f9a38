export { UrDecoder, UrEncoder } from '../../web/engine/src/cosign/ur.js';
export { Xoshiro256 } from '../../web/engine/src/cosign/ur-fountain.js';
