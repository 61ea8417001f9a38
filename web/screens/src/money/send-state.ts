// The Send form's state: its fields and the checks on them (with pasted and
// launched payment requests), and the preparation, review and sending of
// what they ask for, with the fee top-up offer the review can lead to.
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  NATIVE_ASSET_HEX,
  parsePaymentRequest,
  tickerLabel,
  verifyCheckout,
  type CheckoutInfo,
  type OnchainRequest,
} from '../../../engine/src/index';
import { pluginFetch } from '../../../platform/src/index';
import type { FetchLike } from '../../../sdk/src/http';
import { addressTicker, recipientCheck } from '../app/address';
import { addressProblem, amountInput, amountProblem, digitsOnly, spendableCoins } from '../app/money-rules';
import { useWallet } from '../app/providers';
import type { SendMode } from '../app/sections';
import { previewRecord } from '../app/spend';
import type { FeeTopUpOffer, PreparedTx, SendResult, WalletApi } from '../wallet-api';

const INSTANT_OPEN = 'Open instant invoices under Instant payments';
const INSTANT_PAY = 'Use Instant payments for this request';

// The request of a link, on-chain only; an instant invoice fails with `instant`.
function onchainRequest(link: string, network: string, instant: string): OnchainRequest {
  let r;
  try {
    r = parsePaymentRequest(link, network as Parameters<typeof parsePaymentRequest>[1]);
  } catch (e) {
    throw new Error(e instanceof Error && e.message ? e.message : 'Invalid payment request');
  }
  if (r.type === 'instant') throw new Error(instant);
  return r;
}

// Two decimal texts of one amount: 10.50 and 10.5 are the same.
const sameAmount = (a: string, b: string) => {
  const norm = (t: string) => (t.includes('.') ? t.replace(/0+$/, '').replace(/\.$/, '') : t);
  return norm(a.trim()) === norm(b.trim());
};

export type Kind = 'send' | 'bump' | 'cpfp';
const modeKind = (mode: SendMode | undefined): Kind =>
  mode && 'bump' in mode ? 'bump' : mode && 'cpfp' in mode ? 'cpfp' : 'send';

// Buyer protection as the person set it on the form.
export interface Protection {
  days: number;
  arbiter: string;
}

// What the Sent step tells.
export interface Sent {
  result: SendResult;
  recall: boolean;
  days?: number;
  arbiter: boolean;
  paidBy?: string;
}

type SetError = (error: unknown) => void;

export type SendFields = ReturnType<typeof useSendFields>;
export type SendReview = ReturnType<typeof useSendReview>;

// The Details step's fields, what they say is wrong, and the payment request
// they came from (a launch link's, or one pasted into To).
export function useSendFields(mode: SendMode | undefined, setError: SetError) {
  const { wallet, sync } = useWallet();
  const coins = spendableCoins(sync);
  const [to, setTo] = useState('');
  const [amount, setAmount] = useState('');
  const [asset, setAsset] = useState(NATIVE_ASSET_HEX);
  const [feeRate, setFeeRate] = useState('');
  const [memo, setMemo] = useState('');
  const [protect, setProtect] = useState(false);
  const [days, setDays] = useState<number>(3);
  const [arbiter, setArbiter] = useState('');
  const [coinNote, setCoinNote] = useState<string | undefined>();
  const [pasted, setPasted] = useState<string | undefined>();
  const [requestError, setRequestError] = useState<string | undefined>();
  const request = mode && 'request' in mode ? mode.request : pasted;
  const coin = coins.find((c) => c.asset === asset) ?? coins[0]!;
  const native = coin.asset === NATIVE_ASSET_HEX;
  const network = wallet.network.name;
  const prefix = network === 'mainnet' ? 'crvn' : network === 'testnet' ? 'tcrvn' : 'rcrvn';

  // A launch link's request fills the form once; a pasted one fills it as it is typed.
  const linked = mode && 'request' in mode ? mode.request : undefined;
  const requestAsset = useRequestedPayment(linked, sync, { setTo, setAmount, setAsset, setError });

  // An error answers what was asked; once the question changes it is stale.
  const edited = () => {
    setError(undefined);
    setRequestError(undefined);
  };

  const changeTo = (text: string) => {
    edited();
    setCoinNote(undefined);
    // A pasted payment request fills the form as a launch link does; one
    // that can be paid privately stays as it is, for the private offer.
    if (!linked && /^(corvane|duvuvevovo):/i.test(text.trim()) && !/[?&]ck=/.test(text)) {
      try {
        const r = onchainRequest(text.trim(), network, INSTANT_OPEN);
        setTo(r.address);
        setPasted(r.raw);
        if (r.amount) setAmount(r.amount);
        if (r.asset) requestAsset(r.asset);
        return;
      } catch (e) {
        setRequestError((e as Error).message);
      }
    }
    setTo(text);
    if (pasted) setPasted(undefined);
    const t = addressTicker(text);
    if (!t) return;
    const match = coins.find((c) => (c.ticker ?? '').toUpperCase() === t);
    if (match) setAsset(match.asset);
    else setCoinNote(`This is a ${t} address, and this wallet holds no ${t}.`);
  };

  const privateLink = /[?&]ck=/.test(to);
  const toProblem = requestError ?? (privateLink ? undefined : addressProblem(to, network));
  return {
    coins,
    coin,
    native,
    to,
    amount,
    feeRate,
    memo,
    protect,
    days,
    arbiter,
    prefix,
    request,
    // Buyer protection applies to a plain payment of the network's own coin.
    protection: protect && !mode && native ? { days, arbiter: arbiter.trim() } : undefined,
    protectable: !mode && native,
    privateLink,
    toProblem,
    amountNote: amountProblem(amount, coin.decimals, tickerLabel(coin.asset, coin.ticker)),
    check: toProblem ? undefined : recipientCheck(to.trim(), sync?.activity ?? []),
    coinNote,
    changeTo,
    changeCoin: (a: string) => {
      setAsset(a);
      edited();
    },
    changeAmount: (text: string) => {
      edited();
      setAmount(amountInput(text));
    },
    changeMemo: (text: string) => {
      edited();
      setMemo(text.slice(0, 80));
    },
    changeFeeRate: (text: string) => setFeeRate(digitsOnly(text)),
    setFeeRate,
    setProtect,
    setDays,
    setArbiter,
  };
}

// The Review and Sent steps: the engine's preparation of what the fields ask
// for (with the checkout's invoice asked again before it and before sending),
// the acknowledgement of its warnings, and the fee top-up offer a payment
// short of network fees can take.
export function useSendReview(mode: SendMode | undefined, f: SendFields, setError: SetError) {
  const { wallet, refresh } = useWallet();
  const kind = modeKind(mode);
  const txid = mode && 'bump' in mode ? mode.bump : mode && 'cpfp' in mode ? mode.cpfp : undefined;
  const [prepared, setPrepared] = useState<PreparedTx | undefined>();
  const [ack, setAck] = useState(false);
  const [sent, setSent] = useState<Sent | undefined>();
  const [checkout, setCheckout] = useState<CheckoutInfo | undefined>();
  const [sponsoredBy, setSponsoredBy] = useState<string | undefined>();
  const [busy, setBusy] = useState(false);
  const { offer, dropOffer, takeOffer, swap } = useFeeTopUp(f.coin.asset, setBusy, setError);
  useDropOnLeave(prepared, offer);
  const { request, coin } = f;

  // The merchant's own invoice, asked again from the payment service.
  const checkTerms = (r: OnchainRequest, reviewed?: CheckoutInfo) =>
    verifyCheckout(r, {
      fetch: pluginFetch as unknown as FetchLike,
      ...(reviewed ? { reviewed } : {}),
      resolveTicker: (t) => f.coins.find((c) => (c.ticker ?? '').toUpperCase() === t.toUpperCase())?.asset,
    });

  const review = async (recall = true) => {
    setBusy(true);
    setError(undefined);
    dropOffer();
    try {
      const verified = request ? await checkTerms(requestedTerms(request, wallet.network.name, f)) : undefined;
      setCheckout(verified);
      const { next, sponsor } = await preparePayment(wallet, {
        kind,
        txid,
        to: f.to.trim(),
        amount: f.amount.trim(),
        asset: coin.asset,
        native: f.native,
        feeRate: f.feeRate ? BigInt(f.feeRate) : undefined,
        memo: f.memo,
        protection: f.protection,
        recall: recall && !request,
        sponsorUrl: verified?.feeSponsorUrl && !f.native && kind === 'send' ? verified.feeSponsorUrl : undefined,
        shop: verified?.merchant || 'the shop',
      });
      if (prepared && prepared.id !== next.id) wallet.cancelPrepared(prepared.id);
      setPrepared(next);
      setSponsoredBy(next.kind === 'sponsored' ? (sponsor ?? verified?.merchant ?? 'the shop') : undefined);
      setAck(false);
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  const confirm = async () => {
    if (!prepared) return;
    setBusy(true);
    setError(undefined);
    try {
      // The invoice must still ask for this payment, of this merchant, when it is sent.
      if (request) await checkTerms(onchainRequest(request, wallet.network.name, INSTANT_PAY), checkout);
      const result = await wallet.confirmSend(prepared.id);
      const p = previewRecord(prepared.preview);
      setSent({
        result,
        recall: !!p.recall?.ownSender,
        ...(f.protection ? { days: f.protection.days } : {}),
        arbiter: !!f.protection?.arbiter,
        ...(checkout?.feeSponsorUrl ? { paidBy: checkout.merchant } : {}),
      });
      setPrepared(undefined);
      void refresh();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  const back = () => {
    if (prepared) wallet.cancelPrepared(prepared.id);
    setPrepared(undefined);
    setError(undefined);
  };

  return {
    kind,
    txid,
    prepared,
    ack,
    setAck,
    sent,
    checkout,
    sponsoredBy,
    busy,
    offer,
    dropOffer,
    takeOffer,
    swap,
    review,
    confirm,
    back,
  };
}

// Leaving the section drops a prepared payment that was not sent, and an
// offer not taken.
function useDropOnLeave(prepared: PreparedTx | undefined, offer: FeeTopUpOffer | undefined) {
  const { wallet } = useWallet();
  const kept = useRef<{ prepared?: PreparedTx; offer?: FeeTopUpOffer }>({});
  kept.current = { ...(prepared ? { prepared } : {}), ...(offer ? { offer } : {}) };
  useEffect(
    () => () => {
      const { prepared: p, offer: o } = kept.current;
      if (p) wallet.cancelPrepared(p.id);
      if (o) wallet.cancelPrepared(o.id);
    },
    [wallet],
  );
}

// The request the form pays, as the fields now stand: its coin chosen, and a
// checkout's address and amount unchanged since it was opened.
function requestedTerms(request: string, network: string, f: SendFields): OnchainRequest {
  const { coin } = f;
  const r = onchainRequest(request, network, INSTANT_PAY);
  if (r.asset && r.asset !== coin.asset && r.asset.toUpperCase() !== (coin.ticker ?? '').toUpperCase()) {
    throw new Error('Select the requested asset before paying');
  }
  if (
    r.checkout !== undefined &&
    (r.address !== f.to.trim() || r.amount === undefined || !sameAmount(r.amount, f.amount))
  ) {
    throw new Error('Invoice terms changed; reopen checkout before paying');
  }
  return r;
}

// A swap of some of the coin being sent for network fees, offered when the
// engine says the payment is short of them.
function useFeeTopUp(asset: string, setBusy: (on: boolean) => void, setError: SetError) {
  const { wallet, refresh } = useWallet();
  const [offer, setOffer] = useState<FeeTopUpOffer | undefined>();

  // A declined offer is a prepared swap the engine can drop at once.
  const dropOffer = () => {
    if (offer) wallet.cancelPrepared(offer.id);
    setOffer(undefined);
  };
  const takeOffer = async () => {
    setBusy(true);
    try {
      setOffer(await wallet.prepareFeeTopUp(asset));
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  const swap = async () => {
    if (!offer) return;
    setBusy(true);
    try {
      await wallet.confirmPoolSwap(offer.id);
      setOffer(undefined);
      setError(undefined);
      void refresh();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  return { offer, dropOffer, takeOffer, swap };
}

// The engine's preparation of what the form asks for: through the shop's fee
// sponsor when the checkout names one (a busy or absent sponsor leaves a
// normal payment), as a protected payment, as one of the two fee actions, or
// as a plain send.
async function preparePayment(
  wallet: WalletApi,
  f: {
    kind: Kind;
    txid: string | undefined;
    to: string;
    amount: string;
    asset: string;
    native: boolean;
    feeRate: bigint | undefined;
    memo: string;
    protection: Protection | undefined;
    recall: boolean;
    sponsorUrl: string | undefined;
    shop: string;
  },
): Promise<{ next: PreparedTx; sponsor?: string }> {
  const rate = f.feeRate !== undefined ? { feeRate: f.feeRate } : {};
  if (f.sponsorUrl) {
    try {
      const next = await wallet.prepareSponsoredPayment({
        offerUrl: f.sponsorUrl,
        address: f.to,
        amount: f.amount,
        asset: f.asset,
        fetch: pluginFetch as unknown as FetchLike,
      });
      return { next, sponsor: f.shop };
    } catch (e) {
      if ((e as { code?: unknown }).code !== 'sponsor-unavailable') throw e;
    }
  }
  if (f.protection) {
    const next = await wallet.prepareProtectedPayment({
      to: f.to,
      amount: f.amount,
      days: f.protection.days,
      ...(f.protection.arbiter ? { arbiter: f.protection.arbiter } : {}),
      ...(f.memo ? { memo: f.memo } : {}),
      ...rate,
    });
    return { next };
  }
  if (f.kind === 'bump' && f.txid) return { next: await wallet.bumpFee(f.txid, rate) };
  if (f.kind === 'cpfp' && f.txid) return { next: await wallet.speedUp(f.txid, rate) };
  if (f.kind !== 'send') throw new Error('This wallet cannot prepare this payment yet');
  const next = await wallet.prepareSend({
    to: f.to,
    amount: f.amount,
    ...(f.native ? {} : { asset: f.asset }),
    ...rate,
    ...(f.memo ? { memo: f.memo } : {}),
    ...(!f.recall ? { recall: false } : {}),
  });
  return { next };
}

// A payment request the form opened with: its address and amount into the
// fields, and its coin chosen once a sync result tells which coins the
// account has (once, so later results do not undo the person's choice).
function useRequestedPayment(
  request: string | undefined,
  sync: ReturnType<typeof useWallet>['sync'],
  set: {
    setTo: (to: string) => void;
    setAmount: (amount: string) => void;
    setAsset: (asset: string) => void;
    setError: (error: unknown) => void;
  },
): (asset: string) => void {
  const { wallet } = useWallet();
  const { setTo, setAmount, setAsset, setError } = set;
  const [requestedAsset, setRequestedAsset] = useState<string | undefined>();
  useEffect(() => {
    if (!request) return;
    try {
      const r = onchainRequest(request, wallet.network.name, INSTANT_OPEN);
      setTo(r.address);
      if (r.amount) setAmount(r.amount);
      if (r.asset) setRequestedAsset(r.asset);
    } catch (e) {
      setError((e as Error).message);
    }
  }, [request, wallet, setTo, setAmount, setError]);

  const chosen = useRef(false);
  useEffect(() => {
    if (!requestedAsset || chosen.current || !sync) return;
    chosen.current = true;
    const want = requestedAsset.toUpperCase();
    const match = spendableCoins(sync).find(
      (c) => c.asset === requestedAsset || (c.ticker ?? '').toUpperCase() === want,
    );
    if (match) setAsset(match.asset);
    else setError(`This wallet does not track asset ${requestedAsset}`);
  }, [requestedAsset, sync, setAsset, setError]);
  // A request pasted later names its coin afresh.
  return useCallback((asset: string) => {
    chosen.current = false;
    setRequestedAsset(asset);
  }, []);
}
