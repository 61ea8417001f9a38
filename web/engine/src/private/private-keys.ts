// The secrets of an account's private side: its confidential key (the
// account key at chain 0, index 0), the receive key pair made from it and
// the key of its private activity log. They live in memory per network and
// account and go when the vault locks or the wallet gets another seed.
import { lockToAddress } from '../../../sdk/src/address.js';
import { concatBytes, utf8Encode } from '../../../sdk/src/bytes.js';
import { receiveKeyPair, ticketLock } from '../../../sdk/src/conf/index.js';
import { sha3Hash } from '../../../sdk/src/hash.js';
import type { Client } from '../../../sdk/src/http.js';
import { pubkeyHashLock, type Lock } from '../../../sdk/src/lock.js';
import type { SigningKey } from '../../../sdk/src/sign.js';

import { keychain, requireUnlocked, state, type WalletContext } from '../base/context.js';
import { limited } from '../base/helpers.js';

export interface PrivKeys {
  readonly ek: Uint8Array;
  readonly dk: Uint8Array;
  readonly logKey: Uint8Array;
  // The private receive address and its lock.
  readonly address: string;
  readonly self: Lock;
  readonly ticket: Lock;
}

const LOG_KEY_LABEL = utf8Encode('corvane-wallet/private-activity/v1');

export function privateLogKey(dk: Uint8Array): Uint8Array {
  return sha3Hash(concatBytes(LOG_KEY_LABEL, dk));
}

// Everything kept in memory for the private side; each list is wiped or
// forgotten together.
export interface PrivateMemory {
  keys: Map<string, PrivKeys>;
  // Envelope outcomes by "{network}|{account}|{txid}:{index}".
  outcomes: Map<string, unknown>;
  // Private summaries by "{network}|{account}".
  summaries: Map<string, unknown>;
}

const memories = new WeakMap<WalletContext, PrivateMemory>();

export function privateMemory(ctx: WalletContext): PrivateMemory {
  let m = memories.get(ctx);
  if (!m) {
    const mem: PrivateMemory = { keys: new Map(), outcomes: new Map(), summaries: new Map() };
    const drop = () => {
      for (const k of mem.keys.values()) {
        k.dk.fill(0);
        k.logKey.fill(0);
      }
      mem.keys.clear();
      mem.outcomes.clear();
      mem.summaries.clear();
    };
    ctx.hooks.secretsDropped.add(drop);
    ctx.hooks.forgetSync.add(drop);
    memories.set(ctx, mem);
    m = mem;
  }
  return m;
}

export const accountId = (network: string, account: number) => `${network}|${account}`;

export function confidentialKey(ctx: WalletContext, account: number): SigningKey {
  return keychain(ctx, account).key(0, 0);
}

// The keys of the current network's account; the vault must be open.
export function privKey(ctx: WalletContext, account: number): PrivKeys {
  requireUnlocked(ctx);
  const network = state(ctx).network;
  const mem = privateMemory(ctx);
  const id = accountId(network, account);
  let k = mem.keys.get(id);
  if (!k) {
    const key = confidentialKey(ctx, account);
    const pair = receiveKeyPair(key);
    const self = pubkeyHashLock(key);
    k = {
      ek: pair.ek,
      dk: pair.dk,
      logKey: privateLogKey(pair.dk),
      address: lockToAddress(self, network),
      self,
      ticket: ticketLock(key),
    };
    mem.keys.set(id, k);
  }
  return k;
}

// The wallet-wide request limit for the private side's own requests. A
// client is wrapped once: a wrapper of a wrapper would wait on itself.
const gated = new WeakSet<Client>();

export function gate(ctx: WalletContext, client: Client): Client {
  if (gated.has(client)) return client;
  const c = limited(ctx, client);
  gated.add(c);
  return c;
}
