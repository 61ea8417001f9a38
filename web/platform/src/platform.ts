// The adapters and page scripts bound to the page's command bridge.
import { makeAdapters, type PlatformAdapters } from './adapters';
import { invoke } from './invoke';
import { installDialogScripts, installLinkOpener } from './page-scripts';

const bridge = (
  cmd: string,
  args?: Record<string, unknown> | Uint8Array,
  options?: { headers?: Record<string, string> },
) => invoke(cmd, args ?? {}, options);
const adapters: PlatformAdapters = makeAdapters(bridge);

export const { createStoreAdapter, pluginFetch, pickTextFile, saveTextFile, openExternal } = adapters;

// Runs once, before the screens render: alert and confirm go to native
// dialogs, and links meant for a new window open in the browser.
export function installPageScripts(win: Window = window): void {
  installDialogScripts(bridge, win);
  installLinkOpener(bridge, win.document);
}
