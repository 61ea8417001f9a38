// The words a person reads for any failure.
import { formatAmount, NATIVE_ASSET_HEX } from '../../../engine/src/base/format';

const CONNECTION = 'Cannot reach the service. Check your connection, and the node and services addresses in Settings.';
const NO_ROUTE = 'This service does not offer that. Check the services address in Settings.';

const BY_CODE: Record<string, string> = {
  'wrong-password': 'Wrong password.',
  'node-unreachable': 'Cannot reach the node. Check the node URL in Settings.',
  'invalid-mnemonic': 'That recovery phrase is not valid. Check each word and their order.',
  'node-fault': 'The node gave a wrong answer, so the wallet refused it. Check the node URL in Settings.',
  'vault-corrupt': 'The wallet stored on this computer could not be read. Restore it with your recovery phrase.',
  'pst-base64': 'This is not a shared transaction: the text is not valid base64. Copy the whole text or file again.',
  'no-route': NO_ROUTE,
};

// A shortfall "CRVN: have 1000000000, need 1100005482" in the coin's units,
// keeping its shape: "CRVN: have 10, need 11.00005482".
export function inCoinUnits(text: string, decimals: number): string {
  return text.replace(
    /\b(have|need) (\d+)\b/g,
    (_, word: string, units: string) => `${word} ${formatAmount(BigInt(units), decimals)}`,
  );
}

const stripCode = (text: string) => text.replace(/^[a-z-]+: /, '');

// The decimals of a coin by its asset id, when the screen knows them; the
// native coin's are always known.
export type DecimalsOf = (asset: string) => number | undefined;

export function errorText(error: unknown, decimalsOf?: DecimalsOf): string {
  const message = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  if (
    error instanceof TypeError ||
    /^(failed to fetch|load failed|networkerror|error sending request)/i.test(message)
  ) {
    return CONNECTION;
  }
  if (typeof error === 'object' && error !== null) {
    const e = error as { code?: unknown; detail?: unknown; message?: unknown; status?: unknown; asset?: unknown };
    if (typeof e.code === 'string' && Object.hasOwn(BY_CODE, e.code)) return BY_CODE[e.code]!;
    const text = stripCode(
      typeof e.detail === 'string' && e.detail
        ? e.detail
        : typeof e.message === 'string' && e.message
          ? e.message
          : String(error),
    );
    // A service that has no such path is not the service the screen meant
    // to ask, however the answer was passed on.
    if (/^(no-route: )?no such route$/i.test(text)) return NO_ROUTE;
    // The engine counts a shortfall in base units; people count coins.
    if (e.code === 'insufficient-funds' && typeof e.asset === 'string') {
      const decimals = e.asset === NATIVE_ASSET_HEX ? 8 : decimalsOf?.(e.asset);
      if (decimals !== undefined) return inCoinUnits(text, decimals);
    }
    return text;
  }
  return String(error);
}
