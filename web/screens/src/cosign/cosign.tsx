// Co-sign: a partially signed transaction from a co-signer or a swap
// counterparty, opened from a file or pasted, shown with its signing
// progress and preview, signed only after the person confirms what this
// wallet signs, then saved, combined, or finalised and broadcast.
import { useState } from 'react';
import { shortenMiddle } from '../../../engine/src/index';
import { pickTextFile, saveTextFile } from '../../../platform/src/index';
import { Button, Checkbox, Notice, Table, TextArea } from '../app/controls';
import { useRun } from '../app/hooks';
import { TransactionPreview } from '../app/preview';
import { useWallet } from '../app/providers';
import { hasDanger, previewRecord } from '../app/spend';
import type { PstView } from '../wallet-api';

export interface PstFiles {
  pick(title: string): Promise<{ path: string; text: string } | undefined>;
  save(title: string, defaultPath: string, text: string): Promise<string | undefined>;
}

const platformFiles: PstFiles = { pick: pickTextFile, save: saveTextFile };

const inputList = (ns: readonly number[]) => ns.map((n) => `#${n}`).join(', ');

export function CoSign({ files = platformFiles }: { files?: PstFiles }) {
  const { wallet, refresh } = useWallet();
  const [pst, setPst] = useState<PstView | undefined>();
  const [pasted, setPasted] = useState('');
  const { busy, error, setError, run: runAction } = useRun();
  const [info, setInfo] = useState<string | undefined>();
  const [ack, setAck] = useState(false);
  const [confirming, setConfirming] = useState(false);

  // Every action: one busy state, a failure keeps the open PST as it was.
  const run = (f: () => Promise<void>) => {
    setInfo(undefined);
    return runAction(f);
  };
  const open = (next: PstView) => {
    setPst(next);
    setAck(false);
    setConfirming(false);
  };
  const importText = (text: string) =>
    run(async () => {
      open(await wallet.importPst(text.trim()));
    });
  const openFile = () =>
    run(async () => {
      const file = await files.pick('Open a PST');
      if (!file) return;
      open(await wallet.importPst(file.text.trim()));
    });

  if (!pst) {
    return (
      <div className="page cosign">
        <section className="card">
          <p>
            Open a PST file or paste one (base64) from a co-signer or a swap counterparty. You see exactly what it does
            before signing.
          </p>
          <div className="actions">
            <Button kind="secondary" icon="plus" disabled={busy} onClick={() => void openFile()}>
              Open file…
            </Button>
          </div>
          <TextArea label="…or paste a PST" rows={5} value={pasted} onChange={(e) => setPasted(e.target.value)} />
          {error ? <Notice kind="danger">{error}</Notice> : null}
          <Button busy={busy} disabled={!pasted.trim()} onClick={() => void importText(pasted)}>
            Review
          </Button>
        </section>
      </div>
    );
  }

  const preview = previewRecord(pst.preview);
  const danger = hasDanger(preview);
  const text = () => {
    return wallet.exportPst(pst.base64).base64;
  };

  const sign = () =>
    run(async () => {
      // The engine signs the copy it previewed, named by the import's id.
      open(await wallet.signPst(pst.id));
      setInfo('Signed the inputs this wallet can sign.');
    });
  const save = () =>
    run(async () => {
      const path = await files.save('Save PST', 'signed.pst', text());
      if (path) setInfo(`Saved to ${path}`);
    });
  const copy = () =>
    run(async () => {
      await navigator.clipboard.writeText(text());
      setInfo('Copied the PST (base64).');
    });
  const combine = () =>
    run(async () => {
      const file = await files.pick('Open another signed copy to combine');
      if (!file) return;
      open(await wallet.combinePst(pst.base64, file.text.trim()));
      setInfo('Combined the signatures of both copies.');
    });
  const finalize = () =>
    run(async () => {
      const { txid } = await wallet.finalizePst(pst.base64, { broadcast: true });
      setInfo(`Broadcast: ${txid}`);
      void refresh();
    });
  const close = () => {
    setPst(undefined);
    setPasted('');
    setError(undefined);
    setInfo(undefined);
    setAck(false);
    setConfirming(false);
  };

  return (
    <div className="page cosign">
      <section className="card">
        <div className="card-head">
          <h2>Signing progress</h2>
          <span className="badge">{pst.complete ? 'complete' : 'needs signatures'}</span>
        </div>
        <Table heads={['Input', 'Lock', 'Signatures', 'You']}>
          {pst.status.map((s) => (
            <tr key={s.input}>
              <td>{`#${s.input}`}</td>
              <td className="mono">{shortenMiddle(s.lock, 10)}</td>
              <td>{`${s.present} / ${s.required ?? '?'}`}</td>
              <td>{pst.signable.includes(s.input) ? 'can sign' : '—'}</td>
            </tr>
          ))}
        </Table>
      </section>
      <section className="card">
        <TransactionPreview p={preview} />
        {danger ? (
          <Checkbox label="I understand the warnings above and want to sign" checked={ack} onChange={setAck} />
        ) : null}
        {confirming ? (
          <Notice kind="caution">
            <p>
              {`Sign input${pst.signable.length === 1 ? '' : 's'} ${inputList(pst.signable)} with this wallet's keys? ` +
                'Your signature approves every output, amount and the fee shown above.'}
            </p>
            <div className="actions">
              <Button small busy={busy} disabled={danger && !ack} onClick={() => void sign()}>
                Confirm and sign
              </Button>
              <Button kind="ghost" small disabled={busy} onClick={() => setConfirming(false)}>
                Cancel
              </Button>
            </div>
          </Notice>
        ) : null}
        {error ? <Notice kind="danger">{error}</Notice> : null}
        {info ? <Notice kind="info">{info}</Notice> : null}
        <div className="actions">
          <Button
            disabled={busy || pst.signable.length === 0 || (danger && !ack) || confirming}
            onClick={() => setConfirming(true)}
          >
            Sign
          </Button>
          <Button kind="secondary" disabled={busy} onClick={() => void save()}>
            Save file…
          </Button>
          <Button kind="secondary" disabled={busy} onClick={() => void copy()}>
            Copy base64
          </Button>
          <Button kind="secondary" disabled={busy} onClick={() => void combine()}>
            Combine with file…
          </Button>
          {pst.complete ? (
            <Button disabled={busy} onClick={() => void finalize()}>
              Finalize and broadcast
            </Button>
          ) : null}
          <Button kind="ghost" disabled={busy} onClick={close}>
            Close
          </Button>
        </div>
      </section>
    </div>
  );
}
