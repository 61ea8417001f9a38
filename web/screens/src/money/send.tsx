// Send: details, review of the engine's preview, sent. Also the two fee
// actions on a pending transaction (replace-by-fee and child pays for parent).
import { useState, type ReactNode } from 'react';
import {
  formatAmount,
  NATIVE_ASSET_HEX,
  shortenMiddle,
  tickerLabel,
  type CheckoutInfo,
} from '../../../engine/src/index';
import { AddressChunks } from '../app/address';
import { Button, Checkbox, Chips, CopyButton, Notice, TextField } from '../app/controls';
import { errorText } from '../app/errors';
import { Icon } from '../app/icons';
import { Avatar, Money } from '../app/money';
import { dayText, digitsOnly, feeShortfall, type SpendableCoin } from '../app/money-rules';
import { TransactionPreview } from '../app/preview';
import type { PageState, SendMode } from '../app/sections';
import { hasDanger, previewRecord } from '../app/spend';
import type { FeeTopUpOffer, PreparedTx } from '../wallet-api';
import {
  useSendFields,
  useSendReview,
  type Kind,
  type Protection,
  type Sent,
  type SendFields,
  type SendReview,
} from './send-state';

const STEPS = ['Details', 'Review', 'Sent'] as const;
const DAYS = [1, 3, 7, 14] as const;

// The two legs of a fee top-up, whichever side the pool names them from.
export function offerText(offer: FeeTopUpOffer, asset: string): string | undefined {
  const legs = offer.terms ? [offer.terms.give, offer.terms.want] : [];
  const coin = legs.find((l) => l.asset === asset);
  const crvn = legs.find((l) => l.asset === NATIVE_ASSET_HEX);
  if (!offer.quote || !coin || !crvn) return undefined;
  const give = formatAmount(BigInt(coin.amount), coin.decimals ?? 0, tickerLabel(coin.asset, coin.ticker));
  return `Swap ${give} for ${formatAmount(BigInt(crvn.amount), 8, 'CRVN')} to cover about 20 network fees?`;
}

function Stepper({ step }: { step: number }) {
  return (
    <ol className="stepper" aria-label={`Step ${step} of 3: ${STEPS[step - 1]}`}>
      {STEPS.map((s, i) => (
        <li key={s} className={i + 1 === step ? 'step-current' : undefined}>
          <span>{i + 1 < step ? '✓' : i + 1}</span> {s}
        </li>
      ))}
    </ol>
  );
}

// The merchant's invoice as the payment service answered it.
export function MerchantInvoice({ c }: { c: CheckoutInfo }) {
  const expires = new Date(c.expiresAt);
  return (
    <section className="merchant-invoice" aria-label="Merchant invoice">
      <h3>Merchant invoice</h3>
      <p>
        <strong>{`Pay ${c.merchant}`}</strong>
      </p>
      <p>{`${c.amount} ${c.ticker} · ${c.network}`}</p>
      <p className="mono selectable">{`Asset: ${c.asset}`}</p>
      <p>{c.verifiedDomain ? `Verified domain: ${c.verifiedDomain}` : 'Merchant domain is not verified'}</p>
      <p>{`Expires ${Number.isNaN(expires.getTime()) ? c.expiresAt : expires.toLocaleString()}`}</p>
      {c.freezable ? <p>The issuer can freeze holdings.</p> : null}
      {c.clawback ? <p>The issuer can reclaim coins after payment.</p> : null}
    </section>
  );
}

export function Send({ mode, go }: { mode?: SendMode; go: (page: PageState) => void }) {
  // A new mode starts a new form.
  const key = mode ? JSON.stringify(mode) : 'none';
  return <SendForm key={key} mode={mode} go={go} />;
}

function SendForm({ mode, go }: { mode: SendMode | undefined; go: (page: PageState) => void }) {
  const [error, setError] = useState<unknown>();
  const f = useSendFields(mode, setError);
  const r = useSendReview(mode, f, setError);
  const notice = <ErrorNotice error={error} coins={f.coins} />;

  if (r.sent) return <SentPage sent={r.sent} go={go} />;

  if (r.prepared) {
    return (
      <ReviewPage
        prepared={r.prepared}
        kind={r.kind}
        sending={{ amount: f.amount.trim(), coin: f.coin, to: f.to.trim() }}
        protection={f.protection}
        checkout={r.checkout}
        sponsoredBy={r.sponsoredBy}
        offerNoRecall={r.kind === 'send' && !f.request}
        ack={r.ack}
        setAck={r.setAck}
        busy={r.busy}
        error={notice}
        onPayWithoutRecall={() => void r.review(false)}
        onConfirm={() => void r.confirm()}
        onBack={r.back}
      />
    );
  }

  if (r.kind !== 'send') {
    return (
      <FeeActionPage
        kind={r.kind}
        txid={r.txid}
        feeRate={f.feeRate}
        setFeeRate={f.setFeeRate}
        busy={r.busy}
        error={notice}
        onPreview={() => void r.review()}
      />
    );
  }

  return (
    <div className="page send">
      <Stepper step={1} />
      <div className="send-layout">
        <section className="card">
          <RecipientField f={f} go={go} />
          <PaymentFields
            f={f}
            onCoin={(a) => {
              f.changeCoin(a);
              r.dropOffer();
            }}
          />
          <SendActions f={f} r={r} error={error} />
        </section>
        <SendSummary
          coin={f.coin}
          amount={f.amount.trim()}
          to={f.to.trim()}
          protection={f.protection}
          feeRate={f.feeRate}
        />
      </div>
    </div>
  );
}

// An error of the form, in the words of the coin it is about.
function ErrorNotice(props: { error: unknown; coins: readonly SpendableCoin[]; children?: ReactNode }) {
  const { error, coins } = props;
  if (error === undefined) return null;
  const decimalsOf = (a: string) => coins.find((c) => c.asset === a)?.decimals;
  return (
    <Notice kind="danger">
      <p>{typeof error === 'string' ? error : errorText(error, decimalsOf)}</p>
      {props.children}
    </Notice>
  );
}

// To, with the private offer of a link that has one and the notes under it.
function RecipientField({ f, go }: { f: SendFields; go: (page: PageState) => void }) {
  const { check } = f;
  return (
    <>
      {f.privateLink ? (
        <Notice kind="info">
          This link can be paid privately (the amount stays hidden).{' '}
          <button type="button" className="link" onClick={() => go({ name: 'private', to: f.to })}>
            Pay privately
          </button>
        </Notice>
      ) : null}
      <TextField label="To" placeholder={`${f.prefix}1…`} value={f.to} onChange={(e) => f.changeTo(e.target.value)} />
      {/* The line under To keeps its room while an address is typed, so
          the fields below stay where the pointer found them. */}
      <div className="to-notes">
        {f.toProblem ? (
          <p className="field-error" role="alert">
            {f.toProblem}
          </p>
        ) : null}
        {f.coinNote ? <Notice kind="caution">{f.coinNote}</Notice> : null}
        {check ? (
          check.tone === 'warn' ? (
            <Notice kind="caution">{check.text}</Notice>
          ) : (
            <p className="recipient-check">
              <Icon name={check.tone === 'ok' ? 'check' : 'info'} size={16} /> {check.text}
            </p>
          )
        ) : null}
      </div>
    </>
  );
}

// Coin, Amount, buyer protection, and the memo and fee rate under Advanced.
function PaymentFields({ f, onCoin }: { f: SendFields; onCoin: (asset: string) => void }) {
  const { coin } = f;
  return (
    <>
      <Chips
        label="Coin"
        options={f.coins.map((c) => ({ value: c.asset, label: tickerLabel(c.asset, c.ticker) }))}
        value={coin.asset}
        onChange={onCoin}
      />
      <TextField
        label={`Amount (${tickerLabel(coin.asset, coin.ticker)})`}
        inputMode="decimal"
        hint={
          <>
            Available <Money value={coin.spendable} decimals={coin.decimals} />
          </>
        }
        {...(f.amountNote ? { error: f.amountNote } : {})}
        value={f.amount}
        onChange={(e) => f.changeAmount(e.target.value)}
      />
      {f.protectable ? (
        <BuyerProtectionFields
          protect={f.protect}
          setProtect={f.setProtect}
          days={f.days}
          setDays={f.setDays}
          arbiter={f.arbiter}
          setArbiter={f.setArbiter}
          prefix={f.prefix}
        />
      ) : null}
      <details>
        <summary>Advanced: memo and fee rate</summary>
        <TextField
          label="Memo (optional, public on chain)"
          maxLength={80}
          value={f.memo}
          onChange={(e) => f.changeMemo(e.target.value)}
        />
        <TextField
          label="Fee rate (base units per kB, optional)"
          hint="Leave empty for the node's estimate."
          inputMode="numeric"
          value={f.feeRate}
          onChange={(e) => f.changeFeeRate(e.target.value)}
        />
      </details>
    </>
  );
}

// The error with its fee top-up offer when fees are short, the offer itself,
// and Review.
function SendActions({ f, r, error }: { f: SendFields; r: SendReview; error: unknown }) {
  const { coin } = f;
  const { offer, busy } = r;
  const shortfall = feeShortfall(error, coin.asset) && !offer;
  const text = offer ? offerText(offer, coin.asset) : undefined;
  return (
    <>
      <ErrorNotice error={error} coins={f.coins}>
        {shortfall ? (
          <Button kind="secondary" small busy={busy} onClick={() => void r.takeOffer()}>
            {`Pay network fees with ${tickerLabel(coin.asset, coin.ticker)}`}
          </Button>
        ) : null}
      </ErrorNotice>
      {offer && text ? (
        <Notice kind="info">
          <p>{text}</p>
          {offer.preview ? <TransactionPreview p={previewRecord(offer.preview)} /> : null}
          <div className="actions">
            <Button small busy={busy} onClick={() => void r.swap()}>
              Swap
            </Button>
            <Button kind="ghost" small onClick={r.dropOffer}>
              Not now
            </Button>
          </div>
        </Notice>
      ) : null}
      <Button
        busy={busy}
        disabled={!f.to.trim() || !f.amount.trim() || !!f.toProblem || !!f.amountNote}
        onClick={() => void r.review()}
      >
        Review
      </Button>
    </>
  );
}

function SentPage({ sent, go }: { sent: Sent; go: (page: PageState) => void }) {
  const fee = sent.result.fee;
  return (
    <div className="page send">
      <Stepper step={3} />
      <section className="card">
        <h2>Payment sent</h2>
        <p>It shows as pending in Activity until a block confirms it, usually within a few minutes.</p>
        <div className="row">
          <span className="muted">Network fee</span>
          <span>
            {sent.paidBy !== undefined && BigInt(fee) === 0n ? `Paid by ${sent.paidBy}` : formatAmount(fee, 8, 'CRVN')}
          </span>
        </div>
        <div className="row">
          <span className="muted">Transaction</span>
          <span className="mono">{shortenMiddle(sent.result.txid, 14)}</span>
        </div>
        {sent.recall ? <p>You can recall this payment from Activity until its window ends.</p> : null}
        {sent.days !== undefined ? (
          <p>
            {`Buyer protection is on. The seller receives the money in ${dayText(sent.days)}, unless they refund you first.`}
            {sent.arbiter ? ' If something goes wrong, send the arbiter this dispute code before then: ' : ''}
            {sent.arbiter ? <CopyButton text={`crvn-escrow:${sent.result.txid}`} label="Copy dispute code" /> : null}
          </p>
        ) : null}
        <div className="actions">
          <CopyButton text={sent.result.txid} label="Copy transaction id" small={false} />
          <Button kind="secondary" onClick={() => go({ name: 'activity' })}>
            View in Activity
          </Button>
        </div>
      </section>
    </div>
  );
}

// The Review step: the engine's preview of the prepared payment, and the
// acknowledgement its danger warnings ask for.
function ReviewPage(props: {
  prepared: PreparedTx;
  kind: Kind;
  sending: { amount: string; coin: SpendableCoin; to: string };
  protection: Protection | undefined;
  checkout: CheckoutInfo | undefined;
  sponsoredBy: string | undefined;
  offerNoRecall: boolean;
  ack: boolean;
  setAck: (on: boolean) => void;
  busy: boolean;
  error: ReactNode;
  onPayWithoutRecall: () => void;
  onConfirm: () => void;
  onBack: () => void;
}) {
  const { kind, sending, protection, checkout, sponsoredBy, ack, busy } = props;
  const p = previewRecord(props.prepared.preview);
  const danger = hasDanger(p);
  const recipients = p.recipients.filter((r) => !p.recall || r.index !== p.recall.marker).length;
  return (
    <div className="page send">
      <Stepper step={2} />
      <section className="card">
        <h2>
          {kind === 'bump'
            ? 'Replace with a higher fee'
            : kind === 'cpfp'
              ? 'Speed up with a child transaction'
              : 'Review and confirm'}
        </h2>
        {kind === 'send' ? (
          <div className="you-send">
            <span className="muted">You send</span>
            <strong>{`${sending.amount} ${tickerLabel(sending.coin.asset, sending.coin.ticker)}`}</strong>
            <span className="muted">To this address: check every group with the recipient</span>
            <AddressChunks text={sending.to} large />
          </div>
        ) : null}
        {protection ? (
          <p>
            <strong>Buyer protection.</strong>
            {` The seller gets this payment after ${dayText(protection.days)}. Until then they can refund you${
              protection.arbiter ? ', and the arbiter you named can have it returned to you if you dispute it' : ''
            }. You alone cannot take it back. The network enforces these rules.`}
          </p>
        ) : null}
        {checkout ? <MerchantInvoice c={checkout} /> : null}
        <TransactionPreview p={p} {...(sponsoredBy ? { feePaidBy: sponsoredBy } : {})} />
        {p.recall?.ownSender && props.offerNoRecall ? (
          <p>
            First payment to this address, so you get a recall window.{' '}
            <button type="button" className="link" disabled={busy} onClick={props.onPayWithoutRecall}>
              Pay without it
            </button>
          </p>
        ) : null}
        {danger ? (
          <Checkbox label="I understand the warnings above and want to sign" checked={ack} onChange={props.setAck} />
        ) : null}
        {props.error}
        <div className="actions">
          <Button busy={busy} disabled={danger && !ack} onClick={props.onConfirm}>
            Confirm and send
          </Button>
          <Button kind="ghost" disabled={busy} onClick={props.onBack}>
            Back
          </Button>
          {recipients > 1 ? <span className="muted">{`${recipients} recipients`}</span> : null}
        </div>
      </section>
    </div>
  );
}

// The Details step of the two fee actions on a pending transaction.
function FeeActionPage(props: {
  kind: Exclude<Kind, 'send'>;
  txid: string | undefined;
  feeRate: string;
  setFeeRate: (text: string) => void;
  busy: boolean;
  error: ReactNode;
  onPreview: () => void;
}) {
  const { kind } = props;
  return (
    <div className="page send">
      <Stepper step={1} />
      <section className="card">
        <h2>{kind === 'bump' ? 'Bump fee' : 'Speed up'}</h2>
        <p>
          {kind === 'bump'
            ? 'Replaces the pending transaction with the same payments and a higher fee (replace-by-fee).'
            : 'Spends an output of the pending transaction in a new one with a high fee, so miners take both (child pays for parent).'}
        </p>
        <p className="mono">{shortenMiddle(props.txid ?? '', 20)}</p>
        <TextField
          label="Fee rate (base units per kB, optional)"
          hint="Leave empty for the node's estimate."
          inputMode="numeric"
          value={props.feeRate}
          onChange={(e) => props.setFeeRate(digitsOnly(e.target.value))}
        />
        {props.error}
        <Button busy={props.busy} onClick={props.onPreview}>
          Preview
        </Button>
      </section>
    </div>
  );
}

function BuyerProtectionFields(props: {
  protect: boolean;
  setProtect: (on: boolean) => void;
  days: number;
  setDays: (days: number) => void;
  arbiter: string;
  setArbiter: (text: string) => void;
  prefix: string;
}) {
  return (
    <>
      <Checkbox
        label={
          <>
            <strong>Buyer protection</strong> The seller receives the money after a waiting period and can refund you
            before. Name an arbiter (a marketplace, or someone you both trust) to settle a dispute.
          </>
        }
        checked={props.protect}
        onChange={props.setProtect}
      />
      {props.protect ? (
        <>
          <Chips
            label="Seller receives it after"
            options={DAYS.map((d) => ({ value: d, label: dayText(d) }))}
            value={props.days}
            onChange={props.setDays}
          />
          <TextField
            label="Arbiter (optional)"
            placeholder={`${props.prefix}1…`}
            hint="They can only send the money to you or to the seller, never to themselves."
            value={props.arbiter}
            onChange={(e) => props.setArbiter(e.target.value)}
          />
        </>
      ) : null}
    </>
  );
}

// The form's summary beside it: what the Review step will show in full.
function SendSummary(props: {
  coin: SpendableCoin;
  amount: string;
  to: string;
  protection: Protection | undefined;
  feeRate: string;
}) {
  const { coin, amount, to, protection, feeRate } = props;
  return (
    <aside className="card summary" aria-label="Summary">
      <div className="row">
        <span className="muted">Coin</span>
        <span>
          <Avatar asset={coin.asset} ticker={coin.ticker ?? undefined} size={20} />{' '}
          {tickerLabel(coin.asset, coin.ticker)}
        </span>
      </div>
      <div className="row">
        <span className="muted">Amount</span>
        <span>{amount || '—'}</span>
      </div>
      <div className="row">
        <span className="muted">To</span>
        <span className="mono">{to ? shortenMiddle(to, 8) : '—'}</span>
      </div>
      {protection ? (
        <div className="row">
          <span className="muted">Buyer protection</span>
          <span>{`${dayText(protection.days)}${protection.arbiter ? ', with arbiter' : ''}`}</span>
        </div>
      ) : null}
      <div className="row">
        <span className="muted">Network fee</span>
        <span>{feeRate ? `${feeRate} per kB` : 'Shown on review'}</span>
      </div>
      <p className="muted">
        Nothing is signed until you confirm on the next step. You will see the exact amounts, fee and every address
        first.
      </p>
    </aside>
  );
}
