// The wallet's events. A handler that throws never disturbs the others, and
// handlers added or removed during an emission do not change it.

export type ChangeReason = 'account' | 'accounts' | 'network' | 'settings' | 'tx';

export interface WalletEvents {
  lock: undefined;
  unlock: undefined;
  change: { reason: ChangeReason };
  sync: unknown;
  error: unknown;
}

export type WalletEvent = keyof WalletEvents;
type Handler<E extends WalletEvent> = (payload: WalletEvents[E]) => void;

export class Emitter {
  private readonly handlers = new Map<WalletEvent, Set<(payload: never) => void>>();

  on<E extends WalletEvent>(event: E, handler: Handler<E>): () => void {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    set.add(handler as (payload: never) => void);
    return () => {
      set.delete(handler as (payload: never) => void);
    };
  }

  emit<E extends WalletEvent>(event: E, ...payload: WalletEvents[E] extends undefined ? [] : [WalletEvents[E]]): void {
    const set = this.handlers.get(event);
    if (!set) return;
    for (const h of [...set]) {
      try {
        (h as Handler<E>)(payload[0] as WalletEvents[E]);
      } catch {
        // swallowed: one screen's fault must not stop the others hearing it
      }
    }
  }
}
