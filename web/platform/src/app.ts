import { invoke } from './invoke';

// The application's version as the native side reports it.
export function getVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
}

// The links of the program's own launch; null when there were none.
export function getCurrentLinks(): Promise<string[] | null> {
  return invoke<string[] | null>('plugin:deep-link|get_current');
}

export const DEEP_LINK_EVENT = 'deep-link://new-url';

// Closes the window, and with it the program. The page has no command of its
// own for that: it asks as any page does, and the window answers by closing.
export function closeWindow(): void {
  window.close();
}
