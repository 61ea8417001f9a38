import { base64urlnopad } from '@scure/base';
import { describe, expect, it } from 'vitest';

import { toHex, utf8Decode, utf8Encode } from '../src/bytes.js';
import { ValidationError } from '../src/errors.js';
import { burnLock, pubkeyHashLock } from '../src/lock.js';
import {
  checkSwapOffer,
  decodeSwapOffer,
  encodeSwapOffer,
  marketOfferId,
  offerTerms,
  pstExtends,
  signMarketMessage,
  type SwapEnvelope,
} from '../src/market/links.js';
import { buildPoolLiquidity, buildPoolSwap, liquidityShareValue, type SwapQuote } from '../src/market/pool.js';
import { PstFlags, type Pst } from '../src/pst.js';
import { createPst, pstAddInput, pstAddOutput, pstSign } from '../src/pst-ops.js';
import { verifyMessageSignature } from '../src/signed-message.js';
import { keyFromSeed } from '../src/sign.js';
import { issuedAssetId, makeTransaction, NATIVE_ASSET } from '../src/transaction.js';
import type { Coin } from '../src/tx-builder.js';

const maker = keyFromSeed(new Uint8Array(32).fill(1));
const taker = keyFromSeed(new Uint8Array(32).fill(2));
const GOLD = new Uint8Array(32).fill(0x60);
const gold = toHex(GOLD);
const native = toHex(NATIVE_ASSET);

function caught(f: () => unknown): ValidationError {
  try {
    f();
  } catch (e) {
    if (e instanceof ValidationError) return e;
    throw e;
  }
  throw new Error('expected a ValidationError');
}

function offerPst(): Pst {
  const tx = makeTransaction({
    version: 2,
    inputs: [{ prevout: { txid: new Uint8Array(32).fill(7), vout: 0 }, sequence: 0xffffffff }],
    outputs: [{ asset: NATIVE_ASSET, amount: 500n, lock: pubkeyHashLock(maker) }],
  });
  return createPst(tx, [{ asset: GOLD, amount: 1000n, lock: pubkeyHashLock(maker) }], 'regtest', { flags: 3 });
}

const offer = (): SwapEnvelope => ({
  v: 1,
  kind: 'offer',
  network: 'regtest',
  expires: 1_900_000_000,
  give: { asset: gold, amount: 1000n },
  want: { asset: native, amount: 500n },
  pst: offerPst(),
});

function link(json: Record<string, unknown>): string {
  return `zurododivav:${base64urlnopad.encode(utf8Encode(JSON.stringify(json)))}`;
}

function envelopeJson(text: string): Record<string, unknown> {
  return JSON.parse(utf8Decode(base64urlnopad.decode(text.slice('zurododivav:'.length)))) as Record<string, unknown>;
}

describe('swap links', () => {
  it('round-trips an offer in canonical member order, with the prefix in any case', () => {
    const text = encodeSwapOffer({ ...offer(), memo: '' });
    const json = envelopeJson(text);
    expect(Object.keys(json)).toEqual(['expires', 'give', 'kind', 'network', 'pst', 'v', 'want']);
    expect(Object.keys(json.give as object)).toEqual(['amount', 'asset']);
    const back = decodeSwapOffer(`  ZURODODIVAV:${text.slice(12)} `);
    expect(back.give).toEqual({ asset: gold, amount: 1000n });
    expect(marketOfferId(back.pst)).toBe(marketOfferId(offer().pst));
    expect(decodeSwapOffer(encodeSwapOffer({ ...offer(), memo: 'hi' })).memo).toBe('hi');
  });

  it('checks the clock and the network only when asked', () => {
    const text = encodeSwapOffer(offer());
    expect(decodeSwapOffer(text, { now: 1_900_000_000 }).expires).toBe(1_900_000_000);
    expect(caught(() => decodeSwapOffer(text, { now: 1_900_000_001 })).message).toBe(
      'swap-expired: the offer has expired',
    );
    expect(caught(() => decodeSwapOffer(text, { network: 'mainnet' })).message).toBe(
      'swap-network: this swap is for regtest, not mainnet',
    );
  });

  const good = envelopeJson(encodeSwapOffer(offer()));
  it.each([
    ['not a link', 'https://x', 'swap-decode: not a corvaneswap: link'],
    ['not base64url', 'zurododivav:ab+c', 'swap-decode: not base64url'],
    [
      'not JSON',
      `zurododivav:${base64urlnopad.encode(utf8Encode('{'))}`,
      'swap-decode: the envelope is not valid JSON',
    ],
    ['an array', link([] as unknown as Record<string, unknown>), 'swap-decode: the envelope must be a JSON object'],
    ['an extra member', link({ ...good, note: 1 }), 'swap-decode: unknown fields: note'],
    ['version 2', link({ ...good, v: 2 }), 'swap-version: unsupported envelope version 2'],
    [
      'amount 007',
      link({ ...good, give: { asset: gold, amount: '007' } }),
      'swap-decode: give.amount must be a positive base-unit integer string',
    ],
    [
      'amount 0',
      link({ ...good, want: { asset: native, amount: '0' } }),
      'swap-decode: want.amount must be a positive base-unit integer string',
    ],
    [
      'amount 2^64',
      link({ ...good, give: { asset: gold, amount: '18446744073709551616' } }),
      'swap-decode: give.amount must be a positive base-unit integer string',
    ],
    [
      'upper-case asset',
      link({ ...good, give: { asset: 'AB'.repeat(32), amount: '1000' } }),
      'swap-decode: give.asset must be 64 lowercase hex',
    ],
    [
      'a third member in give',
      link({ ...good, give: { asset: gold, amount: '1', x: 1 } }),
      'swap-decode: give must be {asset, amount}',
    ],
    ['a bad PST', link({ ...good, pst: 'AAAA' }), 'swap-decode: bad PST: pst-magic: not a PST'],
    [
      'stated terms off',
      link({ ...good, give: { asset: gold, amount: '999' } }),
      'swap-terms: the stated terms do not match the offer PST',
    ],
    [
      'the same asset both ways',
      link({ ...good, want: { asset: gold, amount: '5' } }),
      'swap-terms: give and want must be different assets',
    ],
    ['another network', link({ ...good, network: 'testnet' }), 'swap-network: the PST is not for testnet'],
    ['an unknown network', link({ ...good, network: 'moon' }), 'swap-decode: unknown network moon'],
    ['expires 0', link({ ...good, expires: 0 }), 'swap-decode: expires must be unix seconds'],
    ['a long memo', link({ ...good, memo: 'x'.repeat(141) }), 'swap-decode: memo must be at most 140 characters'],
    ['another kind', link({ ...good, kind: 'bid' }), 'swap-decode: kind must be offer or accept'],
  ])('refuses %s', (_w, text, message) => {
    expect(caught(() => decodeSwapOffer(text)).message).toBe(message);
  });

  it('an offer is open and unsigned; an acceptance is signed and closed', () => {
    const onlyInputs = { ...offer(), pst: { ...offerPst(), flags: PstFlags.INPUTS_MODIFIABLE } };
    expect(caught(() => checkSwapOffer(onlyInputs)).message).toBe(
      'swap-terms: an offer is an unsigned PST open for inputs and outputs',
    );
    const extended = pstAddOutput(
      pstAddInput(offerPst(), {
        prevout: { txid: new Uint8Array(32).fill(8), vout: 1 },
        spent: { asset: NATIVE_ASSET, amount: 600n, lock: pubkeyHashLock(taker) },
      }),
      { asset: GOLD, amount: 1000n, lock: pubkeyHashLock(taker) },
    );
    const accepted = pstSign(extended, [taker]);
    expect(pstExtends(offerPst(), accepted)).toBe(true);
    expect(pstExtends(accepted, offerPst())).toBe(false);
    checkSwapOffer({ ...offer(), kind: 'accept', pst: accepted });
    expect(caught(() => checkSwapOffer({ ...offer(), kind: 'accept', pst: offerPst() })).message).toBe(
      'swap-terms: an acceptance is a signed PST',
    );
    expect(offerTerms(accepted)).toEqual({ give: { asset: native, amount: 100n }, want: undefined });
  });

  it('signs a withdrawal for the market origin', () => {
    const id = marketOfferId(offerPst());
    const m = signMarketMessage(maker, id, 'regtest');
    expect(
      verifyMessageSignature(
        m.publicKey,
        'corvane-market',
        `Withdraw offer ${id} from the regtest market`,
        m.signature,
      ),
    ).toBe(true);
    expect(
      verifyMessageSignature(m.publicKey, 'corvane-xswap', `Withdraw offer ${id} from the regtest market`, m.signature),
    ).toBe(false);
  });
});

describe('pool trades', () => {
  const poolLock = pubkeyHashLock(keyFromSeed(new Uint8Array(32).fill(9)));
  const me = pubkeyHashLock(taker);
  const coinOf = (n: number, asset: Uint8Array, amount: bigint): Coin => ({
    outpoint: { txid: new Uint8Array(32).fill(0x30 + n), vout: n },
    output: { asset, amount, lock: me },
  });
  const quote: SwapQuote = {
    give: { asset: native, amount: '1000' },
    want: { asset: gold, amount: '300' },
    coins: [{ txid: 'aa'.repeat(32), vout: 0, asset: gold, amount: '500' }],
    valid_until: 900,
  };
  const req = {
    quote,
    poolLock,
    takerCoins: [coinOf(0, NATIVE_ASSET, 5000n)],
    receive: me,
    change: me,
    fee: 200n,
    network: 'regtest' as const,
  };

  it('pays the pool what it quoted and returns its surplus second', () => {
    const pst = buildPoolSwap(req);
    expect(pst.tx.version).toBe(2);
    expect(pst.tx.validUntil).toBe(900);
    expect(
      pst.tx.outputs.map((o) => [
        toHex(o.asset) === gold ? 'gold' : 'crvn',
        o.amount,
        o.lock === poolLock ? 'pool' : 'me',
      ]),
    ).toEqual([
      ['crvn', 1000n, 'pool'],
      ['gold', 200n, 'pool'],
      ['gold', 300n, 'me'],
      ['crvn', 3800n, 'me'],
    ]);
    expect(pst.flags).toBe(0);
  });

  it.each([
    [
      'a pool coin of another asset',
      { quote: { ...quote, coins: [{ ...quote.coins[0]!, asset: native }] } },
      'swap-terms: a quoted pool coin is not of the asset the pool pays',
    ],
    [
      'pool coins short of the payout',
      { quote: { ...quote, coins: [{ ...quote.coins[0]!, amount: '299' }] } },
      'swap-terms: the quoted pool coins do not cover the payout',
    ],
    [
      'the fee from an issued coin',
      { feeFromReceive: true },
      'swap-terms: the fee can come out of what you receive only when you receive CRVN',
    ],
    [
      'taker coins short',
      { takerCoins: [coinOf(0, NATIVE_ASSET, 1100n)] },
      `insufficient-funds: your coins of ${native} do not cover 1200`,
    ],
    [
      'no taker coins of the given asset',
      { takerCoins: [coinOf(0, GOLD, 1n)] },
      `insufficient-funds: your coins of ${native} do not cover 1200`,
    ],
  ])('refuses %s', (_w, patch, message) => {
    expect(caught(() => buildPoolSwap({ ...req, ...patch })).message).toBe(message);
  });

  it('takes the fee out of received CRVN only when asked, and never below zero', () => {
    const sell = {
      ...quote,
      give: { asset: gold, amount: '300' },
      want: { asset: native, amount: '150' },
      coins: [{ txid: 'bb'.repeat(32), vout: 2, asset: native, amount: '150' }],
    };
    const pst = buildPoolSwap({
      ...req,
      quote: sell,
      takerCoins: [coinOf(1, GOLD, 300n)],
      feeFromReceive: true,
      fee: 50n,
    });
    expect(pst.tx.outputs.find((o) => o.lock === me && toHex(o.asset) === native)?.amount).toBe(100n);
    expect(
      caught(() =>
        buildPoolSwap({ ...req, quote: sell, takerCoins: [coinOf(1, GOLD, 300n)], feeFromReceive: true, fee: 150n }),
      ).message,
    ).toBe('swap-terms: the network fee is more than you would receive');
  });

  it('the first deposit issues the share coin and burns exactly 1,000 units', () => {
    const pst = buildPoolLiquidity({
      ...req,
      quote: {
        kind: 'deposit',
        base: { asset: native },
        quote: { asset: gold },
        amounts: { base: '1000', quote: '300', shares: '0' },
        coins: [],
        valid_until: 900,
        issue: { ticker: 'LPG', name: 'Gold pool', minted: '5000' },
      },
      takerCoins: [coinOf(0, NATIVE_ASSET, 5000n), coinOf(1, GOLD, 300n)],
    });
    const share = issuedAssetId(pst.tx, 0);
    const shares = pst.tx.outputs.filter((o) => toHex(o.asset) === toHex(share));
    expect(shares.map((o) => o.amount)).toEqual([10n ** 18n - 5000n - 1000n, 5000n, 1000n]);
    expect(shares[2]!.lock).toEqual(burnLock());
    expect(pst.tx.issuances[0]).toMatchObject({ decimals: 8, amount: 10n ** 18n, maxSupply: 10n ** 18n });
  });

  it('a withdrawal returns the shares and pays out from the quoted coins', () => {
    const SHARE = new Uint8Array(32).fill(0x77);
    const pst = buildPoolLiquidity({
      ...req,
      quote: {
        kind: 'withdraw',
        base: { asset: native },
        quote: { asset: gold },
        amounts: { base: '100', quote: '30', shares: '10' },
        coins: [
          { txid: 'cc'.repeat(32), vout: 0, asset: native, amount: '1000' },
          { txid: 'cc'.repeat(32), vout: 1, asset: gold, amount: '30' },
        ],
        valid_until: 900,
        share: { asset: toHex(SHARE) },
      },
      takerCoins: [coinOf(0, NATIVE_ASSET, 500n), coinOf(2, SHARE, 10n)],
    });
    expect(pst.tx.outputs.map((o) => o.amount)).toEqual([10n, 100n, 900n, 30n, 300n]);
    expect(
      caught(() =>
        buildPoolLiquidity({
          ...req,
          quote: {
            kind: 'withdraw',
            base: { asset: native },
            quote: { asset: gold },
            amounts: { base: '1', quote: '1', shares: '1' },
          },
        }),
      ).message,
    ).toBe('swap-terms: build from a firm quote (with takerCoins)');
  });

  it('values a share of the pool in whole units', () => {
    expect(liquidityShareValue(1000n, 300n, 100n, 10n)).toEqual([100n, 30n]);
    expect(liquidityShareValue(1000n, 300n, 100n, 101n)).toBeUndefined();
    expect(liquidityShareValue(1000n, 300n, 0n, 0n)).toBeUndefined();
  });
});
