// Page behaviour that the dialog and opener plugins change: alert and
// confirm go to native dialogs (confirm becomes asynchronous), and links
// that would open a new window open in the user's browser instead.
import type { Invoke } from './adapters';

export function installDialogScripts(invoke: Invoke, win: Window): void {
  Object.defineProperty(win, 'alert', {
    configurable: true,
    value: (message?: unknown) => void invoke('plugin:dialog|message', { message: String(message ?? '') }),
  });
  Object.defineProperty(win, 'confirm', {
    configurable: true,
    value: async (message?: unknown) =>
      (await invoke('plugin:dialog|message', { message: String(message ?? ''), buttons: 'OkCancel' })) === 'Ok',
  });
}

const OPENABLE = new Set(['http:', 'https:', 'mailto:', 'tel:']);

export function installLinkOpener(invoke: Invoke, doc: Document): void {
  doc.addEventListener('click', (e: MouseEvent) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = (e.target as Element | null)?.closest?.('a');
    if (!a || !a.href) return;
    const newWindow = a.target === '_blank' || e.ctrlKey || e.shiftKey;
    if (!newWindow) return;
    let url: URL;
    try {
      url = new URL(a.href);
    } catch {
      return;
    }
    if (!OPENABLE.has(url.protocol)) return;
    e.preventDefault();
    void invoke('plugin:opener|open_url', { url: url.href });
  });
}
