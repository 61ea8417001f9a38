// Receive: the account's address or a coin's, an optional payment request
// for an amount, and the QR code of either.
import { useEffect, useState, type ReactNode } from 'react';
import { AddressChunks } from '../app/address';
import { Button, Chips, CopyButton, Notice, TextField } from '../app/controls';
import { errorText } from '../app/errors';
import { amountInput, amountProblem } from '../app/money-rules';
import { useWallet } from '../app/providers';
import { QrCode } from '../app/qr';
import { parsePaymentRequest } from '../../../engine/src/index';
import { isValidTicker } from '../../../sdk/src/address';
import { PrivateReceivePanel } from '../private/private-receive';

// Two to ten capitals or digits, starting with a letter.
export const isTicker = (t: string) => /^[A-Z]/.test(t) && isValidTicker(t);

export function writePaymentRequest(address: string, amount: string, ticker?: string): string {
  return `corvane:${address}?amount=${amount}${ticker ? `&asset=${ticker}` : ''}`;
}

const OTHER = '\u0000other';
const TICKER_ERROR = 'Not a valid ticker (2–10 capitals or digits, starting with a letter).';
const NATIVE_TICKERS = new Set(['CRVN', 'TCRVN', 'RCRVN']);

export function Receive({ privatePanel = () => <PrivateReceivePanel /> }: { privatePanel?: () => ReactNode }) {
  const { wallet, sync } = useWallet();
  const [mode, setMode] = useState<'public' | 'private'>('public');
  const [coin, setCoin] = useState('CRVN');
  const [other, setOther] = useState('');
  const [amount, setAmount] = useState('');
  const [fresh, setFresh] = useState<string | undefined>();
  const [error, setError] = useState<string | undefined>();
  const net = wallet.network.name;
  // Each sync may move the account's current address past the one handed out.
  useEffect(() => setFresh(undefined), [sync]);

  let plain: string;
  try {
    plain = fresh ?? wallet.receiveAddress();
  } catch {
    plain = '';
  }
  const tickers = (() => {
    try {
      return wallet.receiveTickers() ?? ['CRVN'];
    } catch {
      return ['CRVN'];
    }
  })();
  const options = [
    ...tickers.map((t) => ({ value: t, label: NATIVE_TICKERS.has(t) ? 'CRVN (plain address, takes any coin)' : t })),
    { value: OTHER, label: 'Other coin…' },
  ];
  const ticker = coin === OTHER ? other : NATIVE_TICKERS.has(coin) ? '' : coin;
  let address = plain;
  let tickerError: string | undefined;
  let coinTicker: string | undefined;
  if (ticker) {
    try {
      if (!isTicker(ticker)) throw new Error('bad ticker');
      address = wallet.coinReceiveAddress(ticker);
      coinTicker = ticker;
    } catch {
      tickerError = TICKER_ERROR;
      address = plain;
    }
  }

  let request: string | undefined;
  // The same amount rule as Send's: a request the wallet would not pay
  // itself is not handed out.
  const decimals = coinTicker
    ? sync?.balances?.find((b) => (b.ticker ?? '').toUpperCase() === coinTicker)?.decimals
    : 8;
  let amountError = amountProblem(amount, decimals ?? 8, coinTicker ?? 'CRVN');
  if (amount && !amountError) {
    const candidate = writePaymentRequest(address, amount, coinTicker);
    try {
      parsePaymentRequest(candidate, net as Parameters<typeof parsePaymentRequest>[1]);
      request = candidate;
    } catch {
      amountError = 'Enter a positive amount, like 25 or 0.5.';
    }
  }
  const shownTicker = coinTicker ?? 'CRVN';

  const newAddress = async () => {
    setError(undefined);
    try {
      setFresh(await wallet.newReceiveAddress());
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <div className="page receive">
      {sync?.private !== undefined ? (
        <Chips
          label="Receive"
          options={[
            { value: 'public', label: 'Public' },
            { value: 'private', label: 'Private amount' },
          ]}
          value={mode}
          onChange={setMode}
        />
      ) : null}
      {mode === 'private' && sync?.private !== undefined ? (
        privatePanel()
      ) : (
        <section className="card">
          {net !== 'mainnet' ? (
            <Notice kind="caution">{`This is a ${net} address. Do not send mainnet CRVN to it.`}</Notice>
          ) : null}
          <Chips label="Coin" options={options} value={coin} onChange={setCoin} />
          {coin === OTHER ? (
            <TextField
              label="Ticker"
              value={other}
              hint="Add the coin under Coins to keep it in this list."
              {...(other && tickerError ? { error: tickerError } : {})}
              onChange={(e) => setOther(e.target.value.toUpperCase())}
            />
          ) : null}
          <TextField
            label="Request an amount (optional)"
            placeholder="Any amount"
            inputMode="decimal"
            value={amount}
            {...(amountError ? { error: amountError } : {})}
            onChange={(e) => setAmount(amountInput(e.target.value))}
          />
          <figure className="qr-figure">
            {request ? (
              <QrCode text={request} size={208} label="QR code of the payment request" />
            ) : address ? (
              <QrCode text={address} size={208} label="QR code of the address" />
            ) : null}
            <figcaption>{request ? `Request for ${amount} ${shownTicker}` : 'Scan to pay this account'}</figcaption>
          </figure>
          <h2>{coinTicker ? `Your ${coinTicker} address` : 'Your address'}</h2>
          <p data-testid="receive-address">
            <AddressChunks text={address} large />
          </p>
          <div className="actions">
            <CopyButton text={address} label="Copy address" small={false} />
            {request ? <CopyButton text={request} label="Copy payment request" small={false} /> : null}
            <Button kind="secondary" icon="plus" onClick={() => void newAddress()}>
              New address
            </Button>
          </div>
          {error ? <Notice kind="danger">{error}</Notice> : null}
          <Notice kind="info">
            {
              'A new address for each payer keeps your history private. All of them belong to this account and stay valid.'
            }
            {coinTicker
              ? ` A ${coinTicker} address is the same account under the coin's name; it also takes CRVN.`
              : ''}
          </Notice>
        </section>
      )}
    </div>
  );
}
