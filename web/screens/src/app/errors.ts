// The words a person reads for any failure.
const CONNECTION = 'Cannot reach the service. Check your connection, and the node and services addresses in Settings.';

const BY_CODE: Record<string, string> = {
  'wrong-password': 'Wrong password.',
  'node-unreachable': 'Cannot reach the node. Check the node URL in Settings.',
  'invalid-mnemonic': 'That recovery phrase is not valid. Check each word and their order.',
  'vault-corrupt': 'The wallet stored on this computer could not be read. Restore it with your recovery phrase.',
};

const stripCode = (text: string) => text.replace(/^[a-z-]+: /, '');

export function errorText(error: unknown): string {
  const message = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  if (
    error instanceof TypeError ||
    /^(failed to fetch|load failed|networkerror|error sending request)/i.test(message)
  ) {
    return CONNECTION;
  }
  if (typeof error === 'object' && error !== null) {
    const e = error as { code?: unknown; detail?: unknown; message?: unknown };
    if (typeof e.code === 'string' && Object.hasOwn(BY_CODE, e.code)) return BY_CODE[e.code]!;
    const text =
      typeof e.detail === 'string' && e.detail
        ? e.detail
        : typeof e.message === 'string' && e.message
          ? e.message
          : String(error);
    return stripCode(text);
  }
  return String(error);
}
