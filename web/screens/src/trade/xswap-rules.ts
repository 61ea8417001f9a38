// The rules of the cross-chain swap screen: its counter coins, the amounts a
// person types, the stages of a deal, and the adapter over the wallet.
import { unitsToDecimal } from '../../../engine/src/index';
import { parseUnits } from '../../../sdk/src/amounts';
import { errorText } from '../app/errors';
import type { EthereumConnection, EthWithdrawal, WalletApi, XswapCounter, XswapDeal } from '../wallet-api';

export const COUNTERS: readonly { name: XswapCounter; decimals: number }[] = [
  { name: 'BTC', decimals: 8 },
  { name: 'USDC', decimals: 6 },
  { name: 'ETH', decimals: 18 },
];
export const CRVN_DECIMALS = 8;

export const decimalsOf = (counter: string) => COUNTERS.find((c) => c.name === counter)?.decimals ?? 0;
export const onEthereum = (counter: string) => counter === 'USDC' || counter === 'ETH';

export class AmountError extends Error {}

const AMOUNT = /^\s*(\d*)(?:\.(\d*))?\s*$/;

// Decimal text to units: the shape is checked here, the digits go through the
// shared decimal parser; never through floating point.
export function parseAmountText(text: string, decimals: number): bigint {
  const m = AMOUNT.exec(text);
  if (!m || !/\d/.test(text)) throw new AmountError('enter an amount');
  if ((m[2] ?? '').length > decimals) throw new AmountError(`enter an amount with at most ${decimals} decimals`);
  return parseUnits(text.trim(), decimals);
}

export const STAGE_TEXTS: Record<string, string> = {
  listed: 'Listed: waiting for a taker',
  taken: 'Taken: the CRVN is being locked',
  crvn_locked: 'CRVN locked',
  awaiting_payment: 'Your payment',
  counter_locked: 'Locked: waiting for the seller to claim',
  counter_claimed: 'Claimed: the buyer is claiming the CRVN',
  done: 'Done',
  refunded: 'Refunded',
  cancelled: 'Withdrawn',
  failed: 'Stopped',
};

export function stageLine(d: Pick<XswapDeal, 'stage' | 'note'>): string {
  const text = STAGE_TEXTS[d.stage] ?? d.stage;
  return d.note && d.stage !== 'awaiting_payment' ? `${text} · ${d.note}` : text;
}

const units = (v: unknown): bigint => {
  if (typeof v === 'bigint') return v;
  if (typeof v === 'number' && Number.isSafeInteger(v)) return BigInt(v);
  if (typeof v === 'string' && /^\d+$/.test(v)) return BigInt(v);
  return 0n;
};

export const crvnText = (v: unknown) => unitsToDecimal(units(v), CRVN_DECIMALS);
export const counterText = (v: unknown, counter: string) => unitsToDecimal(units(v), decimalsOf(counter));

// Prices are ratios for reading, not amounts: six significant digits.
export function priceText(v: unknown): string {
  if (v === undefined || v === null || v === '') return '—';
  const n = Number(v);
  if (!Number.isFinite(n)) return '—';
  return n.toLocaleString('en-US', { maximumSignificantDigits: 6 });
}

export interface XswapPair {
  counter: string;
  last_price?: unknown;
  best_ask?: unknown;
  best_bid?: unknown;
  trades_24h?: unknown;
}

export interface XswapBookOffer {
  id: string;
  side: 'sell' | 'buy';
  crvn_amount: string;
  body: { counter_amount?: string };
  price?: unknown;
  mine: boolean;
}

export function bookOffer(v: unknown): XswapBookOffer {
  const o = (v ?? {}) as Record<string, unknown>;
  const body = (typeof o.body === 'object' && o.body !== null ? o.body : {}) as Record<string, unknown>;
  return {
    id: String(o.id ?? ''),
    side: o.side === 'buy' ? 'buy' : 'sell',
    crvn_amount: String(o.crvn_amount ?? body.crvn_amount ?? '0'),
    body: { counter_amount: String(body.counter_amount ?? '0') },
    price: o.price,
    mine: o.mine === true,
  };
}

// The operations the screen drives, read from the wallet.
export interface XswapAdapter {
  pairs(): Promise<XswapPair[]>;
  book(counter: string): Promise<XswapBookOffer[]>;
  deals(): XswapDeal[];
  sync(): Promise<unknown>;
  offer(o: {
    side: 'sell' | 'buy';
    counter: XswapCounter;
    crvn: bigint;
    amount: bigint;
    btcAddress?: string;
  }): Promise<unknown>;
  take(o: { offerId: string; btcAddress?: string }): Promise<unknown>;
  cancel(id: string): Promise<void>;
  bitcoinApi(): string | undefined;
  setBitcoinApi(text: string): Promise<void>;
  ethereum(): EthereumConnection | undefined;
  setEthereum(c: EthereumConnection | undefined): Promise<void>;
  ethAccount(): Promise<{ address: string; eth: bigint; usdc?: bigint }>;
  ethWithdraw(o: { asset: 'ETH' | 'USDC'; to: string; amount: bigint }): Promise<EthWithdrawal>;
  ethConfirmWithdraw(id: string): Promise<string>;
  errorText(e: unknown): string;
}

export function xswapAdapter(w: WalletApi): XswapAdapter {
  return {
    pairs: async () => ((await w.xswapPairs()) ?? []) as XswapPair[],
    book: async (counter) => ((await w.xswapBook(counter)) ?? []).map(bookOffer),
    deals: () => w.xswaps() ?? [],
    sync: () => w.syncXswaps() ?? Promise.resolve(undefined),
    offer: (o) => w.xswapOffer(o),
    take: (o) => w.xswapTake(o),
    cancel: (id) => w.xswapCancel(id),
    bitcoinApi: () => w.bitcoinApi,
    setBitcoinApi: (t) => w.setBitcoinApi(t),
    ethereum: () => w.ethereumConfig,
    setEthereum: (c) => w.setEthereumConfig(c),
    ethAccount: () => w.xswapEthAccount(),
    ethWithdraw: (o) => w.xswapEthWithdraw(o),
    ethConfirmWithdraw: (id) => w.xswapEthConfirmWithdraw(id),
    errorText,
  };
}

// What the Ethereum connection form saves: both the endpoint and the contract, or nothing.
export function ethereumToSave(rpc: string, htlc: string, usdc: string): EthereumConnection | undefined {
  const r = rpc.trim();
  const h = htlc.trim();
  return r && h ? { rpc: r, htlc: h, usdc: usdc.trim() } : undefined;
}
