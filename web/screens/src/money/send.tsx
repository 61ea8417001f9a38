// Send: details, review of the engine's preview, sent. Also the two fee
// actions on a pending transaction (replace-by-fee and child pays for parent).
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import {
  formatAmount,
  NATIVE_ASSET_HEX,
  parsePaymentRequest,
  shortenMiddle,
  tickerLabel,
  verifyCheckout,
  type CheckoutInfo,
  type OnchainRequest,
} from '../../../engine/src/index';
import { pluginFetch } from '../../../platform/src/index';
import type { FetchLike } from '../../../sdk/src/http';
import { AddressChunks, addressTicker, recipientCheck } from '../app/address';
import { Button, Checkbox, Chips, CopyButton, Notice, TextField } from '../app/controls';
import { errorText } from '../app/errors';
import { Icon } from '../app/icons';
import { Avatar, Money } from '../app/money';
import {
  addressProblem,
  amountInput,
  amountProblem,
  dayText,
  digitsOnly,
  feeShortfall,
  spendableCoins,
  type SpendableCoin,
} from '../app/money-rules';
import { TransactionPreview } from '../app/preview';
import { useWallet } from '../app/providers';
import type { PageState, SendMode } from '../app/sections';
import { hasDanger, previewRecord } from '../app/spend';
import type { FeeTopUpOffer, PreparedTx, SendResult, WalletApi } from '../wallet-api';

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

const INSTANT_OPEN = 'Open instant invoices under Instant payments';
const INSTANT_PAY = 'Use Instant payments for this request';

// The request of a link, on-chain only; an instant invoice fails with `instant`.
function onchainRequest(link: string, network: string, instant: string): OnchainRequest {
  let r;
  try {
    r = parsePaymentRequest(link, network as Parameters<typeof parsePaymentRequest>[1]);
  } catch (e) {
    throw new Error(e instanceof Error && e.message ? e.message : 'Invalid payment request');
  }
  if (r.type === 'instant') throw new Error(instant);
  return r;
}

// Two decimal texts of one amount: 10.50 and 10.5 are the same.
const sameAmount = (a: string, b: string) => {
  const norm = (t: string) => (t.includes('.') ? t.replace(/0+$/, '').replace(/\.$/, '') : t);
  return norm(a.trim()) === norm(b.trim());
};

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

type Kind = 'send' | 'bump' | 'cpfp';
const modeKind = (mode: SendMode | undefined): Kind =>
  mode && 'bump' in mode ? 'bump' : mode && 'cpfp' in mode ? 'cpfp' : 'send';

// Buyer protection as the person set it on the form.
interface Protection {
  days: number;
  arbiter: string;
}

// What the Sent step tells.
interface Sent {
  result: SendResult;
  recall: boolean;
  days?: number;
  arbiter: boolean;
  paidBy?: string;
}

export function Send({ mode, go }: { mode?: SendMode; go: (page: PageState) => void }) {
  // A new mode starts a new form.
  const key = mode ? JSON.stringify(mode) : 'none';
  return <SendForm key={key} mode={mode} go={go} />;
}

function SendForm({ mode, go }: { mode: SendMode | undefined; go: (page: PageState) => void }) {
  const { wallet, sync, refresh } = useWallet();
  const kind = modeKind(mode);
  const coins = spendableCoins(sync);
  const [to, setTo] = useState('');
  const [amount, setAmount] = useState('');
  const [asset, setAsset] = useState(NATIVE_ASSET_HEX);
  const [feeRate, setFeeRate] = useState('');
  const [memo, setMemo] = useState('');
  const [protect, setProtect] = useState(false);
  const [days, setDays] = useState<number>(3);
  const [arbiter, setArbiter] = useState('');
  const [prepared, setPrepared] = useState<PreparedTx | undefined>();
  const [ack, setAck] = useState(false);
  const [sent, setSent] = useState<Sent | undefined>();
  const [error, setError] = useState<unknown>();
  const [offer, setOffer] = useState<FeeTopUpOffer | undefined>();
  const [coinNote, setCoinNote] = useState<string | undefined>();
  const [checkout, setCheckout] = useState<CheckoutInfo | undefined>();
  const [sponsoredBy, setSponsoredBy] = useState<string | undefined>();
  const [busy, setBusy] = useState(false);
  const kept = useRef<{ prepared?: PreparedTx; offer?: FeeTopUpOffer }>({});
  kept.current = { ...(prepared ? { prepared } : {}), ...(offer ? { offer } : {}) };
  // A declined offer is a prepared swap the engine can drop at once.
  const dropOffer = () => {
    if (offer) wallet.cancelPrepared(offer.id);
    setOffer(undefined);
  };
  // A payment request comes from a launch link or is pasted into To.
  const [pasted, setPasted] = useState<string | undefined>();
  const request = mode && 'request' in mode ? mode.request : pasted;
  const coin = coins.find((c) => c.asset === asset) ?? coins[0]!;
  const native = coin.asset === NATIVE_ASSET_HEX;
  const txid = mode && 'bump' in mode ? mode.bump : mode && 'cpfp' in mode ? mode.cpfp : undefined;
  const prefix = wallet.network.name === 'mainnet' ? 'crvn' : wallet.network.name === 'testnet' ? 'tcrvn' : 'rcrvn';

  // Leaving the section drops a prepared payment that was not sent.
  useEffect(
    () => () => {
      const { prepared: p, offer: o } = kept.current;
      if (p) wallet.cancelPrepared(p.id);
      if (o) wallet.cancelPrepared(o.id);
    },
    [wallet],
  );

  // A launch link's request fills the form once; a pasted one fills it as it is typed.
  const linked = mode && 'request' in mode ? mode.request : undefined;
  const requestAsset = useRequestedPayment(linked, sync, { setTo, setAmount, setAsset, setError });

  // An error answers what was asked; once the question changes it is stale.
  const edited = () => {
    setError(undefined);
    setRequestError(undefined);
  };
  const [requestError, setRequestError] = useState<string | undefined>();

  const changeTo = (text: string) => {
    edited();
    setCoinNote(undefined);
    // A pasted payment request fills the form as a launch link does; one
    // that can be paid privately stays as it is, for the private offer.
    if (!linked && /^(corvane|duvuvevovo):/i.test(text.trim()) && !/[?&]ck=/.test(text)) {
      try {
        const r = onchainRequest(text.trim(), wallet.network.name, INSTANT_OPEN);
        setTo(r.address);
        setPasted(r.raw);
        if (r.amount) setAmount(r.amount);
        if (r.asset) requestAsset(r.asset);
        return;
      } catch (e) {
        setRequestError((e as Error).message);
      }
    }
    setTo(text);
    if (pasted) setPasted(undefined);
    const t = addressTicker(text);
    if (!t) return;
    const match = coins.find((c) => (c.ticker ?? '').toUpperCase() === t);
    if (match) setAsset(match.asset);
    else setCoinNote(`This is a ${t} address, and this wallet holds no ${t}.`);
  };

  // The merchant's own invoice, asked again from the payment service.
  const checkTerms = (r: OnchainRequest, reviewed?: CheckoutInfo) =>
    verifyCheckout(r, {
      fetch: pluginFetch as unknown as FetchLike,
      ...(reviewed ? { reviewed } : {}),
      resolveTicker: (t) => coins.find((c) => (c.ticker ?? '').toUpperCase() === t.toUpperCase())?.asset,
    });

  const review = async (recall = true) => {
    setBusy(true);
    setError(undefined);
    dropOffer();
    try {
      let verified: CheckoutInfo | undefined;
      if (request) {
        const r = onchainRequest(request, wallet.network.name, INSTANT_PAY);
        if (r.asset && r.asset !== coin.asset && r.asset.toUpperCase() !== (coin.ticker ?? '').toUpperCase()) {
          throw new Error('Select the requested asset before paying');
        }
        if (
          r.checkout !== undefined &&
          (r.address !== to.trim() || r.amount === undefined || !sameAmount(r.amount, amount))
        ) {
          throw new Error('Invoice terms changed; reopen checkout before paying');
        }
        verified = await checkTerms(r);
      }
      setCheckout(verified);
      const { next, sponsor } = await preparePayment(wallet, {
        kind,
        txid,
        to: to.trim(),
        amount: amount.trim(),
        asset: coin.asset,
        native,
        feeRate: feeRate ? BigInt(feeRate) : undefined,
        memo,
        protection: protect && !mode && native ? { days, arbiter: arbiter.trim() } : undefined,
        recall: recall && !request,
        sponsorUrl: verified?.feeSponsorUrl && !native && kind === 'send' ? verified.feeSponsorUrl : undefined,
        shop: verified?.merchant || 'the shop',
      });
      if (prepared && prepared.id !== next.id) wallet.cancelPrepared(prepared.id);
      setPrepared(next);
      setSponsoredBy(next.kind === 'sponsored' ? (sponsor ?? verified?.merchant ?? 'the shop') : undefined);
      setAck(false);
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  const confirm = async () => {
    if (!prepared) return;
    setBusy(true);
    setError(undefined);
    try {
      // The invoice must still ask for this payment, of this merchant, when it is sent.
      if (request) await checkTerms(onchainRequest(request, wallet.network.name, INSTANT_PAY), checkout);
      const result = await wallet.confirmSend(prepared.id);
      const p = previewRecord(prepared.preview);
      setSent({
        result,
        recall: !!p.recall?.ownSender,
        ...(protect && !mode && native ? { days } : {}),
        arbiter: protect && !mode && native && !!arbiter.trim(),
        ...(checkout?.feeSponsorUrl ? { paidBy: checkout.merchant } : {}),
      });
      setPrepared(undefined);
      void refresh();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  const back = () => {
    if (prepared) wallet.cancelPrepared(prepared.id);
    setPrepared(undefined);
    setError(undefined);
  };

  const decimalsOf = (a: string) => coins.find((c) => c.asset === a)?.decimals;
  const errorNotice = (extra?: ReactNode) =>
    error !== undefined ? (
      <Notice kind="danger">
        <p>{typeof error === 'string' ? error : errorText(error, decimalsOf)}</p>
        {extra}
      </Notice>
    ) : null;

  if (sent) return <SentPage sent={sent} go={go} />;

  if (prepared) {
    return (
      <ReviewPage
        prepared={prepared}
        kind={kind}
        sending={{ amount: amount.trim(), coin, to: to.trim() }}
        protection={protect && !mode && native ? { days, arbiter: arbiter.trim() } : undefined}
        checkout={checkout}
        sponsoredBy={sponsoredBy}
        offerNoRecall={kind === 'send' && !request}
        ack={ack}
        setAck={setAck}
        busy={busy}
        error={errorNotice()}
        onPayWithoutRecall={() => void review(false)}
        onConfirm={() => void confirm()}
        onBack={back}
      />
    );
  }

  if (kind !== 'send') {
    return (
      <FeeActionPage
        kind={kind}
        txid={txid}
        feeRate={feeRate}
        setFeeRate={setFeeRate}
        busy={busy}
        error={errorNotice()}
        onPreview={() => void review()}
      />
    );
  }

  const privateLink = /[?&]ck=/.test(to);
  const toProblem = requestError ?? (privateLink ? undefined : addressProblem(to, wallet.network.name));
  const amountNote = amountProblem(amount, coin.decimals, tickerLabel(coin.asset, coin.ticker));
  const check = toProblem ? undefined : recipientCheck(to.trim(), sync?.activity ?? []);
  const shortfall = feeShortfall(error, coin.asset) && !offer;
  const takeOffer = async () => {
    setBusy(true);
    try {
      setOffer(await wallet.prepareFeeTopUp(coin.asset));
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  const swap = async () => {
    if (!offer) return;
    setBusy(true);
    try {
      await wallet.confirmPoolSwap(offer.id);
      setOffer(undefined);
      setError(undefined);
      void refresh();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="page send">
      <Stepper step={1} />
      <div className="send-layout">
        <section className="card">
          {privateLink ? (
            <Notice kind="info">
              This link can be paid privately (the amount stays hidden).{' '}
              <button type="button" className="link" onClick={() => go({ name: 'private', to })}>
                Pay privately
              </button>
            </Notice>
          ) : null}
          <TextField label="To" placeholder={`${prefix}1…`} value={to} onChange={(e) => changeTo(e.target.value)} />
          {/* The line under To keeps its room while an address is typed, so
              the fields below stay where the pointer found them. */}
          <div className="to-notes">
            {toProblem ? (
              <p className="field-error" role="alert">
                {toProblem}
              </p>
            ) : null}
            {coinNote ? <Notice kind="caution">{coinNote}</Notice> : null}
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
          <Chips
            label="Coin"
            options={coins.map((c) => ({ value: c.asset, label: tickerLabel(c.asset, c.ticker) }))}
            value={coin.asset}
            onChange={(a) => {
              setAsset(a);
              edited();
              dropOffer();
            }}
          />
          <TextField
            label={`Amount (${tickerLabel(coin.asset, coin.ticker)})`}
            inputMode="decimal"
            hint={
              <>
                Available <Money value={coin.spendable} decimals={coin.decimals} />
              </>
            }
            {...(amountNote ? { error: amountNote } : {})}
            value={amount}
            onChange={(e) => {
              edited();
              setAmount(amountInput(e.target.value));
            }}
          />
          {!mode && native ? (
            <BuyerProtectionFields
              protect={protect}
              setProtect={setProtect}
              days={days}
              setDays={setDays}
              arbiter={arbiter}
              setArbiter={setArbiter}
              prefix={prefix}
            />
          ) : null}
          <details>
            <summary>Advanced: memo and fee rate</summary>
            <TextField
              label="Memo (optional, public on chain)"
              maxLength={80}
              value={memo}
              onChange={(e) => {
                edited();
                setMemo(e.target.value.slice(0, 80));
              }}
            />
            <TextField
              label="Fee rate (base units per kB, optional)"
              hint="Leave empty for the node's estimate."
              inputMode="numeric"
              value={feeRate}
              onChange={(e) => setFeeRate(digitsOnly(e.target.value))}
            />
          </details>
          {errorNotice(
            shortfall ? (
              <Button kind="secondary" small busy={busy} onClick={() => void takeOffer()}>
                {`Pay network fees with ${tickerLabel(coin.asset, coin.ticker)}`}
              </Button>
            ) : null,
          )}
          {offer && offerText(offer, coin.asset) ? (
            <Notice kind="info">
              <p>{offerText(offer, coin.asset)}</p>
              {offer.preview ? <TransactionPreview p={previewRecord(offer.preview)} /> : null}
              <div className="actions">
                <Button small busy={busy} onClick={() => void swap()}>
                  Swap
                </Button>
                <Button kind="ghost" small onClick={dropOffer}>
                  Not now
                </Button>
              </div>
            </Notice>
          ) : null}
          <Button
            busy={busy}
            disabled={!to.trim() || !amount.trim() || !!toProblem || !!amountNote}
            onClick={() => void review()}
          >
            Review
          </Button>
        </section>
        <SendSummary
          coin={coin}
          amount={amount.trim()}
          to={to.trim()}
          protection={protect && !mode && native ? { days, arbiter: arbiter.trim() } : undefined}
          feeRate={feeRate}
        />
      </div>
    </div>
  );
}

// The engine's preparation of what the form asks for: through the shop's fee
// sponsor when the checkout names one (a busy or absent sponsor leaves a
// normal payment), as a protected payment, as one of the two fee actions, or
// as a plain send.
async function preparePayment(
  wallet: WalletApi,
  f: {
    kind: Kind;
    txid: string | undefined;
    to: string;
    amount: string;
    asset: string;
    native: boolean;
    feeRate: bigint | undefined;
    memo: string;
    protection: Protection | undefined;
    recall: boolean;
    sponsorUrl: string | undefined;
    shop: string;
  },
): Promise<{ next: PreparedTx; sponsor?: string }> {
  const rate = f.feeRate !== undefined ? { feeRate: f.feeRate } : {};
  if (f.sponsorUrl) {
    try {
      const next = await wallet.prepareSponsoredPayment({
        offerUrl: f.sponsorUrl,
        address: f.to,
        amount: f.amount,
        asset: f.asset,
        fetch: pluginFetch as unknown as FetchLike,
      });
      return { next, sponsor: f.shop };
    } catch (e) {
      if ((e as { code?: unknown }).code !== 'sponsor-unavailable') throw e;
    }
  }
  if (f.protection) {
    const next = await wallet.prepareProtectedPayment({
      to: f.to,
      amount: f.amount,
      days: f.protection.days,
      ...(f.protection.arbiter ? { arbiter: f.protection.arbiter } : {}),
      ...(f.memo ? { memo: f.memo } : {}),
      ...rate,
    });
    return { next };
  }
  if (f.kind === 'bump' && f.txid) return { next: await wallet.bumpFee(f.txid, rate) };
  if (f.kind === 'cpfp' && f.txid) return { next: await wallet.speedUp(f.txid, rate) };
  if (f.kind !== 'send') throw new Error('This wallet cannot prepare this payment yet');
  const next = await wallet.prepareSend({
    to: f.to,
    amount: f.amount,
    ...(f.native ? {} : { asset: f.asset }),
    ...rate,
    ...(f.memo ? { memo: f.memo } : {}),
    ...(!f.recall ? { recall: false } : {}),
  });
  return { next };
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

// A payment request the form opened with: its address and amount into the
// fields, and its coin chosen once a sync result tells which coins the
// account has (once, so later results do not undo the person's choice).
function useRequestedPayment(
  request: string | undefined,
  sync: ReturnType<typeof useWallet>['sync'],
  set: {
    setTo: (to: string) => void;
    setAmount: (amount: string) => void;
    setAsset: (asset: string) => void;
    setError: (error: unknown) => void;
  },
): (asset: string) => void {
  const { wallet } = useWallet();
  const { setTo, setAmount, setAsset, setError } = set;
  const [requestedAsset, setRequestedAsset] = useState<string | undefined>();
  useEffect(() => {
    if (!request) return;
    try {
      const r = onchainRequest(request, wallet.network.name, INSTANT_OPEN);
      setTo(r.address);
      if (r.amount) setAmount(r.amount);
      if (r.asset) setRequestedAsset(r.asset);
    } catch (e) {
      setError((e as Error).message);
    }
  }, [request, wallet, setTo, setAmount, setError]);

  const chosen = useRef(false);
  useEffect(() => {
    if (!requestedAsset || chosen.current || !sync) return;
    chosen.current = true;
    const want = requestedAsset.toUpperCase();
    const match = spendableCoins(sync).find(
      (c) => c.asset === requestedAsset || (c.ticker ?? '').toUpperCase() === want,
    );
    if (match) setAsset(match.asset);
    else setError(`This wallet does not track asset ${requestedAsset}`);
  }, [requestedAsset, sync, setAsset, setError]);
  // A request pasted later names its coin afresh.
  return useCallback((asset: string) => {
    chosen.current = false;
    setRequestedAsset(asset);
  }, []);
}
