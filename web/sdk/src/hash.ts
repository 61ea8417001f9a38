import { sha256 } from '@noble/hashes/sha2.js';
import { sha3_256 } from '@noble/hashes/sha3.js';

import { utf8Encode } from './bytes.js';

// Tags of the core formats; other tags are written where they are used.
export const HashTag = {
  txid: 'txid',
  wtxid: 'wtxid',
  sighash: 'sighash',
  spentOutputs: 'spent-outputs',
  pubkey: 'pubkey',
  policy: 'policy',
  multisig: 'multisig',
  lock: 'lock',
  guard: 'guard',
  asset: 'asset',
  assetAuthority: 'asset-authority',
  assetControl: 'asset-control',
  block: 'block',
  merkleNode: 'merkle/node',
  filterItem: 'filter/item',
  filter: 'filter',
  filterHeader: 'filter/header',
  checkpoint: 'checkpoint',
  checkpointSet: 'checkpoint/set',
} as const;

const prefixes = new Map<string, Uint8Array>();

function tagPrefix(tag: string): Uint8Array {
  let p = prefixes.get(tag);
  if (!p) {
    const full = utf8Encode(`CRVN/${tag}`);
    p = new Uint8Array(1 + full.length);
    p[0] = full.length;
    p.set(full, 1);
    prefixes.set(tag, p);
  }
  return p;
}

export function taggedHash(tag: string, data: Uint8Array): Uint8Array {
  return sha3_256.create().update(tagPrefix(tag)).update(data).digest();
}

export function sha3Hash(data: Uint8Array): Uint8Array {
  return sha3_256(data);
}

export function sha256Hash(data: Uint8Array): Uint8Array {
  return sha256(data);
}
