// What a prepared transaction does, shown before the person confirms it.
import { Notice } from './controls';
import {
  formatAmount,
  formatSignedAmount,
  shortenAddress,
  shortenMiddle,
  tickerLabel,
} from '../../../engine/src/index';

type Amount = bigint | number;

export interface PreviewOutput {
  index: number;
  address?: string;
  policy?: string;
  lockKind: string;
  amount: Amount;
  decimals: number;
  asset: string;
  ticker?: string;
  firstTime?: boolean;
}

export interface PreviewRecord {
  warnings: { severity: 'danger' | 'caution'; code: string; message: string }[];
  assets: { asset: string; ticker?: string; decimals: number; net: Amount }[];
  fee: Amount;
  feeRate: Amount;
  size: number;
  feeEstimate?: Amount;
  recall?: { ownSender: boolean; blocks: number; marker: number; output: number; recipient?: string };
  recipients: PreviewOutput[];
  change: PreviewOutput[];
  inputs: { cosign?: boolean }[];
  expiry?: { validUntil: number; blocksLeft?: number };
  relativeLocks: { input: number; blocks: number }[];
  lockTime?: number;
  issuerActions: {
    type: 'issue' | 'mint' | 'freeze' | 'unfreeze' | 'clawback';
    amount?: Amount;
    ticker?: string;
    name?: string;
    asset: string;
    address?: string;
    lockKind?: string;
    input?: number;
    own?: boolean;
  }[];
  memo?: string;
  intent: { hash: string; short: string; lines: string[] };
  txid: string;
}

const CRVN_DECIMALS = 8;
const crvn = (v: Amount) => `${formatAmount(v, CRVN_DECIMALS)} CRVN`;
const RESERVED_KINDS = new Set(['reserved', 'special']);

function outputTarget(o: PreviewOutput, override?: string): string {
  const address = override ?? o.address;
  if (address) return shortenAddress(address, 12);
  if (o.policy) return o.policy;
  if (RESERVED_KINDS.has(o.lockKind)) return 'special lock';
  return o.lockKind;
}

function issuerLine(a: PreviewRecord['issuerActions'][number]): string {
  const you = a.own ? ' (you)' : '';
  const asset = shortenMiddle(a.asset, 6);
  const amount = a.amount !== undefined ? String(a.amount) : '';
  const target = a.address ? shortenMiddle(a.address, 8) : (a.lockKind ?? '');
  switch (a.type) {
    case 'issue':
      return `Issue ${amount} ${a.ticker ?? ''} (${a.name ?? ''})`;
    case 'mint':
      return `Mint ${amount} of ${asset}`;
    case 'freeze':
      return `Freeze ${asset} at ${target}${you}`;
    case 'unfreeze':
      return `Unfreeze ${asset} at ${target}${you}`;
    case 'clawback':
      return `Claw back ${amount} of ${asset} from ${a.address ? shortenMiddle(a.address, 8) : `input ${a.input ?? ''}`}${you}`;
  }
}

export function TransactionPreview({ p, feePaidBy }: { p: PreviewRecord; feePaidBy?: string }) {
  const danger = p.warnings.filter((w) => w.severity === 'danger');
  const caution = p.warnings.filter((w) => w.severity === 'caution');
  const changes = p.assets.filter((a) => BigInt(a.net) !== 0n);
  const recipients = p.recipients.filter((r) => !p.recall || r.index !== p.recall.marker);
  const cosigned = p.inputs.filter((i) => i.cosign).length;
  const timing = p.expiry !== undefined || p.relativeLocks.length > 0 || (p.lockTime ?? 0) > 0;
  return (
    <div className="preview">
      {[
        ['Danger', danger],
        ['Caution', caution],
      ].map(([label, list]) =>
        (list as typeof danger).length ? (
          <ul
            key={label as string}
            className={`warnings warnings-${(label as string).toLowerCase()}`}
            aria-label={label as string}
          >
            {(list as typeof danger).map((w, i) => (
              <li key={i}>
                {w.code.replace(/-/g, ' ')}: {w.message}
              </li>
            ))}
          </ul>
        ) : null,
      )}
      <section>
        <h3>Your balance changes</h3>
        {changes.length === 0 ? (
          <p className="muted">No change to your balances</p>
        ) : (
          changes.map((a) => (
            <div key={a.asset} className="row">
              <span>{tickerLabel(a.asset, a.ticker)}</span>
              <span className={BigInt(a.net) < 0n ? 'money-neg' : 'money-pos'}>
                {formatSignedAmount(a.net, a.decimals)}
              </span>
            </div>
          ))
        )}
      </section>
      <section>
        <h3>Fee</h3>
        <p>
          {feePaidBy
            ? `Paid by ${feePaidBy} · ${crvn(p.fee)} · not from your wallet`
            : `${crvn(p.fee)} · ${String(p.feeRate)} per kB · ${p.size} bytes` +
              (p.feeEstimate !== undefined ? ` (estimate ${formatAmount(p.feeEstimate, CRVN_DECIMALS)} CRVN)` : '')}
        </p>
      </section>
      {p.recall ? (
        <Notice kind="info">
          {p.recall.ownSender
            ? `Recallable: you can take this payment back for ${p.recall.blocks} blocks (about ${p.recall.blocks * 2} minutes). After that it is the recipient's.`
            : `Arriving: the sender can take this back for ${p.recall.blocks} blocks; then your wallet claims it.`}
        </Notice>
      ) : null}
      <section>
        <h3>Recipients</h3>
        {recipients.length === 0 ? (
          <p className="muted">None: every output returns to you.</p>
        ) : (
          recipients.map((r) => {
            const isRecall = !!p.recall && r.index === p.recall.output;
            return (
              <div key={r.index} className="row">
                <span className="mono selectable">{outputTarget(r, isRecall ? p.recall?.recipient : undefined)}</span>
                <span>{formatAmount(r.amount, r.decimals, tickerLabel(r.asset, r.ticker))}</span>
                {r.firstTime || isRecall ? <span className="badge">new</span> : null}
                {isRecall ? (
                  <span className="badge">recallable</span>
                ) : r.address && r.lockKind !== 'key' && r.lockKind !== 'pubkey_hash' ? (
                  <span className="badge">{r.policy ?? r.lockKind}</span>
                ) : null}
              </div>
            );
          })
        )}
      </section>
      {p.change.length ? (
        <section>
          <h3>Back to you</h3>
          {p.change.map((c) => (
            <div key={c.index} className="row">
              <span className="mono selectable">{c.address ? shortenAddress(c.address, 12) : c.lockKind}</span>
              <span>{formatAmount(c.amount, c.decimals, tickerLabel(c.asset, c.ticker))}</span>
            </div>
          ))}
        </section>
      ) : null}
      {cosigned ? <p>{`You are co-signing ${cosigned} shared input${cosigned === 1 ? '' : 's'}.`}</p> : null}
      {timing ? (
        <section>
          <h3>Timing</h3>
          {p.expiry ? (
            <p>
              {`Expires at height ${p.expiry.validUntil}`}
              {p.expiry.blocksLeft !== undefined ? ` (${p.expiry.blocksLeft} blocks)` : ''}
            </p>
          ) : null}
          {p.lockTime ? <p>{`Not valid before height ${p.lockTime}`}</p> : null}
          {p.relativeLocks.map((l) => (
            <p key={l.input}>{`Input ${l.input}: relative lock of ${l.blocks} blocks`}</p>
          ))}
        </section>
      ) : null}
      {p.issuerActions.length ? (
        <section>
          <h3>Issuer actions</h3>
          {p.issuerActions.map((a, i) => (
            <p key={i}>{issuerLine(a)}</p>
          ))}
        </section>
      ) : null}
      {p.memo ? (
        <section>
          <h3>Memo</h3>
          <p className="selectable">{p.memo}</p>
        </section>
      ) : null}
      <details className="intent">
        <summary title={p.intent.hash}>{`Intent ${p.intent.short}`} · co-signers see the same code</summary>
        <ol>
          {p.intent.lines.map((l, i) => (
            <li key={i}>{l}</li>
          ))}
        </ol>
      </details>
      <p className="mono muted selectable">txid {shortenMiddle(p.txid, 10)}</p>
    </div>
  );
}
