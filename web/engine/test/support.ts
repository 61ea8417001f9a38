// Test doubles for the engine: an in-memory key-value store that can fail or
// hold writes on demand, and a hand-driven clock.
import type { Scheduler } from '../src/base/scheduler.js';
import type { KeyValueStore } from '../src/base/storage.js';
import type { WalletOptions } from '../src/wallet.js';

export class MemoryStore implements KeyValueStore {
  readonly data = new Map<string, unknown>();
  readonly log: Array<[op: 'set' | 'remove', key: string, value?: unknown]> = [];
  failSet: ((key: string, value: unknown) => boolean) | undefined;
  failGet: ((key: string) => boolean) | undefined;
  // When set, each write waits for this before it lands.
  gate: (() => Promise<void>) | undefined;

  async get(key: string): Promise<unknown> {
    if (this.failGet?.(key)) throw new Error(`read of ${key} failed`);
    return this.data.get(key);
  }
  async set(key: string, value: unknown): Promise<void> {
    if (this.gate) await this.gate();
    if (this.failSet?.(key, value)) throw new Error(`write of ${key} failed`);
    this.log.push(['set', key, value]);
    this.data.set(key, value);
  }
  async remove(key: string): Promise<void> {
    if (this.gate) await this.gate();
    this.log.push(['remove', key]);
    this.data.delete(key);
  }
  snapshot(): Map<string, unknown> {
    return new Map(this.data);
  }
}

export class ManualClock implements Scheduler {
  private t = 1_700_000_000_000;
  private seq = 0;
  private readonly timers = new Map<number, { at: number; fn: () => void }>();

  now(): number {
    return this.t;
  }
  setTimeout(fn: () => void, ms: number): number {
    const id = ++this.seq;
    this.timers.set(id, { at: this.t + ms, fn });
    return id;
  }
  clearTimeout(handle: unknown): void {
    this.timers.delete(handle as number);
  }
  get pending(): number {
    return this.timers.size;
  }
  // Moves the clock without running timers, as a suspended machine does.
  jump(ms: number): void {
    this.t += ms;
  }
  // Moves the clock and runs every timer that falls due on the way.
  advance(ms: number): void {
    const end = this.t + ms;
    for (;;) {
      let next: [number, { at: number; fn: () => void }] | undefined;
      for (const e of this.timers) if (e[1].at <= end && (!next || e[1].at < next[1].at)) next = e;
      if (!next) break;
      this.timers.delete(next[0]);
      this.t = Math.max(this.t, next[1].at);
      next[1].fn();
    }
    this.t = end;
  }
}

// scrypt parameters small enough for unit tests.
export const FAST_KDF = { kdf: { N: 16 }, minN: 16 } as const;

export const PHRASE = 'abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about';
export const PHRASE_24 =
  'legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth title';

export function walletOptions(
  extra: Partial<WalletOptions> = {},
): WalletOptions & { storage: MemoryStore; secureStorage: MemoryStore; scheduler: ManualClock } {
  return {
    storage: new MemoryStore(),
    secureStorage: new MemoryStore(),
    scheduler: new ManualClock(),
    gapLimit: 2,
    ...FAST_KDF,
    ...extra,
  } as WalletOptions & { storage: MemoryStore; secureStorage: MemoryStore; scheduler: ManualClock };
}
