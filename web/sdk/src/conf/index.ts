export * from './section.js';
export * from './engine.js';
export * from './envelope.js';
export * from './builder.js';
export * from './ota.js';
export * from './vote.js';
export * from './payrecv.js';
