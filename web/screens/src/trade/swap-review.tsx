// The review every swap ends in (a pool swap, taking an offer, completing
// one), and what follows the signature: the pool's status, the acceptance to
// hand back to a maker, or the broadcast swap. Nothing is signed before the
// person presses the button under the review.
import { useEffect, useMemo, useState } from 'react';
import { formatAmount, UrEncoder } from '../../../engine/src/index';
import { saveTextFile } from '../../../platform/src/index';
import { Button, Checkbox, CopyButton, Notice } from '../app/controls';
import { errorText } from '../app/errors';
import { bpsText, movedLegs, quoteExpired, quoteSecondsLeft, swapLegText } from './pool-rules';
import { serviceText } from './market-rules';
import { TransactionPreview } from '../app/preview';
import { useWallet } from '../app/providers';
import { AnimatedQr } from '../app/qr';
import { hasDanger, previewRecord } from '../app/spend';
import type { PreparedSwapStep, SwapRecordView, SwapTermsView, WalletApi } from '../wallet-api';

export const STATUS_POLL_MS = 2_000;

// The current time, read again every second while `on`.
export function useTicking(now: () => number, on: boolean): number {
  const [, redraw] = useState(0);
  useEffect(() => {
    if (!on) return;
    const t = setInterval(() => redraw((n) => n + 1), 1_000);
    return () => clearInterval(t);
  }, [on]);
  return now();
}

// A pool record brought up to date every 2 s while the pool deals with it;
// the shell refreshes once it completes. Poll failures wait for the next poll.
export function usePoolStatus(wallet: WalletApi, first: SwapRecordView): SwapRecordView {
  const { refresh } = useWallet();
  const [record, setRecord] = useState(first);
  const pending = record.status === 'accepted';
  useEffect(() => {
    if (!pending) return;
    let gone = false;
    const t = setInterval(() => {
      wallet.poolSwapStatus(record.id).then(
        (r) => {
          if (!gone) setRecord(r);
        },
        () => undefined,
      );
    }, STATUS_POLL_MS);
    return () => {
      gone = true;
      clearInterval(t);
    };
  }, [wallet, record.id, pending]);
  useEffect(() => {
    if (record.status === 'completed') void refresh();
  }, [record.status, refresh]);
  return record;
}

const txidOf = (r: SwapRecordView) => r.txid ?? r.pool?.txid;

function Txid({ txid }: { txid: string | undefined }) {
  if (!txid) return null;
  return (
    <div className="swap-txid">
      <span className="mono selectable">{txid}</span>
      <CopyButton text={txid} label="Copy transaction id" />
    </div>
  );
}

// After a pool swap was signed and handed to the pool.
export function PoolStatusView({
  wallet,
  record: first,
  onNew,
  onMySwaps,
}: {
  wallet: WalletApi;
  record: SwapRecordView;
  onNew: () => void;
  onMySwaps?: () => void;
}) {
  const r = usePoolStatus(wallet, first);
  const heading =
    r.status === 'completed'
      ? 'Swap complete'
      : r.status === 'cancelled'
        ? 'The pool did not take the swap'
        : 'Swapping…';
  return (
    <section className="card swap-status" aria-live="polite">
      <h2>{heading}</h2>
      {/* The record states the pool's side: it wants what the person pays. */}
      <p>{`You pay ${swapLegText(r.want)} and receive ${swapLegText(r.give)}.`}</p>
      {r.status === 'completed' ? (
        <p>The pool signed and broadcast it: both coins move together when a block confirms it.</p>
      ) : r.status === 'cancelled' ? (
        <Notice kind="caution">{`${r.pool?.error || 'The swap was refused.'} Nothing moved; your coins are free again. Ask for a new quote.`}</Notice>
      ) : (
        <p>Your side is signed and with the pool. Its dealer checks it and signs last, usually within a few seconds.</p>
      )}
      <Txid txid={txidOf(r)} />
      <div className="actions">
        <Button onClick={onNew}>New swap</Button>
        {onMySwaps ? (
          <Button kind="secondary" onClick={onMySwaps}>
            My swaps
          </Button>
        ) : null}
      </div>
    </section>
  );
}

function DoneView({ txid }: { txid: string }) {
  return (
    <section className="card swap-status">
      <h2>Swap complete</h2>
      <p>The transaction was broadcast: both coins move together when a block confirms it.</p>
      <Txid txid={txid} />
    </section>
  );
}

const utf8 = new TextEncoder();

export function AcceptanceView({
  acceptance,
  relayed,
  boardError,
}: {
  acceptance: string;
  relayed: boolean;
  boardError?: string | undefined;
}) {
  const [phone, setPhone] = useState(false);
  const [saveError, setSaveError] = useState<string | undefined>();
  const encoder = useMemo(
    () => (phone ? new UrEncoder('corvane-swap', utf8.encode(acceptance)) : undefined),
    [phone, acceptance],
  );
  const save = () => {
    setSaveError(undefined);
    saveTextFile('Save swap acceptance', 'swap-acceptance.txt', acceptance).catch((e: unknown) =>
      setSaveError(errorText(e)),
    );
  };
  return (
    <section className="card swap-status">
      <h2>{relayed ? 'Sent to the maker' : 'Send this back to the maker'}</h2>
      {boardError !== undefined ? (
        <Notice kind="danger">{`The board did not take the acceptance (${boardError}): send the link to the maker yourself.`}</Notice>
      ) : null}
      <p>
        {relayed
          ? 'You signed your side and the market board passed it to the maker. The swap completes when they confirm (automatically, if they chose that). Your coins for it stay set aside until then or until the offer expires; follow it under My swaps.'
          : 'You signed your side. Send this acceptance to the maker (chat, email or a file): the swap completes when they open it and confirm. Your coins for it stay set aside until then or until the offer expires.'}
      </p>
      <div className="actions">
        <CopyButton text={acceptance} label="Copy acceptance link" small={false} />
        <Button kind="secondary" onClick={save}>
          Save as file
        </Button>
        <Button kind="secondary" onClick={() => setPhone((v) => !v)}>
          {phone ? 'Hide phone code' : 'Show a code for a phone'}
        </Button>
      </div>
      {saveError ? <Notice kind="danger">{saveError}</Notice> : null}
      {encoder ? (
        <>
          <p>
            The acceptance is too large for one QR code, so this code cycles through parts: point the maker&apos;s phone
            at it until it completes.
          </p>
          <AnimatedQr encoder={encoder} size={240} label="Swap acceptance" />
        </>
      ) : null}
    </section>
  );
}

type Outcome =
  | { kind: 'pool'; record: SwapRecordView }
  | { kind: 'accepted'; record: SwapRecordView }
  | { kind: 'done'; txid: string };

const num = (v: unknown) =>
  typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : undefined;

// The review of a prepared swap and, once signed, what follows it.
export function SwapReview({
  wallet,
  prepared,
  terms = prepared.terms,
  onBack,
  viaBoard = false,
  onMySwaps,
  now = Date.now,
}: {
  wallet: WalletApi;
  prepared: PreparedSwapStep;
  terms?: SwapTermsView | undefined;
  onBack: () => void;
  viaBoard?: boolean;
  onMySwaps?: () => void;
  now?: () => number;
}) {
  const { refresh } = useWallet();
  const step = prepared.step === 'pool' ? 'pool' : prepared.step === 'take' ? 'take' : 'complete';
  const [ack, setAck] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const [outcome, setOutcome] = useState<Outcome | undefined>();
  const quote = prepared.quote ?? {};
  const expires = num(quote.expires) ?? Number.NaN;
  const t = useTicking(now, step === 'pool' && !outcome);

  if (outcome?.kind === 'pool')
    return (
      <PoolStatusView wallet={wallet} record={outcome.record} onNew={onBack} {...(onMySwaps ? { onMySwaps } : {})} />
    );
  if (outcome?.kind === 'done') return <DoneView txid={outcome.txid} />;
  if (outcome?.kind === 'accepted') {
    const relayed = viaBoard && outcome.record.board?.posted === true;
    const boardError = viaBoard && !relayed ? (outcome.record.board?.error ?? 'no answer') : undefined;
    return <AcceptanceView acceptance={outcome.record.acceptance ?? ''} relayed={relayed} boardError={boardError} />;
  }

  const p = previewRecord(prepared.preview);
  const danger = hasDanger(p);
  const { give, receive } = movedLegs(p.assets, terms);
  const givesNative = give.some((l) => l.asset === '0'.repeat(64));
  const expired = step === 'pool' && quoteExpired(expires, t);
  const pool = (quote.pool ?? {}) as { fee_bps?: unknown };
  const impact = num(quote.price_impact_bps);
  const feeBps = num(pool.fee_bps);

  const confirm = async () => {
    setBusy(true);
    setError(undefined);
    try {
      if (step === 'pool') {
        setOutcome({ kind: 'pool', record: (await wallet.confirmPoolSwap(prepared.id)) as SwapRecordView });
      } else if (step === 'take') {
        setOutcome({ kind: 'accepted', record: await wallet.confirmSwapTake(prepared.id) });
      } else {
        const r = await wallet.confirmSwapComplete(prepared.id);
        setOutcome({ kind: 'done', txid: r.txid });
        void refresh();
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const heading =
    step === 'pool' ? 'Review the swap' : step === 'take' ? 'Review and sign your side' : 'Complete the swap';
  const label =
    step === 'pool'
      ? 'Swap now'
      : step === 'take'
        ? viaBoard
          ? 'Sign and send to the maker'
          : 'Sign and create acceptance'
        : 'Confirm and broadcast';
  const fee =
    `Network fee ${formatAmount(p.fee, 8)} CRVN` +
    (p.fee > 0n && givesNative ? ' (included above)' : '') +
    ' · both sides move in one transaction' +
    (p.expiry ? `, valid until block ${p.expiry.validUntil}` : '') +
    '.';
  return (
    <section className="card swap-review">
      <h2>{heading}</h2>
      {p.warnings.map((w, i) => (
        <Notice key={i} kind={w.severity === 'danger' ? 'danger' : 'caution'}>
          {w.message}
        </Notice>
      ))}
      <div className="swap-legs">
        <div>
          <span className="muted">You give</span>
          {give.map((l) => (
            <strong key={l.asset}>{l.text}</strong>
          ))}
        </div>
        <span className="swap-arrow" aria-hidden="true">
          ⇄
        </span>
        <div>
          <span className="muted">You receive</span>
          {receive.map((l) => (
            <strong key={l.asset}>{l.text}</strong>
          ))}
        </div>
      </div>
      <p>{fee}</p>
      {step === 'pool' ? (
        <p>
          {`Your price ${quote.price === undefined ? '—' : String(quote.price)} · price impact ${impact === undefined ? '—' : bpsText(impact)} · pool fee ${feeBps === undefined ? '—' : bpsText(feeBps)}. `}
          {expired ? 'This quote has expired.' : `This quote holds for ${quoteSecondsLeft(expires, t)} s.`}
        </p>
      ) : null}
      {serviceText(terms?.memo) ? (
        <p className="selectable">{`Note from the maker: “${serviceText(terms?.memo)}”`}</p>
      ) : null}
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
          {label}
        </Button>
        <Button kind="ghost" disabled={busy} onClick={onBack}>
          Back
        </Button>
      </div>
    </section>
  );
}
