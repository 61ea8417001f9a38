// Trading with other people in the Swap section: the market board, making an
// offer, reading a link someone sent, and the list of the person's swaps.
// Taking and completing end in the section's shared swap review.
import { useCallback, useEffect, useState } from 'react';
import { formatAmount, shortenMiddle } from '../../../engine/src/index';
import { pickTextFile, saveTextFile } from '../../../platform/src/index';
import { Button, Checkbox, Chips, CoinSelect, CopyButton, Notice, Table, TextArea, TextField } from '../app/controls';
import { errorText } from '../app/errors';
import { useAlive, usePoll } from '../app/hooks';
import {
  boardMismatch,
  bookEntry,
  coinLabel,
  DASH,
  DEFAULT_LIFETIME,
  giveCoins,
  legText,
  MEMO_LIMIT,
  OFFER_LIFETIMES,
  orDash,
  pairView,
  pick,
  readLink,
  roleText,
  serviceText,
  sidesOf,
  statusText,
  swapActions,
  tradeView,
  waitingText,
  wantCoins,
  type BookEntry,
  type PairView,
  type TradeView,
} from './market-rules';
import { amountChars } from '../app/money-rules';
import { useWallet } from '../app/providers';
import { QrCode } from '../app/qr';
import { SwapReview } from './swap-review';
import type { CoinEntry, PreparedSwapTake, SwapInspection, SwapRecordEntry, SwapTerms } from '../wallet-api';

export type MarketView = 'market' | 'new' | 'open' | 'mine';

// What the Swap section hands these tabs.
export interface MarketTabProps {
  tab: MarketView;
  // The link Open a link starts with; the section starts the tab afresh for each one.
  link?: string | undefined;
  // Switches to Open a link, started afresh with the link.
  openLink: (link?: string) => void;
  showTab: (tab: MarketView) => void;
}

const PAIRS_MS = 15_000;
const BOOK_MS = 10_000;
const NO_MARKET = 'No Corvane services URL is set for this network, so there is no market board.';

const localTime = (unixSeconds: number) => new Date(unixSeconds * 1000).toLocaleString();

export function MarketTab({ tab, link, openLink, showTab }: MarketTabProps) {
  const nav = { openLink, showTab };
  switch (tab) {
    case 'market':
      return <MarketBoard {...nav} />;
    case 'new':
      return <NewOffer {...nav} />;
    case 'open':
      return <OpenLink link={link} {...nav} />;
    case 'mine':
      return <MySwaps {...nav} />;
  }
}

type Nav = Pick<MarketTabProps, 'openLink' | 'showTab'>;

// The swap section declares the market URL among the wallet's members.

// ---- Market

function MarketBoard(nav: Nav) {
  const { wallet } = useWallet();
  const alive = useAlive();
  const url = wallet.marketUrl;
  const [pairs, setPairs] = useState<PairView[]>();
  const [error, setError] = useState<string>();
  const [pair, setPair] = useState<PairView>();

  const load = useCallback(async () => {
    try {
      const list = (await wallet.marketPairs()).map(pairView);
      if (!alive.current) return;
      setPairs(list);
      setError(undefined);
    } catch (e) {
      // the last good list stays
      if (alive.current) setError(errorText(e));
    }
  }, [wallet, alive]);
  usePoll(load, PAIRS_MS, url !== '' && !pair);

  if (url === '') return <Notice kind="info">{`${NO_MARKET} Set it in Settings, or swap by link.`}</Notice>;
  if (pair) return <PairBook pair={pair} onBack={() => setPair(undefined)} {...nav} />;

  return (
    <section className="card">
      <div className="card-head">
        <h2>Market</h2>
        <Button kind="ghost" small icon="refresh" onClick={() => void load()}>
          Refresh
        </Button>
      </div>
      <p className="muted">
        Open swap offers from other people. Every trade is one transaction between two wallets: the board lists offers
        and never holds coins.
      </p>
      {error ? <Notice kind="danger">{error}</Notice> : null}
      {pairs === undefined ? (
        <p className="muted">Loading…</p>
      ) : pairs.length === 0 ? (
        <p className="muted">No offers on the board yet. Make one under New offer and list it.</p>
      ) : (
        <Table
          className="market-pairs"
          heads={['Pair', 'Last price', 'Best ask', 'Best bid', '24 h volume', 'Offers']}
          action="Open"
        >
          {pairs.map((p) => (
            <tr key={p.key} className="clickable" onClick={() => setPair(p)}>
              <td>{p.name}</td>
              <td>{orDash(p.last)}</td>
              <td>{orDash(p.ask)}</td>
              <td>{orDash(p.bid)}</td>
              <td>{p.volume === undefined ? DASH : formatAmount(p.volume, p.base.decimals)}</td>
              <td>{p.offers}</td>
              <td>
                <Button
                  kind="secondary"
                  small
                  onClick={(e) => {
                    e.stopPropagation();
                    setPair(p);
                  }}
                >
                  Open
                </Button>
              </td>
            </tr>
          ))}
        </Table>
      )}
    </section>
  );
}

function PairBook({ pair, onBack, showTab }: { pair: PairView; onBack: () => void } & Nav) {
  const { wallet } = useWallet();
  const alive = useAlive();
  const [book, setBook] = useState<BookEntry[]>();
  const [trades, setTrades] = useState<TradeView[]>();
  const [error, setError] = useState<string>();
  const [taking, setTaking] = useState<string>();
  const [taken, setTaken] = useState<{ prepared: PreparedSwapTake; terms: SwapTerms }>();

  const load = useCallback(async () => {
    const q = { base: pair.base.asset, quote: pair.quote.asset };
    try {
      const [b, t] = await Promise.all([wallet.marketBook(q), wallet.marketTrades({ ...q, limit: 20 })]);
      if (!alive.current) return;
      setBook(b.map(bookEntry));
      setTrades(t.map(tradeView));
      setError(undefined);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
  }, [wallet, pair, alive]);
  usePoll(load, BOOK_MS, !taken);

  const take = async (e: BookEntry) => {
    setTaking(e.id);
    setError(undefined);
    try {
      const [info, prepared] = await Promise.all([wallet.inspectSwap(e.offer), wallet.prepareMarketTake(e.id)]);
      if (!alive.current) return;
      // What is shown and signed is the offer the market handed over, and
      // only when the entry chosen from the board states that same offer; a
      // prepared take that is never reviewed is never signed.
      const mismatch = boardMismatch(e, pair, prepared.terms, info);
      if (mismatch) {
        setError(mismatch);
        return;
      }
      setTaken({ prepared, terms: prepared.terms });
    } catch (err) {
      if (alive.current) setError(errorText(err));
    } finally {
      if (alive.current) setTaking(undefined);
    }
  };

  if (taken) {
    return (
      <SwapReview
        wallet={wallet}
        prepared={taken.prepared}
        terms={taken.terms}
        viaBoard
        onBack={() => {
          setTaken(undefined);
          void load();
        }}
        onMySwaps={() => showTab('mine')}
      />
    );
  }

  const base = pair.base.ticker;
  const quote = pair.quote.ticker;
  const side = (which: 'sell' | 'buy') => {
    const list = (book ?? []).filter((e) => e.side === which);
    const action = which === 'sell' ? `Buy ${base}` : `Sell ${base}`;
    return (
      <div className="book-side">
        <h3>{which === 'sell' ? `Selling ${base}` : `Buying ${base}`}</h3>
        {book === undefined ? (
          <p className="muted">Loading…</p>
        ) : list.length === 0 ? (
          <p className="muted">None.</p>
        ) : (
          <Table heads={[`Price (${quote})`, `Amount (${base})`, `Total (${quote})`]} action="Action">
            {list.map((e) => (
              <tr key={e.id}>
                <td>{orDash(e.price)}</td>
                <td>{formatAmount(e.base, pair.base.decimals)}</td>
                <td>{formatAmount(e.quote, pair.quote.decimals)}</td>
                <td>
                  {e.mine ? (
                    <button type="button" className="link" onClick={() => showTab('mine')}>
                      Yours
                    </button>
                  ) : (
                    <Button
                      small
                      busy={taking === e.id}
                      disabled={taking !== undefined && taking !== e.id}
                      onClick={() => void take(e)}
                    >
                      {action}
                    </Button>
                  )}
                </td>
              </tr>
            ))}
          </Table>
        )}
      </div>
    );
  };

  return (
    <section className="card">
      <button type="button" className="link" onClick={onBack}>
        ← All pairs
      </button>
      <h2>{pair.name}</h2>
      <p className="muted">{`Last ${orDash(pair.last)} ${quote} · 24 h volume ${pair.volume === undefined ? DASH : formatAmount(pair.volume, pair.base.decimals)}`}</p>
      {error ? <Notice kind="danger">{error}</Notice> : null}
      <div className="book">
        {side('sell')}
        {side('buy')}
      </div>
      <h3>Recent trades</h3>
      {trades === undefined ? (
        <p className="muted">Loading…</p>
      ) : trades.length === 0 ? (
        <p className="muted">No trades yet.</p>
      ) : (
        <Table heads={['When', 'Price', 'Amount', 'Transaction']}>
          {trades.map((t, i) => (
            <tr key={`${t.txid}-${i}`}>
              <td>{t.at === undefined ? DASH : new Date(t.at).toLocaleString()}</td>
              <td>{orDash(t.price)}</td>
              <td>{formatAmount(t.base, pair.base.decimals)}</td>
              <td className="mono">{shortenMiddle(t.txid, 8)}</td>
            </tr>
          ))}
        </Table>
      )}
    </section>
  );
}

// ---- New offer

const hasAmount = (t: string) => /[1-9]/.test(t) && /^\d*\.?\d*$/.test(t);

function NewOffer({ openLink }: Nav) {
  const { wallet, sync, version } = useWallet();
  const alive = useAlive();
  const url = wallet.marketUrl;
  const gives = giveCoins(sync?.balances);
  const [giveAsset, setGiveAsset] = useState<string>();
  const [giveAmount, setGiveAmount] = useState('');
  const [wantAsset, setWantAsset] = useState<string>();
  const [wantAmount, setWantAmount] = useState('');
  const [minutes, setMinutes] = useState<number>(DEFAULT_LIFETIME);
  const [memo, setMemo] = useState('');
  const [list, setList] = useState(true);
  const [auto, setAuto] = useState(true);
  const [main, setMain] = useState<CoinEntry[]>();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string>();
  const [made, setMade] = useState<{ record: SwapRecordEntry; asked: boolean }>();

  useEffect(() => {
    let gone = false;
    wallet.coinList().then(
      (l) => {
        if (!gone) setMain(l.main ?? []);
      },
      () => undefined,
    );
    return () => {
      gone = true;
    };
  }, [wallet, version]);

  const give = pick(gives, giveAsset);
  const wants = wantCoins(main, give?.asset);
  const want = pick(wants, wantAsset);
  const listing = url !== '' && list;
  const ready = !!give && !!want && hasAmount(giveAmount) && hasAmount(wantAmount);

  const create = async () => {
    if (!give || !want) return;
    setBusy(true);
    setError(undefined);
    try {
      const record = await wallet.createSwapOffer({
        give: { asset: give.asset, amount: giveAmount },
        want: { asset: want.asset, amount: wantAmount },
        expiresInMinutes: minutes,
        memo,
        post: listing,
        ...(listing ? { autoComplete: auto } : {}),
      });
      if (alive.current) setMade({ record, asked: listing });
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  if (made) return <OfferReady made={made} openLink={openLink} onNew={() => setMade(undefined)} />;

  return (
    <section className="card">
      <h2>Offer a swap</h2>
      <p className="muted">
        Both coins change hands in one transaction: either both arrive or nothing moves. The other side pays the network
        fee.
      </p>
      <div className="trade-sides">
        <fieldset className="trade-side">
          <legend>You give</legend>
          <CoinSelect
            label="Coin"
            value={give?.asset}
            options={gives.map((c) => ({
              value: c.asset,
              label: `${coinLabel(c)} · ${formatAmount(c.spendable, c.decimals)} available`,
            }))}
            onChange={setGiveAsset}
          />
          <TextField
            label="Amount"
            inputMode="decimal"
            hint={give ? `Available ${formatAmount(give.spendable, give.decimals)}` : undefined}
            value={giveAmount}
            onChange={(e) => setGiveAmount(amountChars(e.target.value))}
          />
        </fieldset>
        <fieldset className="trade-side">
          <legend>You want</legend>
          <CoinSelect
            label="Coin"
            value={want?.asset}
            options={wants.map((c) => ({
              value: c.asset,
              label: `${coinLabel(c)}${c.trust === 'verified' ? ' · verified' : ''}`,
            }))}
            onChange={setWantAsset}
          />
          <TextField
            label="Amount"
            inputMode="decimal"
            hint="To ask for a coin not listed, add it under Coins first."
            value={wantAmount}
            onChange={(e) => setWantAmount(amountChars(e.target.value))}
          />
        </fieldset>
      </div>
      <div className="field">
        <span>Offer valid for</span>
        <Chips label="Offer valid for" options={OFFER_LIFETIMES} value={minutes} onChange={setMinutes} />
      </div>
      <TextField
        label="Note for the other person (optional)"
        maxLength={MEMO_LIMIT}
        value={memo}
        onChange={(e) => setMemo(e.target.value)}
      />
      {url !== '' ? (
        <>
          <Checkbox label="List it on the market board" checked={list} onChange={setList} />
          {list ? (
            <Checkbox
              label="Complete automatically when someone takes it exactly as listed (while this wallet is open and unlocked)"
              checked={auto}
              onChange={setAuto}
            />
          ) : null}
        </>
      ) : null}
      {error ? <Notice kind="danger">{error}</Notice> : null}
      <div className="actions">
        <Button busy={busy} disabled={!ready} onClick={() => void create()}>
          {listing ? 'Create and list offer' : 'Create offer'}
        </Button>
      </div>
    </section>
  );
}

// A QR code of a text too long for one code is left out rather than breaking the view.
function SafeQr({ text, size, label }: { text: string; size: number; label: string }) {
  try {
    return <QrCode text={text} size={size} label={label} />;
  } catch {
    return null;
  }
}

function OfferReady({
  made,
  openLink,
  onNew,
}: {
  made: { record: SwapRecordEntry; asked: boolean };
  openLink: Nav['openLink'];
  onNew: () => void;
}) {
  const { record, asked } = made;
  const [error, setError] = useState<string>();
  const board = record.board;
  const save = async () => {
    setError(undefined);
    try {
      await saveTextFile('Save swap offer', `swap-offer-${record.id}.txt`, record.offer);
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <section className="card">
      <h2>Offer ready</h2>
      <p>{`You give ${legText(record.give)} and want ${legText(record.want)}.`}</p>
      {board?.posted ? (
        <Notice kind="info">
          {'Listed on the market board. '}
          {board.autoComplete
            ? 'When someone takes it, this wallet completes the swap automatically while it is open.'
            : 'When someone takes it, complete the swap under My swaps.'}
        </Notice>
      ) : asked ? (
        <Notice kind="caution">{`Not listed on the board: ${serviceText(board?.error) || 'no answer'}. You can still share the link below, or list it later from My swaps.`}</Notice>
      ) : null}
      <div className="qr-figure">
        <SafeQr text={record.offer} size={200} label="Swap offer" />
      </div>
      <p>Or share it directly with someone:</p>
      <div className="actions">
        <CopyButton text={record.offer} label="Copy offer link" small={false} />
        <Button kind="secondary" onClick={() => void save()}>
          Save as file
        </Button>
      </div>
      {error ? <Notice kind="danger">{error}</Notice> : null}
      <p className="muted">{`Your ${coinLabel(record.give)} is set aside until ${localTime(record.expires)}. Nothing executes without your final signature.`}</p>
      <div className="actions">
        <Button kind="secondary" onClick={onNew}>
          New offer
        </Button>
        <Button kind="ghost" onClick={() => openLink()}>
          Open an acceptance
        </Button>
      </div>
    </section>
  );
}

// ---- Open a link

function OpenLink({ link, showTab }: { link?: string | undefined } & Nav) {
  const { wallet } = useWallet();
  const alive = useAlive();
  const [text, setText] = useState(link ?? '');
  const [reading, setReading] = useState<SwapInspection>();
  const [busy, setBusy] = useState<'read' | 'file' | 'review'>();
  const [error, setError] = useState<string>();
  const [prepared, setPrepared] = useState<PreparedSwapTake>();

  const read = useCallback(
    async (t: string) => {
      setBusy('read');
      setError(undefined);
      setReading(undefined);
      try {
        const r = await wallet.inspectSwap(t);
        if (alive.current) setReading(r);
      } catch (e) {
        if (alive.current) setError(errorText(e));
      } finally {
        if (alive.current) setBusy(undefined);
      }
    },
    [wallet, alive],
  );

  // A link handed over by another tab is read at once.
  useEffect(() => {
    if (link) void read(link);
  }, [link, read]);

  const openFile = async () => {
    setError(undefined);
    setBusy('file');
    try {
      const f = await pickTextFile('Open a swap file');
      if (!alive.current) return;
      setBusy(undefined);
      if (!f) return;
      const t = f.text.trim();
      setText(t);
      await read(t);
    } catch (e) {
      if (alive.current) {
        setError(errorText(e));
        setBusy(undefined);
      }
    }
  };

  const prepare = async (action: 'take' | 'complete') => {
    const call = action === 'take' ? wallet.prepareSwapTake : wallet.prepareSwapComplete;
    setBusy('review');
    setError(undefined);
    try {
      const p = await call.call(wallet, text.trim());
      if (alive.current) setPrepared(p);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setBusy(undefined);
    }
  };

  if (prepared) {
    return (
      <SwapReview
        wallet={wallet}
        prepared={prepared}
        terms={prepared.terms}
        onBack={() => setPrepared(undefined)}
        onMySwaps={() => showTab('mine')}
      />
    );
  }

  const shown = reading ? readLink(reading, localTime) : undefined;
  return (
    <section className="card">
      <h2>Open a swap link</h2>
      <p className="muted">Paste an offer someone sent you, or the acceptance of an offer you made.</p>
      <TextArea
        label="Swap link"
        placeholder="zurododivav:…"
        rows={4}
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          setReading(undefined);
        }}
      />
      <div className="actions">
        <Button
          busy={busy === 'read'}
          disabled={text.trim() === '' || busy !== undefined}
          onClick={() => void read(text)}
        >
          Read
        </Button>
        <Button kind="secondary" busy={busy === 'file'} disabled={busy !== undefined} onClick={() => void openFile()}>
          Open file…
        </Button>
      </div>
      {error ? <Notice kind="danger">{error}</Notice> : null}
      {reading && shown ? (
        <div className="link-reading">
          <div className="trade-sides">
            <div className="trade-side">
              <span className="muted">You give</span>
              <strong>{legText(shown.give)}</strong>
            </div>
            <div className="trade-side">
              <span className="muted">You receive</span>
              <strong>{legText(shown.receive)}</strong>
            </div>
          </div>
          {serviceText(reading.memo) ? <p>{`Note from the maker: “${serviceText(reading.memo)}”`}</p> : null}
          <p className="muted">{shown.validity}</p>
          {reading.warnings.map((w, i) => (
            <Notice key={`w${i}`} kind={w.severity === 'danger' ? 'danger' : 'caution'}>
              {w.message}
            </Notice>
          ))}
          {reading.problems.map((p, i) => (
            <Notice key={`p${i}`} kind="danger">
              {p}
            </Notice>
          ))}
          {shown.own ? <Notice kind="info">{shown.own}</Notice> : null}
          {shown.action ? (
            <div className="actions">
              <Button
                busy={busy === 'review'}
                disabled={busy !== undefined}
                onClick={() => void prepare(shown.action!)}
              >
                {shown.action === 'take' ? 'Review my side' : 'Review and complete'}
              </Button>
            </div>
          ) : null}
        </div>
      ) : null}
    </section>
  );
}

// ---- My swaps

function MySwaps({ openLink }: Nav) {
  const { wallet, version } = useWallet();
  const alive = useAlive();
  const url = wallet.marketUrl;
  const [list, setList] = useState<SwapRecordEntry[]>();
  const [busy, setBusy] = useState<string>();
  const [error, setError] = useState<string>();

  const load = useCallback(async () => {
    try {
      const l = await wallet.swaps();
      if (alive.current) setList(l);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
  }, [wallet, alive]);
  useEffect(() => {
    void load();
  }, [load, version]);

  const act = async (r: SwapRecordEntry, what: () => Promise<unknown>) => {
    setBusy(r.id);
    setError(undefined);
    try {
      await what();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setBusy(undefined);
      await load();
    }
  };

  const complete = (r: SwapRecordEntry) =>
    act(r, async () => {
      const found = (await wallet.boardAcceptances(r.id)) ?? [];
      if (found[0]) openLink(found[0]);
      else throw new Error('The board has no acceptance of this offer right now.');
    });

  return (
    <section className="card">
      <h2>My swaps</h2>
      {error ? <Notice kind="danger">{error}</Notice> : null}
      {list === undefined ? (
        <p className="muted">Loading…</p>
      ) : list.length === 0 ? (
        <p className="muted">No swaps yet.</p>
      ) : (
        <Table className="my-swaps" heads={['Role', 'You give', 'You receive', 'Status']} action="Actions">
          {list.map((r) => {
            const sides = sidesOf(r);
            const waiting = r.status === 'open' ? (r.board?.acceptances ?? 0) : 0;
            const rowBusy = busy !== undefined;
            return (
              <tr key={r.id} data-swap={r.id}>
                <td>{roleText(r)}</td>
                <td>
                  {sides.give.map((l, i) => (
                    <div key={i}>{legText(l)}</div>
                  ))}
                </td>
                <td>
                  {sides.receive.map((l, i) => (
                    <div key={i}>{legText(l)}</div>
                  ))}
                </td>
                <td>
                  <span className={`badge badge-${r.status}`}>{statusText(r)}</span>
                  {r.pool && r.status === 'cancelled' && r.pool.error ? (
                    <div className="muted">{serviceText(r.pool.error)}</div>
                  ) : null}
                  {waiting > 0 ? <div>{waitingText(waiting)}</div> : null}
                  {r.txid ? <div className="mono muted">{shortenMiddle(r.txid, 8)}</div> : null}
                </td>
                <td>
                  <div className="row-actions">
                    {swapActions(r, url).map((a) => {
                      switch (a) {
                        case 'complete':
                          return (
                            <Button
                              key={a}
                              small
                              busy={busy === r.id}
                              disabled={rowBusy}
                              onClick={() => void complete(r)}
                            >
                              Review and complete
                            </Button>
                          );
                        case 'list':
                          return (
                            <Button
                              key={a}
                              small
                              kind="secondary"
                              disabled={rowBusy}
                              onClick={() => void act(r, () => wallet.postSwapOffer(r.id, { autoComplete: true }))}
                            >
                              List on the board
                            </Button>
                          );
                        case 'copy-offer':
                          return <CopyButton key={a} text={r.offer} label="Copy offer" />;
                        case 'copy-acceptance':
                          return <CopyButton key={a} text={r.acceptance ?? ''} label="Copy acceptance" />;
                        case 'withdraw':
                        case 'give-up':
                          return (
                            <Button
                              key={a}
                              small
                              kind="danger"
                              disabled={rowBusy}
                              onClick={() => void act(r, () => wallet.cancelSwap(r.id))}
                            >
                              {a === 'withdraw' ? 'Withdraw' : 'Give up'}
                            </Button>
                          );
                      }
                    })}
                  </div>
                </td>
              </tr>
            );
          })}
        </Table>
      )}
    </section>
  );
}
