// Writes vectors/approvals.json: merchant approvals and the two hosted-signer
// keys of a seed, from an independent model of the derivation and the
// approval layout on @noble/hashes, signed with @noble/post-quantum's
// ML-DSA-65 (deterministic, so a rerun gives the same file).
// Run from web/:  node ../vectors/gen/approvals.mjs > ../vectors/approvals.json
import { hmac } from '../../web/node_modules/@noble/hashes/hmac.js';
import { sha3_512, shake256 } from '../../web/node_modules/@noble/hashes/sha3.js';
import { ml_dsa65 } from '../../web/node_modules/@noble/post-quantum/ml-dsa.js';

const hex = (b) => Buffer.from(b).toString('hex');
const utf8 = (s) => new TextEncoder().encode(s);
const det = (label, n) => shake256(utf8(`corvane approval vectors/${label}`), { dkLen: n });
const CONTEXT = utf8('UDAG-JYDORU-INJSMQFV-k7');

function derive(seed, path) {
  let i = hmac(sha3_512, utf8('NMWH yirpxn cugw w2'), seed);
  for (const index of path) {
    const msg = new Uint8Array(37);
    msg.set(i.slice(0, 32), 1);
    new DataView(msg.buffer).setUint32(33, (index | 0x80000000) >>> 0, false);
    i = hmac(sha3_512, i.slice(32, 64), msg);
  }
  return i.slice(0, 32);
}

const publicKey = (keySeed) => new Uint8Array([1, ...ml_dsa65.keygen(keySeed).publicKey]);

function u64(v) {
  let b = BigInt(v);
  const out = new Uint8Array(8);
  for (let i = 0; i < 8; i++, b >>= 8n) out[i] = Number(b & 0xffn);
  return out;
}

function approvalBytes(c) {
  const kind = c.kind === 'payment' ? 1 : 2;
  const target = Buffer.from(c.kind === 'payment' ? c.payment_hash : c.asset, 'hex');
  const expires = BigInt(c.now) + BigInt(c.ttl_secs);
  return {
    expires,
    bytes: new Uint8Array([1, kind, ...target, ...u64(c.amount), ...u64(expires), ...Buffer.from(c.nonce, 'hex')]),
  };
}

const inputs = [
  {
    name: 'payment, 64-byte seed, longest amount',
    seed: hex(Uint8Array.from({ length: 64 }, (_, i) => i)),
    kind: 'payment',
    payment_hash: '11'.repeat(32),
    amount: '18446744073709551615',
    now: '1700000000',
    ttl_secs: 600,
    nonce: 'a5'.repeat(16),
  },
  {
    name: 'spend of the native coin, 32-byte seed, longest life',
    seed: hex(det('seed/1', 32)),
    kind: 'spend',
    asset: '00'.repeat(32),
    amount: '123456789',
    now: '1800000000',
    ttl_secs: 3600,
    nonce: hex(det('nonce/1', 16)),
  },
  {
    name: 'spend of an issued coin, 16-byte seed',
    seed: hex(det('seed/2', 16)),
    kind: 'spend',
    asset: hex(det('asset/2', 32)),
    amount: '0',
    now: '1',
    ttl_secs: 1,
    nonce: '00'.repeat(16),
  },
];

const cases = inputs.map((c) => {
  const seed = Buffer.from(c.seed, 'hex');
  const approvalSeed = derive(seed, [9000, 2, 1]);
  const { bytes, expires } = approvalBytes(c);
  const { secretKey } = ml_dsa65.keygen(approvalSeed);
  const signature = ml_dsa65.sign(bytes, secretKey, { context: CONTEXT, extraEntropy: false });
  return {
    op: 'approval',
    ...c,
    expires_at: expires.toString(),
    approval: hex(bytes),
    approval_key: hex(publicKey(approvalSeed)),
    signer_key: hex(publicKey(derive(seed, [9000, 2, 0]))),
    signature: hex(signature),
  };
});

process.stdout.write(
  JSON.stringify(
    {
      about:
        "Merchant approvals: the approval key (m/9000'/2'/1') and the signer key (m/9000'/2'/0') of a seed, ML-DSA-65 in wire form; the 66 approval bytes of the given fields; a signature over them with the approval key and the context UDAG-JYDORU-INJSMQFV-k7.",
      cases,
    },
    null,
    2,
  ) + '\n',
);
