// The swap backends against real local chains: the regtest stand-in (served
// as Esplora and as Bitcoin Core) and ganache with the swap contract.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { toHex } from '../../sdk/src/bytes.js';
import {
  btcHtlcScript,
  btcScriptAddress,
  btcSpendHtlc,
  findHashPreimage,
  type BitcoinNetwork,
} from '../../sdk/src/crosschain/bitcoin.js';
import {
  decodeEthSwap,
  erc20ApproveCall,
  erc20BalanceOfCall,
  ethClaimCall,
  ethLockCall,
  ethRefundCall,
  ethSwapId,
  ethSwapsCall,
} from '../../sdk/src/crosschain/ethereum.js';
import { btcSwapKey, ethSwapAccount } from '../../sdk/src/crosschain/keys.js';
import { sha256Hash } from '../../sdk/src/hash.js';
import { MAX_ANSWER_BYTES } from '../../sdk/src/http.js';
import {
  bitcoinBackend,
  ethereumBackend,
  isAlreadyKnown,
  redactBitcoinApi,
  type BitcoinBackend,
  type EthereumBackend,
  type Fetch,
} from '../src/trade/swap-backends.js';
import { startBitcoinChain, type BitcoinChain } from '../../../testing/chains/bitcoin.js';
import { startEthereumChain, type EthereumChain } from '../../../testing/chains/ethereum.js';

const seed = new Uint8Array(64).fill(0x21);
const claimer = btcSwapKey(seed, 0);
const refunder = btcSwapKey(seed, 1);
const secret = new Uint8Array(32).fill(0x42);
const hash = sha256Hash(secret);
const NET: BitcoinNetwork = 'regtest';
const payout = 'bcrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080';

function caught(p: Promise<unknown>): Promise<Error> {
  return p.then(
    () => {
      throw new Error('expected a failure');
    },
    (e: Error) => e,
  );
}

let btc: BitcoinChain;
beforeAll(async () => {
  btc = await startBitcoinChain();
});
afterAll(async () => {
  await btc?.stop();
});

describe.each(['esplora', 'core'] as const)('Bitcoin through %s', (kind) => {
  const backend = (): BitcoinBackend =>
    bitcoinBackend(kind === 'esplora' ? `${btc.esplora}/` : `core:${btc.core}`, fetch as Fetch);

  it('reads heights, outputs and their confirmations', async () => {
    const b = backend();
    const addr = btcScriptAddress(new Uint8Array([kind.length, 1, 2]), NET);
    const funded = btc.fund(addr, 50_000n);
    expect((await b.utxos(addr)).map((u) => [u.txid, u.confirmations])).toEqual([[funded.txid, 0]]);
    btc.mine(2);
    expect(await b.tipHeight()).toBe(btc.tipHeight());
    expect(await b.utxos(addr)).toEqual([{ txid: funded.txid, vout: 0, value: 50_000, confirmations: 2 }]);
    const tx = await b.tx(funded.txid);
    expect(tx).toEqual({ vout: [{ address: addr, value: 50_000 }], confirmations: 2 });
    expect(await b.tx('00'.repeat(32))).toBeUndefined();
    expect(await b.outspend(funded.txid, 0)).toEqual({ spent: false });
  });

  it('an HTLC is claimed with the secret, which the buyer then reads from the witness', async () => {
    const b = backend();
    const script = btcHtlcScript({
      hash,
      claimPubkey: claimer.publicKey,
      refundPubkey: refunder.publicKey,
      locktime: 2_000_000_000,
    });
    const addr = btcScriptAddress(script, NET);
    const funded = btc.fund(addr, 100_000n);
    btc.mine(1);
    const claim = btcSpendHtlc({
      txid: funded.txid,
      vout: 0,
      amount: 100_000n,
      script,
      to: payout,
      fee: 1_000n,
      key: claimer,
      mode: 'claim',
      preimage: secret,
    });
    expect(await b.broadcast(claim.hex)).toBe(claim.txid);
    const second = await caught(b.broadcast(claim.hex));
    expect(isAlreadyKnown(second.message)).toBe(true);
    const spend = await b.outspend(funded.txid, 0);
    expect(spend.spent).toBe(true);
    const items = spend.spent ? (spend.witness ?? []).map((h) => Uint8Array.from(Buffer.from(h, 'hex'))) : [];
    expect(findHashPreimage(items, hash)).toEqual(secret);
    btc.mine(1);
    expect((await b.outspend(funded.txid, 0)).spent).toBe(true);
    expect((await b.tx(claim.txid))?.vout[0]).toEqual({ address: payout, value: 99_000 });
  });

  it('an HTLC refunds only after its locktime, and never to a wrong secret', async () => {
    const b = backend();
    // Each run's locktime lies beyond the clock the runs before it moved on.
    const locktime = kind === 'core' ? 1_900_000_000 : 1_800_000_000;
    const script = btcHtlcScript({ hash, claimPubkey: claimer.publicKey, refundPubkey: refunder.publicKey, locktime });
    const funded = btc.fund(btcScriptAddress(script, NET), 80_000n);
    btc.mine(1);
    const wrong = btcSpendHtlc({
      txid: funded.txid,
      vout: 0,
      amount: 80_000n,
      script,
      to: payout,
      fee: 500n,
      key: claimer,
      mode: 'claim',
      preimage: new Uint8Array(32),
    });
    expect((await caught(b.broadcast(wrong.hex))).message).toMatch(/EQUALVERIFY/);
    const byClaimKey = btcSpendHtlc({
      txid: funded.txid,
      vout: 0,
      amount: 80_000n,
      script,
      to: payout,
      fee: 500n,
      key: claimer,
      mode: 'refund',
      locktime,
    });
    const refund = btcSpendHtlc({
      txid: funded.txid,
      vout: 0,
      amount: 80_000n,
      script,
      to: payout,
      fee: 500n,
      key: refunder,
      mode: 'refund',
      locktime,
    });
    expect((await caught(b.broadcast(refund.hex))).message).toMatch(/non-final/);
    btc.mine(12, locktime + 10_000);
    expect((await caught(b.broadcast(byClaimKey.hex))).message).toMatch(/Signature must be zero for failed CHECK/);
    expect(await b.broadcast(refund.hex)).toBe(refund.txid);
    expect((await b.outspend(funded.txid, 0)).spent).toBe(true);
  });

  it('names the failing call in its errors', async () => {
    const broken: Fetch = async () => new Response('nope', { status: 503 });
    const e = await caught(bitcoinBackend(kind === 'esplora' ? btc.esplora : `core:${btc.core}`, broken).tipHeight());
    expect(e.message).toBe(
      kind === 'esplora' ? 'bitcoin api /blocks/tip/height: 503' : 'bitcoind getblockcount: HTTP 503',
    );
  });
});

describe('Bitcoin Core settings', () => {
  it('authenticates with a percent-encoded password and never shows it', async () => {
    expect(btc.core).toContain('p%40ss%3Aword');
    const b = bitcoinBackend(`core:${btc.core}`, fetch as Fetch);
    expect(await b.tipHeight()).toBe(btc.tipHeight());
    const wrong = bitcoinBackend(`core:${btc.core.replace('p%40ss', 'x')}`, fetch as Fetch);
    expect((await caught(wrong.tipHeight())).message).toMatch(/^bitcoind getblockcount: HTTP 401$/);
    expect(redactBitcoinApi(`core:${btc.core}`)).not.toContain('word');
    expect(redactBitcoinApi(`core:${btc.core}`)).toContain('swap:***@');
  });

  it("counts a second broadcast as known only on the nodes' exact reasons", () => {
    expect(isAlreadyKnown('sendrawtransaction RPC error: {"code":-27,"message":"txn-already-in-mempool"}')).toBe(true);
    expect(isAlreadyKnown('bitcoind sendrawtransaction: Transaction outputs already in utxo set')).toBe(true);
    expect(isAlreadyKnown('bad-txns-inputs-missingorspent (already spent)')).toBe(false);
    expect(isAlreadyKnown('unknown script')).toBe(false);
  });
});

describe('Ethereum', () => {
  let eth: EthereumChain;
  const buyer = ethSwapAccount(seed, 0);
  const seller = ethSwapAccount(seed, 1);
  const noSleep = { sleep: async () => {} };
  beforeAll(async () => {
    eth = await startEthereumChain();
    await eth.fund(buyer.address, 10n ** 19n);
    await eth.fund(seller.address, 10n ** 19n);
  }, 60_000);
  afterAll(async () => {
    await eth?.stop();
  });
  const backend = (f: Fetch = fetch as Fetch) =>
    ethereumBackend({ rpc: eth.rpc, htlc: eth.htlc, usdc: eth.usdc }, f, noSleep);

  async function lockEther(amount: bigint, deadline: number) {
    const b = backend();
    const sent = await b.send(
      seller,
      eth.htlc,
      ethLockCall({ recipient: buyer.address, amount, hash, deadline }),
      amount,
    );
    const id = ethSwapId({
      chainId: await b.chainId(),
      contract: eth.htlc,
      sender: seller.address,
      recipient: buyer.address,
      amount,
      hash,
      deadline,
    });
    return { sent, id };
  }

  it('locks ether with an EIP-1559 transaction and the buyer claims it with the secret', async () => {
    const b = backend();
    expect(await b.chainId()).toBe(31_337n);
    const now = await b.blockTime();
    const { sent, id } = await lockEther(10n ** 17n, now + 3600);
    expect(sent.blockNumber).toBeGreaterThan(0);
    expect(decodeEthSwap(await b.call(eth.htlc, ethSwapsCall(id)))).toMatchObject({
      state: 'locked',
      amount: 10n ** 17n,
      hash: toHex(hash),
    });
    expect(await b.claimedPreimage(eth.htlc, id)).toBeUndefined();
    const before = await b.balance(buyer.address);
    await b.send(buyer, eth.htlc, ethClaimCall(id, secret));
    expect(await b.claimedPreimage(eth.htlc, id)).toEqual(secret);
    expect(decodeEthSwap(await b.call(eth.htlc, ethSwapsCall(id)))?.state).toBe('claimed');
    expect((await b.balance(buyer.address)) - before).toBeGreaterThan(9n * 10n ** 16n);
  });

  it('refunds only after the deadline; an early refund is reported as reverted', async () => {
    const b = backend();
    const now = await b.blockTime();
    const { id } = await lockEther(5n * 10n ** 16n, now + 600);
    expect((await caught(b.send(seller, eth.htlc, ethRefundCall(id)))).message).toMatch(
      /^ethereum (eth_estimateGas: .*too early|transaction 0x[0-9a-f]+ reverted)/,
    );
    await eth.increaseTime(601);
    await b.send(seller, eth.htlc, ethRefundCall(id));
    expect(decodeEthSwap(await b.call(eth.htlc, ethSwapsCall(id)))?.state).toBe('refunded');
  });

  it('locks and claims the token', async () => {
    const b = backend();
    await eth.mintUsdc(seller.address, 5_000_000n);
    await b.send(seller, eth.usdc, erc20ApproveCall(eth.htlc, 2_000_000n));
    const deadline = (await b.blockTime()) + 3600;
    await b.send(
      seller,
      eth.htlc,
      ethLockCall({ recipient: buyer.address, token: eth.usdc, amount: 2_000_000n, hash, deadline }),
    );
    const id = ethSwapId({
      chainId: 31_337n,
      contract: eth.htlc,
      sender: seller.address,
      recipient: buyer.address,
      token: eth.usdc,
      amount: 2_000_000n,
      hash,
      deadline,
    });
    await b.send(buyer, eth.htlc, ethClaimCall(id, secret));
    const bal = await b.call(eth.usdc, erc20BalanceOfCall(buyer.address));
    expect(BigInt(`0x${toHex(bal)}`)).toBe(2_000_000n);
  });

  it('falls back to a 1 gwei tip and takes "already known" as sent', async () => {
    const calls: string[] = [];
    let rawSeen = 0;
    const picky: Fetch = async (url, init) => {
      const body = JSON.parse(String(init?.body)) as { id: number; method: string };
      calls.push(body.method);
      if (body.method === 'eth_maxPriorityFeePerGas') {
        return Response.json({ jsonrpc: '2.0', id: body.id, error: { code: -32601, message: 'method not found' } });
      }
      const res = await fetch(url, init);
      if (body.method === 'eth_sendRawTransaction' && rawSeen++ === 0) {
        // The node took it, but the answer says it has it already.
        await res.text();
        return Response.json({ jsonrpc: '2.0', id: body.id, error: { code: -32000, message: 'Already Known' } });
      }
      return res;
    };
    const b = backend(picky);
    const sent = await b.send(seller, buyer.address, '0x', 12345n);
    const tx = await eth.request<{ maxPriorityFeePerGas: string }>('eth_getTransactionByHash', [sent.hash]);
    expect(BigInt(tx.maxPriorityFeePerGas)).toBe(1_000_000_000n);
    expect(calls).toContain('eth_getTransactionReceipt');
  });

  it('gives up on a transaction that is never mined', async () => {
    const never: Fetch = async (url, init) => {
      const body = JSON.parse(String(init?.body)) as { id: number; method: string };
      if (body.method === 'eth_getTransactionReceipt')
        return Response.json({ jsonrpc: '2.0', id: body.id, result: null });
      return fetch(url, init);
    };
    const b = ethereumBackend({ rpc: eth.rpc, htlc: eth.htlc, usdc: '' }, never, { ...noSleep, receiptTries: 3 });
    expect((await caught(b.send(seller, buyer.address, '0x', 1n))).message).toMatch(
      /^ethereum transaction 0x[0-9a-f]{64} not mined yet$/,
    );
  });
});

describe('a server that lies', () => {
  // What the lying server has pulled of an endless body so far.
  let pulled = 0;
  const endless = (status = 200) =>
    new Response(
      new ReadableStream<Uint8Array>({
        pull(c) {
          const chunk = new Uint8Array(64 * 1024).fill(0x20);
          pulled += chunk.length;
          c.enqueue(chunk);
        },
      }),
      { status },
    );
  type Answers = Record<string, unknown>;
  const answer = (a: unknown, rpc: boolean) =>
    a instanceof Response
      ? a
      : a === undefined
        ? new Response('not found', { status: 404 })
        : rpc
          ? Response.json({ result: a, error: null, id: 1 })
          : typeof a === 'string'
            ? new Response(a)
            : Response.json(a);
  // Esplora answers by path; a JSON-RPC server by method.
  const esplora =
    (answers: Answers): Fetch =>
    async (url) =>
      answer(answers[new URL(url).pathname.replace(/^\/api/, '')], false);
  const jsonRpc =
    (answers: Answers): Fetch =>
    async (_url, init) =>
      answer(answers[(JSON.parse(String(init?.body)) as { method: string }).method], true);
  const esploraOf = (answers: Answers) => bitcoinBackend('http://127.0.0.1:9/api', esplora(answers));
  const coreOf = (answers: Answers) => bitcoinBackend('core:http://swap:pw@127.0.0.1:9/', jsonRpc(answers));
  const ethOf = (answers: Answers): EthereumBackend =>
    ethereumBackend({ rpc: 'http://127.0.0.1:9/', htlc: '', usdc: '' }, jsonRpc(answers));

  const T = 'ab'.repeat(32);
  const S = 'cd'.repeat(32);
  const addr = 'bcrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080';
  const unconfirmed = { confirmed: false };
  const utxo = (u: Answers) => ({ '/address/x/utxo': [{ txid: T, vout: 0, value: 1000, status: unconfirmed, ...u }] });
  const esploraTx = (value: unknown) => ({ [`/tx/${T}`]: { vout: [{ value }], status: unconfirmed } });
  const coreTx = (o: Answers) => ({
    getrawtransaction: { txid: T, vin: [], vout: [{ value: 0.001, n: 0, scriptPubKey: { address: addr }, ...o }] },
  });
  const coreSpentThrough = (input: Answers) => ({
    gettxout: null,
    getrawmempool: [S],
    getrawtransaction: { txid: S, vin: [{ txid: T, vout: 0, ...input }], vout: [] },
  });

  const cases: [string, () => Promise<unknown>, string][] = [
    // Esplora
    [
      'an endless transaction',
      () => esploraOf({ [`/tx/${T}`]: endless() }).tx(T),
      `bitcoin api /tx/${T}: answer too long`,
    ],
    [
      'an endless broadcast refusal',
      () => esploraOf({ '/tx': endless(400) }).broadcast('00'),
      'bitcoin broadcast: answer too long',
    ],
    [
      'a value as text',
      () => esploraOf(esploraTx('1000')).tx(T),
      `bitcoin api /tx/${T}: vout[0].value is not a non-negative integer`,
    ],
    [
      'a negative value',
      () => esploraOf(esploraTx(-1)).tx(T),
      `bitcoin api /tx/${T}: vout[0].value is not a non-negative integer`,
    ],
    [
      'a fractional value',
      () => esploraOf(esploraTx(0.5)).tx(T),
      `bitcoin api /tx/${T}: vout[0].value is not a non-negative integer`,
    ],
    [
      'a value beyond a safe integer',
      () => esploraOf(utxo({ value: 2 ** 53 })).utxos('x'),
      'bitcoin api /address/x/utxo: outputs[0].value is not a non-negative integer',
    ],
    [
      'a txid in capitals',
      () => esploraOf(utxo({ txid: T.toUpperCase() })).utxos('x'),
      'bitcoin api /address/x/utxo: outputs[0].txid is not a hash of 64 lower-case hex digits',
    ],
    [
      'an output index beyond 32 bits',
      () => esploraOf(utxo({ vout: 2 ** 32 })).utxos('x'),
      'bitcoin api /address/x/utxo: outputs[0].vout is not an output index',
    ],
    [
      'outputs that are no list',
      () => esploraOf({ '/address/x/utxo': { txid: T } }).utxos('x'),
      'bitcoin api /address/x/utxo: outputs is not a list',
    ],
    [
      'a confirmed output without its height',
      () => esploraOf(utxo({ status: { confirmed: true } })).utxos('x'),
      'bitcoin api /address/x/utxo: outputs[0].status.block_height is not a non-negative integer',
    ],
    [
      'a spender that is no txid',
      () => esploraOf({ [`/tx/${T}/outspend/0`]: { spent: true, txid: 'x', vin: 0 } }).outspend(T, 0),
      `bitcoin api /tx/${T}/outspend/0: txid is not a hash of 64 lower-case hex digits`,
    ],
    [
      'a witness item that is no hex',
      () =>
        esploraOf({
          [`/tx/${T}/outspend/0`]: { spent: true, txid: S, vin: 0 },
          [`/tx/${S}`]: { vin: [{ witness: ['00', 'zz'] }] },
        }).outspend(T, 0),
      `bitcoin api /tx/${S}: vin[0].witness[1] is not hex`,
    ],
    [
      'a broadcast answered with no txid',
      () => esploraOf({ '/tx': 'ok' }).broadcast('00'),
      'bitcoin broadcast: the answer is not a hash of 64 lower-case hex digits',
    ],
    // Bitcoin Core
    [
      'an endless block count',
      () => coreOf({ getblockcount: endless() }).tipHeight(),
      'bitcoind getblockcount: answer too long',
    ],
    [
      'a block count as text',
      () => coreOf({ getblockcount: '7' }).tipHeight(),
      'bitcoind getblockcount: the block count is not a non-negative integer',
    ],
    [
      'an amount as text',
      () => coreOf(coreTx({ value: '0.001' })).tx(T),
      'bitcoind getrawtransaction: vout[0].value is not a non-negative integer',
    ],
    [
      'a negative amount',
      () => coreOf(coreTx({ value: -0.001 })).tx(T),
      'bitcoind getrawtransaction: vout[0].value is not a non-negative integer',
    ],
    [
      'an output number that is fractional',
      () => coreOf(coreTx({ n: 0.5 })).tx(T),
      'bitcoind getrawtransaction: vout[0].n is not an output index',
    ],
    [
      'a mempool that is no list',
      () => coreOf({ gettxout: null, getrawmempool: { [S]: {} } }).outspend(T, 0),
      'bitcoind getrawmempool: mempool is not a list',
    ],
    [
      'a witness item that is no text',
      () => coreOf(coreSpentThrough({ txinwitness: [7] })).outspend(T, 0),
      'bitcoind getrawtransaction: vin[0].txinwitness[0] is not hex',
    ],
    [
      'unspents that are no list',
      () => coreOf({ getblockcount: 7, scantxoutset: { unspents: null } }).utxos(addr),
      'bitcoind scantxoutset: unspents is not a list',
    ],
    [
      'an unspent with a bad txid',
      () =>
        coreOf({ getblockcount: 7, scantxoutset: { unspents: [{ txid: 'ab', vout: 0, amount: 1, height: 7 }] } }).utxos(
          addr,
        ),
      'bitcoind scantxoutset: unspents[0].txid is not a hash of 64 lower-case hex digits',
    ],
    [
      'an unspent with a negative output index',
      () =>
        coreOf({ getblockcount: 7, scantxoutset: { unspents: [{ txid: T, vout: -1, amount: 1, height: 7 }] } }).utxos(
          addr,
        ),
      'bitcoind scantxoutset: unspents[0].vout is not an output index',
    ],
    [
      "a node's broadcast answered with no txid",
      () => coreOf({ sendrawtransaction: true }).broadcast('00'),
      'bitcoind sendrawtransaction: the answer is not a hash of 64 lower-case hex digits',
    ],
    // Ethereum
    [
      'endless logs',
      () => ethOf({ eth_getLogs: endless() }).claimedPreimage('0x', '0x'),
      'ethereum eth_getLogs: answer too long',
    ],
    [
      'logs that are no list',
      () => ethOf({ eth_getLogs: { data: '0x' } }).claimedPreimage('0x', '0x'),
      'ethereum eth_getLogs: logs is not a list',
    ],
    [
      'log data that is no hex',
      () => ethOf({ eth_getLogs: [{ data: `0x${'g'.repeat(64)}` }] }).claimedPreimage('0x', '0x'),
      'ethereum eth_getLogs: logs[0].data is not hex',
    ],
    [
      'a call result that is no hex',
      () => ethOf({ eth_call: 12 }).call('0x', '0x'),
      'ethereum eth_call: the result is not hex',
    ],
    [
      'a block that is no object',
      () => ethOf({ eth_getBlockByNumber: '0x5' }).blockTime(),
      'ethereum eth_getBlockByNumber: the block is not an object',
    ],
  ];
  it.each(cases)('is refused: %s', async (_name, run, message) => {
    pulled = 0;
    expect((await caught(run())).message).toBe(message);
    // An endless body is read no further than the cap.
    expect(pulled).toBeLessThan(MAX_ANSWER_BYTES + 1024 * 1024);
  });

  it('reads its answers when they have the shape they should', async () => {
    const core = coreOf({ ...coreSpentThrough({ txinwitness: ['00', 'ab'] }), getblockcount: 7 });
    expect(await core.tipHeight()).toBe(7);
    expect(await core.outspend(T, 0)).toEqual({ spent: true, witness: ['00', 'ab'] });
    const esp = esploraOf({ ...utxo({ status: { confirmed: true, block_height: 5 } }), '/blocks/tip/height': '7' });
    expect(await esp.utxos('x')).toEqual([{ txid: T, vout: 0, value: 1000, confirmations: 3 }]);
    const logs = [{ data: `0x${toHex(secret)}` }];
    expect(await ethOf({ eth_getLogs: logs }).claimedPreimage('0x', '0x')).toEqual(secret);
  });
});
