// A spend the engine prepared, shown with its preview and sent only after the
// person confirms it; the engine's preview record read into the widget's shape.
import { useState } from 'react';
import { NATIVE_ASSET_HEX } from '../../../engine/src/index';
import { Button, Notice } from './controls';
import { errorText } from './errors';
import { TransactionPreview, type PreviewOutput, type PreviewRecord } from './preview';
import type { PreparedTx, WalletApi } from '../wallet-api';

type Loose = Record<string, unknown>;
const list = (v: unknown): Loose[] => (Array.isArray(v) ? (v as Loose[]) : []);
const amount = (v: unknown): bigint =>
  typeof v === 'bigint' ? v : typeof v === 'number' || typeof v === 'string' ? BigInt(v) : 0n;
const decimalsOf = (asset: unknown, d: unknown) => (typeof d === 'number' ? d : asset === NATIVE_ASSET_HEX ? 8 : 0);
const text = (v: unknown) => (typeof v === 'string' ? v : undefined);

function output(o: Loose): PreviewOutput {
  const asset = text(o.asset) ?? NATIVE_ASSET_HEX;
  const r: PreviewOutput = {
    index: Number(o.index ?? 0),
    lockKind: text(o.lockKind) ?? 'key',
    amount: amount(o.amount),
    decimals: decimalsOf(asset, o.decimals),
    asset,
  };
  if (text(o.address)) r.address = text(o.address)!;
  if (text(o.policy)) r.policy = text(o.policy)!;
  if (text(o.ticker)) r.ticker = text(o.ticker)!;
  if (o.firstTime === true) r.firstTime = true;
  if (text(o.account)) r.account = text(o.account)!;
  return r;
}

export function previewRecord(p: unknown): PreviewRecord {
  const v = (p ?? {}) as Loose;
  const txid = text(v.txid) ?? '';
  const rec: PreviewRecord = {
    warnings: list(v.warnings).map((w) => ({
      severity: w.severity === 'danger' ? 'danger' : 'caution',
      code: text(w.code) ?? 'warning',
      message: text(w.message) ?? '',
    })),
    assets: list(v.assets).map((a) => {
      const asset = text(a.asset) ?? NATIVE_ASSET_HEX;
      const r: PreviewRecord['assets'][number] = { asset, decimals: decimalsOf(asset, a.decimals), net: amount(a.net) };
      if (text(a.ticker)) r.ticker = text(a.ticker)!;
      return r;
    }),
    fee: amount(v.fee),
    feeRate: amount(v.feeRate),
    size: Number(v.size ?? 0),
    recipients: list(v.recipients).map(output),
    change: list(v.change).map(output),
    inputs: list(v.inputs).map((i) => ({ cosign: i.cosign === true })),
    relativeLocks: list(v.relativeLocks).map((l) => ({ input: Number(l.input), blocks: Number(l.blocks) })),
    issuerActions: list(v.issuerActions) as unknown as PreviewRecord['issuerActions'],
    intent: (v.intent as PreviewRecord['intent'] | undefined) ?? { hash: txid, short: txid.slice(0, 8), lines: [] },
    txid,
  };
  if (v.feeEstimate !== undefined && v.feeEstimate !== null) rec.feeEstimate = amount(v.feeEstimate);
  if (v.expiry && typeof v.expiry === 'object') rec.expiry = v.expiry as NonNullable<PreviewRecord['expiry']>;
  if (typeof v.lockTime === 'number') rec.lockTime = v.lockTime;
  if (typeof v.memo === 'string') rec.memo = v.memo;
  if (v.recall && typeof v.recall === 'object') rec.recall = v.recall as NonNullable<PreviewRecord['recall']>;
  return rec;
}

export const hasDanger = (p: PreviewRecord) => p.warnings.some((w) => w.severity === 'danger');

// The preview of a kept spend with its two buttons. Confirm sends it by id once.
export function PreparedSpend({
  wallet,
  prepared,
  confirmLabel = 'Confirm',
  danger,
  onDone,
  onBack,
  rawErrors,
}: {
  wallet: WalletApi;
  prepared: PreparedTx;
  confirmLabel?: string;
  danger?: boolean;
  onDone: () => void;
  onBack: () => void;
  rawErrors?: boolean;
}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const confirm = async () => {
    setBusy(true);
    setError(undefined);
    try {
      await wallet.confirmSend(prepared.id);
      onDone();
    } catch (e) {
      setError(rawErrors && e instanceof Error ? e.message : errorText(e));
      setBusy(false);
    }
  };
  const back = () => {
    try {
      wallet.cancelPrepared(prepared.id);
    } catch {
      // an entry the engine already dropped
    }
    onBack();
  };
  return (
    <div className="prepared">
      <TransactionPreview p={previewRecord(prepared.preview)} />
      {error ? <Notice kind="danger">{error}</Notice> : null}
      <div className="actions">
        <Button kind={danger ? 'danger' : 'primary'} small busy={busy} onClick={() => void confirm()}>
          {confirmLabel}
        </Button>
        <Button kind="ghost" small disabled={busy} onClick={back}>
          Back
        </Button>
      </div>
    </div>
  );
}
