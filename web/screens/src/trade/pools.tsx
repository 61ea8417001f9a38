// The Liquidity tab: the person's pool shares, the online pools, deposits
// that keep a pool's ratio, withdrawals, and their review and status.
import { useEffect, useState } from 'react';
import { formatAmount, NATIVE_ASSET_HEX } from '../../../engine/src/index';
import { Button, Checkbox, Notice, Table, TextField } from '../app/controls';
import { errorText } from '../app/errors';
import { amountChars, big } from '../app/money-rules';
import {
  bpsText,
  coinLabel,
  isEmptyPool,
  legText,
  ofPoolText,
  poolSpotAmount,
  quoteExpired,
  quoteSecondsLeft,
  readPool,
  readPools,
  SHARE_DECIMALS,
  sharePart,
  swapLegText,
  unitsOf,
  withdrawEstimate,
  type CoinRef,
  type PoolView,
} from './pool-rules';
import { TransactionPreview } from '../app/preview';
import { useWallet } from '../app/providers';
import { hasDanger, previewRecord } from '../app/spend';
import { usePoolStatus, useTicking } from './swap-review';
import type { PoolPosition, PreparedSwapStep, SwapRecordView, SyncResult, WalletApi } from '../wallet-api';

export const LIQUIDITY_REFRESH_MS = 15_000;

interface Position {
  pool: PoolView;
  shares: bigint;
  base: bigint;
  quote: bigint;
  percent: number;
}

function readPositions(list: readonly PoolPosition[]): Position[] {
  const out: Position[] = [];
  for (const p of list) {
    const pool = readPool(p.pool);
    if (pool)
      out.push({ pool, shares: big(p.shares), base: big(p.base), quote: big(p.quote), percent: Number(p.percent) });
  }
  return out;
}

const spendableOf = (sync: SyncResult | undefined, asset: string) =>
  big(sync?.balances?.find((b) => b.asset === asset)?.spendable);
const label = (c: CoinRef) => coinLabel(c.asset, c.ticker);
const amountOf = (v: bigint, c: CoinRef) => formatAmount(v, c.asset === NATIVE_ASSET_HEX ? 8 : c.decimals, label(c));

type View =
  | { kind: 'list' }
  | { kind: 'deposit'; pool: PoolView }
  | { kind: 'withdraw'; position: Position }
  | { kind: 'review'; prepared: PreparedSwapStep; back: View }
  | { kind: 'status'; record: SwapRecordView };

export function LiquidityTab({
  wallet,
  onMySwaps,
  now = Date.now,
}: {
  wallet: WalletApi;
  onMySwaps?: () => void;
  now?: () => number;
}) {
  const { sync } = useWallet();
  const [view, setView] = useState<View>({ kind: 'list' });
  const [pools, setPools] = useState<PoolView[] | undefined>();
  const [positions, setPositions] = useState<Position[] | undefined>();
  // The last failure of each list; a later answer clears it.
  const [errors, setErrors] = useState<{ pools?: string; positions?: string }>({});
  const [reloads, setReloads] = useState(0);

  useEffect(() => {
    let gone = false;
    const load = () => {
      wallet.pools().then(
        (list) => {
          if (gone) return;
          setPools(readPools(Array.isArray(list) ? list : []));
          setErrors(({ pools: _, ...rest }) => rest);
        },
        (e: unknown) => {
          if (!gone) setErrors((x) => ({ ...x, pools: errorText(e) }));
        },
      );
      wallet.poolPositions().then(
        (list) => {
          if (gone) return;
          setPositions(readPositions(list));
          setErrors(({ positions: _, ...rest }) => rest);
        },
        (e: unknown) => {
          if (!gone) setErrors((x) => ({ ...x, positions: errorText(e) }));
        },
      );
    };
    load();
    const t = setInterval(load, LIQUIDITY_REFRESH_MS);
    return () => {
      gone = true;
      clearInterval(t);
    };
  }, [wallet, sync, reloads]);

  const toList = () => {
    setView({ kind: 'list' });
    setReloads((n) => n + 1);
  };

  if (view.kind === 'deposit') {
    return (
      <DepositForm
        wallet={wallet}
        pool={view.pool}
        onBack={toList}
        onPrepared={(prepared) => setView({ kind: 'review', prepared, back: view })}
      />
    );
  }
  if (view.kind === 'withdraw') {
    return (
      <WithdrawForm
        wallet={wallet}
        position={view.position}
        onBack={toList}
        onPrepared={(prepared) => setView({ kind: 'review', prepared, back: view })}
      />
    );
  }
  if (view.kind === 'review') {
    return (
      <LiquidityReview
        wallet={wallet}
        prepared={view.prepared}
        now={now}
        onBack={() => setView(view.back)}
        onSent={(record) => setView({ kind: 'status', record })}
      />
    );
  }
  if (view.kind === 'status')
    return (
      <LiquidityStatus wallet={wallet} record={view.record} onDone={toList} {...(onMySwaps ? { onMySwaps } : {})} />
    );

  const online = (pools ?? []).filter((p) => p.online);
  const error = errors.pools ?? errors.positions;
  return (
    <div className="liquidity">
      <section className="card">
        <h2>Liquidity</h2>
        <p>
          Add both coins of a pool and receive its share coin. Swaps pay the pool a fee, so the coins behind each share
          grow. Return shares at any time for your part of both coins at the pool&apos;s current ratio.
        </p>
        {error ? <Notice kind="danger">{error}</Notice> : null}
      </section>
      <section className="card">
        <h3>Your shares</h3>
        {!positions ? (
          <p className="muted">Loading…</p>
        ) : positions.length === 0 ? (
          <p className="muted">You hold no pool shares yet.</p>
        ) : (
          <Table heads={['Pool', 'Shares', 'Worth now', 'Of the pool']} action="Actions">
            {positions.map((p) => {
              const live = online.find((o) => o.id === p.pool.id) ?? (p.pool.online ? p.pool : undefined);
              return (
                <tr key={p.pool.id}>
                  <td>
                    <strong>{p.pool.pair}</strong> <span className="muted">{p.pool.share?.ticker ?? ''}</span>
                  </td>
                  <td>{formatAmount(p.shares, SHARE_DECIMALS)}</td>
                  <td>{`${amountOf(p.base, p.pool.base)} and ${amountOf(p.quote, p.pool.quote)}`}</td>
                  <td>{ofPoolText(p.percent)}</td>
                  <td className="actions">
                    <Button
                      small
                      kind="secondary"
                      disabled={!live}
                      onClick={() => live && setView({ kind: 'deposit', pool: live })}
                    >
                      Add
                    </Button>
                    <Button
                      small
                      kind="secondary"
                      disabled={!live}
                      onClick={() => setView({ kind: 'withdraw', position: { ...p, pool: live ?? p.pool } })}
                    >
                      Withdraw
                    </Button>
                  </td>
                </tr>
              );
            })}
          </Table>
        )}
      </section>
      <section className="card">
        <h3>Pools</h3>
        {!pools ? (
          <p className="muted">Loading…</p>
        ) : online.length === 0 ? (
          <p className="muted">No pool is online right now.</p>
        ) : (
          <Table heads={['Pool', 'Reserves', 'Fee']} action="Actions">
            {online.map((p) => (
              <tr key={p.id}>
                <td>
                  <strong>{p.pair}</strong>
                </td>
                <td>{`${amountOf(p.reserves.base, p.base)} · ${amountOf(p.reserves.quote, p.quote)}`}</td>
                <td>{bpsText(p.feeBps)}</td>
                <td>
                  <Button small kind="secondary" onClick={() => setView({ kind: 'deposit', pool: p })}>
                    Add liquidity
                  </Button>
                </td>
              </tr>
            ))}
          </Table>
        )}
      </section>
    </div>
  );
}

function DepositForm({
  wallet,
  pool,
  onBack,
  onPrepared,
}: {
  wallet: WalletApi;
  pool: PoolView;
  onBack: () => void;
  onPrepared: (p: PreparedSwapStep) => void;
}) {
  const { sync } = useWallet();
  const [base, setBase] = useState('');
  const [quote, setQuote] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const empty = isEmptyPool(pool);
  const share = pool.share?.ticker ?? 'shares';
  const side = (c: CoinRef, reserve: bigint) => ({ decimals: c.decimals, reserve });

  const typed = (which: 'base' | 'quote', text: string) => {
    const clean = amountChars(text);
    if (which === 'base') setBase(clean);
    else setQuote(clean);
    if (empty) return;
    const from = which === 'base' ? side(pool.base, pool.reserves.base) : side(pool.quote, pool.reserves.quote);
    const to = which === 'base' ? side(pool.quote, pool.reserves.quote) : side(pool.base, pool.reserves.base);
    const other = poolSpotAmount(clean, from, to);
    if (other === undefined) return;
    if (which === 'base') setQuote(other);
    else setBase(other);
  };

  const positive = (text: string, c: CoinRef) => {
    const u = unitsOf(text, c.decimals);
    return u !== undefined && u > 0n;
  };
  const ready = positive(base, pool.base) && positive(quote, pool.quote);

  const review = async () => {
    setBusy(true);
    setError(undefined);
    try {
      const q = await wallet.poolLiquidityQuote({
        pool: pool.id,
        kind: 'deposit',
        base: base.trim(),
        quote: quote.trim(),
      });
      onPrepared(await wallet.preparePoolLiquidity(q as never));
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };

  const hint = (c: CoinRef) => `Available ${formatAmount(spendableOf(sync, c.asset), c.decimals)} ${label(c)}`;
  return (
    <section className="card liquidity-form">
      <h2>{`Add liquidity to ${pool.pair}`}</h2>
      {empty ? (
        <Notice kind="info">{`This pool is empty: your deposit sets its starting price (the ratio of the two amounts) and issues its share coin, ${share}, which costs the network's coin issuance fee once.`}</Notice>
      ) : (
        <p>{`Deposits keep the pool's current ratio: type one amount and the other follows. You receive ${share} shares for your part of the pool.`}</p>
      )}
      <TextField
        label={label(pool.base)}
        inputMode="decimal"
        hint={hint(pool.base)}
        value={base}
        onChange={(e) => typed('base', e.target.value)}
      />
      <TextField
        label={label(pool.quote)}
        inputMode="decimal"
        hint={hint(pool.quote)}
        value={quote}
        onChange={(e) => typed('quote', e.target.value)}
      />
      {error ? <Notice kind="danger">{error}</Notice> : null}
      <div className="actions">
        <Button busy={busy} disabled={!ready} onClick={() => void review()}>
          Review deposit
        </Button>
        <Button kind="ghost" disabled={busy} onClick={onBack}>
          Back
        </Button>
      </div>
    </section>
  );
}

function WithdrawForm({
  wallet,
  position,
  onBack,
  onPrepared,
}: {
  wallet: WalletApi;
  position: Position;
  onBack: () => void;
  onPrepared: (p: PreparedSwapStep) => void;
}) {
  const [shares, setShares] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const { pool } = position;
  const ticker = pool.share?.ticker ?? 'share';
  const estimate = withdrawEstimate(shares, position);

  const review = async () => {
    if (!estimate) return;
    setBusy(true);
    setError(undefined);
    try {
      const q = await wallet.poolLiquidityQuote({ pool: pool.id, kind: 'withdraw', shares: shares.trim() });
      onPrepared(await wallet.preparePoolLiquidity(q as never));
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };

  return (
    <section className="card liquidity-form">
      <h2>{`Withdraw from ${pool.pair}`}</h2>
      <p>
        {`Return ${ticker} shares to the pool for your part of both coins. You hold ${formatAmount(position.shares, SHARE_DECIMALS)} shares (${
          Number.isFinite(position.percent) ? position.percent.toFixed(2) : '0.00'
        }% of the pool).`}
      </p>
      <TextField
        label="Shares to return"
        inputMode="decimal"
        hint={`Up to ${sharePart(position.shares, 100n)}`}
        value={shares}
        onChange={(e) => setShares(amountChars(e.target.value))}
      />
      <div className="chips">
        <Button small kind="secondary" onClick={() => setShares(sharePart(position.shares, 25n))}>
          25%
        </Button>
        <Button small kind="secondary" onClick={() => setShares(sharePart(position.shares, 50n))}>
          50%
        </Button>
        <Button small kind="secondary" onClick={() => setShares(sharePart(position.shares, 100n))}>
          All
        </Button>
      </div>
      <div className="field">
        <span className="field-label">You receive about</span>
        <output aria-label="You receive about">
          {estimate ? `${amountOf(estimate.base, pool.base)} and ${amountOf(estimate.quote, pool.quote)}` : '—'}
        </output>
      </div>
      <p className="muted">
        The quote accepts no less than 0.5% below this, in case a swap moves the pool first. The network fee is paid in
        CRVN.
      </p>
      {error ? <Notice kind="danger">{error}</Notice> : null}
      <div className="actions">
        <Button busy={busy} disabled={!estimate} onClick={() => void review()}>
          Review withdrawal
        </Button>
        <Button kind="ghost" disabled={busy} onClick={onBack}>
          Back
        </Button>
      </div>
    </section>
  );
}

interface LiquidityQuoteView {
  kind?: string;
  amounts?: { base?: unknown; quote?: unknown; shares?: unknown };
  base?: { asset: string; ticker?: string | null; decimals?: number };
  quote?: { asset: string; ticker?: string | null; decimals?: number };
  share?: { asset?: string; ticker?: string | null; decimals?: number };
  expires?: unknown;
  issue?: { ticker?: string };
}

const units = (v: unknown) =>
  typeof v === 'bigint' ? v : typeof v === 'number' || (typeof v === 'string' && /^[0-9]+$/.test(v)) ? BigInt(v) : 0n;

function LiquidityReview({
  wallet,
  prepared,
  now,
  onBack,
  onSent,
}: {
  wallet: WalletApi;
  prepared: PreparedSwapStep;
  now: () => number;
  onBack: () => void;
  onSent: (r: SwapRecordView) => void;
}) {
  const [ack, setAck] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const t = useTicking(now, true);
  const q = (prepared.quote ?? {}) as LiquidityQuoteView;
  const deposit = q.kind !== 'withdraw';
  const p = previewRecord(prepared.preview);
  const danger = hasDanger(p);
  const expires = Number(q.expires);
  const expired = quoteExpired(expires, t);
  const base = q.base ?? { asset: '' };
  const quote = q.quote ?? { asset: '' };
  const both = `${legText(units(q.amounts?.base), base)} and ${legText(units(q.amounts?.quote), quote)}`;
  const shareTicker = q.share?.ticker ?? q.issue?.ticker ?? 'shares';
  const shares = `${formatAmount(units(q.amounts?.shares), q.share?.decimals ?? SHARE_DECIMALS)} ${shareTicker}`;
  const fee = prepared.fee !== undefined ? big(prepared.fee) : p.fee;

  const confirm = async () => {
    setBusy(true);
    setError(undefined);
    try {
      onSent(await wallet.confirmPoolLiquidity(prepared.id));
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };

  return (
    <section className="card swap-review">
      <h2>{deposit ? 'Review the deposit' : 'Review the withdrawal'}</h2>
      {p.warnings.map((w, i) => (
        <Notice key={i} kind={w.severity === 'danger' ? 'danger' : 'caution'}>
          {w.message}
        </Notice>
      ))}
      <div className="swap-legs">
        <div>
          <span className="muted">You give</span>
          <strong>{deposit ? both : shares}</strong>
        </div>
        <span className="swap-arrow" aria-hidden="true">
          ⇄
        </span>
        <div>
          <span className="muted">You receive</span>
          <strong>{deposit ? shares : both}</strong>
        </div>
      </div>
      <p>
        {`Network fee ${formatAmount(fee, 8)} CRVN` +
          (deposit && q.issue ? ' (includes issuing the share coin)' : '') +
          (expired ? ' · this quote has expired' : ` · this quote holds for ${quoteSecondsLeft(expires, t)} s`) +
          '.'}
      </p>
      <details className="swap-details">
        <summary>Transaction details</summary>
        <TransactionPreview p={{ ...p, warnings: [] }} />
      </details>
      {danger ? (
        <Checkbox label="I understand the warnings above and want to sign" checked={ack} onChange={setAck} />
      ) : null}
      {error ? <Notice kind="danger">{error}</Notice> : null}
      <div className="actions">
        <Button busy={busy} disabled={(danger && !ack) || expired} onClick={() => void confirm()}>
          {deposit ? 'Add liquidity' : 'Withdraw'}
        </Button>
        <Button kind="ghost" disabled={busy} onClick={onBack}>
          Back
        </Button>
      </div>
    </section>
  );
}

function LiquidityStatus({
  wallet,
  record: first,
  onDone,
  onMySwaps,
}: {
  wallet: WalletApi;
  record: SwapRecordView;
  onDone: () => void;
  onMySwaps?: () => void;
}) {
  const r = usePoolStatus(wallet, first);
  const l = r.liquidity;
  const deposit = l?.kind !== 'withdraw';
  const heading =
    r.status === 'completed'
      ? deposit
        ? 'Liquidity added'
        : 'Liquidity withdrawn'
      : r.status === 'cancelled'
        ? 'The pool did not take it'
        : 'With the pool…';
  const both = l ? `${swapLegText(l.base)} and ${swapLegText(l.quote)}` : '';
  const shares = l ? swapLegText(l.shares) : '';
  const txid = r.txid ?? r.pool?.txid;
  return (
    <section className="card swap-status" aria-live="polite">
      <h2>{heading}</h2>
      {l ? (
        <p>{deposit ? `You add ${both} and receive ${shares}.` : `You return ${shares} and receive ${both}.`}</p>
      ) : null}
      {r.status === 'completed' ? (
        <p>The pool signed and broadcast it: everything moves together when a block confirms it.</p>
      ) : r.status === 'cancelled' ? (
        <Notice kind="caution">{`${r.pool?.error || 'It was refused.'} Nothing moved; your coins are free again.`}</Notice>
      ) : (
        <p>
          Your side is signed. The pool&apos;s dealer checks it on its own view of the reserves and signs last, usually
          within seconds.
        </p>
      )}
      {txid ? <p className="mono selectable swap-txid">{txid}</p> : null}
      <div className="actions">
        <Button onClick={onDone}>Done</Button>
        {onMySwaps ? (
          <Button kind="secondary" onClick={onMySwaps}>
            My swaps
          </Button>
        ) : null}
      </div>
    </section>
  );
}
