// The first look at the wallet's files, before React and the screens have
// loaded: whether a vault is stored and whether a watch-only account is,
// which together choose the first screen. The page shows that screen from
// the markup the build made of it while the rest of its code loads, inert
// until the screens take over.
import { vaultRecordStored } from '../../../engine/src/vault/record';
import { createStoreAdapter, type StoreAdapter } from '../../../platform/src/index';

// The wallet's files, one adapter each, shared by the first look, the engine
// and the watch-only screens.
export interface WalletFiles {
  state: StoreAdapter;
  vault: StoreAdapter;
  watch: StoreAdapter;
}
let files: WalletFiles | undefined;
export const walletFiles = (): WalletFiles =>
  (files ??= {
    state: createStoreAdapter('state.json'),
    vault: createStoreAdapter('vault.json'),
    watch: createStoreAdapter('watchonly.json'),
  });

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
  looked ??= Promise.all([vaultRecordStored(walletFiles().vault), readWatchAccount(walletFiles().watch)]).then(
    ([hasVault, account]) => (answer = { hasVault, account }),
  );
  return looked;
}

export const firstLookAnswer = (): FirstLook | undefined => answer;

// The entry and the screens are bundled apart, so that the entry is one
// file the view fetches alone, and each bundle has its own copy of this
// module. The entry hands its copy's look and adapters to the screens, which
// then neither read the files a second time nor open them twice.
export interface FirstLookHandoff {
  files: WalletFiles;
  look: Promise<FirstLook> | undefined;
  answer: FirstLook | undefined;
}
export const handFirstLook = (): FirstLookHandoff => ({ files: walletFiles(), look: looked, answer });
export function takeFirstLook(from: FirstLookHandoff): void {
  files = from.files;
  looked = from.look;
  answer = from.answer;
}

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
