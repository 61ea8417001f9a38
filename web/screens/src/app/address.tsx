// Reading addresses: which coin one names, whether a person has paid it
// before, and showing it in groups a person can compare.
import { shortenAddress } from '../../../engine/src/index';

export interface RecipientCheck {
  tone: 'ok' | 'warn' | 'new';
  text: string;
}

// The part after the separator, which carries the key hash; a ticker may hold digits.
const body = (address: string) => {
  const i = address.lastIndexOf('1');
  return i >= 0 ? address.slice(i + 1) : address;
};

export function recipientCheck(
  address: string,
  activity: readonly { counterparties?: readonly string[]; counterparty?: string }[],
): RecipientCheck | undefined {
  if (address.length < 20) return undefined;
  const known = new Set<string>();
  for (const a of activity) {
    for (const c of a.counterparties ?? []) known.add(c);
    if (a.counterparty) known.add(a.counterparty);
  }
  if (known.has(address)) return { tone: 'ok', text: 'You have exchanged payments with this address before.' };
  const mine = body(address);
  for (const k of known) {
    const theirs = body(k);
    if (theirs !== mine && theirs.slice(0, 4) === mine.slice(0, 4) && theirs.slice(-4) === mine.slice(-4)) {
      return {
        tone: 'warn',
        text:
          `This looks like ${shortenAddress(k, 6)}, an address in your history, but it is different. ` +
          'Check every character: copying from history is how look-alike scams work.',
      };
    }
  }
  return { tone: 'new', text: 'First payment to this address. Check it with the recipient before you send.' };
}

const NATIVE_PREFIXES = new Set(['crvn', 'tcrvn', 'rcrvn']);

export function addressTicker(text: string): string | undefined {
  const t = text.trim().toLowerCase();
  const i = t.lastIndexOf('1');
  if (i <= 1) return undefined;
  const prefix = t.slice(0, i).replace(/-[tr]$/, '');
  if (NATIVE_PREFIXES.has(prefix) || !/^[a-z][a-z0-9]{1,9}$/.test(prefix)) return undefined;
  return prefix.toUpperCase();
}

export function AddressChunks({ text, large }: { text: string; large?: boolean }) {
  const i = text.lastIndexOf('1');
  const split = i >= 1 && i <= 15 ? i + 1 : 0;
  const head = text.slice(0, split);
  const rest = text.slice(split);
  const groups: string[] = [];
  for (let k = 0; k < rest.length; k += 4) groups.push(rest.slice(k, k + 4));
  return (
    <span className={large ? 'address address-large' : 'address'} aria-label={text}>
      {head ? <span className="address-prefix">{head}</span> : null}
      {groups.map((g, k) => (
        <span key={k} className="address-group">
          {g}
        </span>
      ))}
    </span>
  );
}
