// Subscriptions: pre-fund periods of a merchant's subscription from a link,
// cancel or renew them; as merchant, make a link and collect started periods.
import { useEffect, useRef, useState } from 'react';
import { formatAmount, shortenMiddle } from '../../../engine/src/index';
import { Button, Chips, CopyButton, Notice, TextField } from '../app/controls';
import { errorText } from '../app/errors';
import { useRun } from '../app/hooks';
import { amountChars, digitsOnly } from '../app/money-rules';
import { spacingOf } from './protect-rules';
import { useWallet } from '../app/providers';
import { PreparedSpend } from '../app/spend';
import {
  linkRequest,
  offerLines,
  PERIOD_CHOICES,
  periodDuration,
  periodsText,
  periodTitle,
  paysLine,
  prefundOf,
} from './subscription-rules';
import type { PreparedTx, SubscriptionOffer, SubscriptionView } from '../wallet-api';

const crvn = (v: bigint | number) => formatAmount(BigInt(v), 8, 'CRVN');

function PeriodStrip({ s, spacing }: { s: SubscriptionView; spacing: number }) {
  return (
    <ol className="periods" aria-label="Periods">
      {s.periods.map((p) => {
        const title = periodTitle(p, spacing);
        return (
          <li key={p.index} className={`period period-${p.state}`} title={title} aria-label={title}>
            {p.index + 1}
          </li>
        );
      })}
    </ol>
  );
}

export function Subscriptions({ request }: { request?: string }) {
  const { wallet, sync, refresh } = useWallet();
  const spacing = spacingOf(wallet);
  const tip = sync?.tipHeight ?? 0;
  const [list, setList] = useState<SubscriptionView[]>([]);
  const [reloads, setReloads] = useState(0);
  const [link, setLink] = useState(request ?? '');
  const [offer, setOffer] = useState<SubscriptionOffer | undefined>();
  const [periods, setPeriods] = useState(3);
  const { busy, error, setError, run } = useRun();
  const [prepared, setPrepared] = useState<{ tx: PreparedTx; line: string } | undefined>();
  const [plan, setPlan] = useState('');
  const [price, setPrice] = useState('');
  const [days, setDays] = useState('30');
  const [count, setCount] = useState('3');
  const [made, setMade] = useState<string | undefined>();
  const kept = useRef<PreparedTx | undefined>(undefined);
  kept.current = prepared?.tx;

  useEffect(() => setLink(request ?? ''), [request]);

  useEffect(() => {
    let gone = false;
    const ask = wallet.subscriptions();
    if (!ask) return;
    ask.then(
      (l) => {
        if (!gone) setList(l);
      },
      () => {
        if (!gone) setList([]);
      },
    );
    return () => {
      gone = true;
    };
  }, [wallet, tip, reloads]);

  useEffect(
    () => () => {
      if (kept.current) wallet.cancelPrepared(kept.current.id);
    },
    [wallet],
  );

  // Each new link text is read once; a failure removes the offer.
  const trimmed = link.trim();
  useEffect(() => {
    if (!trimmed) {
      setOffer(undefined);
      return;
    }
    let gone = false;
    Promise.resolve()
      .then(() => {
        return wallet.parseSubscriptionRequest(trimmed);
      })
      .then(
        (o) => {
          if (gone) return;
          setOffer(o);
          setPeriods(prefundOf(o));
          setError(undefined);
        },
        (e) => {
          if (gone) return;
          setOffer(undefined);
          setError(errorText(e));
        },
      );
    return () => {
      gone = true;
    };
  }, [wallet, trimmed]);

  const review = (line: string, make: () => Promise<PreparedTx>) =>
    run(async () => {
      setPrepared({ tx: await make(), line });
    });

  if (prepared) {
    return (
      <div className="page subscriptions">
        <section className="card">
          <h2>Review</h2>
          <p>{prepared.line}</p>
          <PreparedSpend
            wallet={wallet}
            prepared={prepared.tx}
            onDone={() => {
              setPrepared(undefined);
              setLink('');
              void refresh();
              setReloads((n) => n + 1);
            }}
            onBack={() => setPrepared(undefined)}
          />
        </section>
      </div>
    );
  }

  const mine = list.filter((s) => s.role === 'customer');
  const paid = list.filter((s) => s.role === 'merchant');
  const ask = linkRequest({ plan, price, days, periods: count });
  const lines = offer ? offerLines(offer, periods, spacing) : undefined;

  return (
    <div className="page subscriptions">
      <header className="section-head">
        <div>
          <h2>Subscriptions</h2>
          <p className="muted">
            You pre-fund a few periods. The merchant can take each one only once it has started, and only to its own
            address. You can cancel every period that has not started, at any time. Nothing stays approved, so nothing
            can be drained later.
          </p>
        </div>
      </header>
      {error ? <Notice kind="danger">{error}</Notice> : null}

      <section className="card">
        <h3>Subscribe</h3>
        <TextField
          label="Subscription link from the merchant"
          placeholder="corvane:…?subscribe=…"
          value={link}
          onChange={(e) => setLink(e.target.value)}
        />
        {offer && lines ? (
          <div className="offer">
            <strong>{offer.plan}</strong>
            <p>{lines.price}</p>
            <div className="row">
              <span className="muted">To</span>
              <span className="mono">{lines.to}</span>
            </div>
            <div className="field">
              <span className="field-label">Pre-fund</span>
              <Chips
                label="Pre-fund"
                options={PERIOD_CHOICES.map((n) => ({ value: n, label: periodsText(n) }))}
                value={(PERIOD_CHOICES as readonly number[]).includes(periods) ? periods : undefined}
                onChange={setPeriods}
              />
            </div>
            <ul>
              {lines.points.map((p) => (
                <li key={p}>{p}</li>
              ))}
            </ul>
            <Button
              busy={busy}
              onClick={() =>
                void review(`Subscribe to ${offer.plan}: ${periods} period(s) pre-funded.`, () =>
                  wallet.prepareSubscribe(offer, { periods }),
                )
              }
            >
              Subscribe
            </Button>
          </div>
        ) : null}
      </section>

      <section className="card">
        <h3>You pay</h3>
        {mine.length === 0 ? (
          <p className="muted">No subscriptions yet.</p>
        ) : (
          <ul className="rows">
            {mine.map((s) => (
              <li key={s.txid} className="subscription">
                <strong>{s.plan || 'Subscription'}</strong>
                <span className="muted">{`to ${shortenMiddle(s.merchant, 8)}`}</span>
                <span>{paysLine(s, tip, spacing)}</span>
                <PeriodStrip s={s} spacing={spacing} />
                <div className="actions">
                  {s.canCancel ? (
                    <Button
                      kind="danger"
                      small
                      busy={busy}
                      onClick={() =>
                        void review(
                          'Cancel: every period that has not started comes back to you. Periods that have started stay the merchant’s.',
                          () => wallet.prepareSubscriptionCancel(s.txid),
                        )
                      }
                    >
                      Cancel
                    </Button>
                  ) : null}
                  <Button
                    kind="secondary"
                    small
                    busy={busy}
                    onClick={() =>
                      void review(`Renew: ${s.periods.length} more period(s), starting after the last one.`, () =>
                        wallet.prepareSubscriptionRenew(s.txid, { periods: s.periods.length }),
                      )
                    }
                  >
                    Renew
                  </Button>
                </div>
              </li>
            ))}
          </ul>
        )}
      </section>

      <section className="card">
        <h3>You are paid</h3>
        <p className="muted">Started periods are collected automatically while this wallet is open.</p>
        <ul className="rows">
          {paid.map((s) => (
            <li key={s.txid} className="subscription">
              <strong>{s.plan || 'Subscription'}</strong>
              <span className="muted">{`from ${shortenMiddle(s.customer, 8)}`}</span>
              <span>{`${crvn(s.amount)} every ${periodDuration(s.periodBlocks, spacing)}`}</span>
              <PeriodStrip s={s} spacing={spacing} />
              {s.canCollect ? (
                <div className="actions">
                  <Button
                    kind="secondary"
                    small
                    busy={busy}
                    onClick={() =>
                      void review('Collect every started period.', () => wallet.prepareSubscriptionCollect(s.txid))
                    }
                  >
                    Collect
                  </Button>
                </div>
              ) : null}
            </li>
          ))}
        </ul>
      </section>

      <section className="card">
        <h3>Ask for a subscription</h3>
        <TextField label="Plan" placeholder="pro-monthly" value={plan} onChange={(e) => setPlan(e.target.value)} />
        <TextField
          label="Price per period (CRVN)"
          inputMode="decimal"
          value={price}
          onChange={(e) => setPrice(amountChars(e.target.value))}
        />
        <TextField
          label="Every (days)"
          inputMode="decimal"
          value={days}
          onChange={(e) => setDays(amountChars(e.target.value))}
        />
        <TextField
          label="Periods to pre-fund"
          inputMode="numeric"
          value={count}
          onChange={(e) => setCount(digitsOnly(e.target.value))}
        />
        <Button
          kind="secondary"
          busy={busy}
          disabled={!ask}
          onClick={() =>
            void run(async () => {
              if (!ask) throw new Error('This wallet cannot make subscription links yet');
              setMade(await wallet.subscriptionRequest(ask));
            })
          }
        >
          Make a link
        </Button>
        {made ? (
          <div className="made-link">
            <p className="mono selectable">{made}</p>
            <CopyButton text={made} label="Copy link" />
          </div>
        ) : null}
      </section>
    </div>
  );
}
