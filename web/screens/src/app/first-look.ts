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
