// The clock and timers of the engine: the page's own unless a caller (a test)
// hands in its own.

export type TimerHandle = unknown;

export interface Scheduler {
  now(): number;
  setTimeout(fn: () => void, ms: number): TimerHandle;
  clearTimeout(handle: TimerHandle): void;
}

export const pageScheduler: Scheduler = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

// Lets the page paint between long pieces of work; not a timer of the
// engine's logic, so it never goes through an injected scheduler.
export function yieldToPage(): Promise<void> {
  return new Promise((resolve) => globalThis.setTimeout(resolve, 0));
}
