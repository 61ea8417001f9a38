// The Cross-chain tab of the Swap section: atomic swaps of CRVN against BTC,
// USDC and ETH with people on the market board. The wallet's swap engine locks,
// watches, claims and refunds; this screen sets its connections and drives it.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Button, Chips, Notice, Table, TextField } from '../app/controls';
import { useAlive, usePoll } from '../app/hooks';
import { useWallet } from '../app/providers';
import { QrCode } from '../app/qr';
import type { XswapCounter, XswapDeal, EthWithdrawal } from '../wallet-api';
import {
  AmountError,
  COUNTERS,
  counterText,
  crvnText,
  CRVN_DECIMALS,
  decimalsOf,
  ethereumToSave,
  onEthereum,
  parseAmountText,
  priceText,
  stageLine,
  xswapAdapter,
  type XswapAdapter,
  type XswapBookOffer,
  type XswapPair,
} from './xswap-rules';

const REFRESH_MS = 15_000;
const NO_MARKET = 'No Corvane services URL is set for this network, so there is no market board.';
const AUDIT_NOTE =
  'Ethereum swaps use the CorvaneHTLC contract, which is waiting for its external audit: use test networks only until then.';

const localTime = (unixSeconds: number) => new Date(unixSeconds * 1000).toLocaleString();

export function CrossChainTab({ adapter }: { adapter?: XswapAdapter } = {}) {
  const { wallet } = useWallet();
  const api = useMemo(() => adapter ?? xswapAdapter(wallet), [adapter, wallet]);
  if (wallet.marketUrl === '') return <Notice kind="info">{NO_MARKET}</Notice>;
  return <CrossChain api={api} />;
}

interface Loaded {
  deals: XswapDeal[];
  bitcoinApi: string | undefined;
  ethereum: ReturnType<XswapAdapter['ethereum']>;
  pairs: XswapPair[];
  book: XswapBookOffer[];
}

function CrossChain({ api }: { api: XswapAdapter }) {
  const [counter, setCounter] = useState<XswapCounter>('BTC');
  const [data, setData] = useState<Loaded>();
  const [error, setError] = useState<string>();
  const alive = useAlive();
  const asked = useRef(0);

  const refresh = useCallback(async () => {
    const n = ++asked.current;
    await api.sync().catch(() => undefined);
    try {
      const deals = api.deals();
      const bitcoinApi = api.bitcoinApi();
      const ethereum = api.ethereum();
      const [pairs, book] = await Promise.all([api.pairs(), api.book(counter)]);
      // An answer for a counter no longer shown is dropped.
      if (!alive.current || n !== asked.current) return;
      setData({ deals, bitcoinApi, ethereum, pairs, book });
      setError(undefined);
    } catch (e) {
      if (alive.current && n === asked.current) setError(api.errorText(e));
    }
  }, [api, counter, alive]);

  usePoll(refresh, REFRESH_MS);

  const connected = counter === 'BTC' ? !!data?.bitcoinApi : !!data?.ethereum;
  const pair = data?.pairs.find((p) => p.counter === counter);

  return (
    <div className="xswap">
      <section className="card">
        <h2>{`CRVN ↔ ${counter}`}</h2>
        <p className="muted">
          Atomic swaps with people on the board: both sides lock under the same secret, so both are paid or both get
          their coins back. No bridge, no custodian. Your wallet signs the other chain too.
        </p>
        <Chips
          label="Counter coin"
          options={COUNTERS.map((c) => ({ value: c.name, label: c.name }))}
          value={counter}
          onChange={setCounter}
        />
        <dl className="xswap-figures">
          <div>
            <dt>Last</dt>
            <dd>{priceText(pair?.last_price)}</dd>
          </div>
          <div>
            <dt>Ask</dt>
            <dd>{priceText(pair?.best_ask)}</dd>
          </div>
          <div>
            <dt>Bid</dt>
            <dd>{priceText(pair?.best_bid)}</dd>
          </div>
          <div>
            <dt>Trades 24 h</dt>
            <dd>{Number(pair?.trades_24h ?? 0) || 0}</dd>
          </div>
        </dl>
        <p className="muted">{`${counter} per CRVN`}</p>
        {onEthereum(counter) ? <Notice kind="caution">{AUDIT_NOTE}</Notice> : null}
        {error ? <Notice kind="danger">{error}</Notice> : null}
      </section>
      {data ? (
        <>
          <Connection key={counter} api={api} counter={counter} data={data} onSaved={refresh} />
          {onEthereum(counter) && data.ethereum ? <EthAccount api={api} /> : null}
          <Deals api={api} deals={data.deals} onChanged={refresh} />
          <MakeOffer key={`offer-${counter}`} api={api} counter={counter} connected={connected} onDone={refresh} />
          <Offers api={api} counter={counter} book={data.book} connected={connected} onDone={refresh} />
        </>
      ) : null}
    </div>
  );
}

function Connection({
  api,
  counter,
  data,
  onSaved,
}: {
  api: XswapAdapter;
  counter: XswapCounter;
  data: Loaded;
  onSaved: () => Promise<void>;
}) {
  const btc = counter === 'BTC';
  const set = btc ? !!data.bitcoinApi : !!data.ethereum;
  const [bitcoin, setBitcoin] = useState('');
  const [rpc, setRpc] = useState('');
  const [htlc, setHtlc] = useState(data.ethereum?.htlc ?? '');
  const [usdc, setUsdc] = useState(data.ethereum?.usdc ?? '');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string>();

  const save = async () => {
    setBusy(true);
    setError(undefined);
    try {
      if (btc) await api.setBitcoinApi(bitcoin);
      else await api.setEthereum(ethereumToSave(rpc, htlc, usdc));
      await onSaved();
    } catch (e) {
      setError(api.errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <details className="card" open={!set}>
      <summary>
        <strong>{btc ? 'Bitcoin connection' : 'Ethereum connection'}</strong>{' '}
        <span className="muted mono">{(btc ? data.bitcoinApi : data.ethereum?.rpc) || 'not set'}</span>
      </summary>
      {btc ? (
        <>
          <p className="muted">
            The base URL of an Esplora-compatible Bitcoin API, or for your own Bitcoin Core node “core:” followed by its
            HTTP RPC URL with the RPC user and password (for example core:http://user:password@127.0.0.1:8332). The API
            learns which swap addresses you watch.
          </p>
          <TextField label="Bitcoin API" value={bitcoin} onChange={(e) => setBitcoin(e.target.value)} />
        </>
      ) : (
        <>
          <TextField label="JSON-RPC endpoint" value={rpc} onChange={(e) => setRpc(e.target.value)} />
          <TextField label="Swap contract (CorvaneHTLC)" value={htlc} onChange={(e) => setHtlc(e.target.value)} />
          <TextField label="USDC token" value={usdc} onChange={(e) => setUsdc(e.target.value)} />
        </>
      )}
      {error ? <Notice kind="danger">{error}</Notice> : null}
      <div className="actions">
        <Button small busy={busy} onClick={() => void save()}>
          Save
        </Button>
      </div>
    </details>
  );
}

function EthAccount({ api }: { api: XswapAdapter }) {
  const [account, setAccount] = useState<{ address: string; eth: bigint; usdc?: bigint }>();
  const [asset, setAsset] = useState<'USDC' | 'ETH'>('USDC');
  const [amount, setAmount] = useState('');
  const [to, setTo] = useState('');
  const [busy, setBusy] = useState(false);
  const [pending, setPending] = useState<EthWithdrawal>();
  const [result, setResult] = useState<{ kind: 'danger' | 'info'; text: string }>();

  const read = useCallback(async () => {
    try {
      setAccount(await api.ethAccount());
    } catch {
      // the account stays hidden while it cannot be read
      setAccount(undefined);
    }
  }, [api]);
  useEffect(() => {
    void read();
  }, [read]);

  if (!account) return null;

  // First a preview: nothing leaves the account until the person confirms what it shows.
  const prepare = async () => {
    setBusy(true);
    setResult(undefined);
    try {
      const units = parseAmountText(amount, decimalsOf(asset));
      setPending(await api.ethWithdraw({ asset, to: to.trim(), amount: units }));
    } catch (e) {
      setResult({ kind: 'danger', text: e instanceof AmountError ? e.message : api.errorText(e) });
    } finally {
      setBusy(false);
    }
  };
  const confirm = async () => {
    if (!pending) return;
    setBusy(true);
    try {
      const hash = await api.ethConfirmWithdraw(pending.id);
      setResult({ kind: 'info', text: `Sent: ${hash}` });
      setAmount('');
      await read();
    } catch (e) {
      setResult({ kind: 'danger', text: api.errorText(e) });
    } finally {
      setPending(undefined);
      setBusy(false);
    }
  };

  return (
    <section className="card">
      <p>
        Your Ethereum swap account <span className="mono selectable">{account.address}</span>
      </p>
      <p className="muted">
        {`${counterText(account.eth, 'ETH')} ETH`}
        {account.usdc !== undefined ? ` · ${counterText(account.usdc, 'USDC')} USDC` : ''}
        {'. Fund it to buy CRVN with ETH or USDC (keep a little ETH for gas); what you sell CRVN for arrives here.'}
      </p>
      {pending ? (
        <div className="confirm-send" role="group" aria-label="Confirm the send">
          <p>
            <strong>{`Send ${counterText(pending.amount, pending.asset)} ${pending.asset}`}</strong>
            {' to '}
            <span className="mono selectable">{pending.to}</span>
          </p>
          <p className="muted">Check the whole address: a send on Ethereum cannot be taken back.</p>
          <div className="actions">
            <Button small busy={busy} onClick={() => void confirm()}>
              Confirm and send
            </Button>
            <Button small kind="ghost" disabled={busy} onClick={() => setPending(undefined)}>
              Cancel
            </Button>
          </div>
        </div>
      ) : (
        <div className="send-out">
          <Chips
            label="Coin to send out"
            options={[
              { value: 'USDC', label: 'USDC' },
              { value: 'ETH', label: 'ETH' },
            ]}
            value={asset}
            onChange={setAsset}
          />
          <TextField label="amount" inputMode="decimal" value={amount} onChange={(e) => setAmount(e.target.value)} />
          <TextField label="to 0x…" value={to} onChange={(e) => setTo(e.target.value)} />
          <div className="actions">
            <Button
              small
              kind="secondary"
              busy={busy}
              disabled={amount.trim() === '' || to.trim() === ''}
              onClick={() => void prepare()}
            >
              Send out
            </Button>
          </div>
        </div>
      )}
      {result ? <Notice kind={result.kind}>{result.text}</Notice> : null}
    </section>
  );
}

function Deals({ api, deals, onChanged }: { api: XswapAdapter; deals: XswapDeal[]; onChanged: () => Promise<void> }) {
  const [failed, setFailed] = useState<{ id: string; text: string }>();
  if (deals.length === 0) return null;
  const withdraw = async (id: string) => {
    setFailed(undefined);
    try {
      await api.cancel(id);
    } catch (e) {
      // The offer is still on the board: say so, next to it.
      setFailed({ id, text: api.errorText(e) });
    }
    await onChanged();
  };
  return (
    <section className="card">
      <h3>Your cross-chain swaps</h3>
      <ul className="rows">
        {deals.map((d) => (
          <li key={d.id} className="deal" data-deal={d.id}>
            <p>
              <strong>{d.role === 'seller' ? 'Selling' : 'Buying'}</strong> {`${crvnText(d.crvn)} CRVN`}
              {' for '}
              {`${counterText(d.amount, d.counter)} ${d.counter}`}
            </p>
            <p className="deal-stage">{stageLine(d)}</p>
            {d.error ? <Notice kind="danger">{d.error}</Notice> : null}
            {failed?.id === d.id ? <Notice kind="danger">{failed.text}</Notice> : null}
            {d.stage === 'listed' ? (
              <Button small kind="danger" onClick={() => void withdraw(d.id)}>
                Withdraw
              </Button>
            ) : null}
            {d.stage === 'awaiting_payment' ? <Payment deal={d} /> : null}
            {d.counterClaimTx ? <p className="mono muted">{`${d.counter} claim: ${d.counterClaimTx}`}</p> : null}
            {d.crvnClaimTxid ? <p className="mono muted">{`CRVN claim: ${d.crvnClaimTxid}`}</p> : null}
            {d.counterRefundTx ? <p className="mono muted">{`${d.counter} refund: ${d.counterRefundTx}`}</p> : null}
            {d.crvnRefundTxid ? <p className="mono muted">{`CRVN refund: ${d.crvnRefundTxid}`}</p> : null}
          </li>
        ))}
      </ul>
    </section>
  );
}

function Payment({ deal }: { deal: XswapDeal }) {
  if (deal.counter !== 'BTC' || !deal.btcHtlcAddress) return deal.note ? <p>{deal.note}</p> : null;
  const btc = counterText(deal.amount, 'BTC');
  const until = deal.counterLocktime !== undefined ? localTime(deal.counterLocktime) : '—';
  return (
    <div className="btc-payment">
      <p>
        {`Send exactly ${btc} BTC to this address from any Bitcoin wallet. The wallet sees the payment and finishes the swap. If the seller never claims it, the BTC comes back to ${deal.btcAddress ?? '—'} after ${until}.`}
      </p>
      <QrCode text={`bitcoin:${deal.btcHtlcAddress}?amount=${btc}`} size={160} label="QR code of the Bitcoin payment" />
      <p className="mono selectable" data-testid="btc-htlc-address">
        {deal.btcHtlcAddress}
      </p>
    </div>
  );
}

function MakeOffer({
  api,
  counter,
  connected,
  onDone,
}: {
  api: XswapAdapter;
  counter: XswapCounter;
  connected: boolean;
  onDone: () => Promise<void>;
}) {
  const [side, setSide] = useState<'sell' | 'buy'>('sell');
  const [crvn, setCrvn] = useState('');
  const [amount, setAmount] = useState('');
  const [address, setAddress] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string>();
  const btc = counter === 'BTC';

  const explanation =
    side === 'sell'
      ? `Your offer goes on the board. When someone takes it, the wallet locks the CRVN, waits for their ${counter} and claims it.`
      : btc
        ? 'When someone takes it, they lock CRVN; the wallet then shows you a Bitcoin address to pay and claims the CRVN once they claim the BTC.'
        : `When someone takes it, they lock CRVN; the wallet locks your ${counter} from its Ethereum swap account and claims the CRVN.`;

  const list = async () => {
    setBusy(true);
    setError(undefined);
    try {
      const o = {
        side,
        counter,
        crvn: parseAmountText(crvn, CRVN_DECIMALS),
        amount: parseAmountText(amount, decimalsOf(counter)),
        ...(btc ? { btcAddress: address.trim() } : {}),
      };
      await api.offer(o);
      setCrvn('');
      setAmount('');
      await onDone();
    } catch (e) {
      setError(e instanceof AmountError ? e.message : api.errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const disabled = !connected || busy || crvn.trim() === '' || amount.trim() === '' || (btc && address.trim() === '');
  return (
    <section className="card">
      <h3>Make an offer</h3>
      <Chips
        label="Side"
        options={[
          { value: 'sell', label: 'Sell CRVN' },
          { value: 'buy', label: 'Buy CRVN' },
        ]}
        value={side}
        onChange={setSide}
      />
      <p className="muted">{explanation}</p>
      <TextField label="CRVN" inputMode="decimal" value={crvn} onChange={(e) => setCrvn(e.target.value)} />
      <TextField label={counter} inputMode="decimal" value={amount} onChange={(e) => setAmount(e.target.value)} />
      {btc ? (
        <TextField
          label={side === 'sell' ? 'Your Bitcoin address (receives the BTC)' : 'Your Bitcoin refund address'}
          value={address}
          onChange={(e) => setAddress(e.target.value)}
        />
      ) : null}
      {error ? <Notice kind="danger">{error}</Notice> : null}
      <div className="actions">
        <Button disabled={disabled} onClick={() => void list()}>
          {busy ? 'Listing…' : 'List offer'}
        </Button>
      </div>
    </section>
  );
}

function Offers({
  api,
  counter,
  book,
  connected,
  onDone,
}: {
  api: XswapAdapter;
  counter: XswapCounter;
  book: XswapBookOffer[];
  connected: boolean;
  onDone: () => Promise<void>;
}) {
  const [taking, setTaking] = useState<XswapBookOffer>();
  const [address, setAddress] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string>();
  const btc = counter === 'BTC';

  // A take form belongs to its counter's book.
  useEffect(() => {
    setTaking(undefined);
    setError(undefined);
  }, [counter]);

  const take = async () => {
    if (!taking) return;
    setBusy(true);
    setError(undefined);
    try {
      await api.take({ offerId: taking.id, ...(btc ? { btcAddress: address.trim() } : {}) });
      setTaking(undefined);
      setAddress('');
      await onDone();
    } catch (e) {
      setError(api.errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="card">
      <h3>Offers</h3>
      {book.length === 0 ? (
        <p className="muted">{`No ${counter} offers right now. Make one above.`}</p>
      ) : (
        <Table heads={['Side', 'CRVN', counter, 'Price']} action="Action">
          {book.map((o) => (
            <tr key={o.id}>
              <td>{o.side === 'sell' ? 'Selling CRVN' : 'Buying CRVN'}</td>
              <td>{crvnText(o.crvn_amount)}</td>
              <td>{counterText(o.body.counter_amount, counter)}</td>
              <td>{priceText(o.price)}</td>
              <td>
                {o.mine ? (
                  <span className="muted">yours</span>
                ) : (
                  <Button
                    small
                    kind="secondary"
                    disabled={!connected}
                    onClick={() => {
                      setTaking(o);
                      setError(undefined);
                    }}
                  >
                    {o.side === 'sell' ? 'Buy' : 'Sell'}
                  </Button>
                )}
              </td>
            </tr>
          ))}
        </Table>
      )}
      {taking ? (
        <div className="take-form">
          {btc ? (
            <TextField
              label={
                taking.side === 'sell'
                  ? 'Your Bitcoin refund address (if the seller never claims)'
                  : 'Your Bitcoin address (receives the BTC)'
              }
              value={address}
              onChange={(e) => setAddress(e.target.value)}
            />
          ) : null}
          {error ? <Notice kind="danger">{error}</Notice> : null}
          <div className="actions">
            <Button busy={busy} disabled={btc && address.trim() === ''} onClick={() => void take()}>
              {taking.side === 'sell' ? 'Buy CRVN' : 'Sell CRVN'}
            </Button>
            <Button kind="ghost" disabled={busy} onClick={() => setTaking(undefined)}>
              Cancel
            </Button>
          </div>
        </div>
      ) : null}
    </section>
  );
}
