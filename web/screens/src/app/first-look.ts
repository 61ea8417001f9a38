// The first look at the wallet's files, before React and the screens have
// loaded: whether a vault is stored and whether a watch-only account is,
// which together choose the first screen. The page shows that screen from
// the markup the build made of it while the rest of its code loads, inert
// until the screens take over.
import { vaultRecordStored } from '../../../engine/src/vault/record';
import { createStoreAdapter, type StoreAdapter } from '../../../platform/src/index';
import { watchOnlyStore } from '../cosign/watch-store';

// The wallet's two files, one adapter each, shared by the first look and the engine.
let files: { state: StoreAdapter; vault: StoreAdapter } | undefined;
export const walletFiles = () =>
  (files ??= { state: createStoreAdapter('state.json'), vault: createStoreAdapter('vault.json') });

// The watch-only account as stored, or undefined (none, or unreadable).
export async function readWatchAccount(store: StoreAdapter): Promise<unknown> {
  try {
    const raw = await store.get('account');
    if (raw === undefined || raw === null) return undefined;
    return typeof raw === 'string' ? JSON.parse(raw) : raw;
  } catch {
    return undefined;
  }
}

export interface FirstLook {
  hasVault: boolean;
  account: unknown;
}

let looked: Promise<FirstLook> | undefined;
// Its answer once it has come, so what renders after it starts there.
let answer: FirstLook | undefined;

// Once per page. A failed read of the vault's file fails the look, and the
// opened wallet answers instead; an unreadable account counts as none, as
// the screens count it.
export function firstLook(): Promise<FirstLook> {
  looked ??= Promise.all([vaultRecordStored(walletFiles().vault), readWatchAccount(watchOnlyStore())]).then(
    ([hasVault, account]) => (answer = { hasVault, account }),
  );
  return looked;
}

export const firstLookAnswer = (): FirstLook | undefined => answer;

export type FirstScreen = 'onboarding' | 'unlock';

// The screen the root switch shows first for what the look found; none for
// the watch-only shell, which needs the wallet from its first render.
export function firstScreenOf({ hasVault, account }: FirstLook): FirstScreen | undefined {
  if (hasVault) return 'unlock';
  return account === undefined ? 'onboarding' : undefined;
}

// Puts the page's markup of the chosen screen (its template "first-<screen>")
// into an empty root, inert so nothing is clicked or typed into it before
// the screens replace it; true when it did.
export function showFirstScreen(root: HTMLElement, look: FirstLook, doc: Document = document): boolean {
  const screen = firstScreenOf(look);
  const markup = screen && doc.getElementById(`first-${screen}`);
  if (!(markup instanceof HTMLTemplateElement) || root.firstChild) return false;
  root.inert = true;
  root.append(markup.content.cloneNode(true));
  return true;
}

// The fonts of the page's first screens, each looked up in a task of its
// own while the first look waits on the command bridge. A size or weight the
// page has not drawn before costs the view a font-configuration search of
// some milliseconds in the first layout, where the screen waits for them one
// after another; here they are done while the page has nothing else to do,
// one at a time so that the bridge's own steps are not held up. Stops, and
// takes its elements away, when `done` resolves.
export function warmFirstFonts(done: Promise<unknown>, doc: Document = document): void {
  const styles = doc.createElement('div');
  styles.hidden = true;
  const probe = doc.createElement('div');
  probe.setAttribute('aria-hidden', 'true');
  probe.style.cssText = 'position:fixed;left:0;top:0;width:0;height:0;overflow:hidden;visibility:hidden';
  for (const t of doc.querySelectorAll('template[id^="first-"]'))
    if (t instanceof HTMLTemplateElement) styles.append(t.content.cloneNode(true));
  if (!styles.firstChild) return;
  let stopped = false;
  const stop = () => {
    stopped = true;
    styles.remove();
    probe.remove();
  };
  void done.then(stop, stop);
  doc.body.append(styles, probe);
  const view = doc.defaultView;
  if (!view) return stop();
  // Each font once, by its style, weight, size and family.
  const fonts = new Map<string, Pick<CSSStyleDeclaration, 'fontStyle' | 'fontWeight' | 'fontSize' | 'fontFamily'>>();
  for (const el of styles.querySelectorAll('*')) {
    if (![...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent?.trim())) continue;
    const { fontStyle, fontWeight, fontSize, fontFamily } = view.getComputedStyle(el);
    fonts.set([fontStyle, fontWeight, fontSize, fontFamily].join('|'), { fontStyle, fontWeight, fontSize, fontFamily });
  }
  styles.remove();
  const todo = [...fonts.values()];
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    const font = todo.shift();
    if (stopped || font === undefined) return channel.port1.close();
    const span = doc.createElement('span');
    Object.assign(span.style, font);
    span.textContent = 'a';
    probe.append(span);
    void span.offsetWidth;
    channel.port2.postMessage(0);
  };
  channel.port2.postMessage(0);
}
