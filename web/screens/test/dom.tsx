// A small harness for rendering screens into the test DOM and acting on
// them as a person would: by the texts and labels they show.
import { act, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { setInternals } from '../../platform/src/index';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface Mounted {
  container: HTMLElement;
  unmount(): void;
}

const mounted: Root[] = [];

export async function render(ui: ReactNode): Promise<Mounted> {
  const container = document.createElement('div');
  document.body.appendChild(container);
  const root = createRoot(container);
  mounted.push(root);
  await act(async () => root.render(ui));
  await settle();
  return {
    container,
    unmount: () => {
      act(() => root.unmount());
      container.remove();
    },
  };
}

export function cleanup(): void {
  for (const r of mounted.splice(0)) act(() => r.unmount());
  document.body.innerHTML = '';
}

// Lets promises, effects and state updates run to the end.
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await act(async () => new Promise<void>((r) => setTimeout(r, 0)));
}

export async function until(test: () => boolean, what: string, ms = 10_000): Promise<void> {
  const end = Date.now() + ms;
  while (!test()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; page: ${document.body.textContent}`);
    await settle(1);
  }
}

export const text = () => document.body.textContent ?? '';

export function button(label: string | RegExp): HTMLButtonElement {
  const all = [...document.querySelectorAll('button')];
  const b = all.find((x) =>
    typeof label === 'string'
      ? x.textContent?.trim() === label || x.getAttribute('aria-label') === label
      : label.test(x.textContent ?? ''),
  );
  if (!b) throw new Error(`no button ${String(label)}; buttons: ${all.map((x) => x.textContent).join(' | ')}`);
  return b as HTMLButtonElement;
}

export function field(label: string | RegExp): HTMLInputElement | HTMLTextAreaElement {
  const l = [...document.querySelectorAll('label')].find((x) =>
    typeof label === 'string' ? x.textContent?.trim() === label : label.test(x.textContent ?? ''),
  );
  const id = l?.getAttribute('for');
  const el = id ? document.getElementById(id) : l?.querySelector('input');
  if (!el) throw new Error(`no field ${String(label)}`);
  return el as HTMLInputElement;
}

export async function click(el: Element): Promise<void> {
  await act(async () => {
    (el as HTMLElement).click();
  });
  await settle();
}

export async function type(el: HTMLInputElement | HTMLTextAreaElement, value: string): Promise<void> {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await settle(1);
}

export async function key(init: KeyboardEventInit): Promise<KeyboardEvent> {
  const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  await act(async () => {
    window.dispatchEvent(e);
  });
  await settle(1);
  return e;
}

// The native side as the page sees it: answers by command, with a log.
export class BridgeDouble {
  readonly calls: Array<{ cmd: string; args: unknown }> = [];
  readonly handlers = new Map<string, (args: Record<string, unknown>) => unknown>();
  private callbacks = new Map<number, (d: unknown) => void>();
  private nextId = 1;

  constructor() {
    this.on('plugin:deep-link|get_current', () => null);
    this.on('plugin:event|listen', () => this.nextId++);
    this.on('plugin:event|unlisten', () => null);
    this.on('plugin:app|version', () => '0.1.32');
    setInternals({
      invoke: async (cmd, args) => {
        this.calls.push({ cmd, args });
        const h = this.handlers.get(cmd);
        if (!h) throw new Error(`unhandled command ${cmd}`);
        return h((args ?? {}) as Record<string, unknown>);
      },
      transformCallback: (fn) => {
        const id = this.nextId++;
        this.callbacks.set(id, fn);
        return id;
      },
      unregisterCallback: (id) => void this.callbacks.delete(id),
    });
  }
  on(cmd: string, h: (args: Record<string, unknown>) => unknown): this {
    this.handlers.set(cmd, h);
    return this;
  }
  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }
  // Delivers an event to every registered callback of "plugin:event|listen".
  emit(event: string, payload: unknown): void {
    for (const c of this.calls) {
      const a = c.args as { event?: string; handler?: number };
      if (c.cmd === 'plugin:event|listen' && a.event === event && a.handler !== undefined) {
        this.callbacks.get(a.handler)?.({ event, id: 0, payload });
      }
    }
  }
}
