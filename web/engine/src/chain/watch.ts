// Keeps the wallet current while the screens are open: the node's event
// stream and two timers trigger one debounced synchronisation.
import { eventStream, sleepOn, type Sleep } from '../../../sdk/src/event-stream.js';
import { getChain } from '../../../sdk/src/node-client.js';

import { state, type WalletContext } from '../base/context.js';
import { extensions } from '../base/extensions.js';
import { isTxid, limited } from '../base/helpers.js';
import { WalletError } from '../base/errors.js';
import { checkedClient } from '../base/network.js';
import { lastResultOf, markDirty, memory, sync, trackIncoming } from './sync.js';

export const DEFAULT_DEBOUNCE_MS = 300;
export const DEFAULT_TIP_CHECK_MS = 30_000;
export const REFRESH_MS = 20_000;
export const LOOKUPS_PER_MINUTE = 30;

export interface WatchOptions {
  signal?: AbortSignal;
  debounceMs?: number;
  tipCheckMs?: number;
}

const isUnreachable = (e: unknown) => e instanceof WalletError && e.code === 'node-unreachable';

export function watch(ctx: WalletContext, options: WatchOptions = {}): () => void {
  const controller = new AbortController();
  const signal = controller.signal;
  if (options.signal) {
    if (options.signal.aborted) controller.abort();
    else options.signal.addEventListener('abort', () => controller.abort(), { once: true });
  }
  const clock = ctx.scheduler;
  const debounceMs = options.debounceMs ?? DEFAULT_DEBOUNCE_MS;
  const tipCheckMs = options.tipCheckMs ?? DEFAULT_TIP_CHECK_MS;

  let timer: unknown;
  const trigger = () => {
    if (signal.aborted) return;
    if (timer !== undefined) clock.clearTimeout(timer);
    timer = clock.setTimeout(() => {
      timer = undefined;
      sync(ctx, { account: state(ctx).selectedAccount }).catch((e: unknown) => ctx.events.emit('error', e));
    }, debounceMs);
  };

  // The node going away is news at once, not at the next tip check: a lost
  // event stream asks the node whether it is still there, and a failure is
  // reported as the sync status. Once the node answers again a run is due,
  // whatever the height, so the status recovers without a manual refresh.
  let lost = false;
  const unreachable = (e: unknown) => {
    if (signal.aborted) return;
    lost = true;
    ctx.events.emit('error', e);
  };
  const back = () => {
    if (!lost) return;
    lost = false;
    // A result from before the loss would be answered from the cache, and
    // the screens wait for a fresh one.
    markDirty(ctx, state(ctx).selectedAccount);
    trigger();
  };
  const probe = async () => {
    try {
      await getChain(limited(ctx, await checkedClient(ctx)));
      back();
    } catch (e) {
      if (isUnreachable(e)) unreachable(e);
    }
  };

  // Reconnection waits go through the wallet's clock too.
  const wait = sleepOn(clock);
  const sleep: Sleep = (ms, s) => {
    void probe();
    return wait(ms, s);
  };

  const onAccepted = async (txid: unknown) => {
    const m = memory(ctx).accepted;
    const minute = Math.floor(clock.now() / 60_000);
    if (minute !== m.minute) {
      m.minute = minute;
      m.count = 0;
    }
    m.count++;
    if (m.count > LOOKUPS_PER_MINUTE) {
      markDirty(ctx, state(ctx).selectedAccount);
      return;
    }
    if (!isTxid(txid)) return;
    let found = false;
    try {
      found = await trackIncoming(ctx, await checkedClient(ctx), txid);
    } catch {
      found = false;
    }
    if (found) trigger();
  };

  void (async () => {
    try {
      const client = await checkedClient(ctx);
      for await (const ev of eventStream(client, { signal, sleep })) {
        if (signal.aborted) break;
        const data = ev.data as { txid?: unknown } | undefined;
        if (ev.type === 'stream.open') back();
        else if (ev.type === 'block_connected' || ev.type === 'block_disconnected' || ev.type === 'tx_replaced')
          trigger();
        else if (ev.type === 'tx_accepted') await onAccepted(data?.txid);
      }
    } catch (e) {
      if (!signal.aborted) ctx.events.emit('error', e);
    } finally {
      if (timer !== undefined) clock.clearTimeout(timer);
      timer = undefined;
    }
  })();

  const every = (ms: number, fn: () => Promise<void>) => {
    let h: unknown;
    const tick = () => {
      if (signal.aborted) return;
      h = clock.setTimeout(() => {
        if (signal.aborted) return;
        const run = ctx.vault.isLocked ? Promise.resolve() : fn().catch(() => undefined);
        void run.finally(tick);
      }, ms);
    };
    tick();
    signal.addEventListener('abort', () => clock.clearTimeout(h), { once: true });
  };
  // A failed refresh is the person's to know, like a failed sync.
  every(REFRESH_MS, async () => {
    try {
      await extensions(ctx).refreshSwaps?.();
    } catch (e) {
      if (signal.aborted) return;
      for (const failure of e instanceof AggregateError ? e.errors : [e]) ctx.events.emit('error', failure);
    }
  });
  every(tipCheckMs, async () => {
    let chain;
    try {
      chain = await getChain(limited(ctx, await checkedClient(ctx)));
    } catch (e) {
      if (isUnreachable(e)) unreachable(e);
      throw e;
    }
    const last = lastResultOf(ctx, state(ctx).selectedAccount);
    if (lost) back();
    else if (Number(chain.height) > (last?.tipHeight ?? -1)) trigger();
  });

  return () => controller.abort();
}
