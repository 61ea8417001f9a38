import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { toHex } from '../../sdk/src/bytes.js';
import { sha3Hash } from '../../sdk/src/hash.js';
import { keyFromSeed } from '../../sdk/src/sign.js';
import { looksAlike, tickerForm } from '../src/chain/coin-registry.js';
import { COIN, hex, Scene } from './market-support.js';

describe('look-alike tickers', () => {
  it.each([
    ['USDC', 'U5DC', true],
    ['RNB', 'MB', true],
    ['WBTC', 'VVBTC', true],
    ['LOL', '101', true],
    ['GOLD', '6OLD', true],
    ['QTUM', '0TVM', true],
    ['BEAT', '8E4T', true],
    ['usdc', 'USDC', true],
    ['USDC', 'USDT', false],
    ['ABC', 'ABCD', false],
    ['MN', 'RNM', false],
  ])('%s and %s: %s', (a, b, alike) => {
    expect(looksAlike(a, b)).toBe(alike);
  });

  it('replaces the pairs before the single characters', () => {
    expect(tickerForm('RN')).toBe('M');
    expect(tickerForm('VV')).toBe('W');
    expect(tickerForm('UU')).toBe('VV');
  });
});

const GOOD = hex(0xa1);
const TAMPERED = hex(0xa2);
const ADDED = hex(0xa3);
const STRANGER = hex(0xa4);
const FAKE_USDC = hex(0xa5);
const REAL_USDC = hex(0xa6);

describe('issuer registry and coin list', () => {
  let scene: Scene;
  beforeEach(async () => {
    scene = await new Scene().start();
    for (const [asset, ticker] of [
      [GOOD, 'GOOD'],
      [TAMPERED, 'TAMP'],
      [ADDED, 'MINE'],
      [STRANGER, 'WHO'],
      [FAKE_USDC, 'U5DC'],
      [REAL_USDC, 'USDC'],
    ] as const) {
      scene.addAsset({ asset, ticker });
    }
    scene.services.listCoin({ asset: GOOD, ticker: 'GOOD', decimals: 2, issuer: 'Good Co' });
    scene.services.listCoin({ asset: TAMPERED, ticker: 'TAMP', decimals: 2, issuer: 'Tamp Co' });
    scene.services.listCoin({ asset: REAL_USDC, ticker: 'USDC', decimals: 2, issuer: 'Circle Ltd' });
    scene.services.logs.get(TAMPERED)![0]!.data = { asset: TAMPERED, ticker: 'TAMP', issuer: 'Someone else' };
  });
  afterEach(() => scene.stop());

  async function funded(extra: Record<string, unknown> = {}) {
    const { wallet, kc } = await scene.wallet('A', extra);
    scene.node.pay(kc.address(0), 2n * COIN, { height: 90 });
    for (const a of [GOOD, TAMPERED, ADDED, STRANGER, FAKE_USDC])
      scene.node.pay(kc.address(0), 500n, { asset: a, ticker: scene.tickers.get(a)!, decimals: 2, height: 90 });
    return wallet;
  }

  it('gives every coin its trust level and its look-alikes', async () => {
    const wallet = await funded();
    await wallet.setCoinPrefs((p) => {
      p.shown.push(ADDED);
    });
    const list = await wallet.coinList();
    const trust = Object.fromEntries([...list.main, ...list.unverified].map((r) => [r.ticker, r.trust]));
    expect(trust).toEqual({
      CRVN: 'native',
      GOOD: 'verified',
      MINE: 'added',
      TAMP: 'unverified',
      U5DC: 'unverified',
      WHO: 'unverified',
    });
    expect(list.main.map((r) => r.ticker)).toEqual(['CRVN', 'GOOD', 'MINE']);
    expect(list.main.find((r) => r.ticker === 'GOOD')!.issuer).toBe('Good Co');
    expect(list.unverified.find((r) => r.ticker === 'TAMP')!.issuer).toBeUndefined();
    expect(list.unverified.find((r) => r.ticker === 'U5DC')!.lookAlikes).toEqual([
      { asset: REAL_USDC, ticker: 'USDC', verified: true },
    ]);
    expect(list).toMatchObject({
      issuerService: scene.services.url,
      issuerServiceOk: true,
      issuerServiceKeyChanged: false,
    });
    expect(wallet.state.issuerKeys.regtest).toBe(scene.services.publicKeyHex);
  });

  it('reads every issued coin as unchecked without a services address, and warns of no unverified coin', async () => {
    const wallet = await funded();
    await wallet.setIssuerServiceUrl('regtest', '');
    const list = await wallet.coinList();
    expect(list.unverified).toEqual([]);
    expect(list.main.filter((r) => !r.native).map((r) => r.trust)).toEqual(Array(5).fill('unchecked'));
    expect((await wallet.coinWarnings([STRANGER])).map((w) => w.code)).toEqual([]);
  });

  it('reports a changed service key, keeps the old pin, and pins the new key only when trusted', async () => {
    const wallet = await funded();
    const errors: unknown[] = [];
    wallet.on('error', (e) => errors.push(e));
    await wallet.coinList();
    const first = wallet.state.issuerKeys.regtest;
    scene.services.rotateKey('77'.repeat(32));
    scene.services.listCoin({ asset: GOOD, ticker: 'GOOD', decimals: 2, issuer: 'Good Co' });
    const list = await wallet.coinList({ refresh: true });
    expect(list.issuerServiceKeyChanged).toBe(true);
    expect(list.issuerServiceOk).toBe(false);
    expect(list.main.filter((r) => !r.native).map((r) => r.trust)).toEqual(Array(5).fill('unchecked'));
    expect(String(errors[0])).toBe(
      `WalletError: issuer-key-changed: the issuer service at ${scene.services.url} now signs with a different key; coins are shown as unchecked until you trust the new key`,
    );
    expect(wallet.state.issuerKeys.regtest).toBe(first);
    await wallet.trustIssuerServiceKey();
    const after = await wallet.coinList();
    expect(wallet.state.issuerKeys.regtest).toBe(scene.services.publicKeyHex);
    expect(after.main.find((r) => r.asset === GOOD)!.trust).toBe('verified');
    // Another services address starts with no pin, whoever sets it.
    await wallet.adoptServiceDefaults({ regtest: scene.services.url.replace('127.0.0.1', 'localhost') });
    await wallet.setIssuerServiceUrl('regtest', `${scene.services.url}/`);
    expect(wallet.state.issuerKeys.regtest).toBeUndefined();
    await expect(wallet.setIssuerServiceUrl('regtest', 'ftp://x')).rejects.toThrow(RangeError);
  });

  it('adopts a change to a key the build trusts without a word and checks every log again', async () => {
    const next = keyFromSeed('78'.repeat(32));
    const wallet = await funded({ trustedIssuerKeys: { regtest: [toHex(sha3Hash(next.publicKeyBytes))] } });
    const errors: unknown[] = [];
    wallet.on('error', (e) => errors.push(e));
    expect((await wallet.coinList()).main.find((r) => r.asset === GOOD)!.trust).toBe('verified');
    scene.services.rotateKey('78'.repeat(32));
    // The old log no longer checks against the new key: the check must run again.
    const list = await wallet.coinList({ refresh: true });
    expect(errors).toEqual([]);
    expect(wallet.state.issuerKeys.regtest).toBe(toHex(next.publicKeyBytes));
    expect(list.unverified.find((r) => r.asset === GOOD)!.trust).toBe('unverified');
  });

  it('adds, hides, unhides and reports coins locally', async () => {
    const wallet = await funded();
    await wallet.reportCoin(STRANGER);
    expect(wallet.coinPrefs()).toMatchObject({ hidden: [STRANGER], reported: [STRANGER] });
    expect((await wallet.coinList()).hidden.map((r) => [r.asset, r.reported])).toEqual([[STRANGER, true]]);
    expect(await wallet.addCoin(' corvane:asset/WHO ')).toEqual({ asset: STRANGER, ticker: 'WHO', name: 'WHO coin' });
    expect(wallet.coinPrefs()).toEqual({ shown: [STRANGER], hidden: [], reported: [], tickers: { [STRANGER]: 'WHO' } });
    await wallet.addCoin(STRANGER);
    expect(wallet.coinPrefs().shown).toEqual([STRANGER]);
    await wallet.hideCoin(STRANGER);
    expect(wallet.coinPrefs()).toMatchObject({ shown: [], hidden: [STRANGER] });
    await wallet.unhideCoin(STRANGER);
    expect(wallet.coinPrefs().hidden).toEqual([]);
    // A coin the person added shows even without a balance.
    const unheld = hex(0xb1);
    scene.addAsset({ asset: unheld, ticker: 'ZERO' });
    await wallet.addCoin(unheld);
    const row = (await wallet.coinList()).main.find((r) => r.asset === unheld)!;
    expect(row).toMatchObject({
      trust: 'added',
      spendable: 0n,
      name: 'ZERO coin',
      issuerControls: { canMint: false, canFreezeOrClawback: false },
    });
    expect(row.supply).toEqual({ issued: 1_000_000_000n, burned: 0n, circulating: 1_000_000_000n, max: null });

    const refusals: Array<[() => Promise<unknown>, string]> = [
      [() => wallet.addCoin('  '), 'unknown-asset: enter a ticker or asset id'],
      [() => wallet.addCoin('NOPE'), 'unknown-asset: no coin NOPE on regtest'],
      [() => wallet.hideCoin('0'.repeat(64)), 'unknown-asset: CRVN cannot be hidden'],
      [() => wallet.reportCoin('RCRVN'), 'unknown-asset: CRVN cannot be reported'],
    ];
    for (const [run, message] of refusals) await expect(run()).rejects.toThrow(message);
  });

  it('warns of unverified coins and look-alike tickers in previews', async () => {
    const wallet = await funded();
    const warnings = await wallet.coinWarnings([FAKE_USDC, GOOD, '0'.repeat(64)]);
    expect(warnings).toEqual([
      {
        code: 'unverified-asset',
        severity: 'caution',
        asset: FAKE_USDC,
        message: `U5DC is not verified by the issuer service. Make sure it is the coin you mean (asset ${FAKE_USDC.slice(0, 12)}…).`,
      },
      {
        code: 'lookalike-ticker',
        severity: 'danger',
        asset: FAKE_USDC,
        message: 'U5DC looks like USDC (Circle Ltd) but is a different coin. Check the asset id before you continue.',
      },
    ]);
    await wallet.addCoin(FAKE_USDC);
    expect((await wallet.coinWarnings([FAKE_USDC])).map((w) => w.code)).toEqual(['lookalike-ticker']);
    // Sending the coin carries the same warnings.
    const { kc } = { kc: (await scene.wallet('B')).kc };
    const prepared = await wallet.prepareSend({ to: kc.address(0), amount: '1', asset: STRANGER });
    expect(prepared.preview.warnings.map((w) => w.code)).toContain('unverified-asset');
  });
});
