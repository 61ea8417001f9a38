// Store node: pairs this wallet with the instant-payments node Corvane Pay
// runs for a merchant, keeps that node's hosted signer running here, shows
// its state and channels, and approves the node's spends.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import {
  displayText,
  formatAmount,
  isApprovalLink,
  NATIVE_ASSET_HEX,
  parseApprovalLink,
  parsePairingLink,
  shortenMiddle,
  tickerLabel,
} from '../../../engine/src/index';
import { decodeInvoice, type Invoice } from '../../../sdk/src/invoice';
import { Button, Checkbox, Line, Notice, TextField } from '../app/controls';
import { errorText } from '../app/errors';
import { useRun } from '../app/hooks';
import { useWallet } from '../app/providers';
import { hostedSignerStatus, startHostedSigner, stopHostedSigner, type SignerStatusView } from './signers';
import type { HostedApprovalRequest, HostedPairingRequest, PairedNode, WalletApi } from '../wallet-api';

// The page's timers, or a test's clock.
export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  // Unix milliseconds.
  now(): number;
}

export const pageTimers: Timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  now: () => Date.now(),
};

export const POLL_MS = 5_000;
export const STOP_LIMIT_MS = 5_000;
const PAYMENT_TTL_SECS = 600;

type Ask = (question: string) => Promise<boolean>;
const pageAsk: Ask = (q) => Promise.resolve(window.confirm(q));

type Shown = { kind: 'pair'; pairing: HostedPairingRequest } | { kind: 'approve'; approval: HostedApprovalRequest };

const REMOVE_QUESTION =
  'Stop signing for this node on this computer? Its money stays safe in its channels; pair again from Pay, or run Corvane Signer, to keep receiving.';
const STOP_SILENT =
  'The signer did not answer within 5 s, so this node stays on this computer: its signer may still be running. Quit and reopen the wallet, then remove the node again.';

function hostOf(url: string): string {
  try {
    return displayText(new URL(url).host);
  } catch {
    return displayText(url);
  }
}

// An approval link names the coin and the amount; how the amount reads is the
// wallet's own label for that coin, never the link's decimals or ticker. A
// coin the wallet holds no label for is shown in base units by its id.
export function approvalAmountText(
  approval: Pick<HostedApprovalRequest, 'asset' | 'amount'>,
  sync: { balances?: ReadonlyArray<{ asset: string; ticker?: string | null; decimals: number }> } | undefined,
): string {
  if (approval.asset === NATIVE_ASSET_HEX) return formatAmount(approval.amount, 8, 'CRVN');
  const held = sync?.balances?.find((b) => b.asset === approval.asset && b.ticker);
  if (held) return formatAmount(approval.amount, held.decimals, tickerLabel(held.asset, held.ticker));
  return `${formatAmount(approval.amount, 0)} base units of coin ${shortenMiddle(approval.asset, 6)}`;
}

function listNodes(wallet: WalletApi): PairedNode[] {
  try {
    return wallet.hostedNodes() ?? [];
  } catch {
    return [];
  }
}

// Resolves with the promise's value, or with `undefined` once the time limit
// has passed without an answer.
function answerWithin<T>(promise: Promise<T>, ms: number, timers: Timers): Promise<{ value: T } | undefined> {
  return new Promise((resolve, reject) => {
    const t = timers.setTimeout(() => resolve(undefined), ms);
    promise.then(
      (value) => {
        timers.clearTimeout(t);
        resolve({ value });
      },
      (e: unknown) => {
        timers.clearTimeout(t);
        reject(e);
      },
    );
  });
}

export function StoreNode({
  link,
  onLinkConsumed,
  ask = pageAsk,
  timers = pageTimers,
}: {
  link?: string;
  onLinkConsumed?: () => void;
  ask?: Ask;
  timers?: Timers;
}) {
  const { wallet, version } = useWallet();
  const [nodes, setNodes] = useState<PairedNode[]>(() => listNodes(wallet));
  const [shown, setShown] = useState<Shown | undefined>();
  const [error, setError] = useState<string | undefined>();
  const [field, setField] = useState('');
  const consumed = useRef<string | undefined>(undefined);

  const reread = useCallback(() => setNodes(listNodes(wallet)), [wallet]);
  useEffect(reread, [reread, version]);

  const readLink = useCallback((text: string) => {
    const trimmed = text.trim();
    try {
      setShown(
        isApprovalLink(trimmed)
          ? { kind: 'approve', approval: parseApprovalLink(trimmed) }
          : { kind: 'pair', pairing: parsePairingLink(trimmed) },
      );
      setError(undefined);
    } catch (e) {
      setError(errorText(e));
    }
  }, []);

  // A launch link is read once, parsed or not, and handed back.
  useEffect(() => {
    if (!link || consumed.current === link) return;
    consumed.current = link;
    readLink(link);
    onLinkConsumed?.();
  }, [link, readLink, onLinkConsumed]);

  const close = () => {
    setShown(undefined);
    reread();
  };

  if (shown?.kind === 'pair') return <PairingView pairing={shown.pairing} onClose={close} />;
  if (shown?.kind === 'approve') return <ApprovalView approval={shown.approval} nodes={nodes} onClose={close} />;

  const any = nodes.length > 0;
  return (
    <div className="page hosted">
      {!any ? (
        <section className="card">
          <h2>Instant payments for your store</h2>
          <p>
            Corvane Pay can run an instant-payments node for your store. Corvane keeps it online; this wallet keeps the
            keys that move its money and signs while it is open, so Corvane can never spend it.
          </p>
          <ol className="hosted-steps">
            <li>In Corvane Pay, open Channels and choose Create my node.</li>
            <li>Pay opens this screen with a pairing link (or paste it below).</li>
            <li>Confirm: the node is created and starts receiving through Corvane’s payment node.</li>
          </ol>
        </section>
      ) : null}
      <section className="card">
        <h3>{any ? 'Have a link from Corvane Pay?' : 'Have a pairing link?'}</h3>
        <TextField
          label={any ? 'Pairing or approval link' : 'Pairing link from Corvane Pay'}
          placeholder={any ? 'corvane://hosted-approve?… or corvane://hosted-node?…' : 'corvane://hosted-node?pay=…'}
          value={field}
          onChange={(e) => setField(e.target.value)}
        />
        {error ? <Notice kind="danger">{error}</Notice> : null}
        <div className="actions">
          <Button
            disabled={field.trim() === ''}
            onClick={() => {
              readLink(field);
              setField('');
            }}
          >
            Continue
          </Button>
        </div>
      </section>
      {nodes.map((n) => (
        <NodeCard key={n.nodeId} node={n} ask={ask} timers={timers} onRemoved={reread} />
      ))}
    </div>
  );
}

function PairingView({ pairing, onClose }: { pairing: HostedPairingRequest; onClose: () => void }) {
  const { wallet } = useWallet();
  const host = hostOf(pairing.payUrl);
  const warning = (() => {
    try {
      return wallet.pairingWarning(pairing);
    } catch (e) {
      return errorText(e);
    }
  })();
  const [trusted, setTrusted] = useState(false);
  const { busy, error, run } = useRun();
  // Once the node exists, trying again only starts its signer: the pairing
  // link is spent.
  const [paired, setPaired] = useState<PairedNode | undefined>();

  const create = async () => {
    await run(async () => {
      const node = paired ?? (await wallet.acceptHostedPairing(pairing, warning ? { trustHost: host } : undefined));
      setPaired(node);
      await startHostedSigner(wallet, node);
      onClose();
    });
  };

  return (
    <div className="page hosted">
      <section className="card">
        <h2>Create the instant-payments node for {displayText(pairing.storeName) || 'your store'}?</h2>
        <Line label="Asked by">
          <span className="mono">{host}</span>
        </Line>
        <Line label="Network">{wallet.network.name}</Line>
        {warning ? (
          <Notice kind="caution">
            {warning}
            <Checkbox label={`I trust ${host} to run my store node`} checked={trusted} onChange={setTrusted} />
          </Notice>
        ) : null}
        <p>
          Corvane runs the node. This wallet holds its keys: it signs every payment the node receives while the app is
          open, refuses anything that would take money out without your approval, and receives the node’s balance when a
          channel closes. Pay only gets permission to create invoices.
        </p>
        {error ? <Notice kind="danger">{error}</Notice> : null}
        <div className="actions">
          <Button busy={busy} disabled={!!warning && !trusted && !paired} onClick={() => void create()}>
            Create node and start signing
          </Button>
          <Button kind="secondary" disabled={busy} onClick={onClose}>
            Cancel
          </Button>
        </div>
      </section>
    </div>
  );
}

function ApprovalView({
  approval,
  nodes,
  onClose,
}: {
  approval: HostedApprovalRequest;
  nodes: PairedNode[];
  onClose: () => void;
}) {
  const { wallet } = useWallet();
  const { busy, error, run } = useRun();
  const [done, setDone] = useState(false);
  const node = nodes.find((n) => n.nodeId === approval.nodeId);

  if (!node) {
    return (
      <div className="page hosted">
        <section className="card">
          <h2>This approval is for another node</h2>
          <Notice kind="danger">
            The link names a store node this wallet does not sign for. Open it on the computer paired with that store,
            or pair this wallet first.
          </Notice>
          <div className="actions">
            <Button kind="secondary" onClick={onClose}>
              Dismiss
            </Button>
          </div>
        </section>
      </div>
    );
  }

  const amount = approvalAmountText(approval, wallet.lastSyncResult?.());
  const minutes = Math.round(approval.ttlSecs / 60);
  const topUp = approval.purpose === 'top-up';
  const store = displayText((typeof node.storeName === 'string' && node.storeName) || approval.storeName) || 'Store';

  const approve = async () => {
    await run(async () => {
      await wallet.approveHostedSpend(node.nodeId, {
        asset: approval.asset,
        amount: approval.amount,
        ttlSecs: approval.ttlSecs,
      });
      setDone(true);
    });
  };

  return (
    <div className="page hosted">
      <section className="card">
        <h2>{topUp ? 'Add funds to a channel?' : 'Open a channel?'}</h2>
        <div className="hero-total" data-testid="approval-amount">
          {amount}
        </div>
        <Line label="Store">{store}</Line>
        <Line label="Asked by">
          <span className="mono">{hostOf(approval.payUrl)}</span>
        </Line>
        <Line label="From">This wallet’s first address</Line>
        <Line label="Valid for">{`${minutes} minutes`}</Line>
        <p>
          {`This lets your store node move up to ${amount} (plus a small network fee) out of this wallet’s first address once, to ${
            topUp ? 'add funds to a channel' : 'open a channel with Corvane’s payment node'
          }. The money stays yours: it sits on your side of the channel and comes back to this address when the channel closes. Nothing else can be spent with this approval.`}
        </p>
        {error ? <Notice kind="danger">{error}</Notice> : null}
        {done ? (
          <>
            <Notice kind="info">{`Approved. Go back to Corvane Pay and finish there within ${minutes} minutes.`}</Notice>
            <div className="actions">
              <Button onClick={onClose}>Done</Button>
            </div>
          </>
        ) : (
          <div className="actions">
            <Button busy={busy} onClick={() => void approve()}>
              {`Approve ${amount}`}
            </Button>
            <Button kind="secondary" disabled={busy} onClick={onClose}>
              Cancel
            </Button>
          </div>
        )}
      </section>
    </div>
  );
}

const BADGES: Record<string, { label: string; tone: string }> = {
  connected: { label: 'Signing', tone: 'ok' },
  connecting: { label: 'Connecting…', tone: 'caution' },
  retrying: { label: 'Reconnecting', tone: 'caution' },
};
const NOT_SIGNING = { label: 'Not signing', tone: 'off' };

export function signerBadge(status: SignerStatusView | undefined): { label: string; tone: string } {
  return (status && BADGES[status.state]) || NOT_SIGNING;
}

// The signer saves its records but the node holds no backup of them: if
// this computer's copy is lost, the channels cannot be restored.
export function backupWarning(status: SignerStatusView | undefined): string | undefined {
  const problem = status?.backup_error;
  if (typeof problem !== 'string' || !problem) return undefined;
  return `The node holds no backup of this signer's records: ${problem}`;
}

const units = (v: unknown): bigint => {
  try {
    return BigInt(String(v));
  } catch {
    return 0n;
  }
};

export interface ChannelFigures {
  balance: bigint;
  receivable: bigint;
  count: number;
}

// Only active channels of the native coin count.
export function channelFigures(channels: readonly Record<string, unknown>[]): ChannelFigures {
  const active = channels.filter(
    (c) => c.status === 'active' && String(c.asset ?? NATIVE_ASSET_HEX).toLowerCase() === NATIVE_ASSET_HEX,
  );
  return {
    balance: active.reduce((s, c) => s + units(c.local_balance), 0n),
    receivable: active.reduce((s, c) => s + units(c.remote_balance), 0n),
    count: active.length,
  };
}

const crvn = (v: bigint) => formatAmount(v, 8, 'CRVN');

function NodeCard({
  node,
  ask,
  timers,
  onRemoved,
}: {
  node: PairedNode;
  ask: Ask;
  timers: Timers;
  onRemoved: () => void;
}) {
  const { wallet } = useWallet();
  const [status, setStatus] = useState<SignerStatusView | undefined>();
  const [channels, setChannels] = useState<Record<string, unknown>[] | undefined>();
  // The last channel list's failure, and the last action's: each its own,
  // so that a poll does not wipe out why a restart failed.
  const [listError, setListError] = useState<string | undefined>();
  const [caution, setCaution] = useState<string | undefined>();
  const [busy, setBusy] = useState(false);
  const [pollAt, setPollAt] = useState(0);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // At once, again every 5 s, and at once after a restart; each answer is
  // shown as it comes, the later winning.
  useEffect(() => {
    let handle: unknown;
    let gone = false;
    const poll = async () => {
      let s: SignerStatusView | undefined;
      try {
        s = await hostedSignerStatus(node.nodeId);
      } catch {
        s = undefined;
      }
      if (gone) return;
      setStatus(s);
      try {
        const list = await wallet.hostedNodeClient(node.nodeId).channels();
        if (gone) return;
        setChannels(list.filter((c): c is Record<string, unknown> => typeof c === 'object' && c !== null));
        setListError(undefined);
      } catch (e) {
        if (!gone) setListError(errorText(e));
      }
    };
    const tick = () => {
      void poll();
      handle = timers.setTimeout(tick, POLL_MS);
    };
    tick();
    return () => {
      gone = true;
      timers.clearTimeout(handle);
    };
  }, [node.nodeId, wallet, timers, pollAt]);

  const restart = async () => {
    setBusy(true);
    setCaution(undefined);
    try {
      await startHostedSigner(wallet, node);
    } catch (e) {
      if (live.current) setCaution(errorText(e));
    } finally {
      if (live.current) {
        setBusy(false);
        setPollAt((n) => n + 1);
      }
    }
  };

  const remove = async () => {
    if (!(await ask(REMOVE_QUESTION))) return;
    setBusy(true);
    setCaution(undefined);
    try {
      const stopped = await answerWithin(stopHostedSigner(node.nodeId), STOP_LIMIT_MS, timers);
      if (!stopped) {
        if (live.current) setCaution(STOP_SILENT);
        return;
      }
      await wallet.removeHostedNode(node.nodeId);
      onRemoved();
    } catch (e) {
      if (live.current) setCaution(errorText(e));
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const badge = signerBadge(status);
  const f = channels ? channelFigures(channels) : undefined;
  const store = displayText(typeof node.storeName === 'string' ? node.storeName : '') || 'Store';
  const retryError =
    status?.state === 'retrying' && typeof status.error === 'string' && status.error ? status.error : undefined;
  const backup = backupWarning(status);

  return (
    <section className="card hosted-node" aria-label={`Store node ${store}`}>
      <div className="card-head">
        <h3>
          {store}
          <span className={`badge hosted-badge hosted-badge-${badge.tone}`} data-testid="signer-badge">
            {badge.label}
          </span>
        </h3>
      </div>
      {retryError ? <p className="muted">{retryError}</p> : null}
      {backup ? <Notice kind="danger">{backup}</Notice> : null}
      {listError ? <Notice kind="caution">{listError}</Notice> : null}
      {caution ? <Notice kind="caution">{caution}</Notice> : null}
      <div className="figures">
        <Figure label="Balance in channels" value={f ? crvn(f.balance) : '—'} />
        <Figure
          label="Can still receive"
          value={f ? (f.count > 0 ? crvn(f.receivable) : 'Opens with the first payment') : '—'}
        />
        <Figure label="Channels" value={f ? String(f.count) : '—'} />
        <Figure label="Node" value={<span className="mono">{shortenMiddle(node.nodeId, 10)}</span>} />
      </div>
      <p className="muted">
        Keep this app open (or run Corvane Signer) to receive instant payments: while it is closed, checkout offers
        on-chain payment instead.
      </p>
      <PaymentApproval node={node} timers={timers} />
      <div className="actions">
        <Button kind="secondary" small busy={busy} onClick={() => void restart()}>
          Restart signer
        </Button>
        <Button kind="danger" small disabled={busy} onClick={() => void remove()}>
          Remove from this computer
        </Button>
      </div>
    </section>
  );
}

function Figure({ label, value }: { label: string; value: ReactNode }) {
  return (
    <div className="figure">
      <span className="figure-label">{label}</span>
      <strong>{value}</strong>
    </div>
  );
}

interface Review {
  invoice: Invoice;
  amount: bigint;
}

function invoiceAmountText(inv: Invoice, amount: bigint): string {
  return inv.asset === NATIVE_ASSET_HEX ? crvn(amount) : formatAmount(amount, 0, 'units');
}

// Pasting an invoice only shows what it asks; nothing is approved until the
// person has seen its amount, payee and expiry and approves that.
function PaymentApproval({ node, timers }: { node: PairedNode; timers: Timers }) {
  const { wallet } = useWallet();
  const [text, setText] = useState('');
  const [review, setReview] = useState<Review | undefined>();
  const [notice, setNotice] = useState<{ kind: 'info' | 'danger'; text: string } | undefined>();
  const [busy, setBusy] = useState(false);

  const check = () => {
    setNotice(undefined);
    try {
      const invoice = decodeInvoice(text.trim());
      if (invoice.amount === undefined) throw new Error('approve invoices with an amount only');
      if (invoice.expiresAt * 1000n <= BigInt(timers.now())) throw new Error('this invoice has expired');
      setReview({ invoice, amount: invoice.amount });
    } catch (e) {
      setReview(undefined);
      setNotice({ kind: 'danger', text: errorText(e) });
    }
  };

  const approve = async (r: Review) => {
    setBusy(true);
    setNotice(undefined);
    try {
      await wallet.approveHostedPayment(node.nodeId, {
        paymentHash: r.invoice.paymentHash,
        maxAmount: r.amount,
        ttlSecs: PAYMENT_TTL_SECS,
      });
      setNotice({
        kind: 'info',
        text: `Approved: the node may pay ${invoiceAmountText(r.invoice, r.amount)} for this invoice in the next 10 minutes.`,
      });
      setText('');
      setReview(undefined);
    } catch (e) {
      setNotice({ kind: 'danger', text: errorText(e) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <details className="hosted-approve">
      <summary>Approve a payment out of this node</summary>
      <p className="muted">
        The node can only pay an invoice you approve here. Paste it, check the amount, approve; the approval lasts 10
        minutes.
      </p>
      <TextField
        label="Invoice"
        placeholder="duvuvevovo:…"
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          setReview(undefined);
        }}
      />
      {review ? (
        <div className="hosted-review" aria-label="Invoice to approve">
          <Line label="Amount">{invoiceAmountText(review.invoice, review.amount)}</Line>
          {review.invoice.asset !== NATIVE_ASSET_HEX ? (
            <Line label="Coin">
              <span className="mono">{shortenMiddle(review.invoice.asset, 8)}</span>
            </Line>
          ) : null}
          <Line label="Payee">
            <span className="mono">{shortenMiddle(review.invoice.payee, 10)}</span>
          </Line>
          {review.invoice.description ? <Line label="Description">{review.invoice.description}</Line> : null}
          <Line label="Expires">{new Date(Number(review.invoice.expiresAt) * 1000).toLocaleString()}</Line>
          <div className="actions">
            <Button small busy={busy} onClick={() => void approve(review)}>
              {`Approve ${invoiceAmountText(review.invoice, review.amount)}`}
            </Button>
            <Button small kind="secondary" disabled={busy} onClick={() => setReview(undefined)}>
              Cancel
            </Button>
          </div>
        </div>
      ) : (
        <div className="actions">
          <Button small disabled={text.trim() === ''} onClick={check}>
            Approve
          </Button>
        </div>
      )}
      {notice ? <Notice kind={notice.kind}>{notice.text}</Notice> : null}
    </details>
  );
}
