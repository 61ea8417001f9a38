// The watching half of an air-gapped signer: the account import from the
// phone's animated code, the scanning widget, and the window that shows the
// account and prepares payments the phone signs. Nothing here holds a key.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  ACCOUNT_UR_TYPE,
  formatAmount,
  PST_UR_TYPE,
  readAccountExport,
  UrDecoder,
  WatchOnlyAccount,
  type AccountExport,
  type PaymentRequestResult,
  type WatchOnlyBalance,
  type WatchOnlyOptions,
} from '../../../engine/src/index';
import { pluginFetch, type StoreAdapter } from '../../../platform/src/index';
import { parseCoinAmount } from '../../../sdk/src/amounts';
import { utf8Encode } from '../../../sdk/src/bytes';
import { getNetwork } from '../../../sdk/src/networks';
import { AddressChunks } from '../app/address';
import { Button, CopyButton, Notice, TextArea, TextField } from '../app/controls';
import { errorText } from '../app/errors';
import { useRun } from '../app/hooks';
import { Icon, Logo } from '../app/icons';
import { TransactionPreview } from '../app/preview';
import { useWallet } from '../app/providers';
import { AnimatedQr, QrCode, QrScanner } from '../app/qr';
import { previewRecord } from '../app/spend';
import { walletFiles } from '../app/first-look';

const WATCH_KEY = 'account';

// ---- the scanning widget

// Is this scanned or pasted text a part of the code this widget waits for?
export const isUrOf = (type: string, text: string) => text.trim().toLowerCase().startsWith(`ur:${type}/`);

export function UrScan({
  type,
  hint,
  onComplete,
  camera = true,
}: {
  type: string;
  hint: string;
  onComplete: (payload: Uint8Array) => void;
  camera?: boolean;
}) {
  // One decoder for the widget's life: parts arrive in any order, over both inputs.
  const decoder = useRef<UrDecoder | null>(null);
  decoder.current ??= new UrDecoder();
  const [progress, setProgress] = useState(0);
  const [done, setDone] = useState(false);
  const finished = useRef(false);
  const [error, setError] = useState<string | undefined>();
  const [pasted, setPasted] = useState('');
  const complete = useRef(onComplete);
  complete.current = onComplete;

  const feed = useCallback(
    (texts: readonly string[], pastedByHand = false) => {
      const dec = decoder.current!;
      for (const t of texts) {
        if (dec.isComplete) break;
        // Codes of another kind (an account code on the send page) are not
        // ours: the camera passes over them, pasted text says so.
        if (!isUrOf(type, t)) {
          if (pastedByHand)
            setError(
              `This is not a code of this kind: each code here starts with "ur:${type}/". Paste the codes the other computer shows, one per line.`,
            );
          continue;
        }
        try {
          dec.receive(t);
          setError(undefined);
        } catch (e) {
          setError(errorText(e));
        }
      }
      setProgress(dec.progress);
      if (dec.isComplete && !finished.current) {
        // The camera stops here; the payload goes to the completion action once.
        finished.current = true;
        setDone(true);
        complete.current(dec.payload);
      }
    },
    [type],
  );

  return (
    <div className="ur-scan">
      <p className="muted">{hint}</p>
      {camera && !done ? <QrScanner onScan={(t) => feed([t])} active={!done} /> : null}
      <progress className="ur-progress" aria-label="Scan progress" max={1} value={progress} />
      <p className="muted">{`${Math.round(progress * 100)}% received`}</p>
      {error ? <Notice kind="danger">{error}</Notice> : null}
      {!done ? (
        <>
          <TextArea
            label="…or paste the codes (one per line)"
            rows={3}
            value={pasted}
            onChange={(e) => setPasted(e.target.value)}
          />
          <Button
            kind="secondary"
            small
            disabled={!pasted.trim()}
            onClick={() => feed(pasted.split(/\s+/).filter(Boolean), true)}
          >
            Read pasted codes
          </Button>
        </>
      ) : null}
    </div>
  );
}

// ---- the account import (offered by onboarding)

export function WatchImport({
  onBack,
  onStored,
  store = walletFiles().watch,
  camera = true,
}: {
  onBack: () => void;
  onStored: () => void;
  store?: StoreAdapter;
  camera?: boolean;
}) {
  const [error, setError] = useState<string | undefined>();
  // A failed code starts a fresh scan; the failure stays on screen.
  const [attempt, setAttempt] = useState(0);
  const complete = async (payload: Uint8Array) => {
    try {
      const account = readAccountExport(payload);
      await store.set(WATCH_KEY, JSON.stringify(account));
      onStored();
    } catch (e) {
      setError(errorText(e));
      setAttempt((n) => n + 1);
    }
  };
  return (
    <div className="card welcome-card">
      <h2>Use an air-gapped signer</h2>
      <p>
        On the signer phone: Settings → Air-gapped signing → Export watch-only account. This computer will see balances
        and prepare payments; only the phone can sign them.
      </p>
      <UrScan
        key={attempt}
        type={ACCOUNT_UR_TYPE}
        hint="Hold the phone's animated code in front of the camera."
        camera={camera}
        onComplete={(p) => void complete(p)}
      />
      {error ? <Notice kind="danger">{error}</Notice> : null}
      <div className="actions">
        <Button kind="ghost" onClick={onBack}>
          Back
        </Button>
      </div>
    </div>
  );
}

// ---- the watch-only window

// What the window asks of its watcher (the engine's `WatchOnlyAccount`).
export type Watcher = Pick<
  WatchOnlyAccount,
  'balances' | 'receiveAddress' | 'createRequest' | 'finalize' | 'broadcast'
>;
export type MakeWatcher = (options: WatchOnlyOptions) => Watcher;

const makeDefaultWatcher: MakeWatcher = (o) => new WatchOnlyAccount(o);

const WATCH_SECTIONS = [
  { name: 'overview', label: 'Overview', icon: 'overview' },
  { name: 'receive', label: 'Receive', icon: 'receive' },
  { name: 'send', label: 'Send (via signer)', icon: 'send' },
  { name: 'settings', label: 'Settings', icon: 'settings' },
] as const;
type WatchSection = (typeof WATCH_SECTIONS)[number]['name'];

// The stored value is what an import wrote; read it as strictly as a new export.
function storedAccount(value: unknown): AccountExport {
  const text = typeof value === 'string' ? value : JSON.stringify(value);
  return readAccountExport(utf8Encode(text));
}

export function WatchOnlyShell({
  account: raw,
  forget,
  store = walletFiles().watch,
  makeWatcher = makeDefaultWatcher,
  camera = true,
}: {
  account: unknown;
  forget: () => void;
  store?: StoreAdapter;
  makeWatcher?: MakeWatcher;
  camera?: boolean;
}) {
  const { wallet } = useWallet();
  const [section, setSection] = useState<WatchSection>('overview');
  const parsed = useMemo(() => {
    try {
      return { account: storedAccount(raw) };
    } catch (e) {
      return { error: errorText(e) };
    }
  }, [raw]);
  const account = parsed.account;
  const [nodeUrl, setNodeUrl] = useState<string | undefined>();
  const [startError, setStartError] = useState<string | undefined>();

  useEffect(() => {
    if (!account) return;
    let gone = false;
    (async () => {
      if (wallet.network.name !== account.network) await wallet.setNetwork(account.network, { verify: false });
      if (!gone) setNodeUrl(wallet.network.nodeUrl);
    })().catch((e: unknown) => {
      if (!gone) setStartError(errorText(e));
    });
    return () => {
      gone = true;
    };
  }, [wallet, account]);

  const watcher = useMemo(
    () =>
      account && nodeUrl
        ? makeWatcher({ account, nodeUrl, fetch: pluginFetch as unknown as NonNullable<WatchOnlyOptions['fetch']> })
        : undefined,
    [account, nodeUrl, makeWatcher],
  );

  const current = WATCH_SECTIONS.find((s) => s.name === section)!;
  let body;
  if (!account) {
    body = <Notice kind="danger">{parsed.error}</Notice>;
  } else if (section === 'settings') {
    body = <WatchSettings account={account} store={store} forget={forget} />;
  } else if (!watcher) {
    body = startError ? <Notice kind="danger">{startError}</Notice> : <p className="muted">Connecting…</p>;
  } else if (section === 'overview') {
    body = <WatchOverview watcher={watcher} />;
  } else if (section === 'receive') {
    body = <WatchReceive watcher={watcher} />;
  } else {
    body = <WatchSend watcher={watcher} network={account.network} camera={camera} />;
  }

  return (
    <div className="app watch-only">
      <div className="frame">
        <nav className="side" aria-label="Sections">
          <div className="brand">
            <Logo />
            <span>Watch-only</span>
          </div>
          <ul className="nav">
            {WATCH_SECTIONS.map((s) => (
              <li key={s.name}>
                <button
                  type="button"
                  className={section === s.name ? 'nav-item nav-current' : 'nav-item'}
                  aria-current={section === s.name ? 'page' : undefined}
                  onClick={() => setSection(s.name)}
                >
                  <Icon name={s.icon} />
                  <span className="nav-label">{s.label}</span>
                </button>
              </li>
            ))}
          </ul>
          {account ? <div className="sync">{`${account.name} · ${account.network} · keys on the signer`}</div> : null}
        </nav>
        <main className="main">
          <header className="topbar">
            <h1>{current.label}</h1>
          </header>
          <div className="page">{body}</div>
        </main>
      </div>
    </div>
  );
}

function WatchOverview({ watcher }: { watcher: Watcher }) {
  const [balances, setBalances] = useState<WatchOnlyBalance[] | undefined>();
  const { busy, error, run } = useRun();
  const load = useCallback(() => run(async () => setBalances(await watcher.balances())), [watcher, run]);
  useEffect(() => {
    void load();
  }, [load]);
  return (
    <section className="card">
      <div className="card-head">
        <h2>Balances</h2>
        <Button kind="ghost" small busy={busy} onClick={() => void load()}>
          Refresh
        </Button>
      </div>
      {error ? <Notice kind="danger">{error}</Notice> : null}
      {!balances ? (
        error ? null : (
          <p className="muted">Loading balances…</p>
        )
      ) : balances.length === 0 ? (
        <p className="muted">No coins yet. Use Receive to get the signer's address.</p>
      ) : (
        balances.map((b) => {
          const ticker = b.ticker || b.asset.slice(0, 10);
          return (
            <div key={b.asset} className="row">
              <span>{ticker}</span>
              <span>
                {formatAmount(b.spendable, b.decimals, ticker)}
                {b.immature > 0n ? ` (+${formatAmount(b.immature, b.decimals)} maturing)` : ''}
              </span>
            </div>
          );
        })
      )}
    </section>
  );
}

function WatchReceive({ watcher }: { watcher: Watcher }) {
  const [address, setAddress] = useState<string | undefined>();
  const [error, setError] = useState<string | undefined>();
  useEffect(() => {
    let gone = false;
    watcher.receiveAddress().then(
      (a) => {
        if (!gone) setAddress(a);
      },
      (e: unknown) => {
        if (!gone) setError(errorText(e));
      },
    );
    return () => {
      gone = true;
    };
  }, [watcher]);
  return (
    <section className="card">
      {error ? (
        <Notice kind="danger">{error}</Notice>
      ) : !address ? (
        <p className="muted">Finding an unused address…</p>
      ) : (
        <>
          <figure className="qr-figure">
            <QrCode text={address} size={208} />
          </figure>
          <p data-testid="watch-address">
            <AddressChunks text={address} large />
          </p>
          <div className="actions">
            <CopyButton text={address} label="Copy address" small={false} />
          </div>
          <Notice kind="info">
            An address of the signer's account. Coins sent here can only be spent with the signer phone.
          </Notice>
        </>
      )}
    </section>
  );
}

type SendStep = { step: 'form' } | { step: 'sign'; request: PaymentRequestResult } | { step: 'done'; txid: string };

function WatchSend({ watcher, network, camera }: { watcher: Watcher; network: string; camera: boolean }) {
  const [s, setS] = useState<SendStep>({ step: 'form' });
  const [to, setTo] = useState('');
  const [amount, setAmount] = useState('');
  const { busy, error, setError, run } = useRun();
  const [attempt, setAttempt] = useState(0);
  let prefix = 'crvn';
  try {
    prefix = getNetwork(network).hrp;
  } catch {
    // an account network the library does not know was refused at import
  }

  const prepare = async () => {
    setError(undefined);
    let units: bigint;
    try {
      units = parseCoinAmount(amount.trim());
    } catch (e) {
      setError(errorText(e));
      return;
    }
    await run(async () => {
      const request = await watcher.createRequest({ payments: [{ to: to.trim(), amount: units }] });
      setS({ step: 'sign', request });
    });
  };

  const signed = async (request: PaymentRequestResult, payload: Uint8Array) => {
    await run(async () => {
      try {
        // Only the very transaction requested is broadcast: finalize checks it.
        const tx = watcher.finalize(request, payload);
        const txid = await watcher.broadcast(tx);
        setS({ step: 'done', txid });
      } catch (e) {
        setAttempt((n) => n + 1);
        throw e;
      }
    });
  };

  if (s.step === 'done') {
    return (
      <section className="card">
        <h2>Broadcast. It confirms in the next block.</h2>
        <p className="mono selectable">{s.txid}</p>
        <Button
          onClick={() => {
            setTo('');
            setAmount('');
            setS({ step: 'form' });
          }}
        >
          New payment
        </Button>
      </section>
    );
  }

  if (s.step === 'sign') {
    return (
      <section className="card">
        <h2>1. Show this to the signer phone</h2>
        <p>
          On the phone: Settings → Air-gapped signing → Sign a request. Check the amounts on the phone before you
          approve: the phone shows what it will sign.
        </p>
        <AnimatedQr encoder={s.request.encoder} label="Animated QR code of the payment to sign" />
        <TransactionPreview p={previewRecord(s.request.preview)} />
        <h2>2. Scan the signed transaction from the phone</h2>
        <UrScan
          key={attempt}
          type={PST_UR_TYPE}
          hint="Point the camera at the phone's animated code."
          camera={camera}
          onComplete={(p) => void signed(s.request, p)}
        />
        {error ? <Notice kind="danger">{error}</Notice> : null}
        <div className="actions">
          <Button kind="ghost" disabled={busy} onClick={() => setS({ step: 'form' })}>
            Cancel
          </Button>
        </div>
      </section>
    );
  }

  return (
    <section className="card">
      <TextField label="To" placeholder={`${prefix}1…`} value={to} onChange={(e) => setTo(e.target.value)} />
      <TextField
        label="Amount (CRVN)"
        placeholder="0.00"
        inputMode="decimal"
        value={amount}
        onChange={(e) => setAmount(e.target.value)}
      />
      {error ? <Notice kind="danger">{error}</Notice> : null}
      <Button busy={busy} disabled={!to.trim() || !amount.trim()} onClick={() => void prepare()}>
        Prepare for the signer
      </Button>
    </section>
  );
}

function WatchSettings({
  account,
  store,
  forget,
}: {
  account: AccountExport;
  store: StoreAdapter;
  forget: () => void;
}) {
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const remove = async () => {
    setBusy(true);
    setError(undefined);
    try {
      await store.remove(WATCH_KEY);
      forget();
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };
  return (
    <section className="card">
      <p>
        {`Account ${account.name} (${account.id}) on ${account.network}: ${account.receive.length} receive and ${account.change.length} change addresses.`}
      </p>
      <p className="muted">If the addresses run out, export the account again from the phone with more addresses.</p>
      {error ? <Notice kind="danger">{error}</Notice> : null}
      {asking ? (
        <Notice kind="caution">
          <p>The coins stay safe on the signer; this only removes the addresses from this computer.</p>
          <div className="actions">
            <Button kind="danger" small busy={busy} onClick={() => void remove()}>
              Remove
            </Button>
            <Button kind="ghost" small disabled={busy} onClick={() => setAsking(false)}>
              Cancel
            </Button>
          </div>
        </Notice>
      ) : (
        <Button kind="secondary" onClick={() => setAsking(true)}>
          Remove this watch-only account
        </Button>
      )}
    </section>
  );
}
