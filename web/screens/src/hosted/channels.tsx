// Instant payments from the person's own channel daemon: the connection,
// what the channels can send and receive, paying and asking for payments,
// the channels themselves, their history and the apps that hold a token.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { readInvoiceUr, shortenMiddle, UrDecoder } from '../../../engine/src/index';
import { createStoreAdapter, openExternal } from '../../../platform/src/index';
import { decodeInvoice } from '../../../sdk/src/invoice';
import {
  amountShown,
  channelCount,
  channelRow,
  closable,
  closeQuestion,
  DEFAULT_DAEMON_URL,
  expiresText,
  fundingQuestion,
  historyLine,
  INVOICE_POLL_MS,
  localDateTime,
  MAX_DESCRIPTION,
  maybeAmount,
  MIN_TOKEN_CHARS,
  parseCrvn,
  payAppName,
  payQuestion,
  REFRESH_MS,
  statusText,
  tokenRow,
  type ChannelRow,
  type TokenRow,
} from './channels-rules';
import { Button, CopyButton, EmptyState, Notice, Table, TextArea, TextField } from '../app/controls';
import { errorText } from '../app/errors';
import { realEvery, useAlive, usePoll, type Every } from '../app/hooks';
import { amountChars } from '../app/money-rules';
import { useWallet } from '../app/providers';
import { AnimatedQr, QrScanner } from '../app/qr';
import type { ChannelBalance, ChannelsApi, ChannelStore, InstantQuote, WalletApi } from '../wallet-api';

export type { Every };

const pageAsk = (q: string) => Promise.resolve(window.confirm(q));

export interface InstantPaymentsProps {
  // The page's yes/no question, answered asynchronously.
  ask?: (question: string) => Promise<boolean>;
  // Opens a link in the person's browser.
  open?: (url: string) => Promise<void>;
  every?: Every;
  store?: ChannelStore;
  // The camera's code reader.
  scanner?: Scanner;
}

export type Scanner = (props: { onScan: (text: string) => void }) => ReactNode;

interface Env {
  channels: ChannelsApi;
  ask: (question: string) => Promise<boolean>;
  open: (url: string) => Promise<void>;
  every: Every;
  scanner: Scanner;
}

let channelsFile: ChannelStore | undefined;
const defaultStore = () => (channelsFile ??= createStoreAdapter('channels.json'));

// One connection object per wallet and network, kept while the page lives.
const made = new WeakMap<WalletApi, Map<string, ChannelsApi>>();

function channelsOf(wallet: WalletApi, network: string, store: ChannelStore): ChannelsApi | undefined {
  let byNet = made.get(wallet);
  if (!byNet) made.set(wallet, (byNet = new Map()));
  let c = byNet.get(network);
  if (!c) byNet.set(network, (c = wallet.channels(store)));
  return c;
}

// A value read at mount and again on each `reload`; a failed read goes to `onError`.
function useReader<T>(read: () => Promise<T>, onError: (text: string) => void): [T | undefined, () => Promise<void>] {
  const [value, setValue] = useState<{ v: T } | undefined>();
  const alive = useAlive();
  const latest = useRef({ read, onError });
  latest.current = { read, onError };
  const reload = useCallback(async () => {
    try {
      const v = await latest.current.read();
      if (alive.current) setValue({ v });
    } catch (e) {
      if (alive.current) latest.current.onError(errorText(e));
    }
  }, [alive]);
  useEffect(() => {
    void reload();
  }, [reload]);
  return [value?.v, reload];
}

export function InstantPayments({
  ask = pageAsk,
  open = openExternal,
  every = realEvery,
  store,
  scanner = QrScanner,
}: InstantPaymentsProps) {
  const { wallet } = useWallet();
  const net = wallet.network.name;
  const channels = channelsOf(wallet, net, store ?? defaultStore());
  const [phase, setPhase] = useState<'loading' | 'connect' | 'dashboard'>('loading');

  useEffect(() => {
    if (!channels) return;
    let gone = false;
    setPhase('loading');
    channels.load().then(
      (has) => {
        if (!gone) setPhase(has ? 'dashboard' : 'connect');
      },
      () => {
        if (!gone) setPhase('connect');
      },
    );
    return () => {
      gone = true;
    };
  }, [channels]);

  if (!channels) {
    return (
      <div className="page">
        <EmptyState icon="bolt" title="Instant payments">
          not available yet
        </EmptyState>
      </div>
    );
  }
  const env: Env = { channels, ask, open, every, scanner };
  return (
    <div className="page instant">
      {phase === 'connect' ? <ConnectForm env={env} onConnected={() => setPhase('dashboard')} /> : null}
      {phase === 'dashboard' ? <Dashboard env={env} onDisconnected={() => setPhase('connect')} /> : null}
    </div>
  );
}

function ConnectForm({ env, onConnected }: { env: Env; onConnected: () => void }) {
  const [url, setUrl] = useState(DEFAULT_DAEMON_URL);
  const [token, setToken] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const alive = useAlive();
  const ready = url.trim() !== '' && token.trim().length >= MIN_TOKEN_CHARS;

  const connect = async () => {
    if (!ready || busy) return;
    setBusy(true);
    setError(undefined);
    try {
      await env.channels.connect(url.trim(), token.trim());
      if (!alive.current) return;
      setToken('');
      onConnected();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  return (
    <section className="card instant-connect">
      <h2>Connect your channel node</h2>
      <p className="muted">
        Instant payments run on your own corvane-channeld node, which must stay online to protect your channels. Enter
        its REST address and API token (CORVANE_CHANNELD_API_TOKEN).
      </p>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void connect();
        }}
      >
        <TextField label="Node REST address" value={url} onChange={(e) => setUrl(e.target.value)} />
        <TextField
          label="API token"
          type="password"
          value={token}
          {...(token.trim() !== '' && token.trim().length < MIN_TOKEN_CHARS
            ? { error: `Too short for an API token: it has at least ${MIN_TOKEN_CHARS} characters.` }
            : {})}
          onChange={(e) => setToken(e.target.value)}
        />
        {error ? <Notice kind="danger">{error}</Notice> : null}
        <div className="actions">
          <Button type="submit" busy={busy} disabled={!ready}>
            Connect
          </Button>
        </div>
      </form>
    </section>
  );
}

type Tab = 'pay' | 'receive' | 'channels' | 'activity';
const TABS: readonly { value: Tab; label: string }[] = [
  { value: 'pay', label: 'Pay' },
  { value: 'receive', label: 'Receive' },
  { value: 'channels', label: 'Channels' },
  { value: 'activity', label: 'Activity' },
];

export interface ShownInvoice {
  text: string;
  hash: string;
  amount: bigint | undefined;
  asset: string;
  ur: { readonly total: number; part(index: number): string };
}

function Dashboard({ env, onDisconnected }: { env: Env; onDisconnected: () => void }) {
  const { channels, every } = env;
  const [rows, setRows] = useState<ChannelBalance[] | undefined>();
  const [alias, setAlias] = useState<string | undefined>();
  const [error, setError] = useState<string | undefined>();
  const [tab, setTab] = useState<Tab>('pay');
  const [invoice, setInvoice] = useState<ShownInvoice | undefined>();
  const alive = useAlive();

  const refresh = useCallback(async () => {
    try {
      const [b, info] = await Promise.all([channels.balances(), channels.info()]);
      if (!alive.current) return;
      setRows(b);
      const a = (info as { alias?: unknown } | undefined)?.alias;
      if (typeof a === 'string' && a !== '') setAlias(a);
      setError(undefined);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
  }, [channels, alive]);

  usePoll(refresh, REFRESH_MS, true, every);

  const disconnect = async () => {
    try {
      await channels.disconnect();
      onDisconnected();
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <>
      <section className="card instant-node">
        <div className="card-head">
          <h2>{alias !== undefined ? `Channel node “${alias}”` : 'Channel node'}</h2>
          <Button kind="ghost" small onClick={() => void disconnect()}>
            Disconnect
          </Button>
        </div>
        <p className="mono muted">{channels.url ?? ''}</p>
        {error ? <Notice kind="danger">{error}</Notice> : null}
        {rows && rows.length > 0 ? (
          rows.map((r) => (
            <div
              className="figures instant-balance"
              key={r.asset}
              data-testid={`instant-balance-${r.asset.slice(0, 8)}`}
            >
              <Figure label="Can send">{amountShown(r.spendable, r.asset)}</Figure>
              <Figure label="Can receive">{amountShown(r.inbound, r.asset)}</Figure>
              <span className="muted instant-count">{channelCount(r.channels)}</span>
            </div>
          ))
        ) : rows && !error ? (
          <p className="muted">No open channels yet. Open one under “Channels”.</p>
        ) : null}
      </section>
      <AppsCard env={env} />
      <div className="chips instant-tabs" role="tablist" aria-label="Instant payments">
        {TABS.map((t) => (
          <button
            key={t.value}
            type="button"
            role="tab"
            aria-selected={t.value === tab}
            className={t.value === tab ? 'chip chip-on' : 'chip'}
            onClick={() => setTab(t.value)}
          >
            {t.label}
          </button>
        ))}
      </div>
      <section className="card" role="tabpanel" aria-label={TABS.find((t) => t.value === tab)!.label}>
        {tab === 'pay' ? <PayTab env={env} onPaid={() => void refresh()} /> : null}
        {tab === 'receive' ? <ReceiveTab env={env} invoice={invoice} setInvoice={setInvoice} /> : null}
        {tab === 'channels' ? <ChannelsTab env={env} onChanged={() => void refresh()} /> : null}
        {tab === 'activity' ? <ActivityTab env={env} /> : null}
      </section>
    </>
  );
}

function Figure({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="figure">
      <span className="figure-label">{label}</span>
      <strong>{children}</strong>
    </div>
  );
}

// ---- apps with access

function AppsCard({ env }: { env: Env }) {
  const { channels, ask, open } = env;
  const [store, setStore] = useState('');
  const [busy, setBusy] = useState(false);
  const [info, setInfo] = useState<string | undefined>();
  const [error, setError] = useState<string | undefined>();
  const alive = useAlive();
  const [tokens, load] = useReader(async () => (await channels.appTokens()).map(tokenRow), setError);

  const pair = async () => {
    setBusy(true);
    setError(undefined);
    setInfo(undefined);
    try {
      const { link } = await channels.pairWithPay({ name: payAppName(store) });
      await open(link);
      if (!alive.current) return;
      setInfo(
        'Corvane Pay opened in your browser with a receive-only token. Sign in there and choose “Verify and connect”.',
      );
      await load();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const revoke = async (t: TokenRow) => {
    setError(undefined);
    if (!(await ask(`Revoke “${t.name}”? It stops working at once.`))) return;
    try {
      await channels.revokeAppToken(t.id);
      await load();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
  };

  return (
    <section className="card instant-apps">
      <h2>Apps with access</h2>
      <p className="muted">
        Accept instant payments in your shop: Corvane Pay gets a receive-only token. It can create and check invoices on
        this node but can never send your money, open or close channels.
      </p>
      <TextField
        label="Store name (optional)"
        placeholder="Harbour Street Bakery"
        value={store}
        onChange={(e) => setStore(e.target.value)}
      />
      <div className="actions">
        <Button kind="secondary" icon="link" busy={busy} onClick={() => void pair()}>
          Connect to Corvane Pay
        </Button>
      </div>
      {info ? <Notice kind="info">{info}</Notice> : null}
      {error ? <Notice kind="danger">{error}</Notice> : null}
      {tokens === undefined ? null : tokens.length === 0 ? (
        <p className="muted">No app has access yet.</p>
      ) : (
        <ul className="rows instant-tokens">
          {tokens.map((t) => (
            <li key={t.id} className="row">
              <span>
                <strong>{t.name}</strong> <span className="muted">{t.line}</span>
              </span>
              <Button kind="ghost" small aria-label={`Revoke ${t.name}`} onClick={() => void revoke(t)}>
                Revoke
              </Button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

// ---- pay

interface Quoted {
  quote: InstantQuote;
  invoice: string;
  amountText: string;
}

function PayTab({ env, onPaid }: { env: Env; onPaid: () => void }) {
  const { channels, ask, scanner: Camera } = env;
  const [text, setText] = useState('');
  const [amountText, setAmountText] = useState('');
  const [quoted, setQuoted] = useState<Quoted | undefined>();
  const [checking, setChecking] = useState(false);
  const [paying, setPaying] = useState(false);
  const [scanning, setScanning] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const [outcome, setOutcome] = useState<{ kind: 'info' | 'caution' | 'danger'; text: string } | undefined>();
  const decoder = useRef(new UrDecoder());
  const alive = useAlive();

  const check = async (invoice: string, amount: string) => {
    const inv = invoice.trim();
    if (!inv) return;
    setChecking(true);
    setError(undefined);
    setOutcome(undefined);
    try {
      const units = parseCrvn(amount);
      const quote = await (units === undefined ? channels.quote(inv) : channels.quote(inv, units));
      if (alive.current) setQuoted({ quote, invoice: inv, amountText: amount });
    } catch (e) {
      if (!alive.current) return;
      setQuoted(undefined);
      setError(errorText(e));
    } finally {
      if (alive.current) setChecking(false);
    }
  };

  const edit = (value: string) => {
    setText(value);
    setAmountText('');
    setQuoted(undefined);
    setError(undefined);
    setOutcome(undefined);
  };

  const found = (invoice: string) => {
    decoder.current = new UrDecoder();
    setScanning(false);
    edit(invoice);
    void check(invoice, '');
  };

  const onScan = (scanned: string) => {
    const t = scanned.trim();
    if (t.startsWith('duvuvevovo:')) {
      found(t);
      return;
    }
    const d = decoder.current;
    try {
      d.receive(t);
    } catch {
      return;
    }
    if (!d.isComplete) return;
    try {
      found(readInvoiceUr({ type: d.type, payload: d.payload }));
    } catch {
      // Not an invoice after all: start over with the next code.
      decoder.current = new UrDecoder();
    }
  };

  const q = quoted?.quote;
  const inv = q?.preview.invoice;
  const payerChooses = inv !== undefined && inv.amount === undefined;
  const asset = inv?.asset;
  const amountLabel = q?.preview.amount !== undefined ? amountShown(q.preview.amount, asset) : '—';
  const feeLabel = q?.fee !== undefined ? amountShown(q.fee, asset) : '—';
  // A changed amount is checked again before it can be paid.
  const stale = payerChooses && quoted !== undefined && quoted.amountText !== amountText;
  const canPay = !!q && q.preview.errors.length === 0 && q.fee !== undefined && !stale && !checking && !paying;

  const pay = async () => {
    if (!quoted || !q || !inv || !canPay) return;
    setError(undefined);
    setOutcome(undefined);
    if (!(await ask(payQuestion(amountLabel, feeLabel, inv.payee)))) return;
    setPaying(true);
    try {
      // The fee the person agreed to is the most the node may pay on the way.
      const cap = { maxFee: q.fee! };
      const r = ((await channels.pay(quoted.invoice, payerChooses ? { amount: q.preview.amount!, ...cap } : cap)) ??
        {}) as Record<string, unknown>;
      if (!alive.current) return;
      const paidAsset = typeof r.asset === 'string' && r.asset ? r.asset : inv.asset;
      if (r.status === 'succeeded') {
        const amount = maybeAmount(r.amount ?? q.preview.amount, paidAsset);
        const fee = maybeAmount(r.fee ?? q.fee, paidAsset);
        setOutcome({
          kind: 'info',
          text: `Paid ${amount} (fee ${fee}). Proof of payment: ${String(r.preimage ?? '')}`,
        });
        setQuoted(undefined);
        onPaid();
      } else if (r.status === 'pending') {
        setOutcome({ kind: 'caution', text: 'Still in flight: check Activity shortly.' });
        setQuoted(undefined);
      } else {
        const why = typeof r.error === 'string' && r.error ? r.error : 'no route';
        setOutcome({ kind: 'danger', text: `Payment failed: ${why}` });
      }
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setPaying(false);
    }
  };

  return (
    <div className="instant-pay">
      <TextArea label="Invoice (duvuvevovo:…)" rows={3} value={text} onChange={(e) => edit(e.target.value)} />
      <div className="actions">
        <Button kind="secondary" icon="qr" onClick={() => setScanning((s) => !s)}>
          {scanning ? 'Stop camera' : 'Scan QR'}
        </Button>
        <Button busy={checking} disabled={text.trim() === ''} onClick={() => void check(text, amountText)}>
          Check invoice
        </Button>
      </div>
      {scanning ? <Camera onScan={onScan} /> : null}
      {error ? <Notice kind="danger">{error}</Notice> : null}
      {q && inv ? (
        <div className="instant-quote">
          {payerChooses ? (
            <TextField
              label="Amount (CRVN): the invoice lets you choose"
              inputMode="decimal"
              value={amountText}
              onChange={(e) => setAmountText(amountChars(e.target.value))}
              onBlur={() => {
                if (quoted && amountText !== quoted.amountText) void check(quoted.invoice, amountText);
              }}
            />
          ) : null}
          <dl className="instant-terms">
            <Term label="Pay">{amountLabel}</Term>
            <Term label="For">{inv.description || '(no description)'}</Term>
            <Term label="To node">
              <span className="mono" title={inv.payee}>
                {shortenMiddle(inv.payee, 12)}
              </span>
            </Term>
            <Term label="Network fee">
              {q.fee !== undefined ? feeLabel : q.routeError ? <span className="money-neg">{q.routeError}</span> : '—'}
            </Term>
            <Term label="Expires">{expiresText(q.preview.expired, q.preview.secondsLeft)}</Term>
          </dl>
          {q.preview.errors.map((e) => (
            <Notice key={`e-${e}`} kind="danger">
              {e}
            </Notice>
          ))}
          {q.preview.warnings.map((w) => (
            <Notice key={`w-${w}`} kind="caution">
              {w}
            </Notice>
          ))}
          <div className="actions">
            <Button icon="bolt" busy={paying} disabled={!canPay} onClick={() => void pay()}>
              Pay now
            </Button>
          </div>
        </div>
      ) : null}
      {outcome ? <Notice kind={outcome.kind}>{outcome.text}</Notice> : null}
    </div>
  );
}

function Term({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="row">
      <dt className="muted">{label}</dt>
      <dd>{children}</dd>
    </div>
  );
}

// ---- receive

function ReceiveTab({
  env,
  invoice,
  setInvoice,
}: {
  env: Env;
  invoice: ShownInvoice | undefined;
  setInvoice: (i: ShownInvoice | undefined) => void;
}) {
  const { channels } = env;
  const [amount, setAmount] = useState('');
  const [description, setDescription] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const alive = useAlive();
  const units = amount === '' ? undefined : parseCrvn(amount);
  const amountBad = amount !== '' && units === undefined;

  const create = async () => {
    if (amountBad || busy) return;
    setBusy(true);
    setError(undefined);
    try {
      const made = await channels.receive({ ...(units !== undefined ? { amount: units } : {}), description });
      const decoded = decodeInvoice(made.invoice.trim());
      if (!alive.current) return;
      setInvoice({
        text: made.invoice,
        hash: decoded.paymentHash,
        amount: decoded.amount,
        asset: decoded.asset,
        ur: made.ur,
      });
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  if (invoice) return <ShownInvoiceView env={env} invoice={invoice} onNew={() => setInvoice(undefined)} />;
  return (
    <div className="instant-receive">
      <TextField
        label="Amount (CRVN, empty = payer chooses)"
        inputMode="decimal"
        value={amount}
        {...(amountBad ? { error: 'Use up to 8 decimals' } : {})}
        onChange={(e) => setAmount(e.target.value.trim())}
      />
      <TextField
        label="Description (shown to the payer)"
        maxLength={MAX_DESCRIPTION}
        value={description}
        onChange={(e) => setDescription(e.target.value.slice(0, MAX_DESCRIPTION))}
      />
      {error ? <Notice kind="danger">{error}</Notice> : null}
      <div className="actions">
        <Button busy={busy} disabled={amountBad} onClick={() => void create()}>
          Create invoice
        </Button>
      </div>
    </div>
  );
}

function ShownInvoiceView({ env, invoice, onNew }: { env: Env; invoice: ShownInvoice; onNew: () => void }) {
  const { channels, every } = env;
  const [status, setStatus] = useState('open');

  useEffect(() => {
    setStatus('open');
    let done = false;
    let stop: () => void = () => undefined;
    const poll = () => {
      channels.invoiceStatus(invoice.hash).then(
        (s) => {
          const st = (s as { status?: unknown } | undefined)?.status;
          if (done || typeof st !== 'string' || st === 'open') return;
          done = true;
          stop();
          setStatus(st);
        },
        () => undefined,
      );
    };
    stop = every(poll, INVOICE_POLL_MS);
    return () => {
      done = true;
      stop();
    };
  }, [channels, every, invoice]);

  return (
    <div className="instant-invoice">
      {status === 'open' ? (
        <>
          <AnimatedQr encoder={invoice.ur} label="Animated QR code of the invoice" />
          <p>Scan with a Corvane wallet, or copy the invoice. Waiting for payment…</p>
        </>
      ) : status === 'settled' ? (
        <Notice kind="info">{`Received ${invoice.amount !== undefined ? amountShown(invoice.amount, invoice.asset) : 'the payment'}.`}</Notice>
      ) : (
        <Notice kind="caution">{`This invoice is ${statusText(status)} and can no longer be paid.`}</Notice>
      )}
      <div className="actions">
        <CopyButton text={invoice.text} label="Copy invoice" small={false} />
        <Button kind="secondary" icon="plus" onClick={onNew}>
          New invoice
        </Button>
      </div>
    </div>
  );
}

// ---- channels

function ChannelsTab({ env, onChanged }: { env: Env; onChanged: () => void }) {
  const { channels, ask } = env;
  const [closing, setClosing] = useState<ChannelRow | undefined>();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const [address, setAddress] = useState('');
  const [peerId, setPeerId] = useState('');
  const [capacity, setCapacity] = useState('');
  const alive = useAlive();
  const capacityUnits = parseCrvn(capacity);
  const canOpen = address.trim() !== '' && capacityUnits !== undefined && capacityUnits > 0n && !busy;
  const [list, load] = useReader(async () => (await channels.channels()).map(channelRow), setError);

  const close = async (row: ChannelRow, force: boolean) => {
    setClosing(undefined);
    setBusy(true);
    setError(undefined);
    try {
      await channels.closeChannel(row.id, force);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
    await load();
    if (alive.current) setBusy(false);
    onChanged();
  };

  const askClose = async (row: ChannelRow) => {
    setError(undefined);
    if (row.status === 'funding') {
      if (await ask(fundingQuestion(row))) await close(row, true);
      return;
    }
    setClosing(row);
  };

  const openChannel = async () => {
    if (!canOpen || capacityUnits === undefined) return;
    setBusy(true);
    setError(undefined);
    try {
      await channels.openChannel(peerId.trim() || undefined, address.trim(), capacityUnits);
      if (alive.current) {
        setAddress('');
        setPeerId('');
        setCapacity('');
      }
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
    await load();
    if (alive.current) setBusy(false);
    onChanged();
  };

  return (
    <div className="instant-channels">
      {list === undefined ? null : list.length === 0 ? (
        <p className="muted">No channels yet.</p>
      ) : (
        <Table heads={['Channel', 'Status', 'Ours', 'Theirs']} action="Actions">
          {list.map((c) => (
            <tr key={c.id}>
              <td className="mono">
                {shortenMiddle(c.id, 6)} · {c.isPublic ? 'public' : 'private'}
              </td>
              <td>{statusText(c.status)}</td>
              <td>{c.local !== undefined ? amountShown(c.local, c.asset) : '—'}</td>
              <td>{c.remote !== undefined ? amountShown(c.remote, c.asset) : '—'}</td>
              <td>
                {closable(c.status) ? (
                  <Button
                    kind="ghost"
                    small
                    disabled={busy}
                    aria-label={`Close channel ${shortenMiddle(c.id, 6)}`}
                    onClick={() => void askClose(c)}
                  >
                    Close
                  </Button>
                ) : null}
              </td>
            </tr>
          ))}
        </Table>
      )}
      {closing ? (
        <div
          className="notice notice-caution instant-close"
          role="alertdialog"
          aria-label="Close the channel"
          onKeyDown={(e) => {
            if (e.key === 'Escape') setClosing(undefined);
          }}
        >
          <div className="notice-body">
            <p>{closeQuestion(closing)}</p>
            <div className="actions">
              <Button small onClick={() => void close(closing, false)}>
                Close cooperatively
              </Button>
              <Button small kind="danger" onClick={() => void close(closing, true)}>
                Force-close
              </Button>
              <Button small kind="secondary" autoFocus onClick={() => setClosing(undefined)}>
                Keep open
              </Button>
            </div>
          </div>
        </div>
      ) : null}
      {error ? <Notice kind="danger">{error}</Notice> : null}
      <h3>Open a channel</h3>
      <TextField label="Peer address (host:port)" value={address} onChange={(e) => setAddress(e.target.value)} />
      <TextField label="Peer node id (optional, verified)" value={peerId} onChange={(e) => setPeerId(e.target.value)} />
      <TextField
        label="Capacity (CRVN)"
        inputMode="decimal"
        value={capacity}
        onChange={(e) => setCapacity(amountChars(e.target.value))}
      />
      <div className="actions">
        <Button icon="plus" busy={busy} disabled={!canOpen} onClick={() => void openChannel()}>
          Open channel
        </Button>
      </div>
      <p className="muted">
        The channel is funded from the node’s own on-chain wallet and is usable after a few confirmations.
      </p>
    </div>
  );
}

// ---- activity

function ActivityTab({ env }: { env: Env }) {
  const { channels } = env;
  const [error, setError] = useState<string | undefined>();
  const [lines] = useReader(async () => (await channels.activity()).map(historyLine), setError);

  if (error) return <Notice kind="danger">{error}</Notice>;
  if (lines === undefined) return null;
  if (lines.length === 0) return <p className="muted">No instant payments yet.</p>;
  return (
    <ul className="rows instant-history">
      {lines.map((l) => (
        <li key={l.key} className="row">
          <span className="muted">{localDateTime(l.at)}</span>
          <span className={l.sent ? 'money-neg' : 'money-pos'}>{l.amount}</span>
          <span className="muted">{l.detail}</span>
        </li>
      ))}
    </ul>
  );
}
