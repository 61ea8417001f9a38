// The cases of vectors/pst.json, built on the web library and the PST test
// fixture; the refusals are written with a plain byte writer of their own.
import { toHex } from '../../web/sdk/src/bytes.js';
import { encodePublicKey } from '../../web/sdk/src/keys.js';
import { encodeLock, pubkeyHashLock } from '../../web/sdk/src/lock.js';
import { decodePst, encodePst, type Pst } from '../../web/sdk/src/pst.js';
import { createPst, pstAttachRedeem, pstCombine, pstFinalize, pstSign, pstTxid } from '../../web/sdk/src/pst-ops.js';
import { computeTxid, encodeOutput, encodeTransaction } from '../../web/sdk/src/transaction.js';
import { fixtures, guard, key, multisig, policy } from '../../web/sdk/test/pst-fixture.js';

const known = () => [key(0).publicKey, multisig(), policy(), { guard: guard() }];
const signersOf: Record<string, number[][]> = { key: [[0]], multisig: [[1], [3]], policy: [[4]], guard: [[7]] };

// A minimal writer, independent of the library's encoder.
class Bytes {
  parts: number[] = [];
  raw(b: Uint8Array | number[]): this {
    this.parts.push(...b);
    return this;
  }
  u8(v: number): this {
    this.parts.push(v & 0xff);
    return this;
  }
  u32(v: number): this {
    for (let i = 0; i < 4; i++) this.parts.push((v >>> (8 * i)) & 0xff);
    return this;
  }
  u64(v: bigint): this {
    for (let i = 0n; i < 8n; i++) this.parts.push(Number((v >> (8n * i)) & 0xffn));
    return this;
  }
  varint(n: number): this {
    if (n < 0xfd) return this.u8(n);
    if (n <= 0xffff) return this.u8(0xfd).raw([n & 0xff, n >> 8]);
    return this.u8(0xfe).u32(n);
  }
  bytes(b: Uint8Array): this {
    return this.varint(b.length).raw(b);
  }
  hex(): string {
    return Buffer.from(this.parts).toString('hex');
  }
}

const MAGIC = [0x64, 0x70, 0x73, 0x74, 0xff];
const REGTEST = [0xa7, 0x7e, 0x4a, 0xff];

// One input spending txid 0x11..:1 to one pubkey-hash output, written out.
function rawPst(o: {
  version?: number;
  flags?: number;
  txInputs?: number;
  witnessItem?: boolean;
  spentLock?: Uint8Array;
  redeem?: Uint8Array;
  origins?: { pubkey: Uint8Array; path: number[] }[];
  sigs?: { pubkey: Uint8Array; signature: Uint8Array }[];
  outputRedeem?: Uint8Array;
  trailing?: number[];
}): string {
  const inputs = o.txInputs ?? 1;
  const tx = new Bytes().u32(1).varint(inputs);
  for (let i = 0; i < inputs; i++) tx.raw(new Uint8Array(32).fill(0x11)).u32(1).u32(0xffffffff);
  const out = encodeLock(pubkeyHashLock(key(9)));
  tx.varint(1).raw(new Uint8Array(32)).u64(90_000n).raw(out);
  tx.varint(0).varint(0).varint(0).varint(0).u32(0).varint(0);
  for (let i = 0; i < inputs; i++) {
    if (o.witnessItem) tx.varint(1).bytes(new Uint8Array([1]));
    else tx.varint(0);
  }
  const txBytes = Uint8Array.from(tx.parts);
  const w = new Bytes().raw(MAGIC).u8(o.version ?? 1).raw(REGTEST).u8(o.flags ?? 0).bytes(txBytes);
  for (let i = 0; i < inputs; i++) {
    w.raw(new Uint8Array(32)).u64(100_000n).raw(o.spentLock ?? encodeLock(pubkeyHashLock(key(0))));
    w.bytes(o.redeem ?? new Uint8Array());
    const origins = o.origins ?? [];
    w.varint(origins.length);
    for (const g of origins) {
      w.bytes(g.pubkey).varint(g.path.length);
      for (const p of g.path) w.u32(p);
    }
    const sigs = o.sigs ?? [];
    w.varint(sigs.length);
    for (const s of sigs) w.bytes(s.pubkey).bytes(s.signature);
  }
  w.bytes(o.outputRedeem ?? new Uint8Array()).varint(0);
  w.raw(o.trailing ?? []);
  return w.hex();
}

export function pstVectors() {
  const cases: Record<string, unknown>[] = [];
  const k0 = encodePublicKey(key(0).publicKey);
  const k1 = encodePublicKey(key(1).publicKey);
  cases.push({ name: 'written by hand: unsigned key input', op: 'decode', hex: rawPst({}) });
  cases.push({ name: 'written by hand: key input with its redeem and origin', op: 'decode', hex: rawPst({ redeem: k0, origins: [{ pubkey: k0, path: [9000, 0, 0, 0, 0] }] }) });
  const refusals: [string, Parameters<typeof rawPst>[0], string][] = [
    ['version 2', { version: 2 }, 'pst-version: unsupported version 2'],
    ['flags 8', { flags: 8 }, 'pst-flags: unknown flags 0x8'],
    ['a witness item', { witnessItem: true }, 'pst-witness: the transaction must be unsigned (empty witnesses)'],
    ['another key as redeem', { redeem: k1 }, 'pst-redeem-mismatch: input 0: public key does not match the lock'],
    ['origins without redeem', { origins: [{ pubkey: k0, path: [] }] }, 'pst-redeem-missing: input 0: origins need the redeem data'],
    ['an 11-step path', { redeem: k0, origins: [{ pubkey: k0, path: new Array(11).fill(0) }] }, 'pst-decode: varint 11 exceeds limit 10'],
    ['an index of 2^31', { redeem: k0, origins: [{ pubkey: k0, path: [0x80000000] }] }, 'pst-origin: input 0: bad derivation path'],
    ['an empty signature', { redeem: k0, sigs: [{ pubkey: k0, signature: new Uint8Array() }] }, 'pst-sig-empty: input 0: empty signature'],
    ['a foreign signer', { redeem: k0, sigs: [{ pubkey: k1, signature: new Uint8Array([1]) }] }, 'pst-foreign-key: input 0: signatures for a key the lock does not use'],
    ['signed and modifiable', { flags: 3, redeem: k0, sigs: [{ pubkey: k0, signature: new Uint8Array([1]) }] }, 'pst-flags: a signed PST cannot stay modifiable'],
    ['a burn spent', { spentLock: new Uint8Array([0, 0]) }, 'pst-burn: input 0: burn outputs are unspendable'],
    ['a delegated pocket spent', { spentLock: new Uint8Array([18, 33, ...new Uint8Array(33).fill(1)]) }, 'pst-reserved: input 0: reserved lock kinds have no defined spending rules'],
    ['redeem on the output of another key', { outputRedeem: k0 }, 'pst-redeem-mismatch: output 0: public key does not match the lock'],
    ['a trailing byte', { trailing: [0] }, 'pst-decode: 1 trailing bytes'],
  ];
  for (const [name, o, error] of refusals) cases.push({ name, op: 'decode', hex: rawPst(o), error });

  for (const f of fixtures()) {
    const open = pstAttachRedeem(createPst(f.tx, f.spent, 'regtest'), known());
    cases.push({ name: `${f.name} input, unsigned`, op: 'decode', hex: toHex(encodePst(open)) });
    const parts = signersOf[f.name]!.map((ids) => pstSign(open, ids.map(key)));
    const combined: Pst = parts.length > 1 ? pstCombine(parts[0]!, ...parts.slice(1)) : parts[0]!;
    if (parts.length > 1) {
      cases.push({ name: `${f.name} input, combined`, op: 'combine', parts: parts.map((p) => toHex(encodePst(p))), hex: toHex(encodePst(combined)) });
    }
    cases.push({ name: `${f.name} input, signed`, op: 'decode', hex: toHex(encodePst(combined)) });
    const tx = pstFinalize(decodePst(encodePst(combined)));
    cases.push({
      name: `${f.name} input, finished`,
      op: 'finalize',
      pst: toHex(encodePst(combined)),
      network_magic: toHex(combined.networkMagic),
      tx: toHex(encodeTransaction(tx)),
      txid: toHex(computeTxid(tx)),
      spent: combined.inputs.map((i) => toHex(encodeOutput(i.spent))),
      signatures: combined.inputs.flatMap((inp, input) => inp.sigs.map((s) => ({ input, pubkey: toHex(s.pubkey), signature: toHex(s.signature) }))),
    });
    if (toHex(pstTxid(combined)) !== toHex(computeTxid(tx))) throw new Error('txid changed when finishing');
  }
  return {
    about:
      'Partially signed transactions (web format): decode cases round-trip or fail with error; combine merges parts into hex; finalize turns pst into tx (full encoding) with txid, whose listed signatures verify over the signature hash of network_magic, txid, input and spent (encoded outputs) under the transaction context.',
    cases,
  };
}
