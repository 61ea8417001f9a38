// The sections of the main window, the links that open them and their shortcuts.
export interface Section {
  name: string;
  label: string;
  icon: string;
  group?: 'Advanced';
  hint: string;
}

export const SECTIONS: readonly Section[] = [
  { name: 'overview', label: 'Overview', icon: 'overview', hint: 'Balances and recent activity' },
  { name: 'send', label: 'Send', icon: 'send', hint: 'Pay an address or a payment request' },
  { name: 'receive', label: 'Receive', icon: 'receive', hint: 'Your addresses and QR code' },
  { name: 'swap', label: 'Swap', icon: 'swap', hint: 'Trade coins with pools, offers and other chains' },
  { name: 'activity', label: 'Activity', icon: 'activity', hint: 'Every transaction of this account' },
  { name: 'assets', label: 'Coins', icon: 'coins', hint: 'Coins this account holds or tracks' },
  { name: 'protect', label: 'Protect', icon: 'shield', hint: 'Spending limits, inheritance and recall' },
  { name: 'subscriptions', label: 'Subscriptions', icon: 'repeat', hint: 'Pre-funded periods you can cancel any time' },
  { name: 'private', label: 'Private', icon: 'eyeOff', hint: 'Pay without showing the amount' },
  {
    name: 'hosted',
    label: 'Store node',
    icon: 'store',
    group: 'Advanced',
    hint: 'Sign for the store node Corvane Pay hosts',
  },
  {
    name: 'channels',
    label: 'Instant payments',
    icon: 'bolt',
    group: 'Advanced',
    hint: 'Payment channels from your own node',
  },
  {
    name: 'pst',
    label: 'Co-sign (PST)',
    icon: 'cosign',
    group: 'Advanced',
    hint: 'Sign shared transactions from a file',
  },
  {
    name: 'messages',
    label: 'Sign / verify',
    icon: 'signature',
    group: 'Advanced',
    hint: 'Prove you control an address',
  },
  { name: 'settings', label: 'Settings', icon: 'settings', hint: 'Accounts, network, security' },
];

// The nine ungrouped sections before Settings, in shortcut order.
export const SHORTCUT_SECTIONS = SECTIONS.filter((s) => !s.group && s.name !== 'settings').map((s) => s.name);

export type SendMode = { request: string } | { bump: string } | { cpfp: string };

export type PageState =
  | { name: 'hosted'; link?: string }
  | { name: 'subscriptions'; request?: string }
  | { name: 'private'; to?: string; amount?: string }
  | { name: 'send'; mode?: SendMode }
  | { name: string };

function param(link: string, name: string): string | undefined {
  const m = new RegExp(`[?&]${name}=([^&#]*)`).exec(link);
  return m ? m[1] : undefined;
}

// A link that names a field twice means two things at once; the send screen's
// parser refuses it in words, so it goes there and nowhere prefilled.
function repeatsField(link: string): boolean {
  const query = link.split('#')[0]!.split('?').slice(1).join('?');
  const names = query
    .split('&')
    .filter((p) => p !== '')
    .map((p) => p.split('=')[0]!.toLowerCase());
  return new Set(names).size !== names.length;
}

// The page a list of launch links asks for; the first rule that matches wins.
export function routeLinks(links: readonly string[] | null | undefined): PageState | undefined {
  if (!links || links.length === 0) return undefined;
  const hosted = links.find((l) => /^corvane:(\/\/)?hosted-(node|approve)\b/i.test(l));
  if (hosted) return { name: 'hosted', link: hosted };
  const own = links.find((l) => /^corvane:/i.test(l));
  if (own) {
    if (repeatsField(own)) return { name: 'send', mode: { request: own } };
    if (/[?&]subscribe=/.test(own)) return { name: 'subscriptions', request: own };
    if (/[?&]ck=/.test(own)) {
      const amount = param(own, 'amount');
      return amount !== undefined && /^[0-9.]+$/.test(amount)
        ? { name: 'private', to: own, amount }
        : { name: 'private', to: own };
    }
    return { name: 'send', mode: { request: own } };
  }
  if (links.some((l) => l.startsWith('duvuvevovo:'))) return { name: 'channels' };
  return undefined;
}

export const isMacPlatform = (platform: string) => platform.includes('Mac');

// The section a key press opens, if it is one of the shortcuts.
export function shortcutSection(
  e: Pick<KeyboardEvent, 'key' | 'metaKey' | 'ctrlKey' | 'altKey' | 'shiftKey'>,
  mac: boolean,
): string | undefined {
  if (!(mac ? e.metaKey : e.ctrlKey) || e.altKey || e.shiftKey) return undefined;
  if (!/^[0-9]$/.test(e.key)) return undefined;
  const n = Number(e.key);
  return n >= 1 ? SHORTCUT_SECTIONS[n - 1] : undefined;
}

export function syncAgeText(seconds: number): string {
  if (seconds < 10) return 'just now';
  if (seconds < 60) return `${seconds} s ago`;
  return `${Math.round(seconds / 60)} min ago`;
}

export function accountInitials(name: string): string {
  const words = name.trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return '?';
  if (words.length === 1) return [...words[0]!].slice(0, 2).join('').toUpperCase();
  return ([...words[0]!][0]! + [...words[1]!][0]!).toUpperCase();
}
