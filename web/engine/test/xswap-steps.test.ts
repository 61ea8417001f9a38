// The deal state machine against a scripted world: a board that may lie and
// chains that show exactly what each case sets. Each row is a role, the
// deal's state on the board, what the chains show, and the stage, note and
// error the step must leave, with what it may and may not send.
import { sha256 } from '@noble/hashes/sha2.js';
import { describe, expect, it } from 'vitest';

import { toHex } from '../../sdk/src/bytes.js';
import { btcHtlcScript, btcScriptAddress } from '../../sdk/src/crosschain/bitcoin.js';
import { btcSwapKey } from '../../sdk/src/crosschain/keys.js';
import { swapPolicyLock } from '../../sdk/src/crosschain/swap.js';
import type { Client } from '../../sdk/src/http.js';
import { createKeychain } from '../../sdk/src/keychain.js';
import { NETWORKS } from '../../sdk/src/networks.js';
import type { Transaction } from '../../sdk/src/transaction.js';
import type { BitcoinBackend, BitcoinUtxo, Outspend } from '../src/trade/swap-backends.js';
import {
  checkAmounts,
  chooseSecret,
  needsStep,
  stepRecord,
  type BoardDeal,
  type BoardOffer,
  type XswapEnv,
  type XswapRecord,
  BTC_CLAIM_BUMP_S,
  BTC_SPEND_FEE,
} from '../src/trade/xswap-steps.js';
import { BitcoinDouble } from '../../test-support/bitcoin-double.js';

const NOW_S = 1_700_000_000;
const TIP = 1_000;
const sellerSeed = new Uint8Array(64).fill(1);
const buyerSeed = new Uint8Array(64).fill(2);
const sellerKc = createKeychain(sellerSeed, { network: 'regtest', account: 0 });
const buyerKc = createKeychain(buyerSeed, { network: 'regtest', account: 0 });
const sellerPub = toHex(sellerKc.key(0).publicKeyBytes);
const buyerPub = toHex(buyerKc.key(0).publicKeyBytes);
const sellerBtc = btcSwapKey(sellerSeed, 0);
const buyerBtc = btcSwapKey(buyerSeed, 0);
const SECRET = new Uint8Array(32).fill(7);
const HASH = toHex(sha256(SECRET));
const CRVN = 500_000_000n;
const SATS = 100_000n;
const PAYOUT = 'bcrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080';
const TXA = 'a1'.repeat(32);
const FUND = 'f0'.repeat(32);

interface World {
  tip: number;
  nowS: number;
  deal: BoardDeal;
  offer: BoardOffer;
  boardDown?: boolean;
  crvnUnspent: Map<string, { txid: string; vout: number; amount: bigint; spentInMempool: boolean }[]>;
  crvnMempool: Map<string, string[]>;
  crvnTxs: Map<string, { confirmed: boolean; outputs: { address?: string; amount?: bigint }[] }>;
  crvnSent: Transaction[];
  pays: [string, bigint][];
  btcUtxos: Map<string, BitcoinUtxo[]>;
  btcOutspend: Map<string, Outspend>;
  btcConfirmations: Map<string, number>;
  btcSent: string[];
  posted: { step: string; body: Record<string, unknown> }[];
  saves: XswapRecord[];
  records: XswapRecord[];
  seen: Set<string>;
}

function newWorld(): World {
  const offer: BoardOffer = {
    id: 'xo1',
    state: 'taken',
    side: 'sell',
    counter: 'BTC',
    crvn_amount: CRVN.toString(),
    public_key: sellerPub,
    body: { maker_counter_address: `btcpub:${toHex(sellerBtc.publicKey)}`, counter_amount: SATS.toString() },
    deals: [{ id: 'xd1', state: 'taken' }],
  };
  const deal: BoardDeal = {
    id: 'xd1',
    state: 'taken',
    offer,
    take: { public_key: buyerPub, body: { taker_counter_address: `btcpub:${toHex(buyerBtc.publicKey)}` } },
    steps: [],
  };
  return {
    tip: TIP,
    nowS: NOW_S,
    deal,
    offer,
    crvnUnspent: new Map(),
    crvnMempool: new Map(),
    crvnTxs: new Map(),
    crvnSent: [],
    pays: [],
    btcUtxos: new Map(),
    btcOutspend: new Map(),
    btcConfirmations: new Map(),
    btcSent: [],
    posted: [],
    saves: [],
    records: [],
    seen: new Set(),
  };
}

function envOf(w: World, role: 'seller' | 'buyer'): XswapEnv {
  const kc = role === 'seller' ? sellerKc : buyerKc;
  const market = {
    request: async (req: { method?: string; path: string; body?: { body: Record<string, unknown> } }) => {
      if (w.boardDown) throw new Error('board unreachable');
      if (req.method === 'POST' && req.path.endsWith('/steps')) {
        w.posted.push({ step: String(req.body!.body.step), body: req.body!.body });
        return {};
      }
      if (req.path.includes('/deals/')) return w.deal;
      return w.offer;
    },
  } as unknown as Client;
  const btc: BitcoinBackend = {
    tipHeight: async () => 0,
    tx: async (txid) =>
      w.btcConfirmations.has(txid) ? { vout: [], confirmations: w.btcConfirmations.get(txid)! } : undefined,
    outspend: async (txid, vout) => w.btcOutspend.get(`${txid}:${vout}`) ?? { spent: false },
    utxos: async (a) => w.btcUtxos.get(a) ?? [],
    broadcast: async (hex) => {
      w.btcSent.push(hex);
      return 'b'.repeat(64);
    },
  };
  return {
    network: 'regtest',
    params: NETWORKS.regtest,
    btcNetwork: 'regtest',
    now: () => w.nowS * 1000,
    secret: () => SECRET.slice(),
    btcKey: () => (role === 'seller' ? sellerBtc : buyerBtc),
    ethAccount: () => {
      throw new Error('no Ethereum here');
    },
    boardKey: kc.key(0),
    boardLock: kc.lock(0),
    node: {
      tip: async () => w.tip,
      unspent: async (a) => w.crvnUnspent.get(a) ?? [],
      mempoolTxids: async (a) => w.crvnMempool.get(a) ?? [],
      tx: async (t) => w.crvnTxs.get(t),
      broadcast: async (tx) => {
        w.crvnSent.push(tx);
        return 'c'.repeat(64);
      },
    },
    market,
    bitcoin: async () => btc,
    ethereum: async () => {
      throw new Error('no Ethereum here');
    },
    pay: async (address, amount) => {
      // The record must already hold the lock address when the payment goes.
      expect(w.saves.at(-1)?.crvnLockAddress).toBe(address);
      w.pays.push([address, amount]);
      return TXA;
    },
    records: () => w.records,
    save: async (r) => {
      w.saves.push(r);
      w.records = [...w.records.filter((x) => x.id !== r.id), r];
    },
    seenHashes: () => w.seen,
    rememberHashes: async (h) => {
      for (const x of h) w.seen.add(x);
    },
  };
}

const TIMEOUT = TIP + 600;
const lockAddress = swapPolicyLock({
  buyer: buyerKc.publicKey(0),
  seller: sellerKc.publicKey(0),
  hash: Uint8Array.from(Buffer.from(HASH, 'hex')),
  timeoutHeight: TIMEOUT,
  network: NETWORKS.regtest,
}).address;

function htlcOf(locktime: number) {
  const script = btcHtlcScript({
    hash: sha256(SECRET),
    claimPubkey: sellerBtc.publicKey,
    refundPubkey: buyerBtc.publicKey,
    locktime,
  });
  return { script, address: btcScriptAddress(script, 'regtest') };
}

function baseRecord(role: 'seller' | 'buyer', extra: Partial<XswapRecord> = {}): XswapRecord {
  return {
    id: 'xd1',
    network: 'regtest',
    account: 0,
    role,
    maker: role === 'seller',
    offerId: 'xo1',
    dealId: 'xd1',
    counter: 'BTC',
    crvn: CRVN.toString(),
    amount: SATS.toString(),
    keyIndex: 0,
    salt: '00',
    btcAddress: PAYOUT,
    stage: 'taken',
    createdAt: 0,
    updatedAt: 0,
    ...extra,
  };
}

// The seller with a confirmed CRVN lock, and the buyer's HTLC locking until `locktime`.
function sellerLocked(w: World, locktime: number, extra: Partial<XswapRecord> = {}): XswapRecord {
  w.deal.hash = HASH;
  w.deal.crvn_timeout = TIMEOUT;
  w.deal.crvn_outpoint = `${TXA}:0`;
  w.deal.crvn_address = lockAddress;
  w.crvnUnspent.set(lockAddress, [{ txid: TXA, vout: 0, amount: CRVN, spentInMempool: false }]);
  const { address } = htlcOf(locktime);
  w.deal.steps = [
    {
      kind: 'counter_locked',
      body: { step: 'counter_locked', txid: FUND, locator: `${address}:0`, timeout_unix: locktime },
    },
  ];
  return baseRecord('seller', {
    stage: 'crvn_locked',
    hash: HASH,
    crvnTimeout: TIMEOUT,
    crvnLockAddress: lockAddress,
    crvnLockTx: TXA,
    crvnOutpoint: `${TXA}:0`,
    otherKey: buyerPub,
    ...extra,
  });
}

function buyerLocked(w: World, locktime: number, extra: Partial<XswapRecord> = {}): XswapRecord {
  const { script, address } = htlcOf(locktime);
  w.crvnUnspent.set(lockAddress, [{ txid: TXA, vout: 0, amount: CRVN, spentInMempool: false }]);
  w.btcUtxos.set(address, [{ txid: FUND, vout: 0, value: Number(SATS), confirmations: 3 }]);
  w.deal.state = 'counter_locked';
  w.deal.hash = HASH;
  return baseRecord('buyer', {
    stage: 'counter_locked',
    hash: HASH,
    crvnTimeout: TIMEOUT,
    crvnLockAddress: lockAddress,
    crvnOutpoint: `${TXA}:0`,
    counterLocktime: locktime,
    btcScript: toHex(script),
    btcHtlcAddress: address,
    btcFunding: { txid: FUND, vout: 0, value: Number(SATS) },
    otherKey: sellerPub,
    ...extra,
  });
}

interface Row {
  name: string;
  role: 'seller' | 'buyer';
  setup: (w: World) => XswapRecord;
  stage: string;
  note?: string | RegExp;
  error?: string | RegExp;
  sends?: { pays?: number; crvn?: number; btc?: number; posted?: string[] };
}

const later = NOW_S + 20_000;

const rows: Row[] = [
  // ---- seller
  {
    name: 'seller: deal taken, nothing locked: pays the lock once',
    role: 'seller',
    setup: () => baseRecord('seller'),
    stage: 'taken',
    note: 'CRVN locked; waiting for a confirmation',
    sends: { pays: 1, posted: [] },
  },
  {
    name: 'seller: crash after paying the lock: the chain shows it and nothing is paid again',
    role: 'seller',
    setup: (w) => {
      w.crvnMempool.set(lockAddress, [TXA]);
      w.crvnTxs.set(TXA, { confirmed: false, outputs: [{ address: lockAddress, amount: CRVN }] });
      return baseRecord('seller', {
        hash: HASH,
        crvnTimeout: TIMEOUT,
        crvnLockAddress: lockAddress,
        otherKey: buyerPub,
      });
    },
    stage: 'taken',
    note: 'CRVN locked; waiting for a confirmation',
    sends: { pays: 0 },
  },
  {
    name: 'seller: the deal expired with the lock address chosen but nothing paid: fails without paying',
    role: 'seller',
    setup: (w) => {
      w.deal.state = 'expired';
      return baseRecord('seller', {
        hash: HASH,
        crvnTimeout: TIMEOUT,
        crvnLockAddress: lockAddress,
        otherKey: buyerPub,
      });
    },
    stage: 'failed',
    note: 'the deal expired before the CRVN was locked',
    sends: { pays: 0 },
  },
  {
    name: 'seller: lock in the mempool: "crvn_locked" waits for the confirmation',
    role: 'seller',
    setup: (w) => {
      w.crvnTxs.set(TXA, { confirmed: false, outputs: [{ address: lockAddress, amount: CRVN }] });
      return baseRecord('seller', {
        hash: HASH,
        crvnTimeout: TIMEOUT,
        crvnLockAddress: lockAddress,
        crvnLockTx: TXA,
        otherKey: buyerPub,
      });
    },
    stage: 'taken',
    sends: { pays: 0, posted: [] },
  },
  {
    name: 'seller: lock confirmed: posts "crvn_locked"',
    role: 'seller',
    setup: (w) => {
      w.crvnTxs.set(TXA, {
        confirmed: true,
        outputs: [
          { address: 'other', amount: 1n },
          { address: lockAddress, amount: CRVN },
        ],
      });
      return baseRecord('seller', {
        hash: HASH,
        crvnTimeout: TIMEOUT,
        crvnLockAddress: lockAddress,
        crvnLockTx: TXA,
        otherKey: buyerPub,
      });
    },
    stage: 'crvn_locked',
    note: 'waiting for the buyer to lock BTC',
    sends: { posted: ['crvn_locked'] },
  },
  {
    name: 'seller: the buyer funded in the mempool only: no claim',
    role: 'seller',
    setup: (w) => {
      const r = sellerLocked(w, later);
      w.deal.state = 'counter_locked';
      w.btcUtxos.set(htlcOf(later).address, [{ txid: FUND, vout: 0, value: Number(SATS), confirmations: 0 }]);
      return r;
    },
    stage: 'crvn_locked',
    note: "the buyer's BTC is in the mempool; waiting for a confirmation",
    sends: { btc: 0 },
  },
  {
    name: 'seller: the buyer funded too little: keeps waiting, no claim',
    role: 'seller',
    setup: (w) => {
      const r = sellerLocked(w, later);
      w.deal.state = 'counter_locked';
      w.btcUtxos.set(htlcOf(later).address, [{ txid: FUND, vout: 0, value: Number(SATS) - 1, confirmations: 5 }]);
      return r;
    },
    stage: 'crvn_locked',
    note: "waiting to see the buyer's BTC on Bitcoin",
    sends: { btc: 0 },
  },
  {
    name: 'seller: confirmed funding with time to spare: claims and posts the secret',
    role: 'seller',
    setup: (w) => {
      const r = sellerLocked(w, later);
      w.deal.state = 'counter_locked';
      w.btcUtxos.set(htlcOf(later).address, [{ txid: FUND, vout: 0, value: Number(SATS), confirmations: 1 }]);
      return r;
    },
    stage: 'counter_claimed',
    note: 'BTC claimed; the buyer now claims the CRVN',
    sends: { btc: 1, posted: ['secret'] },
  },
  {
    name: "seller: the buyer's lock ends within the margin: reveals nothing",
    role: 'seller',
    setup: (w) => {
      const r = sellerLocked(w, NOW_S + 1_800);
      w.deal.state = 'counter_locked';
      w.btcUtxos.set(htlcOf(NOW_S + 1_800).address, [{ txid: FUND, vout: 0, value: Number(SATS), confirmations: 1 }]);
      return r;
    },
    stage: 'failed',
    error: "the buyer's BTC lock ends too soon to claim it safely",
    sends: { btc: 0, posted: [] },
  },
  {
    name: 'seller: the buyer locked another script',
    role: 'seller',
    setup: (w) => {
      const r = sellerLocked(w, later);
      w.deal.state = 'counter_locked';
      w.deal.steps![0]!.body!.locator = 'bcrt1qother:0';
      return r;
    },
    stage: 'failed',
    error: "the buyer's Bitcoin lock is not the agreed script (bcrt1qother)",
    sends: { btc: 0 },
  },
  {
    name: 'seller: the board says "completed" but no chain shows a claim: not done',
    role: 'seller',
    setup: (w) => {
      const r = sellerLocked(w, later);
      w.deal.state = 'completed';
      return r;
    },
    stage: 'crvn_locked',
    sends: { btc: 0, crvn: 0 },
  },
  {
    name: 'seller: claim confirmed and the CRVN lock spent: done',
    role: 'seller',
    setup: (w) => {
      const r = sellerLocked(w, later, { stage: 'counter_claimed', counterClaimTx: 'd'.repeat(64) });
      w.btcConfirmations.set('d'.repeat(64), 1);
      w.crvnUnspent.set(lockAddress, []);
      return r;
    },
    stage: 'done',
    note: 'the buyer claimed the CRVN; the BTC is yours',
  },
  {
    name: 'seller: claim not yet confirmed: not done',
    role: 'seller',
    setup: (w) => {
      const r = sellerLocked(w, later, { stage: 'counter_claimed', counterClaimTx: 'd'.repeat(64) });
      w.btcConfirmations.set('d'.repeat(64), 0);
      w.crvnUnspent.set(lockAddress, []);
      return r;
    },
    stage: 'counter_claimed',
  },
  ...(['timed_out', 'crvn_locked', 'counter_locked', 'secret_revealed', 'expired', 'completed', 'taken'] as const).map(
    (state): Row => ({
      name: `seller: CRVN timeout reached with the deal "${state}": refunds`,
      role: 'seller',
      setup: (w) => {
        const r = sellerLocked(w, later);
        w.deal.state = state;
        w.tip = TIMEOUT;
        return r;
      },
      stage: 'refunded',
      note: 'the CRVN came back after the timeout',
      sends: { crvn: 1, btc: 0 },
    }),
  ),
  {
    name: 'seller: a failed deal still refunds after the timeout, with the board gone',
    role: 'seller',
    setup: (w) => {
      const r = sellerLocked(w, later, { stage: 'failed' });
      w.boardDown = true;
      w.tip = TIMEOUT + 5;
      return r;
    },
    stage: 'refunded',
    sends: { crvn: 1 },
  },
  {
    name: 'seller: before the timeout the board being gone is an error, not a change',
    role: 'seller',
    setup: (w) => {
      const r = sellerLocked(w, later);
      w.boardDown = true;
      return r;
    },
    stage: 'crvn_locked',
    error: 'board unreachable',
  },
  // ---- buyer
  {
    name: 'buyer: deal taken: waits for the seller',
    role: 'buyer',
    setup: () => baseRecord('buyer', { stage: 'listed', dealId: undefined }),
    stage: 'taken',
    note: 'waiting for the seller to lock CRVN',
  },
  {
    name: 'buyer: deal expired before any lock: failed',
    role: 'buyer',
    setup: (w) => {
      w.deal.state = 'expired';
      return baseRecord('buyer');
    },
    stage: 'failed',
    note: 'the seller did not lock CRVN in time',
  },
  ...(
    [
      [TIP + 600, 'awaiting_payment', undefined],
      // 9 hours 10 minutes is the least: 25,200 + 7,800 seconds.
      [TIP + Math.ceil(33_000 / 120) + 1, 'awaiting_payment', undefined],
      [TIP + Math.floor(33_000 / 120) - 1, 'failed', 'too little time left on the CRVN lock to lock safely'],
    ] as const
  ).map(([timeout, stage, error]): Row => ({
    name: `buyer: a CRVN lock ${timeout - TIP} blocks from its timeout: ${stage}`,
    role: 'buyer',
    setup: (w) => {
      const address = swapPolicyLock({
        buyer: buyerKc.publicKey(0),
        seller: sellerKc.publicKey(0),
        hash: sha256(SECRET),
        timeoutHeight: timeout,
        network: NETWORKS.regtest,
      }).address;
      Object.assign(w.deal, {
        state: 'crvn_locked',
        hash: HASH,
        crvn_timeout: timeout,
        crvn_outpoint: `${TXA}:0`,
        crvn_address: address,
      });
      w.crvnUnspent.set(address, [{ txid: TXA, vout: 0, amount: CRVN, spentInMempool: false }]);
      return baseRecord('buyer');
    },
    stage,
    ...(error ? { error } : {}),
  })),
  {
    name: 'buyer: the deal names a CRVN lock not for this wallet',
    role: 'buyer',
    setup: (w) => {
      Object.assign(w.deal, {
        state: 'crvn_locked',
        hash: HASH,
        crvn_timeout: TIMEOUT,
        crvn_outpoint: `${TXA}:0`,
        crvn_address: 'rcrvn1elsewhere',
      });
      return baseRecord('buyer');
    },
    stage: 'failed',
    error: 'the CRVN lock is not for this wallet',
  },
  {
    name: 'buyer: the CRVN lock holds less than the amount: waits',
    role: 'buyer',
    setup: (w) => {
      Object.assign(w.deal, {
        state: 'crvn_locked',
        hash: HASH,
        crvn_timeout: TIMEOUT,
        crvn_outpoint: `${TXA}:0`,
        crvn_address: lockAddress,
      });
      w.crvnUnspent.set(lockAddress, [{ txid: TXA, vout: 0, amount: CRVN - 1n, spentInMempool: false }]);
      return baseRecord('buyer');
    },
    stage: 'taken',
    note: 'waiting to see the CRVN lock',
  },
  {
    name: 'buyer: the board shows a wrong preimage and the chain nothing: no claim',
    role: 'buyer',
    setup: (w) => {
      const r = buyerLocked(w, later);
      w.deal.preimage = '00'.repeat(32);
      return r;
    },
    stage: 'counter_locked',
    sends: { crvn: 0 },
  },
  {
    name: 'buyer: the board shows a wrong preimage, the claim witness the right one: claims',
    role: 'buyer',
    setup: (w) => {
      const r = buyerLocked(w, later);
      w.deal.preimage = '00'.repeat(32);
      w.btcOutspend.set(`${FUND}:0`, { spent: true, witness: ['30'.repeat(70), toHex(SECRET), '01'] });
      return r;
    },
    stage: 'counter_locked',
    note: 'CRVN claim sent; waiting for a confirmation',
    sends: { crvn: 1 },
  },
  {
    name: 'buyer: the right preimage on the board: claims',
    role: 'buyer',
    setup: (w) => {
      const r = buyerLocked(w, later);
      w.deal.preimage = toHex(SECRET);
      return r;
    },
    stage: 'counter_locked',
    sends: { crvn: 1 },
  },
  {
    name: 'buyer: the board says "completed" without a preimage anywhere: nothing',
    role: 'buyer',
    setup: (w) => {
      const r = buyerLocked(w, later);
      w.deal.state = 'completed';
      return r;
    },
    stage: 'counter_locked',
    sends: { crvn: 0, btc: 0 },
  },
  {
    name: 'buyer: claim confirmed: done',
    role: 'buyer',
    setup: (w) => {
      w.crvnTxs.set('e'.repeat(64), { confirmed: true, outputs: [] });
      return buyerLocked(w, later, { crvnClaimTxid: 'e'.repeat(64) });
    },
    stage: 'done',
    note: 'CRVN claimed',
  },
  {
    name: 'buyer: the seller never reveals: refunds once the locktime is an hour past',
    role: 'buyer',
    setup: (w) => buyerLocked(w, NOW_S - 3_600),
    stage: 'refunded',
    note: 'the BTC came back after its locktime',
    sends: { btc: 1 },
  },
  {
    name: 'buyer: locktime passed by less than the margin: waits',
    role: 'buyer',
    setup: (w) => buyerLocked(w, NOW_S - 3_599),
    stage: 'counter_locked',
    sends: { btc: 0 },
  },
  {
    name: 'buyer: never funded: fails after the locktime',
    role: 'buyer',
    setup: (w) => {
      const r = buyerLocked(w, NOW_S - 4_000, { stage: 'awaiting_payment', btcFunding: undefined });
      w.btcUtxos.clear();
      return r;
    },
    stage: 'failed',
    note: 'the BTC was not paid before its locktime',
  },
  {
    name: 'buyer: funded too little: refunds it after the locktime',
    role: 'buyer',
    setup: (w) => {
      const r = buyerLocked(w, NOW_S - 4_000, { stage: 'awaiting_payment', btcFunding: undefined });
      w.btcUtxos.set(r.btcHtlcAddress!, [{ txid: FUND, vout: 1, value: 50_000, confirmations: 2 }]);
      return r;
    },
    stage: 'refunded',
    sends: { btc: 1, posted: [] },
  },
  {
    name: 'buyer: a late payment to a failed deal still comes back',
    role: 'buyer',
    setup: (w) => {
      const r = buyerLocked(w, NOW_S - 4_000, { stage: 'failed', btcFunding: undefined });
      w.btcUtxos.set(r.btcHtlcAddress!, [{ txid: FUND, vout: 1, value: 50_000, confirmations: 2 }]);
      return r;
    },
    stage: 'refunded',
    sends: { btc: 1 },
  },
];

describe('one step per role, deal state and chain state', () => {
  it.each(rows)('$name', async (row) => {
    const w = newWorld();
    const record = row.setup(w);
    w.records = [record];
    const env = envOf(w, row.role);
    let r: XswapRecord;
    try {
      r = await stepRecord(env, record, { freshSalt: () => 'ff' });
    } catch (e) {
      r = { ...(w.records.find((x) => x.id === record.id) ?? record), error: (e as Error).message };
    }
    expect(r.stage).toBe(row.stage);
    if (row.note !== undefined)
      expect(r.note).toEqual(row.note instanceof RegExp ? expect.stringMatching(row.note) : row.note);
    if (row.error !== undefined) expect(r.error).toBe(row.error);
    else expect(r.error).toBeUndefined();
    const s = row.sends ?? {};
    if (s.pays !== undefined) expect(w.pays.length).toBe(s.pays);
    if (s.crvn !== undefined) expect(w.crvnSent.length).toBe(s.crvn);
    if (s.btc !== undefined) expect(w.btcSent.length).toBe(s.btc);
    if (s.posted !== undefined) expect(w.posted.map((p) => p.step)).toEqual(s.posted);
    // The saved record is what the step returned.
    if (w.saves.length) expect(w.saves.at(-1)).toMatchObject({ stage: r.stage });
  });
});

describe('the spends the steps build', () => {
  it('a CRVN refund waits for the timeout height and a claim carries the preimage', async () => {
    const w = newWorld();
    const record = sellerLocked(w, later);
    w.tip = TIMEOUT;
    w.records = [record];
    await stepRecord(envOf(w, 'seller'), record, { freshSalt: () => 'ff' });
    const refund = w.crvnSent[0]!;
    expect(refund.lockTime).toBe(TIMEOUT);
    expect(refund.inputs[0]!.sequence).toBe(0xfffffffe);
    expect(refund.outputs[0]!.amount).toBe(CRVN - 2_000_000n);

    const b = newWorld();
    const br = buyerLocked(b, later);
    b.deal.preimage = toHex(SECRET);
    b.records = [br];
    await stepRecord(envOf(b, 'buyer'), br, { freshSalt: () => 'ff' });
    const claim = b.crvnSent[0]!;
    expect(claim.lockTime).toBe(0);
    expect(claim.inputs[0]!.sequence).toBe(0xffffffff);
    expect(claim.witnesses[0]!.some((i) => toHex(i) === toHex(SECRET))).toBe(true);
  });

  it('a repeat after a crash re-sends the stored claim, never a new one', async () => {
    const w = newWorld();
    const record = buyerLocked(w, later);
    w.deal.preimage = toHex(SECRET);
    w.records = [record];
    const env = envOf(w, 'buyer');
    const first = await stepRecord(env, record, { freshSalt: () => 'ff' });
    expect(first.crvnClaimHex).toBeDefined();
    // The lock now shows as spent by the claim in the mempool; a second run
    // posts the very same transaction.
    w.crvnUnspent.set(lockAddress, []);
    const second = await stepRecord(env, first, { freshSalt: () => 'ff' });
    expect(w.crvnSent).toHaveLength(2);
    expect(toHex(Uint8Array.from(w.crvnSent[1]!.witnesses[0]!.flat()))).toBe(
      toHex(Uint8Array.from(w.crvnSent[0]!.witnesses[0]!.flat())),
    );
    expect(second.crvnClaimTxid).toBe(first.crvnClaimTxid);
  });
});

describe('the seller keeps its Bitcoin claim going', () => {
  it('sends the claim again after the Bitcoin service lost it, and bumps its fee as the refund time nears', async () => {
    const w = newWorld();
    const btc = new BitcoinDouble();
    const record = sellerLocked(w, later);
    w.deal.state = 'counter_locked';
    btc.fund(htlcOf(later).address, { txid: FUND, vout: 0, value: Number(SATS), confirmations: 1 });
    w.records = [record];
    const env = { ...envOf(w, 'seller'), bitcoin: async () => btc };
    btc.loseNext();
    let r = await stepRecord(env, record, { freshSalt: () => 'ff' });
    expect(r).toMatchObject({ stage: 'counter_claimed', btcClaimHex: btc.sent[0] });
    expect(btc.inMempool(r.counterClaimTx!)).toBe(false);

    // The next run finds the claim nowhere and sends the very same one again.
    r = await stepRecord(env, r, { freshSalt: () => 'ff' });
    expect(btc.sent).toHaveLength(2);
    expect(btc.sent[1]).toBe(btc.sent[0]);
    expect(btc.inMempool(r.counterClaimTx!)).toBe(true);

    // Not mined, and the buyer's locktime is near: twice the fee, and said.
    w.nowS = later - BTC_CLAIM_BUMP_S + 60;
    const first = r.counterClaimTx!;
    r = await stepRecord(env, r, { freshSalt: () => 'ff' });
    expect(r.btcClaimFee).toBe((2n * BTC_SPEND_FEE).toString());
    expect(r.counterClaimTx).not.toBe(first);
    expect(r.btcClaimTxids).toEqual([first, r.counterClaimTx]);
    expect(r.note).toMatch(/^the BTC claim is not confirmed and the buyer may take the BTC back in \d+ min/);
    expect(btc.inMempool(r.counterClaimTx!)).toBe(true);
    // Bumped once per interval, not on every run.
    r = await stepRecord(env, r, { freshSalt: () => 'ff' });
    expect(r.btcClaimFee).toBe((2n * BTC_SPEND_FEE).toString());

    btc.mine();
    w.crvnUnspent.set(lockAddress, []);
    r = await stepRecord(env, r, { freshSalt: () => 'ff' });
    expect(r.stage).toBe('done');
  });
});

describe('secrets and amounts', () => {
  it('never takes a hash a record has or the board has shown', async () => {
    const w = newWorld();
    const env = envOf(w, 'seller');
    const secrets: Record<string, Uint8Array> = {
      s1: new Uint8Array(32).fill(1),
      s2: new Uint8Array(32).fill(2),
      s3: new Uint8Array(32).fill(3),
    };
    const hashOf = (s: string) => toHex(sha256(secrets[s]!));
    w.records = [baseRecord('seller', { id: 'old', hash: hashOf('s1') })];
    w.seen.add(hashOf('s2'));
    const r = baseRecord('seller', { salt: 's1' });
    let n = 1;
    await chooseSecret({ ...env, secret: (x) => secrets[x.salt]!.slice() }, r, () => `s${++n}`);
    expect(r.salt).toBe('s3');
    expect(r.hash).toBe(hashOf('s3'));
  });

  it('a record that only failed before locking is left alone; one with coins locked is not', () => {
    expect(needsStep(baseRecord('seller', { stage: 'failed' }))).toBe(false);
    expect(needsStep(baseRecord('seller', { stage: 'failed', crvnLockTx: TXA }))).toBe(true);
    expect(needsStep(baseRecord('seller', { stage: 'failed', crvnLockTx: TXA, crvnRefundTxid: TXA }))).toBe(false);
    expect(needsStep(baseRecord('buyer', { stage: 'failed', btcHtlcAddress: 'x' }))).toBe(true);
    expect(needsStep(baseRecord('buyer', { stage: 'done' }))).toBe(false);
  });

  it.each([
    ['BTC', 3_000_000n, 2_046n, undefined],
    ['BTC', 3_000_000n, 2_045n, 'the BTC amount is too small to claim or refund'],
    ['BTC', 2_999_999n, 10_000n, 'the CRVN amount is too small to claim or refund'],
    ['ETH', 3_000_000n, 1n, undefined],
    ['USDC', 3_000_000n, 0n, 'the USDC amount must be positive'],
  ] as const)('%s: %s CRVN against %s', (counter, crvn, amount, error) => {
    const run = () => checkAmounts(counter, crvn, amount);
    if (error) expect(run).toThrow(error);
    else expect(run).not.toThrow();
  });
});
