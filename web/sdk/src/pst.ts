// Partially signed transactions: the record that carries one unsigned
// transaction between the parties that must sign it, its binary and text
// forms, and the ordered checks every record passes before it is used.
import { asBytes, compareBytes, fromBase64, fromHex, toBase64, toHex } from './bytes.js';
import { Reader, Writer } from './codec.js';
import { DecodeError, PstError } from './errors.js';
import { decodeGuard, guardAddrLocks, guardKeys, guardLock, type Guard } from './guard-nodes.js';
import { HashTag, taggedHash } from './hash.js';
import { decodePublicKey, encodePublicKey, publicKeyHash, type PublicKey } from './keys.js';
import { decodeMultisig, LockKind, lockEquals, maskOfKeys, multisigHash, pubkeyHashLock, type Lock } from './lock.js';
import { decodePolicy, policyKeys, policySchemeMask } from './policy.js';
import {
  CONF_MAGIC,
  confCommitmentLock,
  decodeConfCoinItem,
  decodeConfSection,
  isPoolLock,
  isTicketLock,
  type ConfSection,
} from './conf/section.js';
import {
  decodeOutput,
  readTransaction,
  writeOutput,
  writeTransaction,
  writeWitness,
  type Transaction,
  type TxOutput,
} from './transaction.js';

export const PST_MAGIC = new Uint8Array([0x64, 0x70, 0x73, 0x74, 0xff]);
export const PST_VERSION = 1;

export const PstFlags = {
  INPUTS_MODIFIABLE: 1,
  OUTPUTS_MODIFIABLE: 2,
  CONFIDENTIAL: 4,
} as const;
export const PST_MODIFIABLE = PstFlags.INPUTS_MODIFIABLE | PstFlags.OUTPUTS_MODIFIABLE;

export const PST_LIMITS = {
  tx: 1_000_000,
  redeem: 65_536,
  section: 1_000_000,
  item: 65_536,
  origins: 20,
  signatures: 20,
  key: 65_536,
  signature: 65_536,
  path: 10,
} as const;

const HARDENED = 0x80000000;
const CONF_KIND = 17;

export interface KeyOrigin {
  pubkey: Uint8Array;
  path: number[];
}

export interface PstSignature {
  pubkey: Uint8Array;
  signature: Uint8Array;
}

export interface PstInput {
  spent: TxOutput;
  redeem: Uint8Array;
  origins: KeyOrigin[];
  sigs: PstSignature[];
}

export interface PstOutput {
  redeem: Uint8Array;
  origins: KeyOrigin[];
}

export interface PstConfInput {
  item: Uint8Array;
  redeem: Uint8Array;
  origins: KeyOrigin[];
  sigs: PstSignature[];
}

export interface Pst {
  networkMagic: Uint8Array;
  flags: number;
  tx: Transaction;
  inputs: PstInput[];
  outputs: PstOutput[];
  confSection: Uint8Array;
  confInputs: PstConfInput[];
}

// ---- lock shapes

export { isPoolLock, isTicketLock };

export function lockName(lock: Lock): string {
  switch (lock.kind) {
    case LockKind.BURN:
      return 'burn';
    case LockKind.PUBKEY_HASH:
      return 'pubkey_hash';
    case LockKind.MULTISIG_HASH:
      return 'multisig_hash';
    case LockKind.POLICY:
      return 'policy';
    case 16:
      return 'guard';
    default:
      if (isTicketLock(lock)) return 'ticket';
      if (isPoolLock(lock)) return 'pool';
      return `kind-${lock.kind}`;
  }
}

// ---- ordering of key lists

// Byte-wise, a key that is a prefix of a longer one first.
export function compareKeys(a: Uint8Array, b: Uint8Array): number {
  return compareBytes(a, b);
}

function comparePaths(a: readonly number[], b: readonly number[]): number {
  for (let i = 0; i < Math.min(a.length, b.length); i++) if (a[i] !== b[i]) return a[i]! < b[i]! ? -1 : 1;
  return a.length - b.length;
}

export function sortSignatures(list: readonly PstSignature[]): PstSignature[] {
  return [...list].sort((x, y) => compareKeys(x.pubkey, y.pubkey) || compareBytes(x.signature, y.signature));
}

export function sortOrigins(list: readonly KeyOrigin[]): KeyOrigin[] {
  return [...list].sort((x, y) => compareKeys(x.pubkey, y.pubkey) || comparePaths(x.path, y.path));
}

// ---- redeem data

// The keys that may sign for a lock, by the hex of their wire form.
export interface KeySet {
  has(hex: string): boolean;
}

const guardPartsCache = new WeakMap<Guard, { keys: Set<string>; addr: Lock[] }>();

function guardParts(guard: Guard): { keys: Set<string>; addr: Lock[] } {
  let parts = guardPartsCache.get(guard);
  if (!parts) {
    parts = { keys: new Set(guardKeys(guard).map((k) => toHex(encodePublicKey(k)))), addr: guardAddrLocks(guard) };
    guardPartsCache.set(guard, parts);
  }
  return parts;
}

// Every key of a guard's key and multi nodes, and any key whose pubkey-hash
// lock is one of the guard's addr locks.
export function guardKeySet(guard: Guard): KeySet {
  const { keys, addr } = guardParts(guard);
  return {
    has(hex: string): boolean {
      if (keys.has(hex)) return true;
      if (addr.length === 0) return false;
      let key: PublicKey;
      try {
        key = decodePublicKey(fromHex(hex));
      } catch {
        return false;
      }
      const lock = pubkeyHashLock(key);
      return addr.some((a) => lockEquals(a, lock));
    },
  };
}

export interface RedeemInfo {
  keys: KeySet;
  // The decoded redeem record, for the operations that need it.
  multisig?: { m: number; keys: PublicKey[] };
  policy?: ReturnType<typeof decodePolicy>;
  guard?: Guard;
  pubkey?: PublicKey;
}

function hashMatches(payload: Uint8Array, first: number, digest: Uint8Array): boolean {
  if (payload.length !== 33 || payload[0] !== first) return false;
  return compareBytes(payload.subarray(1), digest) === 0;
}

function decoderDetail(e: unknown): string {
  return e instanceof Error ? e.message.replace(/^decode-error: /, '') : String(e);
}

// The keys that the redeem data of a record names, after checking that it
// opens the record's lock; undefined when there is no redeem data.
export function redeemKeys(
  lock: Lock,
  redeem: Uint8Array,
  where: string,
  confidential: boolean,
): RedeemInfo | undefined {
  if (redeem.length === 0) return undefined;
  const decoding = <T>(f: () => T): T => {
    try {
      return f();
    } catch (e) {
      if (e instanceof DecodeError) throw new PstError('pst-redeem', `${where}: ${decoderDetail(e)}`);
      throw e;
    }
  };
  switch (lock.kind) {
    case LockKind.PUBKEY_HASH: {
      const key = decoding(() => decodePublicKey(redeem));
      if (!hashMatches(lock.payload, key.scheme, publicKeyHash(key))) {
        throw new PstError('pst-redeem-mismatch', `${where}: public key does not match the lock`);
      }
      return { keys: new Set([toHex(encodePublicKey(key))]), pubkey: key };
    }
    case LockKind.MULTISIG_HASH: {
      const ms = decoding(() => decodeMultisig(redeem));
      if (!hashMatches(lock.payload, maskOfKeys(ms.keys), multisigHash(ms))) {
        throw new PstError('pst-redeem-mismatch', `${where}: policy does not match the lock`);
      }
      return { keys: new Set(ms.keys.map((k) => toHex(encodePublicKey(k)))), multisig: ms };
    }
    case LockKind.POLICY: {
      const policy = decoding(() => decodePolicy(redeem));
      if (!hashMatches(lock.payload, policySchemeMask(policy), taggedHash(HashTag.policy, redeem))) {
        throw new PstError('pst-redeem-mismatch', `${where}: spending policy does not match the lock`);
      }
      return { keys: new Set(policyKeys(policy).map((k) => toHex(encodePublicKey(k)))), policy };
    }
    case 16: {
      const guard = decoding(() => decodeGuard(redeem));
      if (compareBytes(guardLock(guard).payload, lock.payload) !== 0) {
        throw new PstError('pst-redeem-mismatch', `${where}: spend guard does not match the lock`);
      }
      return { keys: guardKeySet(guard), guard };
    }
    default:
      break;
  }
  if (confidential && isTicketLock(lock)) {
    const key = decoding(() => decodePublicKey(redeem));
    const want = new Uint8Array([key.scheme, ...publicKeyHash(key)]);
    if (compareBytes(lock.payload.subarray(1), want) !== 0) {
      throw new PstError('pst-redeem-mismatch', `${where}: public key does not match the ticket`);
    }
    return { keys: new Set([toHex(encodePublicKey(key))]), pubkey: key };
  }
  if (lock.kind === LockKind.BURN) throw new PstError('pst-burn', `${where}: burn outputs carry no redeem data`);
  throw new PstError('pst-reserved', `${where}: reserved lock kinds have no defined spending rules`);
}

function checkKeyList(
  list: readonly { pubkey: Uint8Array }[],
  info: RedeemInfo | undefined,
  where: string,
  what: string,
): void {
  let prev: Uint8Array | undefined;
  for (const entry of list) {
    if (!info) throw new PstError('pst-redeem-missing', `${where}: ${what} need the redeem data`);
    if (prev && compareKeys(entry.pubkey, prev) <= 0) {
      throw new PstError('pst-order', `${where}: ${what} must be sorted by key, no duplicates`);
    }
    if (!info.keys.has(toHex(entry.pubkey))) {
      throw new PstError('pst-foreign-key', `${where}: ${what} for a key the lock does not use`);
    }
    prev = entry.pubkey;
  }
}

function badPath(origins: readonly KeyOrigin[]): boolean {
  return origins.some(
    (o) => o.path.length > PST_LIMITS.path || o.path.some((i) => !Number.isInteger(i) || i < 0 || i >= HARDENED),
  );
}

interface SignedRecord {
  redeem: Uint8Array;
  origins: KeyOrigin[];
  sigs: PstSignature[];
}

// The checks an input and a confidential record share once their lock kind
// is known to be spendable.
function checkSignedRecord(lock: Lock, rec: SignedRecord, where: string, confidential: boolean, single: boolean): void {
  const info = redeemKeys(lock, rec.redeem, where, confidential);
  checkKeyList(rec.origins, info, where, 'origins');
  checkKeyList(rec.sigs, info, where, 'signatures');
  if (single && rec.sigs.length > 1)
    throw new PstError('pst-sig-count', `${where}: one signature for a single-key lock`);
  if (rec.sigs.some((s) => s.signature.length === 0)) throw new PstError('pst-sig-empty', `${where}: empty signature`);
  if (badPath(rec.origins)) throw new PstError('pst-origin', `${where}: bad derivation path`);
}

function isSpendableKind(lock: Lock): boolean {
  return (
    lock.kind === LockKind.PUBKEY_HASH ||
    lock.kind === LockKind.MULTISIG_HASH ||
    lock.kind === LockKind.POLICY ||
    lock.kind === 16
  );
}

function hasAnySignature(pst: Pst): boolean {
  return pst.inputs.some((i) => i.sigs.length > 0) || pst.confInputs.some((c) => c.sigs.length > 0);
}

export function validatePst(pst: Pst): void {
  if (!(pst.networkMagic instanceof Uint8Array) || pst.networkMagic.length !== 4) {
    throw new PstError('pst-network', 'network magic must be 4 bytes');
  }
  if ((pst.flags & ~0x07) !== 0) throw new PstError('pst-flags', `unknown flags 0x${pst.flags.toString(16)}`);
  const tx = pst.tx;
  if (tx.inputs.length === 0) throw new PstError('pst-coinbase', 'a PST cannot carry a coinbase');
  if (tx.witnesses.length !== tx.inputs.length || tx.witnesses.some((w) => w.length !== 0)) {
    throw new PstError('pst-witness', 'the transaction must be unsigned (empty witnesses)');
  }
  if (pst.inputs.length !== tx.inputs.length || pst.outputs.length !== tx.outputs.length) {
    throw new PstError('pst-count', 'one record per input and per output');
  }
  const confidential = (pst.flags & PstFlags.CONFIDENTIAL) !== 0;
  const clawed = new Set(tx.clawbacks);
  pst.inputs.forEach((input, n) => {
    const where = `input ${n}`;
    const lock = input.spent.lock;
    if (clawed.has(n)) {
      if (input.redeem.length > 0 || input.origins.length > 0 || input.sigs.length > 0) {
        throw new PstError('pst-clawback', `${where}: clawed-back inputs carry no keys or signatures`);
      }
      return;
    }
    if (lock.kind === LockKind.BURN) throw new PstError('pst-burn', `${where}: burn outputs are unspendable`);
    if (confidential && isPoolLock(lock)) {
      if (input.redeem.length > 0 || input.origins.length > 0 || input.sigs.length > 0) {
        throw new PstError('pst-conf-pool', `${where}: pool inputs carry no keys or signatures`);
      }
      return;
    }
    const ticket = confidential && isTicketLock(lock);
    if (!isSpendableKind(lock) && !ticket) {
      throw new PstError('pst-reserved', `${where}: reserved lock kinds have no defined spending rules`);
    }
    checkSignedRecord(lock, input, where, confidential, lock.kind === LockKind.PUBKEY_HASH || ticket);
  });
  pst.outputs.forEach((output, n) => {
    const where = `output ${n}`;
    const lock = tx.outputs[n]!.lock;
    if (lock.kind === LockKind.BURN) {
      if (output.redeem.length > 0 || output.origins.length > 0) {
        throw new PstError('pst-burn', `${where}: burn outputs carry no redeem data`);
      }
      return;
    }
    const info = redeemKeys(lock, output.redeem, where, confidential);
    checkKeyList(output.origins, info, where, 'origins');
    if (badPath(output.origins)) throw new PstError('pst-origin', `${where}: bad derivation path`);
  });
  if (confidential) {
    confidentialChecks(pst);
  } else if (pst.confSection.length > 0 || pst.confInputs.length > 0) {
    throw new PstError('pst-flags', 'confidential data without the confidential flag');
  }
  if (hasAnySignature(pst) && (pst.flags & PST_MODIFIABLE) !== 0) {
    throw new PstError('pst-flags', 'a signed PST cannot stay modifiable');
  }
}

function confError(code: string, where: string, e: unknown): PstError {
  if (e instanceof PstError) return e;
  if (e instanceof Error) return new PstError(code, where + decoderDetail(e));
  throw e;
}

// The section a confidential record carries, read as the section reader does.
export function pstConfSection(pst: Pst): ConfSection {
  try {
    return decodeConfSection(pst.confSection);
  } catch (e) {
    throw confError('pst-conf-section', '', e);
  }
}

function confidentialChecks(pst: Pst): void {
  if ((pst.flags & PST_MODIFIABLE) !== 0) throw new PstError('pst-flags', 'a confidential PST cannot be modifiable');
  const section = pstConfSection(pst);
  const commits = pst.tx.outputs.filter(
    (o) =>
      o.lock.kind === LockKind.BURN &&
      o.lock.payload.length >= 4 &&
      compareBytes(o.lock.payload.subarray(0, 4), CONF_MAGIC) === 0,
  );
  const want = confCommitmentLock(taggedHash('conf/commit', pst.confSection));
  if (commits.length !== 1 || !lockEquals(commits[0]!.lock, want)) {
    throw new PstError('pst-conf-commit', "the section does not match the transaction's CRVC commitment");
  }
  if (!pst.inputs.some((i) => i.spent.lock.kind === CONF_KIND)) {
    throw new PstError('pst-conf-carrier', 'a confidential transaction spends a ticket or the pool');
  }
  if (pst.confInputs.length !== section.inputs.length)
    throw new PstError('pst-count', 'one record per confidential input');
  pst.confInputs.forEach((rec, n) => {
    const where = `confidential input ${n}`;
    let item: ReturnType<typeof decodeConfCoinItem>;
    try {
      item = decodeConfCoinItem(rec.item);
    } catch (e) {
      throw confError('pst-conf-input', `${where}: `, e);
    }
    const named = section.inputs[n]!;
    if (compareBytes(item.txid, named.txid) !== 0 || item.index !== named.index) {
      throw new PstError('pst-conf-input', `${where}: does not spend the coin the section names`);
    }
    const lock = item.coin.lock;
    if (!isSpendableKind(lock)) {
      throw new PstError(
        'pst-reserved',
        `${where}: confidential coins are single-key, multisig, policy or guarded (§15.4)`,
      );
    }
    checkSignedRecord(lock, rec, where, false, lock.kind === LockKind.PUBKEY_HASH);
  });
}

// ---- binary form

function writeOrigins(w: Writer, origins: readonly KeyOrigin[]): void {
  w.varint(origins.length);
  for (const o of origins) {
    w.varBytes(o.pubkey).varint(o.path.length);
    for (const i of o.path) w.u32(i);
  }
}

function writeSigs(w: Writer, sigs: readonly PstSignature[]): void {
  w.varint(sigs.length);
  for (const s of sigs) w.varBytes(s.pubkey).varBytes(s.signature);
}

function encodeTxFull(tx: Transaction): Uint8Array {
  const w = new Writer(1024);
  writeTransaction(w, tx);
  for (const stack of tx.witnesses) writeWitness(w, stack);
  return w.finish();
}

export function encodePst(pst: Pst): Uint8Array {
  validatePst(pst);
  const w = new Writer(4096);
  w.raw(PST_MAGIC).u8(PST_VERSION).fixed(pst.networkMagic, 4).u8(pst.flags);
  w.varBytes(encodeTxFull(pst.tx));
  for (const input of pst.inputs) {
    writeOutput(w, input.spent);
    w.varBytes(input.redeem);
    writeOrigins(w, input.origins);
    writeSigs(w, input.sigs);
  }
  for (const output of pst.outputs) {
    w.varBytes(output.redeem);
    writeOrigins(w, output.origins);
  }
  if ((pst.flags & PstFlags.CONFIDENTIAL) !== 0) {
    w.varBytes(pst.confSection);
    for (const rec of pst.confInputs) {
      w.varBytes(rec.item).varBytes(rec.redeem);
      writeOrigins(w, rec.origins);
      writeSigs(w, rec.sigs);
    }
  }
  return w.finish();
}

function readOrigins(r: Reader): KeyOrigin[] {
  const out: KeyOrigin[] = [];
  for (let i = 0, n = r.count(PST_LIMITS.origins); i < n; i++) {
    const pubkey = r.varBytes(PST_LIMITS.key);
    const path: number[] = [];
    for (let j = 0, m = r.count(PST_LIMITS.path); j < m; j++) path.push(r.u32());
    out.push({ pubkey, path });
  }
  return out;
}

function readSigs(r: Reader): PstSignature[] {
  const out: PstSignature[] = [];
  for (let i = 0, n = r.count(PST_LIMITS.signatures); i < n; i++) {
    const pubkey = r.varBytes(PST_LIMITS.key);
    out.push({ pubkey, signature: r.varBytes(PST_LIMITS.signature) });
  }
  return out;
}

function readPst(bytes: Uint8Array): Pst {
  const r = new Reader(bytes);
  if (bytes.length < PST_MAGIC.length || compareBytes(bytes.subarray(0, PST_MAGIC.length), PST_MAGIC) !== 0) {
    throw new PstError('pst-magic', 'not a PST');
  }
  r.read(PST_MAGIC.length);
  const decoding = <T>(f: () => T): T => {
    try {
      return f();
    } catch (e) {
      if (e instanceof DecodeError) throw new PstError('pst-decode', decoderDetail(e));
      throw e;
    }
  };
  const version = decoding(() => r.u8());
  if (version !== PST_VERSION) throw new PstError('pst-version', `unsupported version ${version}`);
  return decoding(() => {
    const networkMagic = r.read(4);
    const flags = r.u8();
    const txBytes = r.varBytes(PST_LIMITS.tx);
    const tr = new Reader(txBytes);
    const tx = readTransaction(tr);
    tr.finish();
    const inputs: PstInput[] = tx.inputs.map(() => {
      const spent = decodeOutput(r);
      const redeem = r.varBytes(PST_LIMITS.redeem);
      const origins = readOrigins(r);
      return { spent, redeem, origins, sigs: readSigs(r) };
    });
    const outputs: PstOutput[] = tx.outputs.map(() => {
      const redeem = r.varBytes(PST_LIMITS.redeem);
      return { redeem, origins: readOrigins(r) };
    });
    let confSection: Uint8Array = new Uint8Array();
    const confInputs: PstConfInput[] = [];
    if ((flags & PstFlags.CONFIDENTIAL) !== 0) {
      confSection = r.varBytes(PST_LIMITS.section);
      // The number of confidential records comes from the section itself.
      let count: number;
      try {
        count = decodeConfSection(confSection).inputs.length;
      } catch (e) {
        if (e instanceof DecodeError) throw e;
        throw confError('pst-conf-section', '', e);
      }
      for (let n = 0; n < count; n++) {
        const item = r.varBytes(PST_LIMITS.item);
        const redeem = r.varBytes(PST_LIMITS.redeem);
        const origins = readOrigins(r);
        confInputs.push({ item, redeem, origins, sigs: readSigs(r) });
      }
    }
    r.finish();
    return { networkMagic, flags, tx, inputs, outputs, confSection, confInputs };
  });
}

export function decodePst(input: Uint8Array | string): Pst {
  let bytes: Uint8Array;
  try {
    bytes = asBytes(input);
  } catch (e) {
    throw new PstError('pst-decode', decoderDetail(e));
  }
  const pst = readPst(bytes);
  validatePst(pst);
  return pst;
}

export const PstCodec = { encode: encodePst, decode: decodePst };

export function pstToBase64(pst: Pst): string {
  return toBase64(encodePst(pst));
}

export function pstFromBase64(text: string): Pst {
  let bytes: Uint8Array;
  try {
    bytes = fromBase64(text.trim());
  } catch (e) {
    throw new PstError('pst-base64', decoderDetail(e));
  }
  return decodePst(bytes);
}

// ---- copies

export function clonePst(pst: Pst): Pst {
  const copyOrigins = (l: readonly KeyOrigin[]) => l.map((o) => ({ pubkey: o.pubkey.slice(), path: [...o.path] }));
  const copySigs = (l: readonly PstSignature[]) =>
    l.map((s) => ({ pubkey: s.pubkey.slice(), signature: s.signature.slice() }));
  return {
    networkMagic: pst.networkMagic.slice(),
    flags: pst.flags,
    tx: {
      ...pst.tx,
      inputs: pst.tx.inputs.map((i) => ({
        prevout: { txid: i.prevout.txid.slice(), vout: i.prevout.vout },
        sequence: i.sequence,
      })),
      outputs: pst.tx.outputs.map((o) => ({ ...o })),
      issuances: [...pst.tx.issuances],
      mints: [...pst.tx.mints],
      freezes: [...pst.tx.freezes],
      clawbacks: [...pst.tx.clawbacks],
      memo: pst.tx.memo.slice(),
      witnesses: pst.tx.witnesses.map((w) => [...w]),
    },
    inputs: pst.inputs.map((i) => ({
      spent: { ...i.spent },
      redeem: i.redeem.slice(),
      origins: copyOrigins(i.origins),
      sigs: copySigs(i.sigs),
    })),
    outputs: pst.outputs.map((o) => ({ redeem: o.redeem.slice(), origins: copyOrigins(o.origins) })),
    confSection: pst.confSection.slice(),
    confInputs: pst.confInputs.map((c) => ({
      item: c.item.slice(),
      redeem: c.redeem.slice(),
      origins: copyOrigins(c.origins),
      sigs: copySigs(c.sigs),
    })),
  };
}
