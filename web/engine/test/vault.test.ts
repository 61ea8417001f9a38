import { beforeAll, describe, expect, it } from 'vitest';

import { toHex, utf8Encode } from '../../sdk/src/bytes.js';
import { loadVectors } from '../../test-support/vectors.js';
import { mnemonicToSeed } from '../../sdk/src/mnemonic.js';
import { WalletError } from '../src/base/errors.js';
import { SCRYPT_MAXMEM, WebVaultCrypto } from '../src/vault/vault-crypto.js';
import { DEFAULT_MIN_N, Vault, parseVaultRecord, vaultAad, type VaultBlob } from '../src/vault/vault.js';
import { FAST_KDF, ManualClock, MemoryStore, PHRASE, PHRASE_24 } from './support.js';

const PASSWORD = 'correct horse';
const crypto = new WebVaultCrypto();
const seedCases = loadVectors<{ name: string; op: string; phrase: string; passphrase?: string; seed: string }>(
  'mnemonic.json',
).cases.filter((c) => c.op === 'phrase');

function makeVault(store = new MemoryStore(), clock = new ManualClock()) {
  return { vault: new Vault({ storage: store, scheduler: clock, ...FAST_KDF }), store, clock };
}

const b64 = (bytes: Uint8Array) => btoa(String.fromCharCode(...bytes));

// A record sealed by hand around any plaintext, for the contents checks.
async function sealRaw(plaintext: Uint8Array, password = PASSWORD): Promise<string> {
  const salt = new Uint8Array(32).fill(3);
  const iv = new Uint8Array(12).fill(4);
  const key = await crypto.scrypt(utf8Encode(password.normalize('NFKC')), salt, { N: 16, r: 8, p: 1, dkLen: 32 });
  const header = {
    format: 'corvane-vault',
    version: 1,
    kdf: { name: 'scrypt', N: 16, r: 8, p: 1, dkLen: 32, salt: b64(salt) },
    cipher: { name: 'AES-256-GCM', iv: b64(iv) },
  };
  const ct = await crypto.encrypt(key, iv, plaintext, vaultAad({ ...header, ciphertext: '' }));
  return JSON.stringify({ ...header, ciphertext: b64(ct) });
}

let good: string;
beforeAll(async () => {
  const { vault, store } = makeVault();
  await vault.create({ password: PASSWORD, mnemonic: PHRASE });
  good = store.data.get('corvane.vault') as string;
});

const edit = (fn: (r: Record<string, any>) => void) => () => {
  const r = JSON.parse(good);
  fn(r);
  return JSON.stringify(r);
};
const bytesB64 = (n: number) => b64(new Uint8Array(n).fill(9));

describe('vault failures', () => {
  type Row = [name: string, code: string, message: string, run: (v: Vault, s: MemoryStore) => Promise<unknown>];
  const stored = (text: () => string | Promise<string>) => async (v: Vault, s: MemoryStore) => {
    s.data.set('corvane.vault', await text());
    return v.unlock(PASSWORD);
  };
  const BAD_KDF = 'unsupported or unsafe key-derivation parameters';
  const BAD_FIELDS = 'malformed salt, iv or ciphertext';
  const MODIFIED = 'wrong password, or the vault data was modified';
  const CONTENTS = 'vault contents are malformed';
  const created = async (v: Vault) => v.create({ password: PASSWORD, mnemonic: PHRASE });
  const inDuress = async (v: Vault) => {
    await created(v);
    await v.setDuressPassword(PASSWORD, 'duress password');
    await v.unlock('duress password');
    expect(v.isDuress).toBe(true);
  };

  const rows: Row[] = [
    ['text that is not JSON', 'vault-corrupt', 'vault is not valid JSON', stored(() => '{"format":')],
    ['a JSON array', 'vault-corrupt', 'not a Corvane vault', stored(() => '[1]')],
    ['another format', 'vault-corrupt', 'not a Corvane vault', stored(edit((r) => (r.format = 'other-vault')))],
    [
      'version 2',
      'vault-version',
      'vault version 2 is not supported (this wallet reads version 1)',
      stored(edit((r) => (r.version = 2))),
    ],
    [
      'version as text',
      'vault-version',
      'vault version 1 is not supported (this wallet reads version 1)',
      stored(edit((r) => (r.version = '1'))),
    ],
    ['kdf missing', 'vault-corrupt', BAD_KDF, stored(edit((r) => delete r.kdf))],
    ['kdf pbkdf2', 'vault-corrupt', BAD_KDF, stored(edit((r) => (r.kdf.name = 'pbkdf2')))],
    ['salt not text', 'vault-corrupt', BAD_KDF, stored(edit((r) => (r.kdf.salt = 7)))],
    ['cipher name', 'vault-corrupt', 'unsupported cipher', stored(edit((r) => (r.cipher.name = 'AES-128-GCM')))],
    ['iv not text', 'vault-corrupt', 'unsupported cipher', stored(edit((r) => (r.cipher.iv = null)))],
    ['ciphertext missing', 'vault-corrupt', 'unsupported cipher', stored(edit((r) => delete r.ciphertext))],
    ['salt of 15 bytes', 'vault-corrupt', BAD_FIELDS, stored(edit((r) => (r.kdf.salt = bytesB64(15))))],
    ['iv of 11 bytes', 'vault-corrupt', BAD_FIELDS, stored(edit((r) => (r.cipher.iv = bytesB64(11))))],
    ['iv of 13 bytes', 'vault-corrupt', BAD_FIELDS, stored(edit((r) => (r.cipher.iv = bytesB64(13))))],
    ['ciphertext of 16 bytes', 'vault-corrupt', BAD_FIELDS, stored(edit((r) => (r.ciphertext = bytesB64(16))))],
    ['salt not base64', 'vault-corrupt', BAD_FIELDS, stored(edit((r) => (r.kdf.salt = 'abc')))],
    ['iv with a blank', 'vault-corrupt', BAD_FIELDS, stored(edit((r) => (r.cipher.iv = ` ${r.cipher.iv}`)))],
    [
      'three padding characters',
      'vault-corrupt',
      BAD_FIELDS,
      stored(edit((r) => (r.kdf.salt = `${bytesB64(16).slice(0, -4)}A===`))),
    ],
    ['N changed in the header', 'wrong-password', MODIFIED, stored(edit((r) => (r.kdf.N = 32)))],
    ['p changed in the header', 'wrong-password', MODIFIED, stored(edit((r) => (r.kdf.p = 2)))],
    [
      'a ciphertext byte flipped',
      'wrong-password',
      MODIFIED,
      stored(edit((r) => (r.ciphertext = `${r.ciphertext[0] === 'B' ? 'C' : 'B'}${r.ciphertext.slice(1)}`))),
    ],
    ['a wrong password', 'wrong-password', MODIFIED, async (v) => (await created(v), v.unlock('not the password'))],
    ['plaintext not JSON', 'vault-corrupt', CONTENTS, stored(() => sealRaw(utf8Encode('mnemonic')))],
    ['plaintext not UTF-8', 'vault-corrupt', CONTENTS, stored(() => sealRaw(new Uint8Array([0x22, 0xff, 0x22])))],
    [
      'passphrase missing',
      'vault-corrupt',
      CONTENTS,
      stored(() => sealRaw(utf8Encode(JSON.stringify({ mnemonic: PHRASE })))),
    ],
    [
      'a phrase with a bad checksum',
      'vault-corrupt',
      CONTENTS,
      stored(() =>
        sealRaw(
          utf8Encode(JSON.stringify({ mnemonic: PHRASE.replace('about', 'abandon'), passphrase: '', createdAt: 1 })),
        ),
      ),
    ],
    ['no record', 'no-vault', 'no vault has been created', (v) => v.unlock(PASSWORD)],
    [
      'create over a record',
      'vault-exists',
      'a vault already exists',
      async (v) => (await created(v), v.create({ password: PASSWORD })),
    ],
    [
      'create with a bad phrase',
      'invalid-mnemonic',
      'unknown word, wrong length or bad checksum',
      (v) => v.create({ password: PASSWORD, mnemonic: 'abandon abandon zebra' }),
    ],
    [
      'a password of 7 code points',
      'weak-password',
      'use at least 8 characters',
      (v) => v.create({ password: '😀😀😀😀😀😀😀' }),
    ],
    [
      'a password that is not text',
      'weak-password',
      'use at least 8 characters',
      (v) => v.create({ password: 12345678 as never }),
    ],
    [
      'a new password too short',
      'weak-password',
      'use at least 8 characters',
      async (v) => (await created(v), v.changePassword(PASSWORD, 'short')),
    ],
    [
      'a duress password equal after NFKC',
      'weak-password',
      'the duress password must differ from your password',
      async (v) => (
        await v.create({ password: 'caf\u00e9-latte', mnemonic: PHRASE }),
        v.setDuressPassword('caf\u00e9-latte', 'cafe\u0301-latte')
      ),
    ],
    [
      'export in duress mode',
      'wrong-password',
      'wrong password',
      async (v) => (await inDuress(v), v.exportMnemonic(PASSWORD)),
    ],
    [
      'password change in duress mode',
      'wrong-password',
      'wrong password',
      async (v) => (await inDuress(v), v.changePassword(PASSWORD, 'another password')),
    ],
    [
      'duress setting in duress mode',
      'wrong-password',
      'wrong password',
      async (v) => (await inDuress(v), v.setDuressPassword(PASSWORD, 'another password')),
    ],
    [
      'duress removal in duress mode',
      'wrong-password',
      'wrong password',
      async (v) => (await inDuress(v), v.removeDuressPassword(PASSWORD)),
    ],
    ['the seed while locked', 'locked', 'the wallet is locked', async (v) => v.seed()],
    ['the key while locked', 'locked', 'the wallet is locked', async (v) => v.exportKey()],
  ];

  it.each(rows)('%s: %s', async (_name, code, message, run) => {
    const { vault, store } = makeVault();
    const err = await run(vault, store).then(
      () => undefined,
      (e: unknown) => e,
    );
    expect(err).toBeInstanceOf(WalletError);
    expect((err as WalletError).code).toBe(code);
    expect((err as WalletError).message).toBe(`${code}: ${message}`);
    expect((err as WalletError).name).toBe('WalletError');
  });

  it('a wrong password with a corrupt duress record is a wrong password', async () => {
    const { vault, store } = makeVault();
    await vault.create({ password: PASSWORD, mnemonic: PHRASE });
    store.data.set('corvane.vault.duress', '{broken');
    await expect(vault.unlock('not the password')).rejects.toMatchObject({ code: 'wrong-password' });
  });
});

describe('vault parameters', () => {
  const record = (kdf: Record<string, unknown>) => {
    const r = JSON.parse(good);
    Object.assign(r.kdf, { N: 2 ** 17 }, kdf);
    return JSON.stringify(r);
  };
  const readable = (kdf: Record<string, unknown>) => {
    try {
      parseVaultRecord(record(kdf), DEFAULT_MIN_N);
      return true;
    } catch (e) {
      expect((e as Error).message).toBe('vault-corrupt: unsupported or unsafe key-derivation parameters');
      return false;
    }
  };
  const sealable = (kdf: Record<string, unknown>) => {
    try {
      new Vault({ storage: new MemoryStore(), kdf });
      return true;
    } catch (e) {
      expect(e).toBeInstanceOf(RangeError);
      return false;
    }
  };

  // The range a vault is written with is the range it is read with.
  it.each([
    [{ N: 2 ** 13 }, false],
    [{ N: 2 ** 14 }, true],
    [{ N: 2 ** 17 }, true],
    [{ N: 2 ** 20 }, true],
    [{ N: 2 ** 21 }, false],
    [{ N: 3 * 2 ** 14 }, false],
    [{ N: 2 ** 14 + 0.5 }, false],
    [{ N: '131072' }, false],
    [{ r: 16 }, false],
    [{ p: 0 }, false],
    [{ p: 4 }, true],
    [{ p: 5 }, false],
    [{ p: 1.5 }, false],
    [{ dkLen: 64 }, false],
  ])('%o accepted: %s', (kdf, ok) => {
    expect(readable(kdf)).toBe(ok);
    expect(sealable(kdf)).toBe(ok);
  });

  it('writes the default parameters with fresh salt and iv each time', async () => {
    const store = new MemoryStore();
    const seen: number[] = [];
    const spy = new WebVaultCrypto();
    const scrypt = spy.scrypt.bind(spy);
    spy.scrypt = (pw, salt, p) => (seen.push(p.N), scrypt(pw, salt, { ...p, N: 16 }));
    const vault = new Vault({ storage: store, crypto: spy });
    await vault.create({ password: PASSWORD, mnemonic: PHRASE });
    const first: VaultBlob = JSON.parse(store.data.get('corvane.vault') as string);
    await vault.changePassword(PASSWORD, 'another password');
    const second: VaultBlob = JSON.parse(store.data.get('corvane.vault') as string);
    expect(first.kdf).toMatchObject({ name: 'scrypt', N: 131072, r: 8, p: 1, dkLen: 32 });
    expect(Object.keys(first)).toEqual(['format', 'version', 'kdf', 'cipher', 'ciphertext']);
    expect(new TextDecoder().decode(vaultAad(first))).toBe(
      `corvane-vault|v1|scrypt|N=131072|r=8|p=1|dkLen=32|salt=${first.kdf.salt}|AES-256-GCM|iv=${first.cipher.iv}`,
    );
    expect(atob(first.kdf.salt)).toHaveLength(32);
    expect(atob(first.cipher.iv)).toHaveLength(12);
    expect(second.kdf.salt).not.toBe(first.kdf.salt);
    expect(second.cipher.iv).not.toBe(first.cipher.iv);
    expect(seen.every((n) => n === 131072)).toBe(true);
  });

  // The one full-size derivation: the memory ceiling must admit the largest N
  // a vault may carry (noble needs 128·r·(N+p+1) bytes, just over 2^30).
  it('derives a key at N = 2^20, r = 8 within the memory ceiling', async () => {
    expect(SCRYPT_MAXMEM).toBeGreaterThanOrEqual(128 * 8 * (2 ** 20 + 4 + 1));
    const key = await crypto.scrypt(utf8Encode('password'), new Uint8Array(16), { N: 2 ** 20, r: 8, p: 1, dkLen: 32 });
    expect(key).toHaveLength(32);
  }, 120_000);

  it('refuses an AES key of another length', async () => {
    await expect(
      crypto.encrypt(new Uint8Array(16), new Uint8Array(12), new Uint8Array(1), new Uint8Array()),
    ).rejects.toThrow(new RangeError('AES-256 key must be 32 bytes'));
  });

  // The seed on WebCrypto must be the one every other wallet computes.
  it.each(seedCases)('derives the seed of a phrase on WebCrypto: $name', async (c) => {
    expect(toHex(await crypto.mnemonicToSeed(c.phrase, c.passphrase ?? ''))).toBe(c.seed);
  });

  it('refuses to derive the seed of a phrase with a bad checksum', async () => {
    await expect(crypto.mnemonicToSeed(PHRASE.replace(/about$/, 'abandon'), '')).rejects.toMatchObject({
      code: 'mnemonic-checksum',
    });
  });
});

describe('vault round trips', () => {
  it('creates, locks and unlocks to the seed of the phrase and passphrase', async () => {
    const { vault } = makeVault();
    const { mnemonic } = await vault.create({
      password: PASSWORD,
      mnemonic: `  ${PHRASE.toUpperCase()} `,
      passphrase: 'extra',
    });
    expect(mnemonic).toBe(PHRASE);
    const seed = vault.seed();
    expect(seed).toEqual(mnemonicToSeed(PHRASE, 'extra'));
    seed.fill(0);
    expect(vault.seed()).toEqual(mnemonicToSeed(PHRASE, 'extra'));
    vault.lock();
    expect(vault.isLocked).toBe(true);
    await vault.unlock(PASSWORD);
    expect(vault.isDuress).toBe(false);
    expect(vault.seed()).toEqual(mnemonicToSeed(PHRASE, 'extra'));
    expect(await vault.exportMnemonic(PASSWORD)).toEqual({ mnemonic: PHRASE, hasPassphrase: true });
  });

  it('generates a phrase of the asked length', async () => {
    const { vault } = makeVault();
    expect((await vault.create({ password: PASSWORD, words: 12 })).mnemonic.split(' ')).toHaveLength(12);
    await expect(vault.create({ password: PASSWORD, words: 13, overwrite: true })).rejects.toBeInstanceOf(RangeError);
    expect((await vault.create({ password: PASSWORD, overwrite: true })).mnemonic.split(' ')).toHaveLength(24);
  });

  it('opens the same secret under a duress password, in duress mode', async () => {
    const { vault, store } = makeVault();
    await vault.create({ password: PASSWORD, mnemonic: PHRASE_24 });
    await vault.setDuressPassword(PASSWORD, 'duress password');
    expect(await vault.hasDuress()).toBe(true);
    vault.lock();
    await vault.unlock('duress password');
    expect(vault.isDuress).toBe(true);
    expect(vault.seed()).toEqual(mnemonicToSeed(PHRASE_24));
    expect(await vault.verifyPassword('duress password')).toBe(true);
    expect(await vault.verifyPassword(PASSWORD)).toBe(false);
    const duressKey = vault.exportKey();

    await vault.unlock(PASSWORD);
    expect(vault.isDuress).toBe(false);
    const mainKey = vault.exportKey();
    vault.lock();
    await vault.unlockWithKey(mainKey);
    expect(vault.isDuress).toBe(false);
    await vault.unlockWithKey(duressKey);
    expect(vault.isDuress).toBe(true);
    await expect(vault.unlockWithKey(new Uint8Array(32))).rejects.toMatchObject({ code: 'wrong-password' });

    await vault.unlock(PASSWORD);
    await vault.removeDuressPassword(PASSWORD);
    expect(store.data.has('corvane.vault.duress')).toBe(false);
    vault.lock();
    await expect(vault.unlock('duress password')).rejects.toMatchObject({ code: 'wrong-password' });
  });

  it('changes the password and keeps the open key current', async () => {
    const { vault } = makeVault();
    await vault.create({ password: PASSWORD, mnemonic: PHRASE });
    const before = vault.exportKey();
    await vault.changePassword(PASSWORD, 'a new password');
    const after = vault.exportKey();
    expect(after).not.toEqual(before);
    vault.lock();
    await expect(vault.unlock(PASSWORD)).rejects.toMatchObject({ code: 'wrong-password' });
    await vault.unlockWithKey(after);
    expect(await vault.verifyPassword('a new password')).toBe(true);
  });

  it('counts code points and opens under either Unicode composition', async () => {
    const { vault } = makeVault();
    await vault.create({ password: '😀😀😀😀😀😀😀😀', mnemonic: PHRASE });
    vault.lock();
    await vault.unlock('😀😀😀😀😀😀😀😀');
    await vault.changePassword('😀😀😀😀😀😀😀😀', 'caf\u00e9 au lait');
    vault.lock();
    await vault.unlock('cafe\u0301 au lait');
    expect(vault.isLocked).toBe(false);
  });

  it('overwriting deletes the duress record; destroy removes both', async () => {
    const { vault, store } = makeVault();
    await vault.create({ password: PASSWORD, mnemonic: PHRASE });
    await vault.setDuressPassword(PASSWORD, 'duress password');
    await vault.create({ password: PASSWORD, mnemonic: PHRASE_24, overwrite: true });
    expect(await vault.hasDuress()).toBe(false);
    await vault.setDuressPassword(PASSWORD, 'duress password');
    await vault.destroy();
    expect(vault.isLocked).toBe(true);
    expect([...store.data.keys()]).toEqual([]);
  });

  it('keeps the old record whole when an overwrite is refused', async () => {
    const { vault, store } = makeVault();
    await vault.create({ password: PASSWORD, mnemonic: PHRASE });
    await vault.setDuressPassword(PASSWORD, 'duress password');
    const before = store.snapshot();
    for (const bad of [{ password: 'short' }, { password: PASSWORD, mnemonic: 'not a phrase at all' }]) {
      await expect(vault.create({ ...bad, overwrite: true })).rejects.toBeInstanceOf(WalletError);
      expect(store.snapshot()).toEqual(before);
    }
  });

  it('wipes the seed it held when it locks, and hands out copies', async () => {
    const { vault } = makeVault();
    await vault.create({ password: PASSWORD, mnemonic: PHRASE });
    const copy = vault.seed();
    copy.fill(1);
    const held = (vault as unknown as { seedBytes: Uint8Array }).seedBytes;
    expect(held).toEqual(mnemonicToSeed(PHRASE));
    vault.lock();
    expect(held.every((b) => b === 0)).toBe(true);
  });
});

describe('auto-lock', () => {
  it('locks once the period passes without a touch, even with a suspended timer', async () => {
    const { vault, clock } = makeVault();
    let locks = 0;
    vault.onLock(() => locks++);
    vault.setAutoLock(60_000);
    await vault.create({ password: PASSWORD, mnemonic: PHRASE });
    expect(vault.autoLockAt).toBe(clock.now() + 60_000);
    clock.jump(60_000);
    expect(vault.isLocked).toBe(true);
    expect(locks).toBe(1);
    expect(vault.autoLockAt).toBe(0);
    clock.advance(120_000);
    expect(locks).toBe(1);
  });

  it('a touch restarts the period and the timer locks when it fires', async () => {
    const { vault, clock } = makeVault();
    vault.setAutoLock(60_000);
    await vault.create({ password: PASSWORD, mnemonic: PHRASE });
    clock.advance(50_000);
    vault.touch();
    clock.advance(50_000);
    expect(vault.isLocked).toBe(false);
    clock.advance(10_000);
    expect(vault.isLocked).toBe(true);
    expect(clock.pending).toBe(0);
  });

  it('zero means never; negative or endless periods are refused', async () => {
    const { vault, clock } = makeVault();
    await vault.create({ password: PASSWORD, mnemonic: PHRASE });
    vault.setAutoLock(0);
    expect(vault.autoLockAt).toBe(0);
    clock.advance(10 ** 9);
    expect(vault.isLocked).toBe(false);
    for (const bad of [-1, Infinity, NaN]) expect(() => vault.setAutoLock(bad)).toThrow('auto-lock must be ≥ 0 ms');
  });

  it('unlocking an unlocked vault notifies the lock listeners once, which may remove themselves', async () => {
    const { vault } = makeVault();
    await vault.create({ password: PASSWORD, mnemonic: PHRASE });
    const calls: string[] = [];
    const off = vault.onLock(() => {
      calls.push('a');
      off();
    });
    vault.onLock(() => calls.push('b'));
    await vault.unlock(PASSWORD);
    expect(calls).toEqual(['a', 'b']);
    vault.lock();
    expect(calls).toEqual(['a', 'b', 'b']);
  });
});
