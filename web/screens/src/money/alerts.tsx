// The block above Overview and Activity that warns of moves out of protected
// savings and offers to stop them.
import { useEffect, useState } from 'react';
import { formatAmount, shortenMiddle } from '../../../engine/src/index';
import { Button, Notice } from '../app/controls';
import { errorText } from '../app/errors';
import { blocks } from '../app/money-rules';
import { useWallet } from '../app/providers';
import { PreparedSpend } from '../app/spend';
import type { Alarm, PreparedTx } from '../wallet-api';

const crvn = (v: Alarm['amount']) => formatAmount(v, 8, 'CRVN');
const settled = <T,>(p: Promise<T[]> | undefined): Promise<T[]> =>
  p
    ? p.then(
        (l) => (Array.isArray(l) ? l : []),
        () => [],
      )
    : Promise.resolve([]);

export function AlertBlock({ onProtect }: { onProtect: () => void }) {
  const { wallet, sync, refresh } = useWallet();
  const [recovery, setRecovery] = useState<Alarm[]>([]);
  const [cooling, setCooling] = useState<Alarm[]>([]);
  const [toCheck, setToCheck] = useState(0);
  const [prepared, setPrepared] = useState<PreparedTx | undefined>();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const tip = sync?.tipHeight;
  const at = sync?.syncedAt;

  useEffect(() => {
    let gone = false;
    void Promise.all([
      settled(wallet.recoveryAlarms()),
      settled(wallet.paymentsToCheck()),
      settled(wallet.coolingAlarms()),
    ]).then(([r, p, c]) => {
      if (gone) return;
      setRecovery(r);
      setToCheck(p.length);
      setCooling(c);
    });
    return () => {
      gone = true;
    };
  }, [wallet, tip, at]);

  if (recovery.length === 0 && cooling.length === 0 && toCheck === 0) return null;

  const prepare = async (make: (txid: string) => Promise<PreparedTx>, txid: string) => {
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
  const done = () => {
    setPrepared(undefined);
    void refresh();
  };
  const spend = (label: string, danger: boolean) =>
    prepared ? (
      <PreparedSpend
        wallet={wallet}
        prepared={prepared}
        confirmLabel={label}
        danger={danger}
        onDone={done}
        onBack={() => setPrepared(undefined)}
      />
    ) : null;

  return (
    <div className="alerts">
      {recovery.map((a) => {
        const noHeight = a.height === undefined || a.height === null;
        return (
          <Notice key={a.txid} kind="danger">
            <p>
              <strong>
                Someone started moving your protected savings to another wallet (a recovery or an inheritance claim).
              </strong>
            </p>
            <p>
              {`${crvn(a.amount)} is on its way to ${shortenMiddle(a.next ?? '', 10)}. If you asked your helpers to do this because you lost a wallet, you need do nothing. If it was not you, cancel it now: ${
                noHeight ? 'you can cancel as soon as it confirms' : `${blocks(a.blocksLeft ?? 0)} left`
              }.`}
            </p>
            {prepared ? (
              spend('Confirm: cancel the move', true)
            ) : (
              <Button
                kind="danger"
                small
                disabled={noHeight || busy}
                onClick={() => void prepare(wallet.prepareRecoveryCancel, a.txid)}
              >
                It was not me: cancel
              </Button>
            )}
          </Notice>
        );
      })}
      {cooling.map((a) => (
        <Notice key={a.txid} kind="caution">
          <p>
            <strong>{`${crvn(a.amount)} is leaving your cooling-off vault.`}</strong>
          </p>
          <p>
            {`It reaches ${shortenMiddle(a.payee ?? '', 10)} in ${blocks(a.blocksLeft ?? 0)}. If you did not mean it, or someone made you do it, stop it: it goes back to the vault after a rest.`}
          </p>
          {prepared ? null : (
            <Button
              kind="secondary"
              small
              disabled={busy}
              onClick={() => void prepare(wallet.prepareCoolingStop, a.txid)}
            >
              Stop this spend
            </Button>
          )}
        </Notice>
      ))}
      {recovery.length === 0 ? spend('Confirm: stop it', false) : null}
      {toCheck > 0 ? (
        <Notice kind="caution">
          {toCheck === 1
            ? 'A payment from a vault you guard or can stop waits for you to check.'
            : `${toCheck} payments from a vault you guard or can stop wait for you to check.`}{' '}
          <button type="button" className="link" onClick={onProtect}>
            Review in Protect
          </button>
        </Notice>
      ) : null}
      {error ? <Notice kind="danger">{error}</Notice> : null}
    </div>
  );
}
