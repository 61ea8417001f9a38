// The page's side of the command bridge: guest functions compiled into the
// page's own script. They reach the native side only through the internals
// object that the bridge's start-up script defines; there is no global API.

export interface InvokeOptions {
  headers?: Record<string, string>;
}

export interface Internals {
  invoke(cmd: string, args?: unknown, options?: InvokeOptions): Promise<unknown>;
  transformCallback(fn: (data: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __CORVANE_IPC__?: Internals;
  }
}

let override: Internals | null = null;

// Tests hand in their own internals; the page uses the bridge's.
export function setInternals(internals: Internals | null): void {
  override = internals;
}

function internals(): Internals {
  const i = override ?? (typeof window !== 'undefined' ? window.__CORVANE_IPC__ : undefined);
  if (!i) throw new Error('the command bridge is not available');
  return i;
}

export async function invoke<T = unknown>(
  cmd: string,
  args: Record<string, unknown> | Uint8Array = {},
  options?: InvokeOptions,
): Promise<T> {
  return (await internals().invoke(cmd, args, options)) as T;
}

export function transformCallback(fn: (data: unknown) => void, once = false): number {
  return internals().transformCallback(fn, once);
}

export function unregisterCallback(id: number): void {
  internals().unregisterCallback(id);
}
