// The Swap section: its tabs, the board kept in step while it is open, and
// the Instant tab, a swap against a liquidity pool.
import { useCallback, useEffect, useRef, useState } from 'react';
import { formatAmount } from '../../../engine/src/index';
import { Button, CoinSelect, Notice, TextField } from '../app/controls';
import { errorText } from '../app/errors';
import { usePoll } from '../app/hooks';
import { LiquidityTab } from './pools';
import { amountChars } from '../app/money-rules';
import {
  bpsText,
  coinLabel,
  impactLevel,
  keepChoice,
  partnersOf,
  payableCoins,
  readPools,
  unitsOf,
  type PoolView,
} from './pool-rules';
import { useWallet } from '../app/providers';
import { SwapReview } from './swap-review';
import type { PreparedSwapStep, WalletApi } from '../wallet-api';
// The tabs for trading with people and with other chains.
import { MarketTab } from './market';
import { CrossChainTab } from './xswap';

export const BOARD_SYNC_MS = 10_000;
export const POOLS_REFRESH_MS = 15_000;
export const PRICE_QUIET_MS = 350;

export type SwapTab = 'instant' | 'liquidity' | 'market' | 'bitcoin' | 'new' | 'open' | 'mine';

export const SWAP_TABS: ReadonlyArray<{ name: SwapTab; label: string }> = [
  { name: 'instant', label: 'Instant' },
  { name: 'liquidity', label: 'Liquidity' },
  { name: 'market', label: 'Market' },
  { name: 'bitcoin', label: 'Cross-chain' },
  { name: 'new', label: 'New offer' },
  { name: 'open', label: 'Open a link' },
  { name: 'mine', label: 'My swaps' },
];

// What the section hands the Market, New offer, Open a link and My swaps tabs.
export interface MarketTabProps {
  tab: 'market' | 'new' | 'open' | 'mine';
  // The link Open a link starts with (it starts afresh each time one is handed over).
  link?: string | undefined;
  // Switches to Open a link and starts it afresh with the link.
  openLink: (link?: string) => void;
  showTab: (tab: SwapTab) => void;
}

export function Swap({ now = Date.now }: { now?: () => number }) {
  const { wallet } = useWallet();
  const [tab, setTab] = useState<SwapTab>(() => (wallet.marketUrl ? 'instant' : 'new'));
  const [handed, setHanded] = useState<{ link?: string; n: number }>({ n: 0 });

  const syncBoard = useCallback(async () => {
    await wallet.syncBoard().catch(() => undefined);
  }, [wallet]);
  usePoll(syncBoard, BOARD_SYNC_MS);

  const openLink = useCallback((link?: string) => {
    setHanded((h) => ({ ...(link !== undefined ? { link } : {}), n: h.n + 1 }));
    setTab('open');
  }, []);
  const mySwaps = useCallback(() => setTab('mine'), []);

  let body;
  switch (tab) {
    case 'instant':
      body = <InstantTab wallet={wallet} onMySwaps={mySwaps} now={now} />;
      break;
    case 'liquidity':
      body = <LiquidityTab wallet={wallet} onMySwaps={mySwaps} now={now} />;
      break;
    case 'bitcoin':
      body = <CrossChainTab />;
      break;
    default:
      body = (
        <MarketTab
          key={tab === 'open' ? `open-${handed.n}` : tab}
          tab={tab}
          link={tab === 'open' ? handed.link : undefined}
          openLink={openLink}
          showTab={setTab}
        />
      );
  }
  return (
    <div className="page swap">
      <div className="tabs" role="tablist" aria-label="Swap">
        {SWAP_TABS.map((t) => (
          <button
            key={t.name}
            type="button"
            role="tab"
            aria-selected={tab === t.name}
            className={tab === t.name ? 'tab tab-on' : 'tab'}
            onClick={() => {
              if (t.name === 'open') openLink();
              else setTab(t.name);
            }}
          >
            {t.label}
          </button>
        ))}
      </div>
      <div role="tabpanel" aria-label={SWAP_TABS.find((t) => t.name === tab)?.label}>
        {body}
      </div>
    </div>
  );
}

// The market's pools, read at once and every 15 s; `error` only matters
// while no list has arrived.
export function usePools(
  wallet: WalletApi,
  extraKey?: unknown,
): { pools: PoolView[] | undefined; error: unknown; reload: () => void } {
  const [pools, setPools] = useState<PoolView[] | undefined>();
  const [error, setError] = useState<unknown>();
  const [n, setN] = useState(0);
  useEffect(() => {
    let gone = false;
    const load = () =>
      wallet.pools().then(
        (list) => {
          if (gone) return;
          setPools(readPools(Array.isArray(list) ? list : []));
          setError(undefined);
        },
        (e: unknown) => {
          if (!gone) setError(e);
        },
      );
    void load();
    const t = setInterval(() => void load(), POOLS_REFRESH_MS);
    return () => {
      gone = true;
      clearInterval(t);
    };
  }, [wallet, n, extraKey]);
  return { pools, error, reload: () => setN((x) => x + 1) };
}

interface PriceAnswer {
  want?: { amount?: unknown; decimals?: number; asset?: string; ticker?: string | null };
  price?: unknown;
  price_impact_bps?: unknown;
  pool?: { id?: unknown; fee_bps?: unknown };
}

export function InstantTab({
  wallet,
  onMySwaps,
  now = Date.now,
}: {
  wallet: WalletApi;
  onMySwaps?: () => void;
  now?: () => number;
}) {
  const { sync } = useWallet();
  const { pools, error: poolsError } = usePools(wallet);
  const [payChoice, setPayChoice] = useState<string | undefined>();
  const [wantChoice, setWantChoice] = useState<string | undefined>();
  const [amount, setAmount] = useState('');
  const [price, setPrice] = useState<PriceAnswer | undefined>();
  const [priceError, setPriceError] = useState<string | undefined>();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const [review, setReview] = useState<PreparedSwapStep | undefined>();
  const asked = useRef(0);

  const online = (pools ?? []).filter((p) => p.online);
  const payable = payableCoins(sync, online);
  const pay = keepChoice(payable, payChoice);
  const wants = pay ? partnersOf(online, pay.asset) : [];
  const want = keepChoice(wants, wantChoice);
  const units = pay ? unitsOf(amount, pay.decimals) : undefined;
  const ready = !!pay && !!want && units !== undefined && units > 0n;

  // A new price for every settled change of the coins or the amount.
  useEffect(() => {
    const n = ++asked.current;
    setPrice(undefined);
    setPriceError(undefined);
    if (!ready) return;
    const t = setTimeout(() => {
      wallet.poolPrice({ give: pay.asset, want: want.asset, amount: amount.trim() }).then(
        (answer) => {
          if (asked.current === n) setPrice(answer as PriceAnswer);
        },
        (e: unknown) => {
          if (asked.current === n) setPriceError(errorText(e));
        },
      );
    }, PRICE_QUIET_MS);
    return () => clearTimeout(t);
  }, [wallet, ready, pay?.asset, want?.asset, amount]);

  if (review) {
    return (
      <SwapReview
        wallet={wallet}
        prepared={review}
        onBack={() => {
          setReview(undefined);
          setError(undefined);
        }}
        {...(onMySwaps ? { onMySwaps } : {})}
        now={now}
      />
    );
  }

  if (!pools) {
    return (
      <section className="card">
        {poolsError ? <Notice kind="danger">{errorText(poolsError)}</Notice> : <p className="muted">Loading pools…</p>}
      </section>
    );
  }
  if (online.length === 0) {
    return (
      <section className="card">
        <h2>Instant swap</h2>
        <p>
          No liquidity pool is online right now. You can still trade with people on the Market tab, or make an offer.
        </p>
      </section>
    );
  }

  const reviewSwap = async () => {
    if (!pay || !want) return;
    setBusy(true);
    setError(undefined);
    try {
      const quote = await wallet.poolQuote({ give: pay.asset, want: want.asset, amount: amount.trim() });
      setReview(await wallet.preparePoolSwap(quote as never));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const answeringPool = price ? online.find((p) => p.id === price.pool?.id) : undefined;
  const impact = typeof price?.price_impact_bps === 'number' ? price.price_impact_bps : undefined;
  const level = impactLevel(impact);
  const feeBps = typeof price?.pool?.fee_bps === 'number' ? price.pool.fee_bps : undefined;
  const estimated =
    price?.want?.amount !== undefined && want && typeof price.want.decimals === 'number'
      ? formatAmount(BigInt(String(price.want.amount)), price.want.decimals)
      : '—';
  const spendable = pay ? formatAmount(pay.spendable, pay.decimals) : '0';

  return (
    <section className="card instant">
      <h2>Instant swap</h2>
      <p>
        Swap at once against a liquidity pool. One transaction: both coins move or nothing does. The pool signs last,
        within seconds.
      </p>
      <fieldset className="swap-side">
        <legend>You pay</legend>
        <CoinSelect
          label="Coin"
          value={pay?.asset}
          options={payable.map((c) => ({
            value: c.asset,
            label: `${coinLabel(c.asset, c.ticker)} · ${formatAmount(c.spendable, c.decimals)} available`,
          }))}
          onChange={setPayChoice}
        />
        <TextField
          label="Amount"
          inputMode="decimal"
          hint={`Available ${spendable}`}
          value={amount}
          onChange={(e) => setAmount(amountChars(e.target.value))}
        />
      </fieldset>
      <fieldset className="swap-side">
        <legend>You receive</legend>
        <CoinSelect
          label="Coin"
          value={want?.asset}
          options={wants.map((c) => ({ value: c.asset, label: coinLabel(c.asset, c.ticker) }))}
          onChange={setWantChoice}
        />
        <div className="field">
          <span className="field-label">Estimated</span>
          <output aria-label="Estimated" className="swap-estimate">
            {estimated}
          </output>
        </div>
      </fieldset>
      {priceError ? <Notice kind="caution">{priceError}</Notice> : null}
      {price ? (
        <dl className="swap-figures">
          <dt>Price</dt>
          <dd>
            {answeringPool
              ? `1 ${coinLabel(answeringPool.base.asset, answeringPool.base.ticker)} = ${String(price.price ?? '—')} ${coinLabel(answeringPool.quote.asset, answeringPool.quote.ticker)}`
              : String(price.price ?? '—')}
          </dd>
          <dt>Price impact</dt>
          <dd className={level === 'danger' ? 'impact-danger' : level === 'caution' ? 'impact-warn' : undefined}>
            {impact === undefined ? '—' : bpsText(impact)}
          </dd>
          <dt>Pool fee</dt>
          <dd>{feeBps === undefined ? '—' : `${bpsText(feeBps)} (stays in the pool)`}</dd>
        </dl>
      ) : null}
      {level === 'danger' ? (
        <Notice kind="danger">{`This trade moves the pool's price by ${bpsText(impact!)}: you get much less than the current price. Try a smaller amount.`}</Notice>
      ) : level === 'caution' ? (
        <Notice kind="caution">{`Price impact ${bpsText(impact!)}: a smaller amount gets a better price.`}</Notice>
      ) : null}
      {error ? <Notice kind="danger">{error}</Notice> : null}
      <div className="actions">
        <Button busy={busy} disabled={!price} onClick={() => void reviewSwap()}>
          Review swap
        </Button>
      </div>
    </section>
  );
}
