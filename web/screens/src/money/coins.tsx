// Coins: every coin with its trust level and look-alike warnings, hiding and
// spam reports, adding a coin, and the state of the issuer service.
import { useCallback, useEffect, useState } from 'react';
import { shortenMiddle } from '../../../engine/src/index';
import { Button, CopyButton, Notice, Table, TextField } from '../app/controls';
import { errorText } from '../app/errors';
import { Money } from '../app/money';
import { big, lookAlikeText, TRUST_BADGES } from '../app/money-rules';
import { useWallet } from '../app/providers';
import type { CoinEntry, CoinList } from '../wallet-api';

const STUDIO_REGTEST = 'http://127.0.0.1:28083';

function CoinTable({
  coins,
  busy,
  act,
  dim,
}: {
  coins: CoinEntry[];
  busy: boolean;
  act?: (what: 'hide' | 'unhide' | 'report', asset: string) => void;
  dim?: boolean;
}) {
  if (coins.length === 0) return <p className="muted">Nothing here.</p>;
  return (
    <Table className={dim ? 'dim' : undefined} heads={['Coin', 'Balance', 'Trust', 'Controls']} action="Actions">
      {coins.map((c) => {
        const look = lookAlikeText(c.trust, c.lookAlikes ?? []);
        const badge = TRUST_BADGES[c.trust] ?? TRUST_BADGES.unchecked!;
        const flags = [
          c.flags?.mintable && 'mintable',
          c.flags?.freezable && 'freezable',
          c.flags?.clawback && 'clawback',
        ].filter(Boolean);
        const incoming = big(c.pendingIn) - big(c.pendingSwap);
        return (
          <tr key={c.asset}>
            <td>
              <strong>{c.native ? 'CRVN' : c.ticker || shortenMiddle(c.asset, 6)}</strong>{' '}
              {c.name ? <span>{c.name}</span> : null}
              {c.issuer ? <small className="muted"> by {c.issuer}</small> : null}
              <div className="mono muted">{shortenMiddle(c.asset, 10)}</div>
              {look ? (
                look.alert ? (
                  <Notice kind="caution">{look.text}</Notice>
                ) : (
                  <p className="muted">{look.text}</p>
                )
              ) : null}
              {c.reported ? <small>Reported as spam on this device</small> : null}
            </td>
            <td>
              <Money value={c.total} decimals={c.decimals} />
              {big(c.spendable) !== big(c.total) ? (
                <small>
                  {' '}
                  <Money value={c.spendable} decimals={c.decimals} /> available now
                </small>
              ) : null}
              {big(c.frozen) > 0n ? (
                <small>
                  {' '}
                  <Money value={c.frozen} decimals={c.decimals} /> frozen
                </small>
              ) : null}
              {big(c.pendingSwap) > 0n ? (
                <small>
                  {' '}
                  +<Money value={c.pendingSwap} decimals={c.decimals} /> from your swap
                </small>
              ) : null}
              {incoming > 0n ? (
                <small>
                  {' '}
                  +<Money value={incoming} decimals={c.decimals} /> incoming
                </small>
              ) : null}
            </td>
            <td>
              <span className="badge" title={badge.tooltip}>
                {badge.label}
              </span>
            </td>
            <td>
              {flags.length ? flags.join(', ') : '—'}
              {c.issuerControls?.canMint || c.issuerControls?.canFreezeOrClawback ? (
                <small> you hold its issuer tokens</small>
              ) : null}
            </td>
            <td>
              {c.native || !act ? null : c.hidden ? (
                <Button kind="ghost" small disabled={busy} onClick={() => act('unhide', c.asset)}>
                  Show
                </Button>
              ) : (
                <>
                  <Button kind="ghost" small disabled={busy} onClick={() => act('hide', c.asset)}>
                    Hide
                  </Button>
                  <Button kind="ghost" small disabled={busy} onClick={() => act('report', c.asset)}>
                    Report spam
                  </Button>
                </>
              )}
            </td>
          </tr>
        );
      })}
    </Table>
  );
}

export function Coins({
  ask = (q: string) => Promise.resolve(window.confirm(q)),
}: {
  ask?: (question: string) => Promise<boolean>;
}) {
  const { wallet, version } = useWallet();
  const [list, setList] = useState<CoinList | undefined>();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const [adding, setAdding] = useState('');
  const [showUnverified, setShowUnverified] = useState(false);
  const net = wallet.network.name;

  const load = useCallback(
    async (refresh = false) => {
      const l = await wallet.coinList(refresh ? { refresh: true } : undefined);
      setList({ ...l, main: l.main ?? [], unverified: l.unverified ?? [], hidden: l.hidden ?? [] });
    },
    [wallet],
  );

  useEffect(() => {
    load().catch((e: unknown) => setError(errorText(e)));
  }, [load, version]);

  const run = async (f: () => Promise<unknown>) => {
    setBusy(true);
    setError(undefined);
    try {
      await f();
      await load();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const act = (what: 'hide' | 'unhide' | 'report', asset: string) => {
    const f = what === 'hide' ? wallet.hideCoin : what === 'unhide' ? wallet.unhideCoin : wallet.reportCoin;
    void run(() => f.call(wallet, asset));
  };
  const trust = async () => {
    const yes = await ask("Trust the issuer service's new signing key? Only do this if you expected the change.");
    if (yes) await run(() => wallet.trustIssuerServiceKey());
  };

  return (
    <div className="page coins">
      {list?.issuerServiceKeyChanged ? (
        <Notice kind="caution">
          <p>
            The issuer service's signing key changed since this wallet last used it. That happens when the service is
            rebuilt, but it could also mean someone is impersonating it, so coins are unchecked until you trust the new
            key.
          </p>
          <Button kind="secondary" small disabled={busy} onClick={() => void trust()}>
            Trust the new key
          </Button>
        </Notice>
      ) : !list ? null : !list.issuerService ? (
        <Notice kind="caution">
          No issuer service is set for this network, so coins cannot be verified. Set one in Settings.
        </Notice>
      ) : !list.issuerServiceOk ? (
        <Notice kind="caution">{`The issuer service (${list.issuerService}) is not reachable, so coins cannot be verified right now.`}</Notice>
      ) : null}
      {error ? <Notice kind="danger">{error}</Notice> : null}
      <section className="card">
        <div className="card-head">
          <h2>Your coins</h2>
          <Button kind="ghost" small disabled={busy} onClick={() => void run(() => load(true))}>
            Refresh
          </Button>
        </div>
        {list ? <CoinTable coins={list.main} busy={busy} act={act} /> : <p className="muted">Loading…</p>}
      </section>
      {list?.unverified.length ? (
        <section className="card">
          <button
            type="button"
            className="link"
            aria-expanded={showUnverified}
            onClick={() => setShowUnverified((o) => !o)}
          >
            {`Unverified coins (${list.unverified.length}) ${showUnverified ? '▾' : '▸'}`}
          </button>
          <p className="muted">
            Anyone can send any coin to any address. These arrived without anyone vouching for them: do not trust their
            name, and never follow links in it. Hide or report what you do not want.
          </p>
          {showUnverified ? <CoinTable coins={list.unverified} busy={busy} act={act} dim /> : null}
        </section>
      ) : null}
      <section className="card">
        <h2>Add a coin</h2>
        <p>Show a coin you expect to receive. Paste its ticker or asset id; check the asset id with the issuer.</p>
        <TextField
          label="Ticker or asset id"
          placeholder="GOLD, or 64-character id"
          value={adding}
          onChange={(e) => setAdding(e.target.value)}
        />
        <Button
          small
          disabled={busy || !adding.trim()}
          onClick={() =>
            void run(async () => {
              await wallet.addCoin(adding.trim());
              setAdding('');
            })
          }
        >
          Add
        </Button>
      </section>
      {list?.hidden.length ? (
        <details className="card">
          <summary>{`Hidden coins (${list.hidden.length})`}</summary>
          <CoinTable coins={list.hidden} busy={busy} act={act} dim />
        </details>
      ) : null}
      <section className="card">
        <h2>Create a coin</h2>
        <p>
          Coins are issued from Corvane Studio: it sets up a 2-of-3 treasury, the issuance fee, issuer controls and your
          holder portal. Holders then receive the coin here.
        </p>
        {net === 'regtest' ? (
          <p>
            <span className="mono selectable">{STUDIO_REGTEST}</span>{' '}
            <CopyButton text={STUDIO_REGTEST} label="Copy Studio link" />
          </p>
        ) : (
          <p>{`Open Corvane Studio for ${net} in your browser.`}</p>
        )}
      </section>
    </div>
  );
}
