// The vault: the recovery phrase and its passphrase, sealed under a password
// (scrypt, then AES-256-GCM over a header bound in as additional data), with
// an optional second copy under a duress password. While unlocked it holds
// only the 64-byte seed and the key derived from the password; the phrase is
// read from the record again whenever it must be shown.
import { utf8Decode, utf8Encode } from '../../../sdk/src/bytes.js';
import { generateMnemonic, isValidMnemonic, mnemonicToSeed, normalizeMnemonic } from '../../../sdk/src/mnemonic.js';

import { WalletError } from '../base/errors.js';
import { pageScheduler, type Scheduler, type TimerHandle } from '../base/scheduler.js';
import type { KeyValueStore } from '../base/storage.js';
import { VAULT_KEY, vaultRecordStored } from './record.js';
import {
  SCRYPT_MAX_N,
  SCRYPT_MAX_P,
  SCRYPT_R,
  WebVaultCrypto,
  type ScryptParams,
  type VaultCrypto,
} from './vault-crypto.js';

export { VAULT_KEY };
export const VAULT_FORMAT = 'corvane-vault';
export const VAULT_VERSION = 1;
export const DEFAULT_KDF: Readonly<ScryptParams> = Object.freeze({ N: 2 ** 17, r: 8, p: 1, dkLen: 32 });
export const DEFAULT_MIN_N = 2 ** 14;
const SALT_BYTES = 32;
const IV_BYTES = 12;
const MIN_SALT_BYTES = 16;
const MIN_CIPHERTEXT_BYTES = 17;
const MIN_PASSWORD_CODE_POINTS = 8;
const SEED_BYTES = 64;
// A timer that fires a little early still locks.
const TIMER_SLACK_MS = 5;

export interface VaultBlob {
  format: string;
  version: number;
  kdf: { name: string; N: number; r: number; p: number; dkLen: number; salt: string };
  cipher: { name: string; iv: string };
  ciphertext: string;
}

export interface VaultSecret {
  mnemonic: string;
  passphrase: string;
  createdAt: number;
}

export interface VaultOptions {
  storage: KeyValueStore;
  crypto?: VaultCrypto;
  scheduler?: Scheduler;
  kdf?: Partial<ScryptParams>;
  minN?: number;
  key?: string;
}

export interface CreateVaultOptions {
  password: string;
  mnemonic?: string;
  words?: number;
  passphrase?: string;
  overwrite?: boolean;
}

const BAD_KDF = 'unsupported or unsafe key-derivation parameters';
const BAD_FIELDS = 'malformed salt, iv or ciphertext';
const BAD_CONTENTS = 'vault contents are malformed';

const isPowerOfTwo = (n: number) => Number.isInteger(n) && n >= 2 && (n & (n - 1)) === 0;

// One range for writing and reading: no option can seal a vault that this
// wallet would later refuse to open.
function kdfAcceptable(k: { N: unknown; r: unknown; p: unknown; dkLen: unknown }, minN: number): boolean {
  return (
    typeof k.N === 'number' &&
    isPowerOfTwo(k.N) &&
    k.N >= minN &&
    k.N <= SCRYPT_MAX_N &&
    k.r === SCRYPT_R &&
    typeof k.p === 'number' &&
    Number.isInteger(k.p) &&
    k.p >= 1 &&
    k.p <= SCRYPT_MAX_P &&
    k.dkLen === 32
  );
}

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

function toBase64(bytes: Uint8Array): string {
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin);
}

function fromBase64(text: string): Uint8Array | undefined {
  if (!BASE64.test(text)) return undefined;
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

const corrupt = (detail: string, cause?: unknown) => new WalletError('vault-corrupt', detail, cause);
const wrongPassword = () => new WalletError('wrong-password', 'wrong password, or the vault data was modified');
const refusedInDuress = () => new WalletError('wrong-password', 'wrong password');

export function vaultAad(blob: VaultBlob): Uint8Array {
  const { kdf, cipher } = blob;
  return utf8Encode(
    `${blob.format}|v${blob.version}|${kdf.name}|N=${kdf.N}|r=${kdf.r}|p=${kdf.p}|dkLen=${kdf.dkLen}` +
      `|salt=${kdf.salt}|${cipher.name}|iv=${cipher.iv}`,
  );
}

export function checkPassword(password: unknown): void {
  if (typeof password !== 'string' || [...password].length < MIN_PASSWORD_CODE_POINTS) {
    throw new WalletError('weak-password', 'use at least 8 characters');
  }
}

const passwordBytes = (password: string) => utf8Encode(password.normalize('NFKC'));

interface ParsedRecord {
  blob: VaultBlob;
  salt: Uint8Array;
  iv: Uint8Array;
  ciphertext: Uint8Array;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

// The checks of a stored record, in the order its failures are reported.
export function parseVaultRecord(stored: unknown, minN = DEFAULT_MIN_N): ParsedRecord {
  let value: unknown = stored;
  if (typeof stored === 'string') {
    try {
      value = JSON.parse(stored);
    } catch (e) {
      throw corrupt('vault is not valid JSON', e);
    }
  }
  if (!isObject(value) || value.format !== VAULT_FORMAT) throw corrupt('not a Corvane vault');
  if (value.version !== VAULT_VERSION) {
    throw new WalletError(
      'vault-version',
      `vault version ${String(value.version)} is not supported (this wallet reads version 1)`,
    );
  }
  const kdf = value.kdf;
  if (!isObject(kdf) || kdf.name !== 'scrypt' || !kdfAcceptable(kdf as never, minN) || typeof kdf.salt !== 'string') {
    throw corrupt(BAD_KDF);
  }
  const cipher = value.cipher;
  if (
    !isObject(cipher) ||
    cipher.name !== 'AES-256-GCM' ||
    typeof cipher.iv !== 'string' ||
    typeof value.ciphertext !== 'string'
  ) {
    throw corrupt('unsupported cipher');
  }
  const salt = fromBase64(kdf.salt);
  const iv = fromBase64(cipher.iv);
  const ciphertext = fromBase64(value.ciphertext);
  if (
    !salt ||
    !iv ||
    !ciphertext ||
    salt.length < MIN_SALT_BYTES ||
    iv.length !== IV_BYTES ||
    ciphertext.length < MIN_CIPHERTEXT_BYTES
  ) {
    throw corrupt(BAD_FIELDS);
  }
  // Rebuilt from the checked fields, the values exactly as stored.
  const blob: VaultBlob = {
    format: VAULT_FORMAT,
    version: VAULT_VERSION,
    kdf: {
      name: 'scrypt',
      N: kdf.N as number,
      r: kdf.r as number,
      p: kdf.p as number,
      dkLen: kdf.dkLen as number,
      salt: kdf.salt,
    },
    cipher: { name: 'AES-256-GCM', iv: cipher.iv },
    ciphertext: value.ciphertext,
  };
  return { blob, salt, iv, ciphertext };
}

function parseSecret(plaintext: Uint8Array): VaultSecret {
  let value: unknown;
  try {
    value = JSON.parse(utf8Decode(plaintext));
  } catch (e) {
    throw corrupt(BAD_CONTENTS, e);
  }
  if (
    !isObject(value) ||
    typeof value.mnemonic !== 'string' ||
    typeof value.passphrase !== 'string' ||
    !isValidMnemonic(value.mnemonic)
  ) {
    throw corrupt(BAD_CONTENTS);
  }
  return {
    mnemonic: value.mnemonic,
    passphrase: value.passphrase,
    createdAt: typeof value.createdAt === 'number' ? value.createdAt : 0,
  };
}

interface Opened {
  secret: VaultSecret;
  key: Uint8Array;
}

export class Vault {
  private readonly storage: KeyValueStore;
  private readonly crypto: VaultCrypto;
  private readonly scheduler: Scheduler;
  private readonly kdf: ScryptParams;
  private readonly minN: number;
  readonly storeKey: string;
  readonly duressKey: string;

  private seedBytes: Uint8Array | undefined;
  private heldKey: Uint8Array | undefined;
  private duress = false;
  private autoLockMs = 0;
  private lockAt = 0;
  private timer: TimerHandle | undefined;
  private readonly listeners = new Set<() => void>();

  constructor(options: VaultOptions) {
    this.storage = options.storage;
    this.crypto = options.crypto ?? new WebVaultCrypto();
    this.scheduler = options.scheduler ?? pageScheduler;
    this.minN = options.minN ?? DEFAULT_MIN_N;
    if (!isPowerOfTwo(this.minN) || this.minN > SCRYPT_MAX_N) {
      throw new RangeError(`minN must be a power of two from 2 to ${SCRYPT_MAX_N}`);
    }
    this.kdf = { ...DEFAULT_KDF, ...options.kdf };
    if (!kdfAcceptable(this.kdf, this.minN)) throw new RangeError(BAD_KDF);
    this.storeKey = options.key ?? VAULT_KEY;
    this.duressKey = `${this.storeKey}.duress`;
  }

  // ---- records

  exists(): Promise<boolean> {
    return vaultRecordStored(this.storage, this.storeKey);
  }

  async hasDuress(): Promise<boolean> {
    return (await this.storage.get(this.duressKey)) != null;
  }

  private async readRecord(key: string): Promise<ParsedRecord> {
    const stored = await this.storage.get(key);
    if (stored == null) throw new WalletError('no-vault', 'no vault has been created');
    return parseVaultRecord(stored, this.minN);
  }

  private async deriveKey(password: string, salt: Uint8Array, k: ScryptParams): Promise<Uint8Array> {
    const bytes = passwordBytes(password);
    try {
      return await this.crypto.scrypt(bytes, salt, { N: k.N, r: k.r, p: k.p, dkLen: k.dkLen });
    } finally {
      bytes.fill(0);
    }
  }

  // The key is the caller's: it wipes it, or keeps it as the held key.
  private async openWithKey(rec: ParsedRecord, key: Uint8Array): Promise<VaultSecret> {
    let plaintext: Uint8Array;
    try {
      plaintext = await this.crypto.decrypt(key, rec.iv, rec.ciphertext, vaultAad(rec.blob));
    } catch (e) {
      if (e instanceof RangeError) throw e;
      throw wrongPassword();
    }
    try {
      return parseSecret(plaintext);
    } finally {
      plaintext.fill(0);
    }
  }

  private async openRecord(key: string, password: string): Promise<Opened> {
    const rec = await this.readRecord(key);
    const derived = await this.deriveKey(password, rec.salt, rec.blob.kdf);
    try {
      return { secret: await this.openWithKey(rec, derived), key: derived };
    } catch (e) {
      derived.fill(0);
      throw e;
    }
  }

  private async seal(secret: VaultSecret, password: string): Promise<{ text: string; key: Uint8Array }> {
    if (!kdfAcceptable(this.kdf, this.minN)) throw new RangeError(BAD_KDF);
    const salt = this.crypto.randomBytes(SALT_BYTES);
    const iv = this.crypto.randomBytes(IV_BYTES);
    const { N, r, p, dkLen } = this.kdf;
    const key = await this.deriveKey(password, salt, this.kdf);
    const header = {
      format: VAULT_FORMAT,
      version: VAULT_VERSION,
      kdf: { name: 'scrypt', N, r, p, dkLen, salt: toBase64(salt) },
      cipher: { name: 'AES-256-GCM', iv: toBase64(iv) },
    };
    const plaintext = utf8Encode(
      JSON.stringify({ mnemonic: secret.mnemonic, passphrase: secret.passphrase, createdAt: secret.createdAt }),
    );
    try {
      const ciphertext = await this.crypto.encrypt(key, iv, plaintext, vaultAad({ ...header, ciphertext: '' }));
      return { text: JSON.stringify({ ...header, ciphertext: toBase64(ciphertext) }), key };
    } catch (e) {
      key.fill(0);
      throw e;
    } finally {
      plaintext.fill(0);
    }
  }

  private async seedOf(secret: VaultSecret): Promise<Uint8Array> {
    const seed = this.crypto.mnemonicToSeed
      ? await this.crypto.mnemonicToSeed(secret.mnemonic, secret.passphrase)
      : mnemonicToSeed(secret.mnemonic, secret.passphrase);
    if (!(seed instanceof Uint8Array) || seed.length !== SEED_BYTES) {
      if (seed instanceof Uint8Array) seed.fill(0);
      throw new RangeError('the seed of a recovery phrase must be 64 bytes');
    }
    return seed;
  }

  // Takes over the key; the secret itself is not kept.
  private async open(opened: Opened, duress: boolean): Promise<void> {
    let seed: Uint8Array;
    try {
      seed = await this.seedOf(opened.secret);
    } catch (e) {
      opened.key.fill(0);
      throw e;
    }
    this.lock();
    this.seedBytes = seed;
    this.heldKey = opened.key;
    this.duress = duress;
    this.touch();
  }

  // ---- life cycle

  async create(options: CreateVaultOptions): Promise<{ mnemonic: string }> {
    if (!options.overwrite && (await this.exists())) throw new WalletError('vault-exists', 'a vault already exists');
    // Everything is checked and sealed before anything stored is touched.
    checkPassword(options.password);
    let mnemonic: string;
    if (options.mnemonic !== undefined) {
      mnemonic = normalizeMnemonic(options.mnemonic);
    } else {
      // A word count the library does not offer is the caller's fault: a range error.
      mnemonic = generateMnemonic(options.words ?? 24);
    }
    if (!isValidMnemonic(mnemonic)) {
      throw new WalletError('invalid-mnemonic', 'unknown word, wrong length or bad checksum');
    }
    const secret: VaultSecret = { mnemonic, passphrase: options.passphrase ?? '', createdAt: this.scheduler.now() };
    const sealed = await this.seal(secret, options.password);
    try {
      await this.storage.remove(this.duressKey);
      await this.storage.set(this.storeKey, sealed.text);
    } catch (e) {
      sealed.key.fill(0);
      throw e;
    }
    await this.open({ secret, key: sealed.key }, false);
    return { mnemonic };
  }

  async unlock(password: string): Promise<void> {
    let opened: Opened;
    let duress = false;
    try {
      opened = await this.openRecord(this.storeKey, password);
    } catch (e) {
      if (!(e instanceof WalletError && e.code === 'wrong-password')) throw e;
      const other = await this.tryDuress((rec) => this.deriveKey(password, rec.salt, rec.blob.kdf));
      if (!other) throw e;
      opened = other;
      duress = true;
    }
    await this.open(opened, duress);
  }

  async unlockWithKey(key: Uint8Array): Promise<void> {
    const main = await this.readRecord(this.storeKey);
    let opened: Opened;
    let duress = false;
    const k = key.slice();
    try {
      opened = { secret: await this.openWithKey(main, k), key: k };
    } catch (e) {
      k.fill(0);
      if (!(e instanceof WalletError && e.code === 'wrong-password')) throw e;
      const other = await this.tryDuress(async () => key.slice());
      if (!other) throw e;
      opened = other;
      duress = true;
    }
    await this.open(opened, duress);
  }

  // The duress record opened with a key made for it; any failure of its own
  // (absent, corrupt, wrong password) counts as "no".
  private async tryDuress(makeKey: (rec: ParsedRecord) => Promise<Uint8Array>): Promise<Opened | undefined> {
    let rec: ParsedRecord;
    try {
      if ((await this.storage.get(this.duressKey)) == null) return undefined;
      rec = await this.readRecord(this.duressKey);
    } catch {
      return undefined;
    }
    let k: Uint8Array | undefined;
    try {
      k = await makeKey(rec);
      return { secret: await this.openWithKey(rec, k), key: k };
    } catch {
      k?.fill(0);
      return undefined;
    }
  }

  lock(): void {
    const wasUnlocked = this.seedBytes !== undefined;
    this.seedBytes?.fill(0);
    this.heldKey?.fill(0);
    this.seedBytes = undefined;
    this.heldKey = undefined;
    this.duress = false;
    this.lockAt = 0;
    if (this.timer !== undefined) this.scheduler.clearTimeout(this.timer);
    this.timer = undefined;
    if (wasUnlocked) {
      for (const fn of [...this.listeners]) {
        try {
          fn();
        } catch {
          // A listener's fault must not keep the vault open or stop the others.
        }
      }
    }
  }

  async destroy(): Promise<void> {
    this.lock();
    await this.storage.remove(this.storeKey);
    await this.storage.remove(this.duressKey);
  }

  get isLocked(): boolean {
    if (this.seedBytes !== undefined && this.lockAt !== 0 && this.scheduler.now() >= this.lockAt) this.lock();
    return this.seedBytes === undefined;
  }

  get isDuress(): boolean {
    return !this.isLocked && this.duress;
  }

  seed(): Uint8Array {
    if (this.isLocked || !this.seedBytes) throw new WalletError('locked', 'the wallet is locked');
    return this.seedBytes.slice();
  }

  exportKey(): Uint8Array {
    if (this.isLocked || !this.heldKey) throw new WalletError('locked', 'the wallet is locked');
    return this.heldKey.slice();
  }

  // ---- auto-lock

  touch(): void {
    if (this.seedBytes === undefined) return;
    if (this.timer !== undefined) this.scheduler.clearTimeout(this.timer);
    this.timer = undefined;
    if (this.autoLockMs === 0) {
      this.lockAt = 0;
      return;
    }
    this.lockAt = this.scheduler.now() + this.autoLockMs;
    this.timer = this.scheduler.setTimeout(() => {
      this.timer = undefined;
      if (this.lockAt !== 0 && this.scheduler.now() >= this.lockAt - TIMER_SLACK_MS) this.lock();
    }, this.autoLockMs);
  }

  setAutoLock(ms: number): void {
    if (typeof ms !== 'number' || !Number.isFinite(ms) || ms < 0) throw new RangeError('auto-lock must be ≥ 0 ms');
    this.autoLockMs = ms;
    if (!this.isLocked) this.touch();
  }

  get autoLockAt(): number {
    return this.lockAt;
  }

  onLock(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // ---- passwords and the phrase

  private refuseInDuress(): void {
    if (this.isDuress) throw refusedInDuress();
  }

  async changePassword(oldPassword: string, newPassword: string): Promise<void> {
    this.refuseInDuress();
    checkPassword(newPassword);
    const opened = await this.openRecord(this.storeKey, oldPassword);
    opened.key.fill(0);
    const sealed = await this.seal(opened.secret, newPassword);
    try {
      await this.storage.set(this.storeKey, sealed.text);
    } catch (e) {
      sealed.key.fill(0);
      throw e;
    }
    if (this.isLocked) {
      sealed.key.fill(0);
    } else {
      this.heldKey?.fill(0);
      this.heldKey = sealed.key;
    }
  }

  async setDuressPassword(password: string, duressPassword: string): Promise<void> {
    this.refuseInDuress();
    checkPassword(duressPassword);
    if (typeof password === 'string' && password.normalize('NFKC') === duressPassword.normalize('NFKC')) {
      throw new WalletError('weak-password', 'the duress password must differ from your password');
    }
    const opened = await this.openRecord(this.storeKey, password);
    opened.key.fill(0);
    const sealed = await this.seal(opened.secret, duressPassword);
    sealed.key.fill(0);
    await this.storage.set(this.duressKey, sealed.text);
  }

  async removeDuressPassword(password: string): Promise<void> {
    this.refuseInDuress();
    const opened = await this.openRecord(this.storeKey, password);
    opened.key.fill(0);
    await this.storage.remove(this.duressKey);
  }

  async exportMnemonic(password: string): Promise<{ mnemonic: string; hasPassphrase: boolean }> {
    this.refuseInDuress();
    const opened = await this.openRecord(this.storeKey, password);
    opened.key.fill(0);
    return { mnemonic: opened.secret.mnemonic, hasPassphrase: opened.secret.passphrase !== '' };
  }

  async verifyPassword(password: string): Promise<boolean> {
    try {
      const opened = await this.openRecord(this.isDuress ? this.duressKey : this.storeKey, password);
      opened.key.fill(0);
      return true;
    } catch (e) {
      if (e instanceof WalletError && e.code === 'wrong-password') return false;
      throw e;
    }
  }
}
