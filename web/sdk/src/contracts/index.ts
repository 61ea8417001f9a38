// The contract templates and the machinery they share.
export * from './shared.js';
export * from './escrow.js';
export * from './delivery.js';
export * from './hold.js';
export * from './recovery.js';
export * from './subscription.js';
export * from './cooling.js';
export * from './estate.js';
export * from './agent.js';
