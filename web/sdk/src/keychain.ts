// An account's keys and addresses: wallet keys under m/9000', hash-based
// fallback keys under m/9010', each derived once and kept for the keychain's
// life, and the fallback guard that lets either key move a coin.
import { toHex } from './bytes.js';
import { Guard, guardLock, type Guard as GuardNode } from './guard-nodes.js';
import { HdKey, accountKeyPath, fallbackKeyPath, parseDerivationPath } from './hd.js';
import { DEFAULT_SCHEME, SignatureScheme, type PublicKey, type SchemeId } from './keys.js';
import { pubkeyHashLock, type Lock } from './lock.js';
import { lockToAddress } from './address.js';
import { mnemonicToSeed } from './mnemonic.js';
import { getNetwork, type NetworkParams } from './networks.js';
import type { KeyOrigin } from './pst.js';
import { slhRootPair, type SigningKey } from './sign.js';

export interface KeychainOptions {
  network: NetworkParams | string;
  scheme?: SchemeId;
  account?: number;
}

export interface Keychain {
  readonly network: NetworkParams;
  readonly scheme: SchemeId;
  readonly account: number;
  readonly root: HdKey;
  key(index: number, chain?: number): SigningKey;
  lock(index: number, chain?: number): Lock;
  address(index: number, chain?: number): string;
  publicKey(index: number, chain?: number): PublicKey;
  path(index: number, chain?: number): string;
  origin(index: number, chain?: number): KeyOrigin;
  fallbackKey(index: number, chain?: number): SigningKey;
  fallbackGuard(index: number, chain?: number): GuardNode;
  fallbackLock(index: number, chain?: number): Lock;
  fallbackAddress(index: number, chain?: number): string;
  // PK.seed || SK.seed of a fallback key not derived yet (null once it is),
  // for computing its public root ahead; the caller wipes it.
  fallbackRootPair(index: number, chain?: number): Uint8Array | null;
  addresses(count?: number): string[];
  signingKeys(count?: number): Map<string, SigningKey>;
}

export function createKeychain(seed: Uint8Array, options: KeychainOptions): Keychain {
  const network = getNetwork(options.network);
  const scheme = options.scheme ?? DEFAULT_SCHEME;
  const account = options.account ?? 0;
  const root = HdKey.master(seed);
  const cache = new Map<string, SigningKey>();
  const cached = (id: string, derive: () => SigningKey): SigningKey => {
    let k = cache.get(id);
    if (!k) {
      k = derive();
      cache.set(id, k);
    }
    return k;
  };
  const fromPath = (path: string, s: SchemeId): SigningKey => root.derive(parseDerivationPath(path)).privateKey(s);

  const chain: Keychain = {
    network,
    scheme,
    account,
    root,
    key: (index, c = 0) => cached(`${c}/${index}`, () => fromPath(accountKeyPath(account, index, c), scheme)),
    lock: (index, c = 0) => pubkeyHashLock(chain.key(index, c)),
    address: (index, c = 0) => lockToAddress(chain.lock(index, c), network),
    publicKey: (index, c = 0) => chain.key(index, c).publicKey,
    path: (index, c = 0) => accountKeyPath(account, index, c),
    origin: (index, c = 0) => ({
      pubkey: chain.key(index, c).publicKeyBytes.slice(),
      path: parseDerivationPath(accountKeyPath(account, index, c)),
    }),
    fallbackKey: (index, c = 0) =>
      cached(`fb/${c}/${index}`, () => fromPath(fallbackKeyPath(account, index, c), SignatureScheme.SLH_DSA_SHA2_128S)),
    fallbackGuard: (index, c = 0) =>
      Guard.or(
        Guard.addr(pubkeyHashLock(chain.key(index, c))),
        Guard.addr(pubkeyHashLock(chain.fallbackKey(index, c))),
      ),
    fallbackLock: (index, c = 0) => guardLock(chain.fallbackGuard(index, c)),
    fallbackAddress: (index, c = 0) => lockToAddress(chain.fallbackLock(index, c), network),
    fallbackRootPair: (index, c = 0) => {
      if (cache.has(`fb/${c}/${index}`)) return null;
      const node = root.derive(parseDerivationPath(fallbackKeyPath(account, index, c)));
      try {
        return slhRootPair(node.seed);
      } finally {
        node.seed.fill(0);
        node.chainCode.fill(0);
      }
    },
    addresses: (count = 20) => {
      const out: string[] = [];
      for (const c of [0, 1]) for (let i = 0; i < count; i++) out.push(chain.address(i, c));
      return out;
    },
    signingKeys: (count = 20) => {
      const out = new Map<string, SigningKey>();
      for (const c of [0, 1])
        for (let i = 0; i < count; i++) {
          const k = chain.key(i, c);
          out.set(toHex(pubkeyHashLock(k).payload), k);
        }
      return out;
    },
  };
  return chain;
}

export function keychainFromMnemonic(phrase: string, options: KeychainOptions & { passphrase?: string }): Keychain {
  const seed = mnemonicToSeed(phrase, options.passphrase ?? '');
  try {
    return createKeychain(seed, options);
  } finally {
    seed.fill(0);
  }
}
