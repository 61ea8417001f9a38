// The wallet's reach into Bitcoin and Ethereum for cross-chain swaps: an
// Esplora API or the user's own Bitcoin Core node, and an Ethereum JSON-RPC
// endpoint. Every request goes through the fetch the screens hand over.
import { fromHex, toBase64, toHex, utf8Encode } from '../../../sdk/src/bytes.js';
import { ETH_CLAIMED_TOPIC, ethSignTransaction } from '../../../sdk/src/crosschain/ethereum.js';
import { isRecord, readAnswerText, type Json } from '../../../sdk/src/http.js';

import { isTxid } from '../base/helpers.js';

export type Fetch = (url: string, init?: RequestInit) => Promise<Response>;

export interface BitcoinTx {
  vout: { address: string | undefined; value: number }[];
  confirmations: number;
}

export type Outspend = { spent: false } | { spent: true; witness: string[] | undefined };

export interface BitcoinUtxo {
  txid: string;
  vout: number;
  value: number;
  confirmations: number;
}

export interface BitcoinBackend {
  tipHeight(): Promise<number>;
  tx(txid: string): Promise<BitcoinTx | undefined>;
  outspend(txid: string, vout: number): Promise<Outspend>;
  utxos(address: string): Promise<BitcoinUtxo[]>;
  broadcast(hex: string): Promise<string>;
}

// The public services a network falls back on; regtest has none.
export const DEFAULT_BITCOIN_APIS: Readonly<Record<string, string>> = Object.freeze({
  mainnet: 'https://blockstream.info/api',
  testnet: 'https://mempool.space/testnet4/api',
});

// The exact reasons nodes give for a transaction they have already: only
// these make a second broadcast a success.
const ALREADY_KNOWN = [
  'txn-already-in-mempool',
  'txn-already-known',
  'transaction already in block chain',
  'outputs already in utxo set',
];

export function isAlreadyKnown(message: string): boolean {
  const m = message.toLowerCase();
  return ALREADY_KNOWN.some((r) => m.includes(r));
}

const isIndex = (n: unknown): n is number => Number.isInteger(n) && (n as number) >= 0 && (n as number) <= 0xffffffff;

function checkTxid(txid: string): string {
  if (!isTxid(txid)) throw new Error(`bad txid ${txid}`);
  return txid;
}

function checkVout(vout: number): number {
  if (!isIndex(vout)) throw new Error(`bad output index ${vout}`);
  return vout;
}

// ---- answers

// An answer the wallet refuses: too long, or not of the shape it reads. It
// is never taken for "not found", whatever the call's other failures mean.
class BadAnswer extends Error {}

// The body of an answer, up to the cap of every answer the wallet reads: a
// server that sends more is not read to the end.
async function answerText(res: Response, call: string): Promise<string> {
  const { text, truncated } = await readAnswerText(res);
  if (truncated) throw new BadAnswer(`${call}: answer too long`);
  return text;
}

// What the swap logic reads of an answer, checked first: these values decide
// whether a counterparty funded an HTLC and where its secret is, so a server
// that lies or breaks gets an error naming its call, never a value passed on.
function answerCheck(call: string) {
  const fail = (field: string, kind: string): never => {
    throw new BadAnswer(`${call}: ${field} is not ${kind}`);
  };
  const check = {
    record: (v: unknown, field: string): Json => (isRecord(v) ? v : fail(field, 'an object')),
    list: (v: unknown, field: string): unknown[] => (Array.isArray(v) ? v : fail(field, 'a list')),
    count: (v: unknown, field: string): number =>
      typeof v === 'number' && Number.isSafeInteger(v) && v >= 0 ? v : fail(field, 'a non-negative integer'),
    // A txid or a block hash.
    hash: (v: unknown, field: string): string => (isTxid(v) ? v : fail(field, 'a hash of 64 lower-case hex digits')),
    vout: (v: unknown, field: string): number => (isIndex(v) ? v : fail(field, 'an output index')),
    hex: (v: unknown, field: string, prefix = ''): string =>
      typeof v === 'string' && v.startsWith(prefix) && /^(?:[0-9a-fA-F]{2})*$/.test(v.slice(prefix.length))
        ? v
        : fail(field, 'hex'),
    text: (v: unknown, field: string): string => (typeof v === 'string' ? v : fail(field, 'text')),
    flag: (v: unknown, field: string): boolean => (typeof v === 'boolean' ? v : fail(field, 'true or false')),
    // Absent (or null) is undefined; anything else passes `read`.
    maybe: <T>(v: unknown, field: string, read: (v: unknown, field: string) => T): T | undefined =>
      v === undefined || v === null ? undefined : read(v, field),
    // A list whose every item passes `read`, named by its index.
    each: <T>(v: unknown, field: string, read: (v: unknown, field: string) => T): T[] =>
      check.list(v, field).map((item, i) => read(item, `${field}[${i}]`)),
  };
  return check;
}

type AnswerCheck = ReturnType<typeof answerCheck>;

// Reads the result of a call; the default passes it on unread.
type ReadAnswer<T> = (result: unknown, check: AnswerCheck) => T;
const unread = <T>(result: unknown) => result as T;

// The body of a JSON-RPC answer: one that is not JSON says no more than its
// HTTP status, and an error the node gives is thrown with its message.
async function rpcBody(res: Response, call: string): Promise<Json | undefined> {
  let body: unknown;
  const text = await answerText(res, call);
  try {
    body = JSON.parse(text);
  } catch {
    throw new Error(`${call}: HTTP ${res.status}`);
  }
  const error = isRecord(body) ? body.error : undefined;
  if (error) {
    const message = isRecord(error) && typeof error.message === 'string' ? error.message : 'error';
    throw new Error(`${call}: ${message}`);
  }
  return isRecord(body) ? body : undefined;
}

// An output in the block at `height` when `tip` is the last; a block above
// the tip (a tip read before it) counts as none.
const confirmationsAt = (height: number, tip: number) => Math.max(0, tip - height + 1);

// ---- Esplora

export function esploraBackend(base: string, fetchFn: Fetch): BitcoinBackend {
  const root = base.endsWith('/') ? base.slice(0, -1) : base;
  const get = async (path: string): Promise<string | undefined> => {
    const res = await fetchFn(root + path);
    if (res.status === 404) return undefined;
    if (!res.ok) throw new Error(`bitcoin api ${path}: ${res.status}`);
    return answerText(res, `bitcoin api ${path}`);
  };
  const getJson = async <T>(path: string, read: ReadAnswer<T>): Promise<T | undefined> => {
    const text = await get(path);
    if (text === undefined) return undefined;
    const call = `bitcoin api ${path}`;
    let answer: unknown;
    try {
      answer = JSON.parse(text);
    } catch {
      throw new BadAnswer(`${call}: not JSON`);
    }
    return read(answer, answerCheck(call));
  };
  const tipHeight = async () => {
    const t = (await get('/blocks/tip/height'))?.trim();
    const n = t !== undefined && /^\d+$/.test(t) ? Number(t) : NaN;
    if (!Number.isSafeInteger(n) || n < 0) throw new Error('bitcoin api /blocks/tip/height: not a height');
    return n;
  };
  // A confirmed status holds the height of its block.
  const statusOf = (v: unknown, c: AnswerCheck, field: string) => {
    const status = c.maybe(v, field, c.record);
    const confirmed = c.maybe(status?.confirmed, `${field}.confirmed`, c.flag) === true;
    return { confirmed, height: confirmed ? c.count(status?.block_height, `${field}.block_height`) : 0 };
  };
  const confirmationsOf = (status: { confirmed: boolean; height: number }, tip: number) =>
    status.confirmed ? confirmationsAt(status.height, tip) : 0;
  return {
    tipHeight,
    async tx(txid) {
      const t = await getJson(`/tx/${checkTxid(txid)}`, (a, c) => {
        const t = c.record(a, 'the transaction');
        return {
          vout: c.each(t.vout, 'vout', (v, field) => {
            const o = c.record(v, field);
            return {
              address: c.maybe(o.scriptpubkey_address, `${field}.scriptpubkey_address`, c.text),
              value: c.count(o.value, `${field}.value`),
            };
          }),
          status: statusOf(t.status, c, 'status'),
        };
      });
      if (!t) return undefined;
      const tip = t.status.confirmed ? await tipHeight() : 0;
      return { vout: t.vout, confirmations: confirmationsOf(t.status, tip) };
    },
    async outspend(txid, vout) {
      const o = await getJson(`/tx/${checkTxid(txid)}/outspend/${checkVout(vout)}`, (a, c) => {
        const o = c.record(a, 'the outspend');
        if (c.maybe(o.spent, 'spent', c.flag) !== true) return undefined;
        return { txid: c.hash(o.txid, 'txid'), vin: c.maybe(o.vin, 'vin', c.vout) ?? 0 };
      });
      if (!o) return { spent: false };
      const witness = await getJson(`/tx/${o.txid}`, (a, c) => {
        const vin = c.each(c.record(a, 'the spending transaction').vin, 'vin', c.record);
        return c.maybe(vin[o.vin]?.witness, `vin[${o.vin}].witness`, (w, field) => c.each(w, field, c.hex));
      });
      return { spent: true, witness };
    },
    async utxos(address) {
      const list = await getJson(`/address/${encodeURIComponent(address)}/utxo`, (a, c) =>
        c.each(a, 'outputs', (v, field) => {
          const u = c.record(v, field);
          return {
            txid: c.hash(u.txid, `${field}.txid`),
            vout: c.vout(u.vout, `${field}.vout`),
            value: c.count(u.value, `${field}.value`),
            status: statusOf(u.status, c, `${field}.status`),
          };
        }),
      );
      if (!list) return [];
      const tip = list.some((u) => u.status.confirmed) ? await tipHeight() : 0;
      return list.map(({ status, ...u }) => ({ ...u, confirmations: confirmationsOf(status, tip) }));
    },
    async broadcast(hex) {
      const res = await fetchFn(`${root}/tx`, { method: 'POST', headers: { 'content-type': 'text/plain' }, body: hex });
      const text = await answerText(res, 'bitcoin broadcast');
      if (!res.ok) throw new Error(`bitcoin broadcast: ${text}`);
      return answerCheck('bitcoin broadcast').hash(text.trim(), 'the answer');
    },
  };
}

// ---- Bitcoin Core

// "core:" and a node URL whose user information holds the RPC credentials.
export function parseCoreSetting(setting: string): { url: string; user: string; password: string } {
  const u = new URL(setting.slice('core:'.length));
  if (u.protocol !== 'http:' && u.protocol !== 'https:')
    throw new Error('a Bitcoin Core node is reached over http or https');
  const user = decodeURIComponent(u.username);
  const password = decodeURIComponent(u.password);
  u.username = '';
  u.password = '';
  return { url: u.toString(), user, password };
}

// The setting as it may be shown: the password never appears.
export function redactBitcoinApi(setting: string): string {
  if (!setting.startsWith('core:')) return setting;
  try {
    const { url, user } = parseCoreSetting(setting);
    const u = new URL(url);
    u.username = user ? encodeURIComponent(user) : '';
    u.password = user ? '***' : '';
    return `core:${u.toString()}`;
  } catch {
    return 'core:(unreadable setting)';
  }
}

export function bitcoinCoreBackend(setting: string, fetchFn: Fetch): BitcoinBackend {
  const { url, user, password } = parseCoreSetting(setting);
  const auth = `Basic ${toBase64(utf8Encode(`${user}:${password}`))}`;
  const call = async <T = unknown>(
    method: string,
    params: unknown[] = [],
    read: ReadAnswer<T> = unread,
  ): Promise<T> => {
    const res = await fetchFn(url, {
      method: 'POST',
      headers: { authorization: auth, 'content-type': 'application/json' },
      body: JSON.stringify({ jsonrpc: '1.0', id: 'corvane', method, params }),
    });
    const body = await rpcBody(res, `bitcoind ${method}`);
    if (!res.ok) throw new Error(`bitcoind ${method}: HTTP ${res.status}`);
    return read(body?.result, answerCheck(`bitcoind ${method}`));
  };
  // The node's amounts are in bitcoins, which the JSON number holds exactly
  // enough to round to the satoshi.
  const sats = (c: AnswerCheck, v: unknown, field: string) =>
    c.count(typeof v === 'number' ? Math.round(v * 100_000_000) : NaN, field);
  interface VerboseTx {
    txid: string;
    vin: { txid?: string; vout?: number; txinwitness?: string[] }[];
    vout: { value: number; n: number; address: string | undefined }[];
    confirmations: number;
  }
  // `field` names a transaction within a list; alone, it is the answer.
  const verboseTx =
    (c: AnswerCheck) =>
    (v: unknown, field?: string): VerboseTx => {
      const t = c.record(v, field ?? 'the transaction');
      const at = (name: string) => (field ? `${field}.${name}` : name);
      return {
        txid: c.hash(t.txid, at('txid')),
        vin: c.each(t.vin, at('vin'), (v, field) => {
          // A coinbase input spends no output.
          const i = c.record(v, field);
          return {
            txid: c.maybe(i.txid, `${field}.txid`, c.hash),
            vout: c.maybe(i.vout, `${field}.vout`, c.vout),
            txinwitness: c.maybe(i.txinwitness, `${field}.txinwitness`, (w, field) => c.each(w, field, c.hex)),
          };
        }),
        vout: c.each(t.vout, at('vout'), (v, field) => {
          const o = c.record(v, field);
          const script = c.record(o.scriptPubKey, `${field}.scriptPubKey`);
          return {
            value: sats(c, o.value, `${field}.value`),
            n: c.vout(o.n, `${field}.n`),
            address: c.maybe(script.address, `${field}.scriptPubKey.address`, c.text),
          };
        }),
        confirmations: c.maybe(t.confirmations, at('confirmations'), c.count) ?? 0,
      };
    };
  const findSpender = (list: VerboseTx[], txid: string, vout: number) => {
    for (const t of list) for (const i of t.vin) if (i.txid === txid && i.vout === vout) return i;
    return undefined;
  };
  const height = () => call('getblockcount', [], (n, c) => c.count(n, 'the block count'));
  const mempool = () => call('getrawmempool', [], (a, c) => c.each(a, 'mempool', c.hash));
  const getTx = async (txid: string): Promise<VerboseTx | undefined> => {
    try {
      return await call('getrawtransaction', [txid, true], (a, c) => verboseTx(c)(a));
    } catch (e) {
      if (e instanceof BadAnswer) throw e;
      // A node without the transaction index cannot answer for confirmed
      // transactions of others: say so rather than report "not found".
      if (/-txindex/i.test((e as Error).message))
        throw new Error('this Bitcoin Core node needs -txindex=1 to look up swap transactions');
      return undefined;
    }
  };
  return {
    tipHeight: height,
    async tx(txid) {
      const t = await getTx(checkTxid(txid));
      if (!t) return undefined;
      return {
        vout: t.vout.map((o) => ({ address: o.address, value: o.value })),
        confirmations: t.confirmations,
      };
    },
    async outspend(txid, vout) {
      checkTxid(txid);
      checkVout(vout);
      const out = await call('gettxout', [txid, vout, true]);
      if (out) return { spent: false };
      const pool = await mempool();
      for (const id of pool) {
        const t = await getTx(id);
        const i = t && findSpender([t], txid, vout);
        if (i) return { spent: true, witness: i.txinwitness };
      }
      let h = await height();
      for (let n = 0; n < 200 && h >= 0; n++, h--) {
        const hash = await call('getblockhash', [h], (a, c) => c.hash(a, 'the answer'));
        const block = await call('getblock', [hash, 2], (a, c) =>
          c.each(c.record(a, 'the block').tx, 'tx', verboseTx(c)),
        );
        const i = findSpender(block, txid, vout);
        if (i) return { spent: true, witness: i.txinwitness };
      }
      return { spent: true, witness: undefined };
    },
    async utxos(address) {
      const tip = await height();
      const scan = await call('scantxoutset', ['start', [`addr(${address})`]], (a, c) =>
        c.each(c.record(a, 'the scan').unspents, 'unspents', (v, field) => {
          const u = c.record(v, field);
          return {
            txid: c.hash(u.txid, `${field}.txid`),
            vout: c.vout(u.vout, `${field}.vout`),
            value: sats(c, u.amount, `${field}.amount`),
            height: c.count(u.height, `${field}.height`),
          };
        }),
      );
      const found = scan.map((u) => ({
        txid: u.txid,
        vout: u.vout,
        value: u.value,
        confirmations: confirmationsAt(u.height, tip),
      }));
      // The scan reads confirmed outputs only; the mempool holds the rest.
      const pool = await mempool();
      const poolTxs = (await Promise.all(pool.map(getTx))).filter((t): t is VerboseTx => t !== undefined);
      const spentInPool = new Set(poolTxs.flatMap((t) => t.vin.map((i) => `${i.txid}:${i.vout}`)));
      for (const t of poolTxs) {
        for (const o of t.vout) {
          if (o.address === address && !spentInPool.has(`${t.txid}:${o.n}`)) {
            found.push({ txid: t.txid, vout: o.n, value: o.value, confirmations: 0 });
          }
        }
      }
      return found.filter((u) => !spentInPool.has(`${u.txid}:${u.vout}`));
    },
    broadcast: (hex) => call('sendrawtransaction', [hex], (a, c) => c.hash(a, 'the answer')),
  };
}

export function bitcoinBackend(setting: string, fetchFn: Fetch): BitcoinBackend {
  const s = setting.trim();
  return s.startsWith('core:') ? bitcoinCoreBackend(s, fetchFn) : esploraBackend(s, fetchFn);
}

// ---- Ethereum

export interface EthereumConfig {
  rpc: string;
  htlc: string;
  usdc: string;
}

export interface EthAccount {
  secret: Uint8Array;
  address: string;
}

export interface EthereumBackend {
  chainId(): Promise<bigint>;
  call(to: string, data: string): Promise<Uint8Array>;
  send(account: EthAccount, to: string, data: string, value?: bigint): Promise<{ hash: string; blockNumber: number }>;
  balance(address: string): Promise<bigint>;
  claimedPreimage(contract: string, swapId: string): Promise<Uint8Array | undefined>;
  blockTime(): Promise<number>;
}

export const ONE_GWEI = 1_000_000_000n;

const quantity = (v: bigint) => `0x${v.toString(16)}`;

export function ethereumBackend(
  config: EthereumConfig,
  fetchFn: Fetch,
  options: { sleep?: (ms: number) => Promise<void>; receiptTries?: number } = {},
): EthereumBackend {
  const sleep = options.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  const tries = options.receiptTries ?? 120;
  let nextId = 1;
  let chain: bigint | undefined;
  const rpc = async <T = unknown>(method: string, params: unknown[], read: ReadAnswer<T> = unread): Promise<T> => {
    const res = await fetchFn(config.rpc, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ jsonrpc: '2.0', id: nextId++, method, params }),
    });
    const body = await rpcBody(res, `ethereum ${method}`);
    return read(body?.result, answerCheck(`ethereum ${method}`));
  };
  const big = (v: unknown, what: string): bigint => {
    if (typeof v !== 'string' || !/^0x[0-9a-fA-F]+$/.test(v)) throw new Error(`ethereum ${what}: not a quantity`);
    return BigInt(v);
  };
  const chainId = async () => (chain ??= big(await rpc('eth_chainId', []), 'eth_chainId'));
  const latestBlock = () => rpc('eth_getBlockByNumber', ['latest', false], (a, c) => c.record(a, 'the block'));
  return {
    chainId,
    async call(to, data) {
      const out = await rpc('eth_call', [{ to, data }, 'latest'], (a, c) => c.hex(a, 'the result', '0x'));
      return fromHex(out.slice(2));
    },
    async send(account, to, data, value = 0n) {
      const id = await chainId();
      const callObj = { from: account.address, to, data, value: quantity(value) };
      const gas = (big(await rpc('eth_estimateGas', [callObj]), 'eth_estimateGas') * 13n) / 10n;
      let priority = ONE_GWEI;
      try {
        priority = big(await rpc('eth_maxPriorityFeePerGas', []), 'eth_maxPriorityFeePerGas');
      } catch {
        priority = ONE_GWEI;
      }
      const latest = await latestBlock();
      const baseFee = latest.baseFeePerGas ? big(latest.baseFeePerGas, 'baseFeePerGas') : 0n;
      const nonce = big(await rpc('eth_getTransactionCount', [account.address, 'pending']), 'eth_getTransactionCount');
      const signed = ethSignTransaction(
        {
          chainId: id,
          nonce,
          maxPriorityFeePerGas: priority,
          maxFeePerGas: baseFee * 2n + priority,
          gas,
          to,
          value,
          data,
        },
        account.secret,
      );
      let hash = signed.hash;
      try {
        hash = await rpc('eth_sendRawTransaction', [signed.raw], (a, c) => c.hex(a, 'the hash', '0x'));
      } catch (e) {
        const m = (e as Error).message.toLowerCase();
        if (!m.includes('already known') && !m.includes('nonce too low')) throw e;
      }
      for (let i = 0; i < tries; i++) {
        const receipt = await rpc('eth_getTransactionReceipt', [hash], (a, c) => c.maybe(a, 'the receipt', c.record));
        if (receipt) {
          if (receipt.status !== '0x1') throw new Error(`ethereum transaction ${hash} reverted`);
          return { hash, blockNumber: Number(big(receipt.blockNumber, 'blockNumber')) };
        }
        await sleep(1000);
      }
      throw new Error(`ethereum transaction ${hash} not mined yet`);
    },
    async balance(address) {
      return big(await rpc('eth_getBalance', [address, 'latest']), 'eth_getBalance');
    },
    async claimedPreimage(contract, swapId) {
      const data = await rpc(
        'eth_getLogs',
        [{ address: contract, fromBlock: '0x0', toBlock: 'latest', topics: [ETH_CLAIMED_TOPIC, swapId] }],
        (a, c) => {
          const logs = c.list(a, 'logs');
          if (logs.length === 0) return undefined;
          return c.maybe(c.record(logs[0], 'logs[0]').data, 'logs[0].data', (v, field) => c.hex(v, field, '0x'));
        },
      );
      if (!data) return undefined;
      const bytes = fromHex(data.slice(2));
      return bytes.length >= 32 ? bytes.slice(0, 32) : undefined;
    },
    async blockTime() {
      return Number(big((await latestBlock()).timestamp, 'timestamp'));
    },
  };
}

export function hexOf(bytes: Uint8Array): string {
  return `0x${toHex(bytes)}`;
}
