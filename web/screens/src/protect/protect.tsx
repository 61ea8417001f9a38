// Protect: the wallet's protections with their balances and states, spends
// out of them, the roles this wallet plays for others, and the tools to sign
// for them. Every transaction is previewed and confirmed before it is signed.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import {
  formatAmount,
  GUARDIAN_SITE_URL,
  PROTECTION_GROUPS,
  PROTECTION_KINDS,
  PROTECTION_TEMPLATES,
  type ProtectionKind,
  type ProtectionRecord,
} from '../../../engine/src/index';
import { openExternal } from '../../../platform/src/index';
import { AddressChunks } from '../app/address';
import {
  Button,
  Checkbox,
  Chips,
  CopyButton,
  Drawer,
  EmptyState,
  Notice,
  RecoveryWords,
  TextArea,
  TextField,
} from '../app/controls';
import { useRun } from '../app/hooks';
import { Icon } from '../app/icons';
import { Money } from '../app/money';
import { amountChars, dayText, digitsOnly } from '../app/money-rules';
import { TransactionPreview } from '../app/preview';
import {
  addressPrefix,
  alarmText,
  blocksLeftText,
  checkLine,
  codeLabel,
  crvn,
  disputeLines,
  estateCools,
  estateText,
  hasQuarantine,
  initialForm,
  KIND_ICONS,
  NOT_ARBITER,
  needsCodeText,
  protectOptions,
  quarantineText,
  ROLE_ICONS,
  roleText,
  ruleText,
  shareCode,
  short8,
  spacingOf,
  SPEND_LABEL,
  spendInfo,
  templateOf,
  WHOM,
  type CheckView,
  type DisputeView,
  type EstateStatus,
  type FormValues,
  type Quarantine,
  type RoleView,
} from './protect-rules';
import { useWallet } from '../app/providers';
import { PreparedSpend, previewRecord } from '../app/spend';
import type { PocketView, PreparedTx, PstAnswer, WalletApi } from '../wallet-api';

const GUARDIAN_SITE = GUARDIAN_SITE_URL;

interface Item {
  p: ProtectionRecord;
  balance?: bigint;
  quarantine?: Quarantine;
  estate?: EstateStatus;
}

interface Loaded {
  items: Item[];
  roles: RoleView[];
  checks: CheckView[];
  alarms: CheckView[];
}

const EMPTY: Loaded = { items: [], roles: [], checks: [], alarms: [] };
const quiet = async <T,>(f: (() => Promise<T>) | undefined): Promise<T | undefined> => {
  if (!f) return undefined;
  try {
    return await f();
  } catch {
    return undefined;
  }
};

async function load(wallet: WalletApi): Promise<Loaded> {
  let list: ProtectionRecord[] = [];
  try {
    list = wallet.protections() ?? [];
  } catch {
    list = [];
  }
  const items = await Promise.all(
    list.map(async (p): Promise<Item> => {
      const [balance, quarantine, estate] = await Promise.all([
        quiet(() => wallet.protectionBalance(p.id)),
        hasQuarantine(p) ? quiet(() => wallet.holdQuarantine(p.id)) : undefined,
        p.kind === 'estate' ? quiet(() => wallet.estatePlanStatus(p.id)) : undefined,
      ]);
      return {
        p,
        ...(balance !== undefined ? { balance: BigInt(balance) } : {}),
        ...(quarantine ? { quarantine } : {}),
        ...(estate ? { estate } : {}),
      };
    }),
  );
  let roles: RoleView[] = [];
  try {
    roles = wallet.protectionRoles() ?? [];
  } catch {
    roles = [];
  }
  const checks = ((await quiet(() => wallet.paymentsToCheck())) ?? []) as CheckView[];
  const alarms = ((await quiet(() => wallet.coolingAlarms())) ?? []) as unknown as CheckView[];
  return { items, roles, checks, alarms };
}

// Copies a role code the engine writes; nothing when it cannot.
function codeOf(make: (() => string | undefined) | undefined): string | undefined {
  if (!make) return undefined;
  try {
    return make() || undefined;
  } catch {
    return undefined;
  }
}

type Page = 'home' | 'add' | 'review';

interface StartForm {
  role: RoleView;
  address: string;
  answer?: PstAnswer;
}

interface Note {
  lines: string[];
  txid?: string;
  pst?: string;
}

export function Protect() {
  const { wallet, sync, version, refresh } = useWallet();
  const spacing = spacingOf(wallet);
  const tip = sync?.tipHeight;
  const [page, setPage] = useState<Page>('home');
  const [data, setData] = useState<Loaded>(EMPTY);
  const { busy, error, setError, run } = useRun();
  const [prepared, setPrepared] = useState<PreparedTx | undefined>();
  const [spend, setSpend] = useState<string | undefined>();
  const [start, setStart] = useState<StartForm | undefined>();
  const [note, setNote] = useState<Note | undefined>();
  const [pockets, setPockets] = useState<Record<string, PocketView[]>>({});
  const [reloads, setReloads] = useState(0);
  const kept = useRef<PreparedTx | undefined>(undefined);
  kept.current = prepared;

  const reload = useCallback(() => setReloads((n) => n + 1), []);
  useEffect(() => {
    let gone = false;
    void load(wallet).then((d) => {
      if (!gone) setData(d);
    });
    return () => {
      gone = true;
    };
  }, [wallet, version, tip, reloads]);

  // Leaving the section drops a prepared transaction that was not sent.
  useEffect(
    () => () => {
      if (kept.current) wallet.cancelPrepared(kept.current.id);
    },
    [wallet],
  );

  const review = (make: () => Promise<PreparedTx>) =>
    run(async () => {
      const p = await make();
      setPrepared(p);
      setPage('review');
    });

  const danger = error ? <Notice kind="danger">{error}</Notice> : null;

  if (page === 'review' && prepared) {
    return (
      <ReviewPage
        prepared={prepared}
        onDone={() => {
          setPrepared(undefined);
          setSpend(undefined);
          setPage('home');
          void refresh();
          reload();
        }}
        onBack={() => {
          setPrepared(undefined);
          setPage('home');
        }}
      />
    );
  }

  if (page === 'add') {
    return (
      <AddProtection
        wallet={wallet}
        onHome={() => {
          setPage('home');
          setError(undefined);
          reload();
        }}
      />
    );
  }

  const { items, roles, checks, alarms } = data;
  const spendItem = spend ? items.find((i) => i.p.id === spend) : undefined;

  const showPockets = (id: string) =>
    run(async () => {
      if (pockets[id]) {
        const next = { ...pockets };
        delete next[id];
        setPockets(next);
        return;
      }
      const list = (await wallet.delegatedChildren(id)) ?? [];
      setPockets((m) => ({ ...m, [id]: list }));
    });

  return (
    <div className="page protect">
      <header className="section-head">
        <div>
          <h2>Protect</h2>
          <p className="muted">
            Rules the network itself enforces on your coins: waiting times, guardians, heirs and limits.
          </p>
        </div>
        <Button icon="plus" onClick={() => setPage('add')}>
          Add protection
        </Button>
      </header>
      {danger}
      {note ? <NoteNotice note={note} onDone={() => setNote(undefined)} /> : null}

      <ChecksCard checks={checks} busy={busy} review={(make) => void review(make)} />

      <ProtectionList
        items={items}
        alarms={alarms}
        pockets={pockets}
        spacing={spacing}
        busy={busy}
        onAdd={() => setPage('add')}
        onSpend={setSpend}
        onPockets={(id) => void showPockets(id)}
        review={(make) => void review(make)}
      />

      <RolesCard roles={roles} spacing={spacing} busy={busy} run={run} onStart={setStart} onChanged={reload} />

      <MoreTools wallet={wallet} busy={busy} run={run} review={(make) => void review(make)} />

      {spendItem ? (
        <SpendDrawer
          item={spendItem}
          spacing={spacing}
          busy={busy}
          error={error}
          prefix={addressPrefix(wallet)}
          onClose={() => {
            setSpend(undefined);
            setError(undefined);
          }}
          onPreview={(o) => void review(() => wallet.prepareProtectedSend(spendItem.p.id, o))}
        />
      ) : null}
      {start ? (
        <StartDrawer
          wallet={wallet}
          form={start}
          busy={busy}
          error={error}
          prefix={addressPrefix(wallet)}
          onChange={setStart}
          onClose={() => {
            setStart(undefined);
            setError(undefined);
          }}
          run={run}
          onDone={(n) => {
            setStart(undefined);
            setNote(n);
            void refresh();
            reload();
          }}
        />
      ) : null}
    </div>
  );
}

function ProtectionCard({
  item,
  wallet,
  spacing,
  busy,
  alarms,
  pockets,
  onSpend,
  onPockets,
  review,
}: {
  item: Item;
  wallet: WalletApi;
  spacing: number;
  busy: boolean;
  alarms: CheckView[];
  pockets: PocketView[] | undefined;
  onSpend: () => void;
  onPockets: () => void;
  review: (make: () => Promise<PreparedTx>) => void;
}) {
  const { p, balance, quarantine, estate } = item;
  const t = templateOf(p.kind);
  const rule = ruleText(p, spacing);
  const status = estate ? estateText(estate, spacing) : undefined;
  const stopped = quarantine ? quarantineText(p, quarantine) : undefined;
  const cools = p.kind === 'cooling' || estateCools(p);
  const label = codeLabel(p);
  const code = label ? codeOf(() => wallet.protectionRoleCode(p)) : undefined;
  const cancellerCode =
    p.kind === 'estate' && p.canceller && estateCools(p) ? codeOf(() => wallet.estateCancellerCode(p)) : undefined;
  const sweepLabel =
    p.kind === 'agent' ? 'Sweep back' : p.kind === 'inheritance' || p.kind === 'estate' ? 'Refresh' : undefined;
  const canMoveBack = !!quarantine && quarantine.releasable && BigInt(quarantine.balance) > 0n;
  return (
    <article className="card protection" aria-label={p.label}>
      <div className="protection-head">
        <span className={`kind-icon kind-${t?.group ?? 'everyday'}`}>
          <Icon name={KIND_ICONS[p.kind] ?? 'shield'} />
        </span>
        <span className="protection-name">
          <strong>{p.label}</strong>
          {t && t.title !== p.label ? <small className="muted">{t.title}</small> : null}
        </span>
        <span className="protection-balance">
          {balance !== undefined ? <Money value={balance} decimals={8} ticker="CRVN" /> : '…'}
        </span>
      </div>
      {rule ? <p className="muted">{rule}</p> : null}
      {status ? <p className={status.warn ? 'warn-text' : 'muted'}>{status.text}</p> : null}
      {cools
        ? alarms.map((a) => (
            <div key={a.txid} className="row alarm">
              <span>{alarmText(a)}</span>
              <Button kind="danger" small busy={busy} onClick={() => review(() => wallet.prepareCoolingStop(a.txid))}>
                Stop
              </Button>
            </div>
          ))
        : null}
      {stopped ? <p>{stopped.join(' ')}</p> : null}
      <div className="protection-address">
        <span className="mono selectable">{p.address}</span>
        <CopyButton text={p.address} label="Copy address" />
      </div>
      <div className="actions">
        <Button small disabled={busy} onClick={onSpend}>
          {SPEND_LABEL(p.kind)}
        </Button>
        {p.kind === 'delegating' ? (
          <>
            <Button kind="secondary" small disabled={busy} onClick={onPockets}>
              Sub-agent pockets
            </Button>
            <Button kind="secondary" small disabled={busy} onClick={() => review(() => wallet.reclaimDelegated(p.id))}>
              Take back
            </Button>
          </>
        ) : null}
        {sweepLabel ? (
          <Button
            kind="secondary"
            small
            disabled={busy}
            onClick={() =>
              review(() =>
                wallet.prepareProtectedSend(p.id, p.kind === 'agent' ? { sweep: true } : { sweep: true, to: 'self' }),
              )
            }
          >
            {sweepLabel}
          </Button>
        ) : null}
        {canMoveBack ? (
          <Button
            kind="secondary"
            small
            disabled={busy}
            onClick={() => review(() => wallet.prepareQuarantineRelease(p.id))}
          >
            Move back
          </Button>
        ) : null}
        {label && code ? <CopyButton text={code} label={label} /> : null}
        {cancellerCode ? <CopyButton text={cancellerCode} label="Copy canceller code" /> : null}
      </div>
      {pockets ? (
        pockets.length === 0 ? (
          <p className="muted">No sub-agent pockets yet.</p>
        ) : (
          <ul className="rows pockets">
            {pockets.map((c) => (
              <li key={c.address} className="pocket" style={{ paddingLeft: `${c.depth}rem` }}>
                <span className="mono">{short8(c.address)}</span>
                <span className="muted">{`up to ${formatAmount(BigInt(c.limit), 8)} CRVN a payment · holds ${formatAmount(BigInt(c.balance), 8)} CRVN`}</span>
                {BigInt(c.balance) > 0n ? (
                  <Button
                    kind="secondary"
                    small
                    disabled={busy}
                    onClick={() => review(() => wallet.reclaimDelegated(p.id, { child: c.address }))}
                  >
                    Take back
                  </Button>
                ) : null}
              </li>
            ))}
          </ul>
        )
      ) : null}
    </article>
  );
}

function SpendDrawer({
  item,
  spacing,
  busy,
  error,
  prefix,
  onClose,
  onPreview,
}: {
  item: Item;
  spacing: number;
  busy: boolean;
  error: string | undefined;
  prefix: string;
  onClose: () => void;
  onPreview: (o: { to: string; amount: string; recoveryPhrase?: string }) => void;
}) {
  const { p } = item;
  const [to, setTo] = useState('');
  const [amount, setAmount] = useState('');
  const [phrase, setPhrase] = useState('');
  const info = spendInfo(p, spacing);
  return (
    <Drawer title={`${p.kind === 'hold' ? 'Pay' : 'Spend'} from ${p.label}`} onClose={onClose}>
      {info ? <Notice kind="info">{info}</Notice> : null}
      <TextField label="To" placeholder={`${prefix}1…`} value={to} onChange={(e) => setTo(e.target.value)} />
      <TextField
        label="Amount (CRVN)"
        inputMode="decimal"
        value={amount}
        onChange={(e) => setAmount(amountChars(e.target.value))}
      />
      {p.kind === 'savings' ? (
        <TextArea
          label="Recovery phrase (only above the limit)"
          rows={3}
          value={phrase}
          onChange={(e) => setPhrase(e.target.value)}
        />
      ) : null}
      {error ? <Notice kind="danger">{error}</Notice> : null}
      <div className="actions">
        <Button
          busy={busy}
          disabled={!to.trim() || !amount.trim()}
          onClick={() =>
            onPreview({
              to: to.trim(),
              amount: amount.trim(),
              ...(phrase.trim() ? { recoveryPhrase: phrase.trim() } : {}),
            })
          }
        >
          Preview
        </Button>
        <Button kind="ghost" disabled={busy} onClick={onClose}>
          Cancel
        </Button>
      </div>
    </Drawer>
  );
}

const paidTotal = (answer: PstAnswer): bigint =>
  previewRecord(answer.preview).recipients.reduce((s, r) => s + BigInt(r.amount), 0n);

// The preview of a contract transaction this wallet is asked to sign: what
// it pays, to whom, the fee and the inputs this wallet signs.
function PstReview({
  answer,
  busy,
  head,
  signLabel = 'Confirm and sign',
  onSign,
  onBack,
}: {
  answer: PstAnswer;
  busy: boolean;
  head?: ReactNode;
  signLabel?: string;
  onSign: () => void;
  onBack: () => void;
}) {
  const signs = answer.signs ?? [];
  return (
    <div className="pst-review">
      {head}
      <TransactionPreview p={previewRecord(answer.preview)} />
      {signs.length > 0 ? (
        <p>{`This wallet signs input${signs.length === 1 ? '' : 's'} ${signs.join(', ')}.`}</p>
      ) : null}
      <div className="actions">
        <Button busy={busy} onClick={onSign}>
          {signLabel}
        </Button>
        <Button kind="ghost" disabled={busy} onClick={onBack}>
          Back
        </Button>
      </div>
    </div>
  );
}

function StartDrawer({
  wallet,
  form,
  busy,
  error,
  prefix,
  onChange,
  onClose,
  run,
  onDone,
}: {
  wallet: WalletApi;
  form: StartForm;
  busy: boolean;
  error: string | undefined;
  prefix: string;
  onChange: (f: StartForm) => void;
  onClose: () => void;
  run: (action: () => Promise<void>) => Promise<void>;
  onDone: (note: Note) => void;
}) {
  const claim = form.role.kind === 'heir';
  const other = claim ? 'heir' : 'helper';
  const finish = (a: PstAnswer) => {
    if (a.txid) {
      onDone({
        lines: [
          claim
            ? 'Sent: the claim waits for the owner’s veto window; your wallet collects it afterwards.'
            : 'Sent: the move waits now. The owner’s old wallet can still cancel it.',
        ],
        txid: a.txid,
      });
    } else {
      onDone({
        lines: [`Signed by you. Send this to another ${other}; their wallet signs it under “Sign a request”.`],
        ...(a.pst ? { pst: a.pst } : {}),
      });
    }
  };
  const begin = () =>
    run(async () => {
      const address = form.address.trim();
      const make = claim ? wallet.startEstateClaim : wallet.startRecovery;
      const a = await make.call(wallet, form.role.id, address);
      if (a.previewId) onChange({ ...form, answer: a });
      else finish(a);
    });
  const sign = (a: PstAnswer) =>
    run(async () => {
      if (!a.pst || !a.previewId) throw new Error('This wallet cannot sign that yet');
      finish(await wallet.signProtectionPst(a.pst, { confirm: a.previewId }));
    });
  return (
    <Drawer title={claim ? 'Start a claim' : 'Start recovery'} onClose={onClose}>
      {form.answer ? (
        <PstReview
          answer={form.answer}
          busy={busy}
          head={
            <div className="you-send">
              <span className="muted">{claim ? 'The estate moves to' : 'The savings move to'}</span>
              <AddressChunks text={form.address.trim()} large />
              <span className="muted">Amount</span>
              <strong>{crvn(paidTotal(form.answer))}</strong>
            </div>
          }
          onSign={() => void sign(form.answer!)}
          onBack={() => {
            const { answer: _answer, ...rest } = form;
            onChange(rest);
          }}
        />
      ) : (
        <>
          <Notice kind="caution">
            {claim
              ? 'A claim moves the estate to the address below once the owner’s veto window has passed. The owner’s wallet is warned and can stop it. Start one only when you know the owner can no longer act.'
              : 'Only start a recovery when the owner asks you, from somewhere you trust (a call, in person). Their old wallet can cancel the move while it waits.'}
          </Notice>
          <TextField
            label={claim ? 'Your address for the estate' : "The owner's new address"}
            placeholder={`${prefix}1…`}
            value={form.address}
            onChange={(e) => onChange({ ...form, address: e.target.value })}
          />
          <div className="actions">
            <Button busy={busy} disabled={!form.address.trim()} onClick={() => void begin()}>
              Sign and continue
            </Button>
            <Button kind="ghost" disabled={busy} onClick={onClose}>
              Cancel
            </Button>
          </div>
        </>
      )}
      {error ? <Notice kind="danger">{error}</Notice> : null}
    </Drawer>
  );
}

function MoreTools({
  wallet,
  busy,
  run,
  review,
}: {
  wallet: WalletApi;
  busy: boolean;
  run: (action: () => Promise<void>) => Promise<void>;
  review: (make: () => Promise<PreparedTx>) => void;
}) {
  const [request, setRequest] = useState('');
  const [requestPreview, setRequestPreview] = useState<PstAnswer | undefined>();
  const [signed, setSigned] = useState<Note | undefined>();
  const [code, setCode] = useState('');
  const [dispute, setDispute] = useState<(DisputeView & { txid: string }) | undefined>();
  const [toBuyer, setToBuyer] = useState('');
  const [ruling, setRuling] = useState<{ favour: 'buyer' | 'seller'; answer: PstAnswer } | undefined>();
  const [ruled, setRuled] = useState<Note | undefined>();
  const [heirCode, setHeirCode] = useState('');

  const signedNote = (a: PstAnswer): Note =>
    a.txid
      ? { lines: ['Complete and sent.'], txid: a.txid }
      : { lines: ['Signed. More signatures are needed: send it on.'], ...(a.pst ? { pst: a.pst } : {}) };

  const readRequest = () =>
    run(async () => {
      setSigned(undefined);
      const a: PstAnswer = await wallet.signProtectionPst(request.trim());
      if (a.previewId) setRequestPreview(a);
      else setSigned(signedNote(a));
    });
  const signRequest = (a: PstAnswer) =>
    run(async () => {
      const r = await wallet.signProtectionPst(request.trim(), { confirm: a.previewId! });
      setRequestPreview(undefined);
      setRequest('');
      setSigned(signedNote(r));
    });

  const lookUp = () =>
    run(async () => {
      setDispute(undefined);
      setRuled(undefined);
      setRuling(undefined);
      const d = (await wallet.lookupProtected(code.trim())) as unknown as
        (DisputeView & { txid: string }) | undefined | null;
      if (!d || d.kind !== 'escrow' || d.role !== 'arbiter') throw new Error(NOT_ARBITER);
      setDispute(d);
    });
  const ruledNote = (favour: 'buyer' | 'seller', pst: string | undefined): Note => ({
    lines: [
      favour === 'buyer'
        ? 'Ruling for the buyer, signed by you. Send it to the buyer: their wallet signs and sends it (before the window ends).'
        : 'Ruling for the seller, signed by you. Send it to the seller: their wallet signs and sends it.',
    ],
    ...(pst ? { pst } : {}),
  });
  const rule = (favour: 'buyer' | 'seller') =>
    run(async () => {
      if (!dispute) throw new Error('This wallet cannot rule yet');
      const a = await wallet.ruleOnEscrow(dispute.txid, { favour, toBuyer: toBuyer.trim() });
      if (a.previewId) setRuling({ favour, answer: a });
      else setRuled(ruledNote(favour, a.pst));
    });
  const signRuling = () =>
    run(async () => {
      if (!ruling || !ruling.answer.pst) throw new Error('This wallet cannot sign that yet');
      const r: PstAnswer = await wallet.signProtectionPst(ruling.answer.pst, {
        confirm: ruling.answer.previewId!,
        broadcast: false,
      });
      setRuled(ruledNote(ruling.favour, r.pst));
      setRuling(undefined);
    });

  const noteView = (n: Note) => (
    <Notice kind="info">
      {n.lines.map((l) => (
        <p key={l}>{l}</p>
      ))}
      {n.txid ? <p className="mono selectable">{n.txid}</p> : null}
      {n.pst ? <CopyButton text={n.pst} label="Copy the request" /> : null}
    </Notice>
  );

  const left = dispute?.blocksLeft ?? 0;
  return (
    <section className="card">
      <h3>More tools</h3>
      <details className="tool">
        <summary>
          <strong>Sign a request</strong>{' '}
          <small className="muted">A recovery another helper started, or an arbiter’s ruling sent to you.</small>
        </summary>
        {requestPreview ? (
          <PstReview
            answer={requestPreview}
            busy={busy}
            onSign={() => void signRequest(requestPreview)}
            onBack={() => setRequestPreview(undefined)}
          />
        ) : (
          <>
            <TextArea
              label="Request to sign"
              placeholder="Paste the request"
              rows={4}
              value={request}
              onChange={(e) => setRequest(e.target.value)}
            />
            <Button busy={busy} disabled={!request.trim()} onClick={() => void readRequest()}>
              Sign
            </Button>
          </>
        )}
        {signed ? noteView(signed) : null}
      </details>
      <details className="tool">
        <summary>
          <strong>Settle a dispute</strong>{' '}
          <small className="muted">For arbiters a buyer named: decide how much goes back to the buyer.</small>
        </summary>
        <div className="inline-form">
          <TextField
            label="Dispute code"
            placeholder="crvn-escrow:…"
            value={code}
            onChange={(e) => setCode(e.target.value)}
          />
          <Button kind="secondary" busy={busy} disabled={!code.trim()} onClick={() => void lookUp()}>
            Look up
          </Button>
        </div>
        {dispute ? (
          <div className="dispute">
            {disputeLines(dispute).map((l) => (
              <p key={l}>{l}</p>
            ))}
            {ruling ? (
              <PstReview
                answer={ruling.answer}
                busy={busy}
                onSign={() => void signRuling()}
                onBack={() => setRuling(undefined)}
              />
            ) : dispute.open && !ruled ? (
              <>
                <TextField
                  label="Back to the buyer (CRVN)"
                  inputMode="decimal"
                  value={toBuyer}
                  onChange={(e) => setToBuyer(amountChars(e.target.value))}
                />
                <div className="actions">
                  <Button
                    kind="secondary"
                    busy={busy}
                    disabled={!toBuyer.trim() || left <= 0}
                    onClick={() => void rule('buyer')}
                  >
                    Rule for the buyer
                  </Button>
                  <Button kind="secondary" busy={busy} disabled={!toBuyer.trim()} onClick={() => void rule('seller')}>
                    Rule for the seller
                  </Button>
                </div>
              </>
            ) : null}
            {ruled ? noteView(ruled) : null}
          </div>
        ) : null}
      </details>
      <details className="tool">
        <summary>
          <strong>Claim an inheritance</strong> <small className="muted">Use the code from the plan’s owner.</small>
        </summary>
        <TextField
          label="Code from the plan's owner"
          placeholder="crvn-guard:…"
          value={heirCode}
          onChange={(e) => setHeirCode(e.target.value)}
        />
        <Button
          busy={busy}
          disabled={!heirCode.trim()}
          onClick={() => review(() => wallet.prepareInheritanceClaim(heirCode.trim()))}
        >
          Check and claim
        </Button>
      </details>
    </section>
  );
}

// ---- adding a protection

const HOLD_DAYS = [1, 2, 3] as const;
const COOL_DAYS = [1, 2, 3, 7] as const;
const IDLE_DAYS = [30, 60, 90] as const;
const VETO_DAYS = [3, 7, 14] as const;
const WAIT_DAYS = [3, 7, 14] as const;
const dayChips = (list: readonly number[]) => list.map((d) => ({ value: d, label: dayText(d) }));

interface Created {
  kind: ProtectionKind;
  address: string;
  code: string;
  phrase?: string;
}

export function AddProtection({ wallet, onHome }: { wallet: WalletApi; onHome: () => void }) {
  const [kind, setKind] = useState<ProtectionKind>('hold');
  const [form, setForm] = useState<FormValues>(initialForm);
  const { busy, error, setError, run } = useRun();
  const [created, setCreated] = useState<Created | undefined>();
  const t = templateOf(kind)!;
  const prefix = addressPrefix(wallet);
  const placeholder = `${prefix}1…`;
  const set = (patch: Partial<FormValues>) => setForm((f) => ({ ...f, ...patch }));
  const setEstate = (patch: Partial<FormValues['estate']>) =>
    setForm((f) => ({ ...f, estate: { ...f.estate, ...patch } }));

  const create = async () => {
    await run(async () => {
      const r = await wallet.protect(protectOptions(kind, form));
      setCreated({
        kind,
        address: r.protection.address,
        code: r.code,
        ...(r.recoveryPhrase ? { phrase: r.recoveryPhrase } : {}),
      });
    });
  };

  const back = (
    <button type="button" className="link back-link" onClick={onHome}>
      <Icon name="chevronLeft" size={16} /> Protect
    </button>
  );

  if (created) {
    const ct = templateOf(created.kind)!;
    const share = shareCode(created.kind, created.code, !!created.phrase);
    return (
      <div className="page protect">
        {back}
        <section className="card">
          <h2>{`${ct.title} is ready`}</h2>
          <p>The network now enforces its rules on every coin you send to it.</p>
          <ol className="steps">
            {created.phrase ? (
              <li>
                <strong>Write down this recovery phrase now</strong>
                <p className="muted">
                  It is shown once and is not stored in this wallet. You need it for payments above the limit.
                </p>
                <RecoveryWords words={created.phrase.split(' ')} />
              </li>
            ) : null}
            <li>
              <strong>Send coins to its address to protect them</strong>
              <p className="mono selectable" data-testid="protection-address">
                {created.address}
              </p>
              <CopyButton text={created.address} label="Copy address" />
            </li>
            {share ? (
              <li>
                <strong>{`Share this code with ${WHOM[created.kind]}`}</strong>
                <p className="mono selectable">{share}</p>
                <CopyButton text={created.code} label="Copy code" />
              </li>
            ) : null}
            {created.kind === 'hold' ? (
              <li>
                <strong>Consider a duress password</strong>
                <p className="muted">
                  Set it in Settings. Typed instead of your password, it opens this wallet with your protections hidden.
                </p>
              </li>
            ) : null}
          </ol>
          <div className="actions">
            <Button onClick={onHome}>Done</Button>
            <Button
              kind="secondary"
              onClick={() => {
                setCreated(undefined);
                setError(undefined);
              }}
            >
              Add another
            </Button>
          </div>
        </section>
      </div>
    );
  }

  const invitation = codeOf(() => wallet.guardianInvitationText(GUARDIAN_SITE));
  return (
    <div className="page protect">
      {back}
      <section className="card">
        <h2>Add a protection</h2>
        <p className="muted">
          Choose what you want to protect against. The rules are enforced by the network itself, not by Corvane.
        </p>
        <div role="radiogroup" aria-label="Kind of protection" className="kinds">
          {PROTECTION_GROUPS.map((g) => (
            <div key={g.id} className="kind-group">
              <h3>{g.title}</h3>
              <div className="kind-cards">
                {PROTECTION_TEMPLATES.filter((x) => x.group === g.id)
                  .sort((a, b) => PROTECTION_KINDS.indexOf(a.kind) - PROTECTION_KINDS.indexOf(b.kind))
                  .map((x) => (
                    <button
                      key={x.kind}
                      type="button"
                      role="radio"
                      aria-checked={x.kind === kind}
                      aria-label={x.title}
                      className={x.kind === kind ? 'kind-card kind-card-on' : 'kind-card'}
                      onClick={() => {
                        setKind(x.kind);
                        setError(undefined);
                      }}
                    >
                      <span className={`kind-icon kind-${x.group}`}>
                        <Icon name={KIND_ICONS[x.kind]} />
                      </span>
                      <strong>{x.title}</strong>
                      <small className="muted">{x.tagline}</small>
                    </button>
                  ))}
              </div>
            </div>
          ))}
        </div>
      </section>
      <section className="card">
        <div className="protection-head">
          <span className={`kind-icon kind-${t.group}`}>
            <Icon name={KIND_ICONS[kind]} />
          </span>
          <span className="protection-name">
            <strong>{t.title}</strong>
            <small className="muted">{t.tagline}</small>
          </span>
        </div>
        <h3>How it works</h3>
        <ul>
          {t.points.map((pt) => (
            <li key={pt}>{pt}</li>
          ))}
        </ul>
        <KindFields
          kind={kind}
          form={form}
          set={set}
          setEstate={setEstate}
          placeholder={placeholder}
          invitation={invitation}
        />
        {error ? <Notice kind="danger">{error}</Notice> : null}
        <div className="actions">
          <Button busy={busy} onClick={() => void create()}>
            {`Create ${t.title.toLowerCase()}`}
          </Button>
          <Button kind="ghost" disabled={busy} onClick={onHome}>
            Cancel
          </Button>
        </div>
      </section>
    </div>
  );
}

const CANCELLER_HINT = 'Someone who is not with you. They can only stop a spend, never take it.';

function KindFields({
  kind,
  form: f,
  set,
  setEstate,
  placeholder,
  invitation,
}: {
  kind: ProtectionKind;
  form: FormValues;
  set: (patch: Partial<FormValues>) => void;
  setEstate: (patch: Partial<FormValues['estate']>) => void;
  placeholder: string;
  invitation: string | undefined;
}) {
  const chips = (label: string, list: readonly number[], value: number, onChange: (v: number) => void) => (
    <div className="field">
      <span className="field-label">{label}</span>
      <Chips label={label} options={dayChips(list)} value={value} onChange={onChange} />
    </div>
  );
  switch (kind) {
    case 'hold':
      return (
        <>
          <TextField
            label="Guardian's address"
            placeholder={placeholder}
            value={f.guardian}
            onChange={(e) => set({ guardian: e.target.value })}
          />
          {chips('Payments wait', HOLD_DAYS, f.holdDays, (v) => set({ holdDays: v }))}
          <Notice kind="info">
            <p>
              <strong>Your guardian needs no crypto wallet</strong>
            </p>
            <p>
              {'They open '}
              <button
                type="button"
                className="link"
                onClick={() => void openExternal(GUARDIAN_SITE).catch(() => undefined)}
              >
                {GUARDIAN_SITE.replace(/^https:\/\//, '')}
              </button>
              {
                ', make a guardian key and send you their guardian address. It alerts them when a payment starts waiting.'
              }
            </p>
            {invitation ? <CopyButton text={invitation} label="Copy a message for your guardian" /> : null}
          </Notice>
        </>
      );
    case 'estate':
      return (
        <>
          <TextField
            label="Heirs' addresses (comma separated, up to 8)"
            placeholder={placeholder}
            value={f.heirs}
            onChange={(e) => set({ heirs: e.target.value })}
          />
          <TextField
            label="How many heirs must agree"
            inputMode="numeric"
            value={f.heirsK}
            onChange={(e) => set({ heirsK: digitsOnly(e.target.value) })}
          />
          {chips('Heirs can claim after the coins sit idle for', IDLE_DAYS, f.estate.idleDays, (v) =>
            setEstate({ idleDays: v }),
          )}
          {chips('You can veto a claim for', VETO_DAYS, f.estate.vetoDays, (v) => setEstate({ vetoDays: v }))}
          <Checkbox
            label={
              <>
                <strong>Cooling-off for my own spends</strong>{' '}
                <small className="muted">Protects against coercion: every spend waits and can be stopped.</small>
              </>
            }
            checked={f.estate.cooling}
            onChange={(v) => setEstate({ cooling: v })}
          />
          {f.estate.cooling ? (
            <>
              {chips('Every spend waits', COOL_DAYS, f.estate.coolDays, (v) => setEstate({ coolDays: v }))}
              <TextField
                label="Canceller's address (recommended)"
                placeholder={placeholder}
                hint={CANCELLER_HINT}
                value={f.estate.canceller}
                onChange={(e) => setEstate({ canceller: e.target.value })}
              />
              <Notice kind="info">
                <p>
                  <strong>Add a duress password</strong>
                </p>
                <p>Set it in Settings. Typed instead of your password, it opens this wallet with the plan hidden.</p>
              </Notice>
            </>
          ) : null}
        </>
      );
    case 'cooling':
      return (
        <>
          {chips('Every spend waits', COOL_DAYS, f.coolDays, (v) => set({ coolDays: v }))}
          <TextField
            label="Canceller's address (recommended)"
            placeholder={placeholder}
            hint={CANCELLER_HINT}
            value={f.canceller}
            onChange={(e) => set({ canceller: e.target.value })}
          />
          <TextField
            label="Only to these addresses of yours (optional, comma separated)"
            placeholder={placeholder}
            hint="Then nobody can even start a spend to anyone else."
            value={f.only}
            onChange={(e) => set({ only: e.target.value })}
          />
        </>
      );
    case 'recovery':
      return (
        <>
          <TextField
            label="Helpers' addresses (comma separated)"
            placeholder={placeholder}
            value={f.helpers}
            onChange={(e) => set({ helpers: e.target.value })}
          />
          <TextField
            label="How many must agree"
            inputMode="numeric"
            value={f.helpersK}
            onChange={(e) => set({ helpersK: digitsOnly(e.target.value) })}
          />
          {chips('A move waits', WAIT_DAYS, f.waitDays, (v) => set({ waitDays: v }))}
        </>
      );
    case 'savings':
      return (
        <TextField
          label="Limit per payment (CRVN)"
          inputMode="decimal"
          hint="Payments above it need a recovery phrase you write down next."
          value={f.perTx}
          onChange={(e) => set({ perTx: amountChars(e.target.value) })}
        />
      );
    case 'inheritance':
      return (
        <>
          <TextField
            label="Heir's address"
            placeholder={placeholder}
            value={f.heir}
            onChange={(e) => set({ heir: e.target.value })}
          />
          <TextField
            label="Idle period (days, up to about 90)"
            inputMode="numeric"
            hint="If the coins don't move for this long, the heir can claim them."
            value={f.idleDays}
            onChange={(e) => set({ idleDays: digitsOnly(e.target.value) })}
          />
        </>
      );
    case 'agent':
      return (
        <>
          <TextField
            label="Agent's address"
            placeholder={placeholder}
            value={f.agent}
            onChange={(e) => set({ agent: e.target.value })}
          />
          <TextField
            label="Limit per payment (CRVN)"
            inputMode="decimal"
            value={f.perTx}
            onChange={(e) => set({ perTx: amountChars(e.target.value) })}
          />
          <TextField
            label="Allowed payees (addresses, comma separated)"
            placeholder={placeholder}
            value={f.allowed}
            onChange={(e) => set({ allowed: e.target.value })}
          />
        </>
      );
    case 'delegating':
      return (
        <>
          <TextField
            label="Agent's address"
            placeholder={placeholder}
            value={f.agent}
            onChange={(e) => set({ agent: e.target.value })}
          />
          <TextField
            label="Most the agent may move per transaction (CRVN)"
            inputMode="decimal"
            value={f.perTx}
            onChange={(e) => set({ perTx: amountChars(e.target.value) })}
          />
          <TextField
            label="Cap per payment for each sub-agent pocket (CRVN)"
            inputMode="decimal"
            value={f.childMax}
            onChange={(e) => set({ childMax: amountChars(e.target.value) })}
          />
          <TextField
            label="Payees sub-agents may pay (addresses, comma separated; empty: any)"
            placeholder={placeholder}
            value={f.allowed}
            onChange={(e) => set({ allowed: e.target.value })}
          />
          <Notice kind="info">
            <p>
              <strong>Never wider than this budget</strong>
            </p>
            <p>Each sub-agent pocket pays at most its cap, only to your payees, and you can take any of them back.</p>
          </Notice>
        </>
      );
  }
}

// What a role's signing or a started claim left to tell (and to pass on).
function NoteNotice({ note, onDone }: { note: Note; onDone: () => void }) {
  return (
    <Notice kind="info">
      {note.lines.map((l) => (
        <p key={l}>{l}</p>
      ))}
      {note.txid ? <p className="mono selectable">{note.txid}</p> : null}
      <div className="actions">
        {note.pst ? <CopyButton text={note.pst} label="Copy the request" /> : null}
        <Button kind="secondary" small onClick={onDone}>
          Done
        </Button>
      </div>
    </Notice>
  );
}

// Payments out of protected savings that wait for the person to check them,
// each with its stop (or the code it needs).
function ChecksCard({
  checks,
  busy,
  review,
}: {
  checks: Loaded['checks'];
  busy: boolean;
  review: (make: () => Promise<PreparedTx>) => void;
}) {
  const { wallet } = useWallet();
  if (checks.length === 0) return null;
  return (
    <section className="card">
      <div className="card-head">
        <h3>Payments waiting for you to check</h3>
        <span className="badge">{checks.length}</span>
      </div>
      <ul className="rows">
        {checks.map((c) => (
          <li key={c.txid} className="check-row">
            <span className="check-text">
              <strong>{crvn(c.amount)}</strong> <span className="muted">{checkLine(c)}</span>
            </span>
            <span className="badge">{blocksLeftText(c.blocksLeft)}</span>
            {c.needsCode ? (
              <small className="muted">{needsCodeText(c.kind)}</small>
            ) : (
              <Button
                kind="danger"
                small
                busy={busy}
                onClick={() =>
                  review(
                    c.kind === 'cooling'
                      ? () => wallet.prepareCoolingStop(c.txid)
                      : () => wallet.prepareHoldStop(c.txid),
                  )
                }
              >
                Stop
              </Button>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}

// The roles this wallet plays for others: accepting a code, and each role's
// own start (a recovery, a claim) and removal.
function RolesCard({
  roles,
  spacing,
  busy,
  run,
  onStart,
  onChanged,
}: {
  roles: Loaded['roles'];
  spacing: number;
  busy: boolean;
  run: (f: () => Promise<void>) => Promise<void>;
  onStart: (form: StartForm) => void;
  onChanged: () => void;
}) {
  const { wallet } = useWallet();
  const [roleCode, setRoleCode] = useState('');
  const accept = () =>
    run(async () => {
      await wallet.acceptProtectionRole(roleCode.trim());
      setRoleCode('');
      onChanged();
    });
  return (
    <section className="card">
      <h3>Guard or help someone</h3>
      <p className="muted">
        Someone named you as their guardian, canceller, heir or recovery helper? Accept the code they sent you. You will
        see their waiting payments and can help them recover.
      </p>
      <div className="inline-form">
        <TextField
          label="Guardian or helper code"
          placeholder="crvn-guardian:…, crvn-canceller:…, crvn-helper:… or crvn-estate:…"
          value={roleCode}
          onChange={(e) => setRoleCode(e.target.value)}
        />
        <Button kind="secondary" busy={busy} disabled={!roleCode.trim()} onClick={() => void accept()}>
          Accept
        </Button>
      </div>
      {roles.length > 0 ? (
        <ul className="rows">
          {roles.map((r) => (
            <li key={r.id} className="role-row">
              <Icon name={ROLE_ICONS[r.kind] ?? 'shield'} />
              <span className="role-text">
                <strong>{r.label}</strong>
                <small className="muted">{roleText(r, spacing)}</small>
              </span>
              <span className="actions">
                {r.kind === 'helper' ? (
                  <Button kind="secondary" small disabled={busy} onClick={() => onStart({ role: r, address: '' })}>
                    Start recovery
                  </Button>
                ) : null}
                {r.kind === 'heir' ? (
                  <Button
                    kind="secondary"
                    small
                    disabled={busy}
                    onClick={() => {
                      let address = '';
                      try {
                        address = wallet.receiveAddress();
                      } catch {
                        address = '';
                      }
                      onStart({ role: r, address });
                    }}
                  >
                    Start a claim
                  </Button>
                ) : null}
                <Button
                  kind="ghost"
                  small
                  disabled={busy}
                  onClick={() =>
                    void run(async () => {
                      await wallet.removeProtectionRole(r.id);
                      onChanged();
                    })
                  }
                >
                  Remove
                </Button>
              </span>
            </li>
          ))}
        </ul>
      ) : null}
    </section>
  );
}

function ReviewPage({ prepared, onDone, onBack }: { prepared: PreparedTx; onDone: () => void; onBack: () => void }) {
  const { wallet } = useWallet();
  return (
    <div className="page protect">
      <section className="card">
        <h2>Review</h2>
        <PreparedSpend
          wallet={wallet}
          prepared={prepared}
          confirmLabel="Confirm and send"
          onDone={onDone}
          onBack={onBack}
        />
      </section>
    </div>
  );
}

// The person's protections, each as its card, with what they hold in all.
function ProtectionList({
  items,
  alarms,
  pockets,
  spacing,
  busy,
  onAdd,
  onSpend,
  onPockets,
  review,
}: {
  items: Loaded['items'];
  alarms: Loaded['alarms'];
  pockets: Record<string, PocketView[]>;
  spacing: number;
  busy: boolean;
  onAdd: () => void;
  onSpend: (id: string) => void;
  onPockets: (id: string) => void;
  review: (make: () => Promise<PreparedTx>) => void;
}) {
  const { wallet } = useWallet();
  const known = items.filter((i) => i.balance !== undefined).reduce((s, i) => s + i.balance!, 0n);
  return (
    <section>
      <div className="card-head">
        <h3>Your protections</h3>
        {items.length > 0 ? <span className="muted">{`${items.length} · ${crvn(known)} protected`}</span> : null}
      </div>
      {items.length === 0 ? (
        <div className="card">
          <EmptyState icon="shield" title="Nothing protected yet">
            Put savings under rules the network enforces: a guardian who can stop a scam, a waiting time, heirs, or a
            spending limit.
          </EmptyState>
          <Button icon="plus" onClick={() => onAdd()}>
            Add protection
          </Button>
        </div>
      ) : (
        items.map((item) => (
          <ProtectionCard
            key={item.p.id}
            item={item}
            wallet={wallet}
            spacing={spacing}
            busy={busy}
            alarms={alarms.filter((a) => a.owner !== undefined && a.owner === item.p.owner)}
            pockets={pockets[item.p.id]}
            onSpend={() => onSpend(item.p.id)}
            onPockets={() => onPockets(item.p.id)}
            review={review}
          />
        ))
      )}
    </section>
  );
}
