// Activity: every transaction of the account, filtered and searched, with a
// drawer that shows one in full, its undo window and its protection.
import { memo, useDeferredValue, useEffect, useRef, useState, type ReactNode } from 'react';
import { formatAmount, NATIVE_ASSET_HEX, shortenMiddle, tickerLabel } from '../../../engine/src/index';
import { AddressChunks } from '../app/address';
import { AlertBlock } from './alerts';
import { Button, Chips, CopyButton, Drawer, Line, Notice, TextField } from '../app/controls';
import { errorText } from '../app/errors';
import { Icon } from '../app/icons';
import { Money } from '../app/money';
import {
  blocks,
  confirmationsText,
  filterActivity,
  incomingRecallNote,
  privateOf,
  privateSign,
  recallOf,
  recallTicker,
  rowIcon,
  rowLabel,
  rowLine,
  rowTitle,
  type ActivityFilter,
  type PrivateText,
} from '../app/money-rules';
import { useWallet } from '../app/providers';
import type { PageState } from '../app/sections';
import { PreparedSpend } from '../app/spend';
import type { RecallEntry } from '../../../engine/src/index';
import type { ActivityEntry, PreparedTx, ProtectedEntry, WalletApi } from '../wallet-api';

function privateTextOf(wallet: WalletApi, e: ActivityEntry): PrivateText | undefined {
  if (!e.private) return undefined;
  try {
    return wallet.privateActivityText(e.private, e.category === 'self');
  } catch {
    return undefined;
  }
}

function RowAmounts({ e }: { e: ActivityEntry }) {
  const p = privateOf(e);
  if (p) {
    if (p.amount === undefined) return <span className="muted">Amount hidden</span>;
    const sign = privateSign(e);
    const v = BigInt(p.amount);
    return (
      <span className="amounts">
        <Money
          value={sign === '-' ? -v : v}
          decimals={p.decimals ?? 8}
          ticker={p.ticker ?? 'CRVN'}
          sign={sign === '+'}
        />
      </span>
    );
  }
  const r = recallOf(e);
  if (r && r.role === 'incoming') {
    return (
      <span className="amounts">
        <Money value={r.amount} decimals={r.decimals} ticker={recallTicker(r)} sign tone={r.open} />
        <small>{incomingRecallNote(r)}</small>
      </span>
    );
  }
  return (
    <span className="amounts">
      {e.changes.map((c) => (
        <Money
          key={c.asset}
          value={c.amount}
          decimals={c.decimals}
          ticker={
            c.asset !== NATIVE_ASSET_HEX && !c.ticker ? `${c.asset.slice(0, 6)}…` : tickerLabel(c.asset, c.ticker)
          }
          sign
          tone
        />
      ))}
      {r && r.role === 'outgoing' && r.open && (r.blocksLeft ?? 0) > 0 ? (
        <small>{`recallable · ${blocks(r.blocksLeft ?? 0)} left`}</small>
      ) : null}
    </span>
  );
}

// Rows are drawn a page at a time: the first page at once, the next when the
// end of the list scrolls into view (or "Show more" is pressed), so a
// keystroke in the search redraws one page, not the whole history.
export const ACTIVITY_PAGE = 60;

export const ActivityRow = memo(function ActivityRow({
  entry: e,
  onOpen,
}: {
  entry: ActivityEntry;
  onOpen: (txid: string) => void;
}) {
  const { wallet } = useWallet();
  const pt = privateTextOf(wallet, e);
  const title = rowTitle(e, pt);
  return (
    <li>
      <button type="button" className="activity-row" aria-label={rowLabel(e, title)} onClick={() => onOpen(e.txid)}>
        <Icon name={rowIcon(e)} />
        <span className="activity-text">
          <span className="activity-title">
            {title}
            {e.private ? <span className="badge">Private</span> : null}
            {e.status === 'pending' ? <span className="badge">Pending</span> : null}
          </span>
          <small className="muted">{rowLine(e, pt)}</small>
        </span>
        <RowAmounts e={e} />
        <small className="muted">{confirmationsText(e)}</small>
      </button>
    </li>
  );
});

function MoreRows({ onMore }: { onMore: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof IntersectionObserver !== 'function') return;
    const seen = new IntersectionObserver((entries) => {
      if (entries.some((en) => en.isIntersecting)) onMore();
    });
    seen.observe(el);
    return () => seen.disconnect();
  }, [onMore]);
  return (
    <div ref={ref} className="more-rows">
      <Button onClick={onMore}>Show more</Button>
    </div>
  );
}

export function Activity({ go }: { go: (page: PageState) => void }) {
  const { sync } = useWallet();
  const [filter, setFilter] = useState<ActivityFilter>('all');
  const [search, setSearch] = useState('');
  const [open, setOpen] = useState<string | undefined>();
  const [limit, setLimit] = useState(ACTIVITY_PAGE);
  // The field follows each keystroke at once; the list follows when the page has time.
  const query = useDeferredValue(search);
  useEffect(() => setLimit(ACTIVITY_PAGE), [filter, query]);
  const more = useRef(() => setLimit((n) => n + ACTIVITY_PAGE)).current;
  const all = sync?.activity ?? [];
  const shown = filterActivity(all, filter, query);
  const pending = all.filter((e) => e.status === 'pending').length;
  const chips: { value: ActivityFilter; label: string }[] = [
    { value: 'all', label: all.length ? `All ${all.length}` : 'All' },
    { value: 'received', label: 'Received' },
    { value: 'sent', label: 'Sent' },
    ...(all.some((e) => e.private) ? [{ value: 'private' as const, label: 'Private' }] : []),
    { value: 'pending', label: pending ? `Pending ${pending}` : 'Pending' },
  ];
  const opened = all.find((e) => e.txid === open);
  const pendingShown = shown.filter((e) => e.status === 'pending');
  const confirmedShown = shown.filter((e) => e.status !== 'pending');
  const groups: [string, ActivityEntry[]][] = [
    ['Pending', pendingShown.slice(0, limit)],
    ['Confirmed', confirmedShown.slice(0, Math.max(0, limit - pendingShown.length))],
  ];
  let empty: ReactNode = null;
  if (shown.length === 0) {
    if (!sync) empty = <p className="muted">Syncing…</p>;
    else if (query.trim() || filter !== 'all') empty = <p className="muted">Nothing matches</p>;
    else
      empty = (
        <div className="empty">
          <strong>No transactions yet</strong>
          <small>Payments you send and receive appear here.</small>
        </div>
      );
  }
  return (
    <div className="page activity">
      <AlertBlock onProtect={() => go({ name: 'protect' })} />
      <section className="card">
        <div className="filters">
          <Chips label="Show" options={chips} value={filter} onChange={setFilter} />
          <TextField
            label="Search"
            type="search"
            placeholder="Search by transaction, address or ticker"
            value={search}
            onChange={(ev) => setSearch(ev.target.value)}
          />
        </div>
        {empty}
        {groups.map(([name, list]) =>
          list.length ? (
            <div key={name}>
              <h3>{name}</h3>
              <ul className="rows">
                {list.map((e) => (
                  <ActivityRow key={e.txid} entry={e} onOpen={setOpen} />
                ))}
              </ul>
            </div>
          ) : null,
        )}
        {shown.length > limit ? <MoreRows onMore={more} /> : null}
      </section>
      {opened ? <ActivityDrawer entry={opened} go={go} onClose={() => setOpen(undefined)} /> : null}
    </div>
  );
}

function ActivityDrawer({
  entry: e,
  go,
  onClose,
}: {
  entry: ActivityEntry;
  go: (page: PageState) => void;
  onClose: () => void;
}) {
  const { wallet } = useWallet();
  const pt = privateTextOf(wallet, e);
  const title = rowTitle(e, pt);
  const pending = e.status === 'pending';
  return (
    <Drawer title={title} onClose={onClose}>
      <div className="drawer-amounts">
        <RowAmounts e={e} />
      </div>
      <span className="badge">{pending ? 'Pending' : 'Confirmed'}</span>
      {pt ? <Notice kind="info">{pt.detail}</Notice> : null}
      <Line label="Status">{pending ? 'Waiting for a block' : `${confirmationsText(e)}, block ${e.height ?? ''}`}</Line>
      {e.fee !== undefined ? <Line label="Network fee">{formatAmount(e.fee, 8, 'CRVN')}</Line> : null}
      {e.counterparties.length ? (
        <Line label={e.category === 'received' ? 'From' : 'To'}>
          {e.counterparties.map((c) => (
            <AddressChunks key={c} text={c} />
          ))}
        </Line>
      ) : null}
      {e.issuerActions?.length ? <Line label="Issuer">{e.issuerActions.join(' · ')}</Line> : null}
      {e.recall ? <UndoWindow txid={e.txid} /> : null}
      <ProtectedPanel txid={e.txid} />
      <Line label="Transaction id">
        <span className="mono selectable">{e.txid}</span>
      </Line>
      <div className="actions">
        <CopyButton text={e.txid} label="Copy id" />
        {pending && e.category === 'sent' ? (
          <Button kind="secondary" small onClick={() => go({ name: 'send', mode: { bump: e.txid } })}>
            Bump fee
          </Button>
        ) : null}
        {pending ? (
          <Button kind="secondary" small onClick={() => go({ name: 'send', mode: { cpfp: e.txid } })}>
            Speed up
          </Button>
        ) : null}
      </div>
      {pending ? (
        <p className="muted">
          Bump fee replaces this transaction with a higher fee. Speed up adds a child transaction that pays for both.
        </p>
      ) : null}
    </Drawer>
  );
}

// Recall and Claim are spends like any other: prepared, previewed, confirmed.
function UndoWindow({ txid }: { txid: string }) {
  const { wallet, sync, refresh } = useWallet();
  const [record, setRecord] = useState<RecallEntry | undefined>();
  const [prepared, setPrepared] = useState<PreparedTx | undefined>();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const tip = sync?.tipHeight;
  const at = sync?.syncedAt;
  useEffect(() => {
    let gone = false;
    const ask = wallet.recalls();
    if (!ask) return;
    ask.then(
      (list) => {
        if (!gone) setRecord(list.find((r) => r.txid === txid));
      },
      () => {
        if (!gone) setRecord(undefined);
      },
    );
    return () => {
      gone = true;
    };
  }, [wallet, txid, tip, at]);
  if (!record?.open) return null;
  const prepare = async (make: (txid: string) => Promise<PreparedTx>) => {
    setBusy(true);
    setError(undefined);
    try {
      setPrepared(await make.call(wallet, txid));
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };
  let status: { tone?: string; note?: string } | undefined;
  try {
    status = wallet.recallStatusText(record);
  } catch {
    status = undefined;
  }
  return (
    <section className="undo">
      <h3>Undo window</h3>
      <p className={record.claimError ? 'field-error' : 'muted'}>{status?.note ?? ''}</p>
      {prepared ? (
        <PreparedSpend
          wallet={wallet}
          prepared={prepared}
          rawErrors
          onDone={() => {
            setPrepared(undefined);
            void refresh();
          }}
          onBack={() => setPrepared(undefined)}
        />
      ) : (
        <div className="actions">
          {record.canRecall ? (
            <Button kind="danger" small busy={busy} onClick={() => void prepare(wallet.prepareRecall)}>
              Recall
            </Button>
          ) : null}
          {record.role === 'incoming' && record.canClaim && !record.autoClaim ? (
            <Button small busy={busy} onClick={() => void prepare(wallet.prepareClaim)}>
              {record.claimError ? 'Try again' : 'Claim'}
            </Button>
          ) : null}
        </div>
      )}
      {error ? <Notice kind="danger">{error}</Notice> : null}
    </section>
  );
}

const HEADINGS: Record<string, string> = { escrow: 'Buyer protection', hold: 'Guardian hold', recovery: 'Recovery' };

interface PanelAction {
  label: string;
  danger: boolean;
  run: 'refund' | 'holdStop' | 'recoveryCancel';
}

// The text and action of a protected payment, by kind, role and state.
export function protectedText(
  p: ProtectedEntry,
  txid: string,
): { text: string; action?: PanelAction; dispute?: string } {
  const n = blocks(p.blocksLeft ?? 0);
  const left = (p.blocksLeft ?? 0) > 0;
  switch (`${p.kind}/${p.role}`) {
    case 'escrow/buyer':
      if (!p.open) return { text: 'Buyer protection: settled.' };
      if (!left) return { text: 'Buyer protection has ended: the payment is the seller’s.' };
      return p.arbiter
        ? {
            text: `Buyer protection: the seller receives it in ${n}, unless they refund you first. To dispute it, send the arbiter the dispute code before then.`,
            dispute: `crvn-escrow:${txid}`,
          }
        : { text: `Buyer protection: the seller receives it in ${n}, unless they refund you first.` };
    case 'escrow/seller': {
      if (!p.open) return { text: 'Protected payment: settled.' };
      const text = p.canCollect
        ? 'Protected payment: yours now. This wallet moves it into your balance.'
        : `Protected payment: yours in ${n}. You can refund the buyer until then${p.arbiter ? ', and the arbiter may rule on a dispute' : ''}.`;
      return p.canRefund ? { text, action: { label: 'Refund the buyer', danger: false, run: 'refund' } } : { text };
    }
    case 'escrow/arbiter':
      return { text: 'You are the arbiter of this payment. Settle a dispute under Protect.' };
    case 'hold/payee':
      if (!p.open) return { text: 'Held payment: settled (collected, or stopped by the sender’s guardian).' };
      return {
        text: p.canCollect
          ? 'Held payment: yours now. This wallet moves it into your balance.'
          : `Held payment: yours in ${n}, unless the sender’s guardian stops it.`,
      };
    case 'hold/guardian':
      if (!p.open) return { text: 'A payment from a vault you guard: settled.' };
      if (p.canStop)
        return {
          text: `A payment from a vault you guard: you can stop it for ${n}. It would go to the owner’s quarantine.`,
          action: { label: 'Stop this payment', danger: true, run: 'holdStop' },
        };
      return {
        text: p.needsCode
          ? 'A payment from a vault you guard: accept its guardian code under Protect to stop it.'
          : 'A payment from a vault you guard: the hold has ended.',
      };
    case 'recovery/owner':
      if (!p.open) return { text: 'Recovery move: settled.' };
      if (!p.canCancel) return { text: 'Recovery move: the wait has ended.' };
      return {
        text: `A recovery move of your savings to ${shortenMiddle(p.next ?? '', 8)}. Not you? Cancel it: ${n} left.`,
        ...(p.height !== undefined && p.height !== null
          ? { action: { label: 'It was not me: cancel', danger: true, run: 'recoveryCancel' as const } }
          : {}),
      };
    default:
      if (p.kind === 'recovery') {
        if (!p.open) return { text: 'Recovered savings: collected.' };
        return {
          text: p.canCollect
            ? 'Recovered savings: yours now. This wallet moves them into your balance.'
            : `Recovered savings arriving: yours in ${n}, unless the old wallet cancels.`,
        };
      }
      return { text: '' };
  }
}

function ProtectedPanel({ txid }: { txid: string }) {
  const { wallet, sync, refresh } = useWallet();
  const [lookup, setLookup] = useState<ProtectedEntry | undefined>();
  const [prepared, setPrepared] = useState<PreparedTx | undefined>();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const tip = sync?.tipHeight;
  useEffect(() => {
    let gone = false;
    const ask = wallet.lookupProtected(txid);
    if (!ask) return;
    ask.then(
      (p) => {
        if (!gone) setLookup(p ?? undefined);
      },
      () => {
        if (!gone) setLookup(undefined);
      },
    );
    return () => {
      gone = true;
    };
  }, [wallet, txid, tip]);
  if (!lookup) return null;
  const { text, action, dispute } = protectedText(lookup, txid);
  if (!text) return null;
  const run = async (a: PanelAction) => {
    const make =
      a.run === 'refund'
        ? wallet.prepareEscrowRefund
        : a.run === 'holdStop'
          ? wallet.prepareHoldStop
          : wallet.prepareRecoveryCancel;
    setBusy(true);
    setError(undefined);
    try {
      setPrepared(await make.call(wallet, txid));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section className="protected">
      <h3>{HEADINGS[lookup.kind] ?? 'Protection'}</h3>
      <p>{text}</p>
      {dispute ? <CopyButton text={dispute} label="Copy dispute code" /> : null}
      {prepared ? (
        <PreparedSpend
          wallet={wallet}
          prepared={prepared}
          danger={action?.danger ?? false}
          onDone={() => {
            setPrepared(undefined);
            void refresh();
          }}
          onBack={() => setPrepared(undefined)}
        />
      ) : action ? (
        <Button kind={action.danger ? 'danger' : 'secondary'} small busy={busy} onClick={() => void run(action)}>
          {action.label}
        </Button>
      ) : null}
      {error ? <Notice kind="danger">{error}</Notice> : null}
    </section>
  );
}
