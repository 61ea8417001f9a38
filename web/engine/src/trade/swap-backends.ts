// The wallet's reach into Bitcoin and Ethereum for cross-chain swaps: an
// Esplora API or the user's own Bitcoin Core node, and an Ethereum JSON-RPC
// endpoint. Every request goes through the fetch the screens hand over.
import { fromHex, toBase64, toHex, utf8Encode } from '../../../sdk/src/bytes.js';
import { ETH_CLAIMED_TOPIC, ethSignTransaction } from '../../../sdk/src/crosschain/ethereum.js';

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

const TXID = /^[0-9a-f]{64}$/;

function checkTxid(txid: string): string {
  if (!TXID.test(txid)) throw new Error(`bad txid ${txid}`);
  return txid;
}

function checkVout(vout: number): number {
  if (!Number.isInteger(vout) || vout < 0 || vout > 0xffffffff) throw new Error(`bad output index ${vout}`);
  return vout;
}

// ---- Esplora

export function esploraBackend(base: string, fetchFn: Fetch): BitcoinBackend {
  const root = base.endsWith('/') ? base.slice(0, -1) : base;
  const get = async (path: string): Promise<Response | undefined> => {
    const res = await fetchFn(root + path);
    if (res.status === 404) return undefined;
    if (!res.ok) throw new Error(`bitcoin api ${path}: ${res.status}`);
    return res;
  };
  const tipHeight = async () => {
    const res = await get('/blocks/tip/height');
    const n = Number((await res?.text())?.trim());
    if (!Number.isSafeInteger(n) || n < 0) throw new Error('bitcoin api /blocks/tip/height: not a height');
    return n;
  };
  const confirmationsOf = (status: { confirmed?: boolean; block_height?: number } | undefined, tip: number) =>
    status?.confirmed && typeof status.block_height === 'number' ? tip - status.block_height + 1 : 0;
  return {
    tipHeight,
    async tx(txid) {
      const res = await get(`/tx/${checkTxid(txid)}`);
      if (!res) return undefined;
      const t = (await res.json()) as {
        vout: { scriptpubkey_address?: string; value: number }[];
        status?: { confirmed?: boolean; block_height?: number };
      };
      const tip = t.status?.confirmed ? await tipHeight() : 0;
      return {
        vout: t.vout.map((o) => ({ address: o.scriptpubkey_address, value: o.value })),
        confirmations: confirmationsOf(t.status, tip),
      };
    },
    async outspend(txid, vout) {
      const res = await get(`/tx/${checkTxid(txid)}/outspend/${checkVout(vout)}`);
      const o = res ? ((await res.json()) as { spent?: boolean; txid?: string; vin?: number }) : undefined;
      if (!o?.spent || !o.txid) return { spent: false };
      const spender = await get(`/tx/${checkTxid(o.txid)}`);
      const t = spender ? ((await spender.json()) as { vin: { witness?: string[] }[] }) : undefined;
      return { spent: true, witness: t?.vin[o.vin ?? 0]?.witness };
    },
    async utxos(address) {
      const res = await get(`/address/${encodeURIComponent(address)}/utxo`);
      if (!res) return [];
      const list = (await res.json()) as {
        txid: string;
        vout: number;
        value: number;
        status?: { confirmed?: boolean; block_height?: number };
      }[];
      const tip = list.some((u) => u.status?.confirmed) ? await tipHeight() : 0;
      return list.map((u) => ({
        txid: u.txid,
        vout: u.vout,
        value: u.value,
        confirmations: confirmationsOf(u.status, tip),
      }));
    },
    async broadcast(hex) {
      const res = await fetchFn(`${root}/tx`, { method: 'POST', headers: { 'content-type': 'text/plain' }, body: hex });
      const text = await res.text();
      if (!res.ok) throw new Error(`bitcoin broadcast: ${text}`);
      return text.trim();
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
  const call = async <T>(method: string, params: unknown[] = []): Promise<T> => {
    const res = await fetchFn(url, {
      method: 'POST',
      headers: { authorization: auth, 'content-type': 'application/json' },
      body: JSON.stringify({ jsonrpc: '1.0', id: 'corvane', method, params }),
    });
    let body: { result?: T; error?: { message?: string } | null } | undefined;
    try {
      body = (await res.json()) as typeof body;
    } catch {
      throw new Error(`bitcoind ${method}: HTTP ${res.status}`);
    }
    if (body?.error) throw new Error(`bitcoind ${method}: ${body.error.message ?? 'error'}`);
    if (!res.ok) throw new Error(`bitcoind ${method}: HTTP ${res.status}`);
    return body?.result as T;
  };
  const sats = (coins: number) => Math.round(coins * 100_000_000);
  interface VerboseTx {
    txid: string;
    vin: { txid?: string; vout?: number; txinwitness?: string[] }[];
    vout: { value: number; n: number; scriptPubKey: { address?: string } }[];
    confirmations?: number;
  }
  const findSpender = (list: VerboseTx[], txid: string, vout: number) => {
    for (const t of list) for (const i of t.vin) if (i.txid === txid && i.vout === vout) return i;
    return undefined;
  };
  const getTx = async (txid: string): Promise<VerboseTx | undefined> => {
    try {
      return await call<VerboseTx>('getrawtransaction', [txid, true]);
    } catch (e) {
      // A node without the transaction index cannot answer for confirmed
      // transactions of others: say so rather than report "not found".
      if (/-txindex/i.test((e as Error).message))
        throw new Error('this Bitcoin Core node needs -txindex=1 to look up swap transactions');
      return undefined;
    }
  };
  return {
    tipHeight: () => call<number>('getblockcount'),
    async tx(txid) {
      const t = await getTx(checkTxid(txid));
      if (!t) return undefined;
      return {
        vout: t.vout.map((o) => ({ address: o.scriptPubKey.address, value: sats(o.value) })),
        confirmations: t.confirmations ?? 0,
      };
    },
    async outspend(txid, vout) {
      checkTxid(txid);
      checkVout(vout);
      const out = await call<unknown>('gettxout', [txid, vout, true]);
      if (out) return { spent: false };
      const pool = await call<string[]>('getrawmempool');
      for (const id of pool) {
        const t = await getTx(id);
        const i = t && findSpender([t], txid, vout);
        if (i) return { spent: true, witness: i.txinwitness };
      }
      let height = await call<number>('getblockcount');
      for (let n = 0; n < 200 && height >= 0; n++, height--) {
        const hash = await call<string>('getblockhash', [height]);
        const block = await call<{ tx: VerboseTx[] }>('getblock', [hash, 2]);
        const i = findSpender(block.tx, txid, vout);
        if (i) return { spent: true, witness: i.txinwitness };
      }
      return { spent: true, witness: undefined };
    },
    async utxos(address) {
      const tip = await call<number>('getblockcount');
      const scan = await call<{ unspents: { txid: string; vout: number; amount: number; height: number }[] }>(
        'scantxoutset',
        ['start', [`addr(${address})`]],
      );
      const found = scan.unspents.map((u) => ({
        txid: u.txid,
        vout: u.vout,
        value: sats(u.amount),
        confirmations: tip - u.height + 1,
      }));
      // The scan reads confirmed outputs only; the mempool holds the rest.
      const pool = await call<string[]>('getrawmempool');
      const poolTxs = (await Promise.all(pool.map(getTx))).filter((t): t is VerboseTx => t !== undefined);
      const spentInPool = new Set(poolTxs.flatMap((t) => t.vin.map((i) => `${i.txid}:${i.vout}`)));
      for (const t of poolTxs) {
        for (const o of t.vout) {
          if (o.scriptPubKey.address === address && !spentInPool.has(`${t.txid}:${o.n}`)) {
            found.push({ txid: t.txid, vout: o.n, value: sats(o.value), confirmations: 0 });
          }
        }
      }
      return found.filter((u) => !spentInPool.has(`${u.txid}:${u.vout}`));
    },
    broadcast: (hex) => call<string>('sendrawtransaction', [hex]),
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
  const rpc = async <T>(method: string, params: unknown[]): Promise<T> => {
    const res = await fetchFn(config.rpc, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ jsonrpc: '2.0', id: nextId++, method, params }),
    });
    let body: { result?: T; error?: { message?: string } } | undefined;
    try {
      body = (await res.json()) as typeof body;
    } catch {
      throw new Error(`ethereum ${method}: HTTP ${res.status}`);
    }
    if (body?.error) throw new Error(`ethereum ${method}: ${body.error.message ?? 'error'}`);
    return body?.result as T;
  };
  const big = (v: unknown, what: string): bigint => {
    if (typeof v !== 'string' || !/^0x[0-9a-fA-F]+$/.test(v)) throw new Error(`ethereum ${what}: not a quantity`);
    return BigInt(v);
  };
  const chainId = async () => (chain ??= big(await rpc<string>('eth_chainId', []), 'eth_chainId'));
  return {
    chainId,
    async call(to, data) {
      const out = await rpc<string>('eth_call', [{ to, data }, 'latest']);
      return fromHex(typeof out === 'string' ? out.replace(/^0x/, '') : '');
    },
    async send(account, to, data, value = 0n) {
      const id = await chainId();
      const callObj = { from: account.address, to, data, value: quantity(value) };
      const gas = (big(await rpc<string>('eth_estimateGas', [callObj]), 'eth_estimateGas') * 13n) / 10n;
      let priority = ONE_GWEI;
      try {
        priority = big(await rpc<string>('eth_maxPriorityFeePerGas', []), 'eth_maxPriorityFeePerGas');
      } catch {
        priority = ONE_GWEI;
      }
      const latest = await rpc<{ baseFeePerGas?: string }>('eth_getBlockByNumber', ['latest', false]);
      const baseFee = latest?.baseFeePerGas ? big(latest.baseFeePerGas, 'baseFeePerGas') : 0n;
      const nonce = big(
        await rpc<string>('eth_getTransactionCount', [account.address, 'pending']),
        'eth_getTransactionCount',
      );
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
        hash = await rpc<string>('eth_sendRawTransaction', [signed.raw]);
      } catch (e) {
        const m = (e as Error).message.toLowerCase();
        if (!m.includes('already known') && !m.includes('nonce too low')) throw e;
      }
      for (let i = 0; i < tries; i++) {
        const receipt = await rpc<{ status?: string; blockNumber?: string } | null>('eth_getTransactionReceipt', [
          hash,
        ]);
        if (receipt) {
          if (receipt.status !== '0x1') throw new Error(`ethereum transaction ${hash} reverted`);
          return { hash, blockNumber: Number(big(receipt.blockNumber, 'blockNumber')) };
        }
        await sleep(1000);
      }
      throw new Error(`ethereum transaction ${hash} not mined yet`);
    },
    async balance(address) {
      return big(await rpc<string>('eth_getBalance', [address, 'latest']), 'eth_getBalance');
    },
    async claimedPreimage(contract, swapId) {
      const logs = await rpc<{ data?: string }[]>('eth_getLogs', [
        { address: contract, fromBlock: '0x0', toBlock: 'latest', topics: [ETH_CLAIMED_TOPIC, swapId] },
      ]);
      const data = logs?.[0]?.data;
      if (!data) return undefined;
      const bytes = fromHex(data.replace(/^0x/, ''));
      return bytes.length >= 32 ? bytes.slice(0, 32) : undefined;
    },
    async blockTime() {
      const latest = await rpc<{ timestamp?: string }>('eth_getBlockByNumber', ['latest', false]);
      return Number(big(latest?.timestamp, 'timestamp'));
    },
  };
}

export function hexOf(bytes: Uint8Array): string {
  return `0x${toHex(bytes)}`;
}
