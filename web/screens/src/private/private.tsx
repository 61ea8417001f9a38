// Private: moves coins between the public and the private balance, pays
// with the amount hidden, and shows the private receive link.
import { useEffect, useRef, useState } from 'react';
import { formatAmount, NATIVE_ASSET_HEX, shortenMiddle } from '../../../engine/src/index';
import { ActivityRow } from '../money/activity';
import { Button, Checkbox, CoinSelect, CopyButton, Drawer, EmptyState, Notice, TextField } from '../app/controls';
import { errorText } from '../app/errors';
import { useRun } from '../app/hooks';
import { Icon } from '../app/icons';
import { Money } from '../app/money';
import { amountChars } from '../app/money-rules';
import {
  coinLabel,
  falseEnvelopeText,
  MODES,
  modeLabel,
  modeText,
  offeredCoins,
  privateState,
  reviewPoints,
  reviewTo,
  stripCk,
  type ConfidentialSummary,
} from './private-rules';
import { TransactionPreview } from '../app/preview';
import { useWallet } from '../app/providers';
import { QrCode } from '../app/qr';
import type { PageState } from '../app/sections';
import { previewRecord } from '../app/spend';
import type { PreparedTx, PrivateCoin, PrivateMode, WalletApi } from '../wallet-api';

const RECENT = 6;

export function Private({ to, amount, go }: { to?: string; amount?: string; go: (page: PageState) => void }) {
  // A new link starts a fresh form.
  return <PrivateForm key={JSON.stringify([to ?? null, amount ?? null])} to={to} amount={amount} go={go} />;
}

function receiveOf(wallet: WalletApi): { uri: string; address: string } | undefined {
  try {
    return wallet.confidentialReceive();
  } catch {
    return undefined;
  }
}

function ownAddress(wallet: WalletApi): string {
  try {
    return wallet.receiveAddress();
  } catch {
    return '';
  }
}

function PrivateForm({
  to: startTo,
  amount: startAmount,
  go,
}: {
  to?: string;
  amount?: string;
  go: (page: PageState) => void;
}) {
  const { wallet, sync, refresh } = useWallet();
  const state = privateState(sync);
  const [mode, setMode] = useState<PrivateMode>(startTo ? 'send' : 'shield');
  const [amount, setAmount] = useState(startAmount ?? '');
  const [recipient, setRecipient] = useState(startTo ?? '');
  const [auditor, setAuditor] = useState('');
  const [unshieldTo, setUnshieldTo] = useState('');
  const [coins, setCoins] = useState<PrivateCoin[] | undefined>();
  const [asset, setAsset] = useState(NATIVE_ASSET_HEX);
  const { busy, error, setError, run } = useRun();
  const [sent, setSent] = useState<string | undefined>();
  const [prepared, setPrepared] = useState<PreparedTx | undefined>();
  const [qr, setQr] = useState(false);
  const kept = useRef<PreparedTx | undefined>(undefined);
  kept.current = prepared;

  useEffect(() => {
    let gone = false;
    wallet.privateAssets().then(
      (l) => {
        if (!gone) setCoins(l);
      },
      () => undefined,
    );
    return () => {
      gone = true;
    };
  }, [wallet, sync]);

  useEffect(
    () => () => {
      if (kept.current) wallet.cancelPrepared(kept.current.id);
    },
    [wallet],
  );

  const offered = offeredCoins(coins, sync);
  const coin = offered.find((c) => c.asset === asset) ?? offered[0]!;
  const ticker = coin.ticker || coin.asset.slice(0, 8);
  const ready = !!state?.ready;
  const receive = receiveOf(wallet);

  const choose = (m: PrivateMode) => {
    if (m !== mode) {
      setRecipient('');
      setAuditor('');
    }
    setMode(m);
    setError(undefined);
    setSent(undefined);
  };

  const setUp = () =>
    run(async () => {
      setPrepared(await wallet.prepareConfidentialTicket());
    });

  const prepare = () =>
    run(async () => {
      const a = stripCk(auditor);
      const next = await wallet.prepareConfidential({
        mode,
        amount: amount.trim(),
        asset: coin.asset,
        ...(mode === 'send' ? { to: recipient.trim() } : {}),
        ...(mode === 'unshield' ? { to: unshieldTo.trim() || ownAddress(wallet) } : {}),
        ...(mode === 'send' && a ? { auditor: a } : {}),
      });
      setPrepared(next);
    });

  const confirm = () =>
    run(async () => {
      if (!prepared) return;
      const r = await wallet.confirmSend(prepared.id);
      setPrepared(undefined);
      setSent(r.txid);
      setAmount('');
      void refresh();
    });

  const back = () => {
    if (prepared) {
      try {
        wallet.cancelPrepared(prepared.id);
      } catch {
        // an entry the engine already dropped
      }
    }
    setPrepared(undefined);
    setError(undefined);
  };

  if (prepared) {
    const c = (prepared as { confidential?: ConfidentialSummary }).confidential;
    return (
      <div className="page private">
        <section className="card">
          <h2>{c ? modeLabel(c.mode) : 'Set up private payments'}</h2>
          {c ? (
            <>
              <p className="hero-total">{formatAmount(c.amount, c.decimals, c.ticker)}</p>
              {reviewTo(c) ? <p className="mono">{reviewTo(c)}</p> : null}
              <ul>
                {reviewPoints(c).map((p) => (
                  <li key={p}>{p}</li>
                ))}
              </ul>
            </>
          ) : (
            <p>
              A small coin (0.004 CRVN) that pays the fee of your first private payment. Each private payment makes the
              next one, so you do this once.
            </p>
          )}
          <details>
            <summary>Public part of the transaction</summary>
            <TransactionPreview p={previewRecord(prepared.preview)} />
          </details>
          {error ? <Notice kind="danger">{error}</Notice> : null}
          <div className="actions">
            <Button busy={busy} onClick={() => void confirm()}>
              Confirm
            </Button>
            <Button kind="ghost" disabled={busy} onClick={back}>
              Back
            </Button>
          </div>
          <p className="muted">The proof is made when you confirm; it takes about a second.</p>
        </section>
      </div>
    );
  }

  const others = (state?.assets ?? []).filter(
    (a) => a.asset !== NATIVE_ASSET_HEX && (a.balance > 0n || a.pending > 0n),
  );
  const nameOf = (assetHex: string) => {
    const c = offered.find((x) => x.asset === assetHex);
    return { ticker: c?.ticker || assetHex.slice(0, 8), decimals: c?.decimals ?? 0 };
  };
  const activity = (sync?.activity ?? []).filter((e) => !!e.private).slice(0, RECENT);
  const canReview = ready && !!amount.trim() && (mode !== 'send' || !!recipient.trim());

  return (
    <div className="page private">
      <section className="card hero">
        <span className="figure-label">Private balance</span>
        <p className="hero-total" data-testid="private-balance">
          {state ? <Money value={state.balance} decimals={8} ticker="CRVN" /> : '—'}
        </p>
        <p className="muted">
          {!state
            ? 'Reading your private coins…'
            : state.pending > 0n
              ? `${formatAmount(state.pending, 8, 'CRVN')} is being spent.`
              : 'Only you can see this amount.'}
        </p>
        {others.length > 0 ? (
          <ul className="rows">
            {others.map((a) => {
              const n = nameOf(a.asset);
              return (
                <li key={a.asset}>
                  {formatAmount(a.balance, n.decimals, n.ticker)}
                  {a.pending > 0n ? ` · ${formatAmount(a.pending, n.decimals, n.ticker)} being spent` : ''}
                </li>
              );
            })}
          </ul>
        ) : null}
        {ready ? (
          <div className="actions" role="group" aria-label="Private mode">
            {MODES.map((m) => (
              <Button
                key={m.mode}
                kind={m.mode === mode ? 'primary' : 'secondary'}
                icon={m.icon}
                aria-pressed={m.mode === mode}
                onClick={() => choose(m.mode)}
              >
                {m.label}
              </Button>
            ))}
          </div>
        ) : null}
      </section>

      {state && state.falseEnvelopes > 0 ? (
        <Notice kind="danger">{falseEnvelopeText(state.falseEnvelopes)}</Notice>
      ) : null}

      {state && !ready ? (
        <section className="card">
          <h3>Set up private payments</h3>
          <p>
            One time per account: a small coin (0.004 CRVN) that pays the fee of your first private payment. After that
            you can make CRVN private, pay privately and make it public again.
          </p>
          {error ? <Notice kind="danger">{error}</Notice> : null}
          <Button busy={busy} onClick={() => void setUp()}>
            Set up
          </Button>
        </section>
      ) : (
        <section className="card">
          <h3>{modeLabel(mode)}</h3>
          <p className="muted">{modeText(mode, ticker)}</p>
          {offered.length > 1 ? (
            <CoinSelect
              label="Coin"
              value={coin.asset}
              options={offered.map((c) => ({ value: c.asset, label: coinLabel(c), disabled: !c.eligible }))}
              onChange={setAsset}
            />
          ) : null}
          {coin.disclosed ? (
            <Notice kind="info">
              Its issuer can freeze or claw it back: private coins carry an envelope to its disclosure key (issuer,
              trustee, regulator; two of three can read an amount, and every reading is published).
            </Notice>
          ) : null}
          {mode === 'send' ? (
            <TextField
              label="Their private receive link"
              placeholder="corvane:…?ck=…"
              hint="A plain address is not enough: ask for their private link."
              value={recipient}
              onChange={(e) => setRecipient(e.target.value.trim())}
            />
          ) : null}
          {mode === 'unshield' ? (
            <TextField
              label="To address"
              placeholder={ownAddress(wallet)}
              hint="Empty: your own public balance"
              value={unshieldTo}
              onChange={(e) => setUnshieldTo(e.target.value)}
            />
          ) : null}
          <TextField
            label={`Amount (${ticker})`}
            inputMode="decimal"
            hint={
              mode === 'shield'
                ? `Available: ${formatAmount(coin.public, coin.decimals)} public`
                : `Available: ${formatAmount(coin.private, coin.decimals)} private`
            }
            value={amount}
            onChange={(e) => setAmount(amountChars(e.target.value))}
          />
          {mode === 'send' ? (
            <details>
              <summary>Add an auditor (optional)</summary>
              <TextField
                label="Auditor's receive key or link"
                placeholder="ck=… or corvane:…?ck=…"
                hint="Your auditor can read the amount; nobody else can"
                value={auditor}
                onChange={(e) => setAuditor(e.target.value.trim())}
              />
            </details>
          ) : null}
          {sent ? (
            <Notice kind="info">Sent. It shows in your private balance and activity once it is in a block.</Notice>
          ) : null}
          {error ? <Notice kind="danger">{error}</Notice> : null}
          <Button busy={busy} disabled={!canReview} onClick={() => void prepare()}>
            Review
          </Button>
        </section>
      )}

      <section className="card">
        <h3>Receive privately</h3>
        <p className="muted">
          Payers need your private link: it carries your address and the key that lets them tell you the amount. A plain
          address is not enough.
        </p>
        <div className="actions">
          {receive ? <CopyButton text={receive.uri} label="Copy private link" small={false} /> : null}
          <Button kind="secondary" icon="qr" disabled={!receive} onClick={() => setQr(true)}>
            Show QR code
          </Button>
        </div>
        {receive ? (
          <p className="mono muted" data-testid="private-address">{`Address ${shortenMiddle(receive.address, 10)}`}</p>
        ) : null}
      </section>

      <section className="card">
        <div className="card-head">
          <h3>Private activity</h3>
          {activity.length > 0 ? (
            <button type="button" className="link" onClick={() => go({ name: 'activity' })}>
              View all
            </button>
          ) : null}
        </div>
        {activity.length === 0 ? (
          <EmptyState icon="eyeOff" title="Nothing private yet">
            Private payments you make and receive appear here and in Activity, with their amounts. Only this wallet can
            see them.
          </EmptyState>
        ) : (
          <ul className="rows">
            {activity.map((e) => (
              <ActivityRow key={e.txid} entry={e} onOpen={() => go({ name: 'activity' })} />
            ))}
          </ul>
        )}
      </section>

      {qr && receive ? <QrDrawer wallet={wallet} uri={receive.uri} onClose={() => setQr(false)} /> : null}
    </div>
  );
}

function QrDrawer({ wallet, uri, onClose }: { wallet: WalletApi; uri: string; onClose: () => void }) {
  const [ota, setOta] = useState(() => wallet.experimentalOta === true);
  const [error, setError] = useState<string | undefined>();
  const toggle = async (on: boolean) => {
    setError(undefined);
    try {
      await wallet.setExperimentalOta(on);
      setOta(on);
    } catch (e) {
      setError(errorText(e));
    }
  };
  let otaUri: string | undefined;
  if (ota) {
    try {
      otaUri = wallet.otaReceiveUri();
    } catch {
      otaUri = undefined;
    }
  }
  return (
    <Drawer title="Your private receive link" onClose={onClose}>
      <figure className="qr-figure">
        <QrCode text={uri} size={300} label="QR code of your private receive link" />
      </figure>
      <p className="muted">
        This code is dense (the link carries a quantum-safe key), so scan it from a screen, not a printout. Copying the
        link is often easier.
      </p>
      <CopyButton text={uri} label="Copy private link" small={false} />
      <Checkbox label="One-time receive link" checked={ota} onChange={(v) => void toggle(v)} />
      <p className="muted">
        Experimental, not yet reviewed: payers who support it pay a fresh one-time address each time, so your private
        payments are not listed under your address.
      </p>
      {ota && otaUri ? <CopyButton text={otaUri} label="Copy one-time link" /> : null}
      {error ? <Notice kind="danger">{error}</Notice> : null}
    </Drawer>
  );
}

// The private side of Receive: the link, its code on request, and the address.
export function PrivateReceivePanel() {
  const { wallet } = useWallet();
  const [shown, setShown] = useState(false);
  const receive = receiveOf(wallet);
  if (!receive) return null;
  return (
    <section className="card">
      <figure className="qr-figure">
        {shown ? (
          <>
            <QrCode text={receive.uri} size={208} label="QR code of your private receive link" />
            <figcaption>Your private receive link</figcaption>
          </>
        ) : (
          <button type="button" className="qr-placeholder" onClick={() => setShown(true)}>
            <Icon name="qr" size={40} />
            Show QR code
          </button>
        )}
      </figure>
      <h2>Get paid without showing how much</h2>
      <p>
        Share your private link. It carries your address and the key payers need to tell you the amount. Others see that
        you were paid, not how much; the amount arrives in your private balance.
      </p>
      <CopyButton text={receive.uri} label="Copy private link" small={false} />
      <p className="mono muted">{`Address ${shortenMiddle(receive.address, 10)} · a plain address is not enough for a private payment`}</p>
    </section>
  );
}
