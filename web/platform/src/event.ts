// Events from the native side: "plugin:event|listen" registers a callback
// under an event name; the returned function removes it again.
import { invoke, transformCallback, unregisterCallback } from './invoke';

export interface Event<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => Promise<void>;

export async function listen<T>(event: string, handler: (e: Event<T>) => void): Promise<UnlistenFn> {
  const callback = transformCallback((data) => handler(data as Event<T>));
  let eventId: number;
  try {
    eventId = await invoke<number>('plugin:event|listen', { event, target: { kind: 'Any' }, handler: callback });
  } catch (e) {
    unregisterCallback(callback);
    throw e;
  }
  let done = false;
  return async () => {
    if (done) return;
    done = true;
    unregisterCallback(callback);
    await invoke('plugin:event|unlisten', { event, eventId });
  };
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke('plugin:event|emit', { event, payload });
}
