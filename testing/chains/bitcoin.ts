// A local Bitcoin regtest stand-in for the swap tests: one process keeps a
// UTXO set, a mempool and blocks, serves the Esplora paths and the Bitcoin
// Core RPC methods the wallet uses, and validates what it is sent: segwit v0
// key-hash and script-hash spends (BIP 143 signature hash, low-S DER
// signatures, the script run by a small interpreter) and lock times.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';

import { bech32, bech32m, ripemd160, secp256k1, sha256 } from '../../web/test-support/chain-deps.js';

const hex = (b: Uint8Array) => Buffer.from(b).toString('hex');
const unhex = (h: string) => Uint8Array.from(Buffer.from(h, 'hex'));
const sha256d = (b: Uint8Array) => sha256(sha256(b));
const hash160 = (b: Uint8Array) => ripemd160(sha256(b));
const concat = (...p: Uint8Array[]) => Uint8Array.from(Buffer.concat(p));
const LOCKTIME_THRESHOLD = 500_000_000;

export class RejectError extends Error {
  constructor(
    readonly code: number,
    message: string,
  ) {
    super(message);
  }
}

export interface TxIn {
  txid: string; // display order
  vout: number;
  sequence: number;
  witness: Uint8Array[];
}

export interface TxOut {
  value: bigint;
  script: Uint8Array;
}

export interface ParsedTx {
  version: number;
  inputs: TxIn[];
  outputs: TxOut[];
  locktime: number;
  txid: string;
  raw: Uint8Array;
}

class Cursor {
  p = 0;
  constructor(readonly b: Uint8Array) {}
  take(n: number): Uint8Array {
    if (this.p + n > this.b.length) throw new RejectError(-22, 'TX decode failed');
    const out = this.b.slice(this.p, this.p + n);
    this.p += n;
    return out;
  }
  u32(): number {
    return Buffer.from(this.take(4)).readUInt32LE(0);
  }
  u64(): bigint {
    return Buffer.from(this.take(8)).readBigUInt64LE(0);
  }
  varint(): number {
    const f = this.take(1)[0]!;
    if (f < 0xfd) return f;
    if (f === 0xfd) return Buffer.from(this.take(2)).readUInt16LE(0);
    if (f === 0xfe) return this.u32();
    throw new RejectError(-22, 'TX decode failed');
  }
  bytes(): Uint8Array {
    return this.take(this.varint());
  }
}

function varint(n: number): Uint8Array {
  if (n < 0xfd) return Uint8Array.of(n);
  if (n <= 0xffff) return Uint8Array.of(0xfd, n & 0xff, n >> 8);
  const b = Buffer.alloc(5);
  b[0] = 0xfe;
  b.writeUInt32LE(n, 1);
  return b;
}

const u32 = (n: number) => {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(n >>> 0);
  return Uint8Array.from(b);
};
const u64 = (n: bigint) => {
  const b = Buffer.alloc(8);
  b.writeBigUInt64LE(n);
  return Uint8Array.from(b);
};

function serialize(tx: Omit<ParsedTx, 'txid' | 'raw'>, witness: boolean): Uint8Array {
  const parts: Uint8Array[] = [u32(tx.version)];
  const segwit = witness && tx.inputs.some((i) => i.witness.length > 0);
  if (segwit) parts.push(Uint8Array.of(0, 1));
  parts.push(varint(tx.inputs.length));
  for (const i of tx.inputs) parts.push(unhex(i.txid).reverse(), u32(i.vout), Uint8Array.of(0), u32(i.sequence));
  parts.push(varint(tx.outputs.length));
  for (const o of tx.outputs) parts.push(u64(o.value), varint(o.script.length), o.script);
  if (segwit)
    for (const i of tx.inputs) parts.push(varint(i.witness.length), ...i.witness.flatMap((w) => [varint(w.length), w]));
  parts.push(u32(tx.locktime));
  return concat(...parts);
}

export function parseTx(raw: Uint8Array): ParsedTx {
  const c = new Cursor(raw);
  const version = c.u32();
  let segwit = false;
  if (raw[c.p] === 0 && raw[c.p + 1] === 1) {
    segwit = true;
    c.p += 2;
  }
  const inputs: TxIn[] = [];
  for (let i = 0, n = c.varint(); i < n; i++) {
    const txid = hex(c.take(32).reverse());
    const vout = c.u32();
    if (c.bytes().length !== 0) throw new RejectError(-26, 'scriptsig-not-empty');
    inputs.push({ txid, vout, sequence: c.u32(), witness: [] });
  }
  const outputs: TxOut[] = [];
  for (let i = 0, n = c.varint(); i < n; i++) {
    const value = c.u64();
    outputs.push({ value, script: c.bytes() });
  }
  if (segwit) for (const i of inputs) for (let k = 0, n = c.varint(); k < n; k++) i.witness.push(c.bytes());
  const locktime = c.u32();
  if (c.p !== raw.length) throw new RejectError(-22, 'TX decode failed');
  const body = { version, inputs, outputs, locktime };
  return { ...body, txid: hex(sha256d(serialize(body, false)).reverse()), raw };
}

export function addressOf(script: Uint8Array, hrp: string): string | undefined {
  if (script.length < 4 || script[1] !== script.length - 2) return undefined;
  const v = script[0] === 0 ? 0 : script[0]! >= 0x51 && script[0]! <= 0x60 ? script[0]! - 0x50 : -1;
  if (v < 0) return undefined;
  const words = [v, ...bech32.toWords(script.subarray(2))];
  return v === 0 ? bech32.encode(hrp, words) : bech32m.encode(hrp, words);
}

export function scriptOf(address: string): Uint8Array {
  const d = bech32.decodeUnsafe(address) ?? bech32m.decodeUnsafe(address);
  if (!d) throw new RejectError(-5, 'Invalid address');
  const v = d.words[0]!;
  const program = bech32.fromWords(d.words.slice(1));
  return concat(Uint8Array.of(v === 0 ? 0 : 0x50 + v, program.length), program);
}

// ---- signature hash and script

function bip143(tx: ParsedTx, index: number, scriptCode: Uint8Array, amount: bigint, type: number): Uint8Array {
  const input = tx.inputs[index]!;
  const outpoint = (i: TxIn) => concat(unhex(i.txid).reverse(), u32(i.vout));
  const pre = concat(
    u32(tx.version),
    sha256d(concat(...tx.inputs.map(outpoint))),
    sha256d(concat(...tx.inputs.map((i) => u32(i.sequence)))),
    outpoint(input),
    varint(scriptCode.length),
    scriptCode,
    u64(amount),
    u32(input.sequence),
    sha256d(concat(...tx.outputs.map((o) => concat(u64(o.value), varint(o.script.length), o.script)))),
    u32(tx.locktime),
    u32(type),
  );
  return sha256d(pre);
}

function checkSig(
  sig: Uint8Array,
  pubkey: Uint8Array,
  tx: ParsedTx,
  index: number,
  code: Uint8Array,
  amount: bigint,
): boolean {
  if (sig.length === 0) return false;
  if (sig[sig.length - 1] !== 1)
    throw new RejectError(-26, 'mandatory-script-verify-flag-failed (only SIGHASH_ALL is accepted here)');
  if (pubkey.length !== 33 || (pubkey[0] !== 2 && pubkey[0] !== 3)) {
    throw new RejectError(-26, 'mandatory-script-verify-flag-failed (Using non-compressed keys in segwit)');
  }
  const digest = bip143(tx, index, code, amount, 1);
  try {
    const parsed = secp256k1.Signature.fromBytes(sig.subarray(0, -1), 'der');
    if (parsed.hasHighS())
      throw new RejectError(
        -26,
        'mandatory-script-verify-flag-failed (Non-canonical signature: S value is unnecessarily high)',
      );
    return secp256k1.verify(sig.subarray(0, -1), digest, pubkey, { prehash: false, format: 'der', lowS: true });
  } catch (e) {
    if (e instanceof RejectError) throw e;
    throw new RejectError(-26, 'mandatory-script-verify-flag-failed (Non-canonical DER signature)');
  }
}

function scriptNum(b: Uint8Array, max = 4): number {
  if (b.length > max) throw new RejectError(-26, 'mandatory-script-verify-flag-failed (Script number overflow)');
  if (b.length === 0) return 0;
  if ((b[b.length - 1]! & 0x7f) === 0 && (b.length === 1 || (b[b.length - 2]! & 0x80) === 0)) {
    throw new RejectError(-26, 'mandatory-script-verify-flag-failed (Non-minimally encoded script number)');
  }
  let v = 0;
  for (let i = 0; i < b.length; i++) v += (i === b.length - 1 ? b[i]! & 0x7f : b[i]!) * 2 ** (8 * i);
  return b[b.length - 1]! & 0x80 ? -v : v;
}

const fail = (why: string): never => {
  throw new RejectError(-26, `mandatory-script-verify-flag-failed (${why})`);
};

// The opcodes hashed-timelock and key-hash scripts use, with the rules of
// witness scripts (minimal IF arguments, a clean stack of one true item).
export function runScript(script: Uint8Array, stack: Uint8Array[], tx: ParsedTx, index: number, amount: bigint): void {
  const exec: boolean[] = [];
  const running = () => exec.every(Boolean);
  const pop = () => stack.pop() ?? fail('Operation not valid with the current stack size');
  const truthy = (b: Uint8Array) => b.some((x, i) => x !== 0 && !(i === b.length - 1 && x === 0x80));
  for (let p = 0; p < script.length;) {
    const op = script[p++]!;
    if (op >= 1 && op <= 75) {
      const data = script.slice(p, p + op);
      if (data.length !== op) fail('Opcode missing or not understood');
      p += op;
      if (running()) stack.push(data);
      continue;
    }
    if (op === 0x63 || op === 0x64) {
      let v = false;
      if (running()) {
        const top = pop();
        if (top.length > 1 || (top.length === 1 && top[0] !== 1)) fail('OP_IF/NOTIF argument must be minimal');
        v = top.length === 1;
        if (op === 0x64) v = !v;
      }
      exec.push(v);
      continue;
    }
    if (op === 0x67) {
      if (exec.length === 0) fail('Invalid OP_IF construction');
      exec[exec.length - 1] = !exec[exec.length - 1];
      continue;
    }
    if (op === 0x68) {
      if (exec.pop() === undefined) fail('Invalid OP_IF construction');
      continue;
    }
    if (!running()) continue;
    switch (op) {
      case 0x00:
        stack.push(new Uint8Array());
        break;
      case 0x75:
        pop();
        break;
      case 0x76: {
        const t = pop();
        stack.push(t, t);
        break;
      }
      case 0x82: {
        const t = pop();
        stack.push(t);
        const n = t.length;
        stack.push(n === 0 ? new Uint8Array() : n < 0x80 ? Uint8Array.of(n) : Uint8Array.of(n & 0xff, n >> 8));
        break;
      }
      case 0x87:
      case 0x88: {
        const a = pop();
        const b = pop();
        const eq = hex(a) === hex(b);
        if (op === 0x88) {
          if (!eq) fail('Script failed an OP_EQUALVERIFY operation');
        } else stack.push(eq ? Uint8Array.of(1) : new Uint8Array());
        break;
      }
      case 0xa8:
        stack.push(sha256(pop()));
        break;
      case 0xa9:
        stack.push(hash160(pop()));
        break;
      case 0xac: {
        const pub = pop();
        const sig = pop();
        const ok = checkSig(sig, pub, tx, index, script, amount);
        if (!ok && sig.length > 0) fail('Signature must be zero for failed CHECK(MULTI)SIG operation');
        stack.push(ok ? Uint8Array.of(1) : new Uint8Array());
        break;
      }
      case 0xb1: {
        const top = stack[stack.length - 1] ?? fail('Operation not valid with the current stack size');
        const lock = scriptNum(top, 5);
        if (lock < 0) fail('Negative locktime');
        const input = tx.inputs[index]!;
        const sameKind = lock < LOCKTIME_THRESHOLD === tx.locktime < LOCKTIME_THRESHOLD;
        if (!sameKind || lock > tx.locktime || input.sequence === 0xffffffff)
          fail('Locktime requirement not satisfied');
        break;
      }
      default:
        if (op >= 0x51 && op <= 0x60) stack.push(Uint8Array.of(op - 0x50));
        else fail(`opcode 0x${op.toString(16)} is not supported by this regtest stand-in`);
    }
  }
  if (exec.length !== 0) fail('Invalid OP_IF construction');
  if (stack.length !== 1 || !truthy(stack[0]!))
    fail('Script evaluated without error but finished with a false/empty top stack element');
}

// ---- the chain

interface Coin {
  value: bigint;
  script: Uint8Array;
  height: number | undefined; // undefined while in the mempool
}

interface Block {
  height: number;
  hash: string;
  time: number;
  txids: string[];
}

export interface BitcoinChain {
  esplora: string;
  core: string;
  hrp: string;
  tipHeight(): number;
  fund(address: string, value: bigint): { txid: string; vout: number };
  mine(blocks?: number, time?: number): void;
  mempool(): string[];
  stop(): Promise<void>;
}

export interface ChainOptions {
  hrp?: string;
  startTime?: number;
  rpcUser?: string;
  rpcPassword?: string;
}

export async function startBitcoinChain(options: ChainOptions = {}): Promise<BitcoinChain> {
  const hrp = options.hrp ?? 'bcrt';
  const rpcUser = options.rpcUser ?? 'swap';
  const rpcPassword = options.rpcPassword ?? 'p@ss:word';
  const txs = new Map<string, { tx: ParsedTx; height: number | undefined }>();
  const utxos = new Map<string, Coin>();
  const spentBy = new Map<string, { txid: string; vin: number }>();
  const blocks: Block[] = [];
  let clock = options.startTime ?? 1_700_000_000;
  let fundNonce = 0;

  const key = (txid: string, vout: number) => `${txid}:${vout}`;
  const tip = () => blocks.length - 1;
  const medianTimePast = () => {
    const times = blocks
      .slice(-11)
      .map((b) => b.time)
      .sort((a, b) => a - b);
    return times[times.length >> 1] ?? 0;
  };

  const addBlock = (time: number) => {
    const height = blocks.length;
    const mempool = [...txs.entries()].filter(([, t]) => t.height === undefined).map(([id]) => id);
    for (const id of mempool) {
      txs.get(id)!.height = height;
      txs.get(id)!.tx.outputs.forEach((_, vout) => {
        const c = utxos.get(key(id, vout));
        if (c) c.height = height;
      });
    }
    const hash = hex(sha256d(Buffer.from(`block ${height} ${time} ${mempool.join(',')}`)));
    blocks.push({ height, hash, time, txids: mempool });
  };
  addBlock(clock);

  const accept = (tx: ParsedTx) => {
    if (txs.has(tx.txid)) {
      throw new RejectError(
        -27,
        txs.get(tx.txid)!.height === undefined ? 'txn-already-in-mempool' : 'Transaction already in block chain',
      );
    }
    if (tx.inputs.length === 0 || tx.outputs.length === 0) throw new RejectError(-26, 'bad-txns-vin-empty');
    let inValue = 0n;
    const spent: Coin[] = [];
    for (const i of tx.inputs) {
      const k = key(i.txid, i.vout);
      const coin = utxos.get(k);
      if (!coin)
        throw new RejectError(
          -25,
          spentBy.has(k) ? 'bad-txns-inputs-missingorspent (double spend)' : 'bad-txns-inputs-missingorspent',
        );
      spent.push(coin);
      inValue += coin.value;
    }
    const outValue = tx.outputs.reduce((s, o) => s + o.value, 0n);
    if (outValue > inValue) throw new RejectError(-26, 'bad-txns-in-belowout');
    const final = tx.inputs.every((i) => i.sequence === 0xffffffff);
    if (!final && tx.locktime !== 0) {
      const limit = tx.locktime < LOCKTIME_THRESHOLD ? tip() + 1 : medianTimePast();
      if (tx.locktime >= limit) throw new RejectError(-26, 'non-final');
    }
    tx.inputs.forEach((input, index) => {
      const coin = spent[index]!;
      const s = coin.script;
      if (s.length === 22 && s[0] === 0 && s[1] === 20) {
        const [sig, pub] = input.witness;
        if (input.witness.length !== 2 || !sig || !pub || hex(hash160(pub)) !== hex(s.subarray(2))) {
          return fail('Witness program hash mismatch');
        }
        const code = concat(Uint8Array.of(0x76, 0xa9, 20), s.subarray(2), Uint8Array.of(0x88, 0xac));
        if (!checkSig(sig, pub, tx, index, code, coin.value))
          fail('Script evaluated without error but finished with a false/empty top stack element');
      } else if (s.length === 34 && s[0] === 0 && s[1] === 32) {
        const witnessScript = input.witness[input.witness.length - 1];
        if (!witnessScript || hex(sha256(witnessScript)) !== hex(s.subarray(2)))
          return fail('Witness program hash mismatch');
        runScript(witnessScript, input.witness.slice(0, -1), tx, index, coin.value);
      } else {
        throw new RejectError(-26, 'this regtest stand-in spends only segwit v0 outputs');
      }
    });
    tx.inputs.forEach((i, vin) => {
      utxos.delete(key(i.txid, i.vout));
      spentBy.set(key(i.txid, i.vout), { txid: tx.txid, vin });
    });
    tx.outputs.forEach((o, vout) =>
      utxos.set(key(tx.txid, vout), { value: o.value, script: o.script, height: undefined }),
    );
    txs.set(tx.txid, { tx, height: undefined });
    return tx.txid;
  };

  const confirmations = (height: number | undefined) => (height === undefined ? 0 : tip() - height + 1);

  // ---- Esplora

  const esplora = (method: string, path: string, body: string): { status: number; body: string; type?: string } => {
    const json = (v: unknown) => ({ status: 200, body: JSON.stringify(v), type: 'application/json' });
    let m: RegExpMatchArray | null;
    if (method === 'GET' && path === '/blocks/tip/height') return { status: 200, body: String(tip()) };
    if (method === 'POST' && path === '/tx') {
      try {
        return { status: 200, body: accept(parseTx(unhex(body.trim()))) };
      } catch (e) {
        const err = e instanceof RejectError ? e : new RejectError(-22, 'TX decode failed');
        return {
          status: 400,
          body: `sendrawtransaction RPC error: ${JSON.stringify({ code: err.code, message: err.message })}`,
        };
      }
    }
    if (method === 'GET' && (m = path.match(/^\/tx\/([0-9a-f]{64})$/))) {
      const t = txs.get(m[1]!);
      if (!t) return { status: 404, body: 'Transaction not found' };
      return json({
        txid: t.tx.txid,
        vin: t.tx.inputs.map((i) => ({
          txid: i.txid,
          vout: i.vout,
          witness: i.witness.map(hex),
          sequence: i.sequence,
        })),
        vout: t.tx.outputs.map((o) => ({
          scriptpubkey: hex(o.script),
          scriptpubkey_address: addressOf(o.script, hrp),
          value: Number(o.value),
        })),
        status:
          t.height === undefined
            ? { confirmed: false }
            : { confirmed: true, block_height: t.height, block_hash: blocks[t.height]!.hash },
      });
    }
    if (method === 'GET' && (m = path.match(/^\/tx\/([0-9a-f]{64})\/outspend\/(\d+)$/))) {
      if (!txs.has(m[1]!)) return { status: 404, body: 'Transaction not found' };
      const s = spentBy.get(key(m[1]!, Number(m[2])));
      if (!s) return json({ spent: false });
      const h = txs.get(s.txid)!.height;
      return json({
        spent: true,
        txid: s.txid,
        vin: s.vin,
        status: h === undefined ? { confirmed: false } : { confirmed: true, block_height: h },
      });
    }
    if (method === 'GET' && (m = path.match(/^\/address\/([a-z0-9]+)\/utxo$/))) {
      let script: Uint8Array;
      try {
        script = scriptOf(m[1]!);
      } catch {
        return { status: 400, body: 'Invalid Bitcoin address' };
      }
      const list = [...utxos.entries()]
        .filter(([, c]) => hex(c.script) === hex(script))
        .map(([k, c]) => {
          const [txid, vout] = k.split(':');
          return {
            txid,
            vout: Number(vout),
            value: Number(c.value),
            status: c.height === undefined ? { confirmed: false } : { confirmed: true, block_height: c.height },
          };
        });
      return json(list);
    }
    return { status: 404, body: 'Not found' };
  };

  // ---- Bitcoin Core RPC

  const verboseTx = (t: { tx: ParsedTx; height: number | undefined }) => ({
    txid: t.tx.txid,
    hex: hex(t.tx.raw),
    vin: t.tx.inputs.map((i) => ({
      txid: i.txid,
      vout: i.vout,
      txinwitness: i.witness.map(hex),
      sequence: i.sequence,
    })),
    vout: t.tx.outputs.map((o, n) => ({
      value: Number(o.value) / 1e8,
      n,
      scriptPubKey: { hex: hex(o.script), address: addressOf(o.script, hrp) },
    })),
    ...(t.height === undefined ? {} : { confirmations: confirmations(t.height), blockhash: blocks[t.height]!.hash }),
  });

  const rpc = (method: string, params: unknown[]): unknown => {
    switch (method) {
      case 'getblockcount':
        return tip();
      case 'getblockhash': {
        const b = blocks[Number(params[0])];
        if (!b) throw new RejectError(-8, 'Block height out of range');
        return b.hash;
      }
      case 'getblock': {
        const b = blocks.find((x) => x.hash === params[0]);
        if (!b) throw new RejectError(-5, 'Block not found');
        return {
          hash: b.hash,
          height: b.height,
          time: b.time,
          tx: Number(params[1] ?? 1) >= 2 ? b.txids.map((id) => verboseTx(txs.get(id)!)) : b.txids,
        };
      }
      case 'getrawmempool':
        return [...txs.entries()].filter(([, t]) => t.height === undefined).map(([id]) => id);
      case 'getrawtransaction': {
        const t = txs.get(String(params[0]));
        if (!t)
          throw new RejectError(
            -5,
            'No such mempool or blockchain transaction. Use gettransaction for wallet transactions.',
          );
        return params[1] ? verboseTx(t) : hex(t.tx.raw);
      }
      case 'gettxout': {
        const c = utxos.get(key(String(params[0]), Number(params[1])));
        if (!c || (c.height === undefined && params[2] === false)) return null;
        return {
          confirmations: confirmations(c.height),
          value: Number(c.value) / 1e8,
          scriptPubKey: { hex: hex(c.script), address: addressOf(c.script, hrp) },
        };
      }
      case 'scantxoutset': {
        const descs = (params[1] as string[]) ?? [];
        const scripts = descs.map((d) => {
          const m = d.match(/^addr\((.+)\)$/);
          if (!m) throw new RejectError(-8, 'Invalid descriptor');
          return hex(scriptOf(m[1]!));
        });
        // Like the real node: only outputs in blocks, never the mempool's.
        const unspents = [...utxos.entries()]
          .filter(([, c]) => c.height !== undefined && scripts.includes(hex(c.script)))
          .map(([k, c]) => {
            const [txid, vout] = k.split(':');
            return {
              txid,
              vout: Number(vout),
              scriptPubKey: hex(c.script),
              amount: Number(c.value) / 1e8,
              height: c.height,
            };
          });
        return { success: true, height: tip(), unspents, total_amount: unspents.reduce((s, u) => s + u.amount, 0) };
      }
      case 'sendrawtransaction':
        return accept(parseTx(unhex(String(params[0]))));
      default:
        throw new RejectError(-32601, 'Method not found');
    }
  };

  const readBody = (req: IncomingMessage) =>
    new Promise<string>((resolve, reject) => {
      const parts: Buffer[] = [];
      let size = 0;
      req.on('data', (d: Buffer) => {
        size += d.length;
        if (size > 4_000_000) req.destroy(new Error('request too large'));
        else parts.push(d);
      });
      req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
      req.on('error', reject);
    });

  const expectedAuth = `Basic ${Buffer.from(`${rpcUser}:${rpcPassword}`).toString('base64')}`;
  const server: Server = createServer((req: IncomingMessage, res: ServerResponse) => {
    void (async () => {
      const body = await readBody(req);
      const url = new URL(req.url ?? '/', 'http://x');
      if (url.pathname.startsWith('/esplora')) {
        const out = esplora(req.method ?? 'GET', url.pathname.slice('/esplora'.length), body);
        res.writeHead(out.status, { 'content-type': out.type ?? 'text/plain' });
        res.end(out.body);
        return;
      }
      if (url.pathname === '/core' && req.method === 'POST') {
        if (req.headers.authorization !== expectedAuth) {
          res.writeHead(401);
          res.end();
          return;
        }
        let id: unknown = null;
        try {
          const call = JSON.parse(body) as { id: unknown; method: string; params?: unknown[] };
          id = call.id;
          const result = rpc(call.method, call.params ?? []);
          res.writeHead(200, { 'content-type': 'application/json' });
          res.end(JSON.stringify({ result, error: null, id }));
        } catch (e) {
          const err = e instanceof RejectError ? e : new RejectError(-22, (e as Error).message);
          res.writeHead(500, { 'content-type': 'application/json' });
          res.end(JSON.stringify({ result: null, error: { code: err.code, message: err.message }, id }));
        }
        return;
      }
      res.writeHead(404);
      res.end();
    })();
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = (server.address() as AddressInfo).port;
  const user = encodeURIComponent(rpcUser);
  const pass = encodeURIComponent(rpcPassword);

  return {
    esplora: `http://127.0.0.1:${port}/esplora`,
    core: `http://${user}:${pass}@127.0.0.1:${port}/core`,
    hrp,
    tipHeight: tip,
    fund(address: string, value: bigint) {
      // An output from nowhere (no coinbase maturity to wait for), in the mempool.
      const script = scriptOf(address);
      // Zero inputs would read as a segwit marker, so the record is built, not parsed.
      const body = { version: 2, inputs: [], outputs: [{ value, script }], locktime: fundNonce++ };
      const raw = serialize(body, false);
      const tx: ParsedTx = { ...body, txid: hex(sha256d(raw).reverse()), raw };
      txs.set(tx.txid, { tx, height: undefined });
      utxos.set(key(tx.txid, 0), { value, script, height: undefined });
      return { txid: tx.txid, vout: 0 };
    },
    mine(count = 1, time?: number) {
      for (let i = 0; i < count; i++) {
        clock = Math.max(clock + 600, time ?? 0);
        addBlock(clock);
      }
    },
    mempool: () => [...txs.entries()].filter(([, t]) => t.height === undefined).map(([id]) => id),
    stop: () => new Promise<void>((resolve) => server.close(() => resolve())),
  };
}
