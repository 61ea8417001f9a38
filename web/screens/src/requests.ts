// Payment requests as the wallet writes and reads them:
// "corvane:{address}?amount={amount}&asset={ticker or asset id}".
import { isValidAddress, isValidTicker } from '../../sdk/src/address';
import { isPositiveAmount } from './money-rules';

export interface PaymentRequestInfo {
  type: 'on-chain';
  address: string;
  amount?: string;
  asset?: string;
}

const ASSET_ID = /^[0-9a-f]{64}$/;

// Two to ten capitals or digits, starting with a letter.
export const isTicker = (t: string) => /^[A-Z]/.test(t) && isValidTicker(t);

export class RequestError extends Error {}

export function readPaymentRequest(link: string, network: string): PaymentRequestInfo {
  const text = link.trim();
  if (/^duvuvevovo:/i.test(text)) throw new RequestError('instant invoice');
  const m = /^corvane:([^?#]+)(?:\?([^#]*))?$/i.exec(text);
  if (!m) throw new RequestError('Invalid payment request');
  const address = decodeURIComponent(m[1]!);
  if (!isValidAddress(address, network)) throw new RequestError(`Invalid payment request: not a ${network} address`);
  const info: PaymentRequestInfo = { type: 'on-chain', address };
  for (const part of (m[2] ?? '').split('&').filter(Boolean)) {
    const eq = part.indexOf('=');
    const key = eq < 0 ? part : part.slice(0, eq);
    const value = eq < 0 ? '' : decodeURIComponent(part.slice(eq + 1));
    if (key === 'amount') {
      if (!isPositiveAmount(value)) throw new RequestError('Invalid payment request: the amount is not a positive number');
      info.amount = value;
    } else if (key === 'asset') {
      if (!isTicker(value) && !ASSET_ID.test(value)) throw new RequestError('Invalid payment request: unknown asset form');
      info.asset = value;
    }
  }
  return info;
}

export function writePaymentRequest(address: string, amount: string, ticker?: string): string {
  return `corvane:${address}?amount=${amount}${ticker ? `&asset=${ticker}` : ''}`;
}
