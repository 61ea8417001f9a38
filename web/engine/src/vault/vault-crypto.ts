// The cryptographic services of the vault: random bytes, scrypt and
// AES-256-GCM. The page's own implementation runs on WebCrypto; tests and
// other hosts may pass their own.
import { scryptAsync } from '@noble/hashes/scrypt.js';

import { SEED_ROUNDS, seedInputs } from '../../../sdk/src/mnemonic.js';

export interface ScryptParams {
  N: number;
  r: number;
  p: number;
  dkLen: number;
}

export interface VaultCrypto {
  randomBytes(n: number): Uint8Array;
  scrypt(password: Uint8Array, salt: Uint8Array, params: ScryptParams): Promise<Uint8Array>;
  // The ciphertext is the encrypted bytes followed by the 16-byte tag.
  encrypt(key: Uint8Array, iv: Uint8Array, plaintext: Uint8Array, aad: Uint8Array): Promise<Uint8Array>;
  decrypt(key: Uint8Array, iv: Uint8Array, ciphertext: Uint8Array, aad: Uint8Array): Promise<Uint8Array>;
  // Replaces the library's seed derivation of a recovery phrase when present.
  mnemonicToSeed?(phrase: string, passphrase: string): Uint8Array | Promise<Uint8Array>;
}

// The largest parameters a vault may carry are N = 2^20, r = 8, p = 4; scrypt
// needs 128·r·(N + p + 1) bytes for them, a little over 2^30. The ceiling is
// exactly that, so every vault this wallet accepts can also be opened.
export const SCRYPT_MAX_N = 2 ** 20;
export const SCRYPT_R = 8;
export const SCRYPT_MAX_P = 4;
export const SCRYPT_MAXMEM = 128 * SCRYPT_R * (SCRYPT_MAX_N + SCRYPT_MAX_P + 1);

// The page build's worker for scrypt (see scrypt-worker.ts); absent in tests and other hosts.
declare const __SCRYPT_WORKER_URL__: string | undefined;

const NO_SUBTLE = 'WebCrypto (crypto.subtle) is unavailable: pass a VaultCrypto implementation';

function subtle(): SubtleCrypto {
  const s = (globalThis as { crypto?: Crypto }).crypto?.subtle;
  if (!s) throw new Error(NO_SUBTLE);
  return s;
}

function checkKey(key: Uint8Array): void {
  if (key.length !== 32) throw new RangeError('AES-256 key must be 32 bytes');
}

// WebCrypto wants buffers of its own: copies that are wiped once used.
async function aesKey(key: Uint8Array, use: KeyUsage): Promise<CryptoKey> {
  checkKey(key);
  const raw = key.slice();
  try {
    return await subtle().importKey('raw', raw, { name: 'AES-GCM' }, false, [use]);
  } finally {
    raw.fill(0);
  }
}

export class WebVaultCrypto implements VaultCrypto {
  randomBytes(n: number): Uint8Array {
    const c = (globalThis as { crypto?: Crypto }).crypto;
    if (!c?.getRandomValues) throw new Error(NO_SUBTLE);
    const out = new Uint8Array(n);
    for (let off = 0; off < n; off += 65_536) c.getRandomValues(out.subarray(off, Math.min(n, off + 65_536)));
    return out;
  }

  // In a worker where the page has one, so its work buffer is released with
  // the worker; otherwise here, yielding to the page's event loop about every
  // 10 ms so the screens stay live.
  async scrypt(password: Uint8Array, salt: Uint8Array, params: ScryptParams): Promise<Uint8Array> {
    const url = typeof __SCRYPT_WORKER_URL__ === 'string' ? __SCRYPT_WORKER_URL__ : undefined;
    if (url === undefined || typeof Worker !== 'function') {
      return scryptAsync(password, salt, { ...params, asyncTick: 10, maxmem: SCRYPT_MAXMEM });
    }
    const worker = new Worker(url);
    try {
      return await new Promise<Uint8Array>((resolve, reject) => {
        worker.onmessage = (e: MessageEvent) => {
          const data = e.data as { key?: Uint8Array; error?: string };
          if (data.key) resolve(data.key);
          else reject(new Error(data.error ?? 'scrypt failed'));
        };
        worker.onerror = () => reject(new Error('scrypt failed'));
        // A copy moves to the worker (none stays here), which wipes it.
        const copy = password.slice();
        worker.postMessage({ password: copy, salt: salt.slice(), params: { ...params, maxmem: SCRYPT_MAXMEM } }, [
          copy.buffer,
        ]);
      });
    } finally {
      worker.terminate();
    }
  }

  // The library's seed of a recovery phrase, on WebCrypto: several times
  // quicker than the script, and off the page's thread. The key WebCrypto
  // makes of the phrase cannot be exported.
  async mnemonicToSeed(phrase: string, passphrase: string): Promise<Uint8Array> {
    const { password, salt } = seedInputs(phrase, passphrase);
    try {
      const key = await subtle().importKey('raw', password as Uint8Array<ArrayBuffer>, 'PBKDF2', false, ['deriveBits']);
      const bits = await subtle().deriveBits(
        { name: 'PBKDF2', hash: 'SHA-512', salt: salt as Uint8Array<ArrayBuffer>, iterations: SEED_ROUNDS },
        key,
        512,
      );
      return new Uint8Array(bits);
    } finally {
      password.fill(0);
      salt.fill(0);
    }
  }

  async encrypt(key: Uint8Array, iv: Uint8Array, plaintext: Uint8Array, aad: Uint8Array): Promise<Uint8Array> {
    const k = await aesKey(key, 'encrypt');
    const out = await subtle().encrypt(
      { name: 'AES-GCM', iv: iv.slice(), additionalData: aad.slice(), tagLength: 128 },
      k,
      // Not copied: a copy could not be wiped.
      plaintext as Uint8Array<ArrayBuffer>,
    );
    return new Uint8Array(out);
  }

  async decrypt(key: Uint8Array, iv: Uint8Array, ciphertext: Uint8Array, aad: Uint8Array): Promise<Uint8Array> {
    const k = await aesKey(key, 'decrypt');
    const out = await subtle().decrypt(
      { name: 'AES-GCM', iv: iv.slice(), additionalData: aad.slice(), tagLength: 128 },
      k,
      ciphertext.slice(),
    );
    return new Uint8Array(out);
  }
}
