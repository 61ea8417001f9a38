// Overview: the total balance and its parts, recent activity and the coins.
import { useEffect, useState, type ReactNode } from 'react';
import { NATIVE_ASSET_HEX, tickerLabel } from '../../../engine/src/index';
import { ActivityRow } from './activity';
import { AlertBlock } from './alerts';
import { Button, IconButton, Notice } from '../app/controls';
import { errorText } from '../app/errors';
import { Avatar, Money } from '../app/money';
import { big, overviewFigures, privateBalanceOf } from '../app/money-rules';
import { useDiscreet, useWallet } from '../app/providers';
import type { PageState } from '../app/sections';
import type { CoinList } from '../wallet-api';

const RECENT = 7;

export function useCoinList(): CoinList | undefined {
  const { wallet, sync } = useWallet();
  const [list, setList] = useState<CoinList | undefined>();
  useEffect(() => {
    let gone = false;
    wallet.coinList().then(
      (l) => {
        if (!gone) setList({ ...l, main: l.main ?? [], unverified: l.unverified ?? [], hidden: l.hidden ?? [] });
      },
      () => undefined,
    );
    return () => {
      gone = true;
    };
  }, [wallet, sync]);
  return list;
}

// What the account holds in its own protections: not part of the balance
// above, and not money paid away either.
function useProtected(): bigint {
  const { wallet, sync } = useWallet();
  const [sum, setSum] = useState(0n);
  useEffect(() => {
    let gone = false;
    const account = sync?.account;
    const mine = (wallet.protections?.() ?? []).filter(
      (p) => (p as { account?: number }).account === undefined || (p as { account?: number }).account === account,
    );
    if (!wallet.protectionBalance || mine.length === 0) {
      setSum(0n);
      return;
    }
    Promise.all(mine.map((p) => wallet.protectionBalance!(p.id).then(BigInt, () => 0n))).then(
      (all) => {
        if (!gone) setSum(all.reduce((a, b) => a + b, 0n));
      },
      () => undefined,
    );
    return () => {
      gone = true;
    };
  }, [wallet, sync]);
  return sum;
}

function Figure({
  label,
  value,
  title,
  onClick,
}: {
  label: string;
  value: bigint;
  title?: string;
  onClick?: () => void;
}) {
  const body = (
    <>
      <span className="figure-label">{label}</span>
      <Money value={value} decimals={8} ticker="CRVN" />
    </>
  );
  return onClick ? (
    <button type="button" className="figure link" title={title} onClick={onClick}>
      {body}
    </button>
  ) : (
    <div className="figure" title={title}>
      {body}
    </div>
  );
}

export function Overview({ go }: { go: (page: PageState) => void }) {
  const { sync, syncError } = useWallet();
  const { discreet, toggleDiscreet } = useDiscreet();
  const list = useCoinList();
  const f = overviewFigures(sync, list);
  const hasPrivate = sync?.private !== undefined;
  const activity = sync?.activity ?? [];
  const unverified = list?.unverified.length ?? 0;
  const inProtections = useProtected();

  let line: ReactNode;
  if (!sync) line = 'Syncing with the network…';
  else if (f.privateBalance > 0n)
    line = (
      <>
        Includes <Money value={f.privateBalance} decimals={8} ticker="CRVN" /> in your private balance.
      </>
    );
  else if (f.fromSwap > 0n)
    line = (
      <>
        Includes <Money value={f.fromSwap} decimals={8} ticker="CRVN" /> from your swap, spendable after the next block.
      </>
    );
  else line = f.total === f.available ? 'All of it is available now.' : 'Part of it is still on its way; see below.';

  return (
    <div className="page overview">
      <AlertBlock onProtect={() => go({ name: 'protect' })} />
      <section className="card hero">
        <div className="hero-head">
          <h2>Total balance</h2>
          <IconButton
            icon={discreet ? 'eye' : 'eyeOff'}
            label={discreet ? 'Show amounts' : 'Hide amounts'}
            onClick={toggleDiscreet}
          />
        </div>
        <div className="hero-total" data-testid="total-balance">
          {sync ? <Money value={f.total} decimals={8} ticker="CRVN" /> : '—'}
        </div>
        <p className="muted">{line}</p>
        <div className="actions">
          <Button icon="send" onClick={() => go({ name: 'send' })}>
            Send
          </Button>
          <Button kind="secondary" icon="receive" onClick={() => go({ name: 'receive' })}>
            Receive
          </Button>
          <Button kind="secondary" icon="swap" onClick={() => go({ name: 'swap' })}>
            Swap
          </Button>
        </div>
        <div className="figures">
          <Figure label="Available now" value={f.available} />
          <Figure label="Incoming" value={f.incoming} />
          <Figure label="Leaving" value={f.leaving} />
          <Figure label="Maturing" value={f.maturing} title="Mined coins become spendable after 100 blocks" />
          {inProtections > 0n ? (
            <Figure
              label="Protected"
              value={inProtections}
              title="Held in your protections; open Protect to see each"
              onClick={() => go({ name: 'protect' })}
            />
          ) : null}
          {hasPrivate ? (
            <Figure
              label="Private"
              value={f.privateBalance}
              title="Open private amounts"
              onClick={() => go({ name: 'private' })}
            />
          ) : null}
        </div>
      </section>
      {syncError ? <Notice kind="caution">{errorText(syncError)}</Notice> : null}
      {unverified > 0 ? (
        <Notice kind="info">
          {unverified === 1
            ? '1 unverified coin arrived without anyone vouching for it, so it is kept out of this list.'
            : `${unverified} unverified coins arrived without anyone vouching for them, so they are kept out of this list.`}{' '}
          <button type="button" className="link" onClick={() => go({ name: 'assets' })}>
            Review in Coins
          </button>
        </Notice>
      ) : null}
      <section className="card">
        <div className="card-head">
          <h2>Recent activity</h2>
          <button type="button" className="link" onClick={() => go({ name: 'activity' })}>
            View all
          </button>
        </div>
        {activity.length === 0 ? (
          sync ? (
            <div className="empty">
              <strong>No transactions yet</strong>
              <small>Payments you send and receive appear here.</small>
            </div>
          ) : (
            <p className="muted">Syncing…</p>
          )
        ) : (
          <ul className="rows">
            {activity.slice(0, RECENT).map((e) => (
              <ActivityRow key={e.txid} entry={e} onOpen={() => go({ name: 'activity' })} />
            ))}
          </ul>
        )}
      </section>
      <section className="card">
        <div className="card-head">
          <h2>Coins</h2>
          <button type="button" className="link" onClick={() => go({ name: 'assets' })}>
            Manage
          </button>
        </div>
        <ul className="rows coins-short">
          <li className="coin-row">
            <Avatar asset={NATIVE_ASSET_HEX} />
            <span className="coin-name">
              <strong>CRVN</strong>
              <small>Corvane</small>
            </span>
            <span className="coin-amount">
              <Money value={big(f.native?.total)} decimals={8} />
              {f.privateBalance > 0n ? (
                <small>
                  + <Money value={f.privateBalance} decimals={8} /> private
                </small>
              ) : null}
            </span>
          </li>
          {f.others.map((b) => {
            const priv = privateBalanceOf(sync, b.asset);
            const label = tickerLabel(b.asset, b.ticker);
            const kind =
              big(b.frozen) > 0n
                ? 'Part frozen by the issuer'
                : b.authorityFor
                  ? 'Mint authority token'
                  : b.controlFor
                    ? 'Freeze/clawback control token'
                    : big(b.pendingIn) > 0n || big(b.recallIn) > 0n
                      ? 'Incoming'
                      : 'Token';
            return (
              <li key={b.asset} className="coin-row">
                <Avatar asset={b.asset} ticker={b.ticker ?? undefined} />
                <span className="coin-name">
                  <strong>{label}</strong>
                  <small>{kind}</small>
                </span>
                <span className="coin-amount">
                  <Money value={big(b.total)} decimals={b.decimals} />
                  {big(b.spendable) !== big(b.total) ? (
                    <small>
                      <Money value={big(b.spendable)} decimals={b.decimals} /> available
                    </small>
                  ) : null}
                  {priv > 0n ? (
                    <small>
                      + <Money value={priv} decimals={b.decimals} /> private
                    </small>
                  ) : null}
                </span>
              </li>
            );
          })}
        </ul>
      </section>
    </div>
  );
}
