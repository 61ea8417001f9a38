export { UrDecoder, UrEncoder } from '../../web/engine/src/ur.js';
export { Xoshiro256 } from '../../web/engine/src/ur-fountain.js';
