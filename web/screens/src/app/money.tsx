// Amounts that honour discreet mode, and the coloured discs of coins and accounts.
import { formatAmount, formatSignedAmount, NATIVE_ASSET_HEX } from '../../../engine/src/index';
import { useDiscreet } from './providers';

export const HIDDEN = '••••••';

export function Money({
  value,
  decimals,
  ticker,
  sign,
  tone,
}: {
  value: bigint | number;
  decimals: number;
  ticker?: string;
  sign?: boolean;
  tone?: boolean;
}) {
  const { discreet } = useDiscreet();
  if (discreet) {
    return (
      <span className="money" aria-label="Hidden amount">
        {HIDDEN}
        {ticker ? <span className="ticker"> {ticker}</span> : null}
      </span>
    );
  }
  const text = sign ? formatSignedAmount(value, decimals) : formatAmount(value, decimals);
  const dot = text.indexOf('.');
  const strong = dot < 0 ? text : text.slice(0, dot + 3);
  const dim = dot < 0 ? '' : text.slice(dot + 3);
  const v = BigInt(value);
  const cls = ['money', tone && v < 0n && 'money-neg', tone && v > 0n && 'money-pos'].filter(Boolean).join(' ');
  return (
    <span className={cls} aria-label={ticker ? `${text} ${ticker}` : text}>
      <span className="money-main">{strong}</span>
      {dim ? <span className="money-dim">{dim}</span> : null}
      {ticker ? <span className="ticker"> {ticker}</span> : null}
    </span>
  );
}

export function avatarHue(seed: string): number {
  let h = 0;
  for (let i = 0; i < seed.length; i++) h = (h * 31 + seed.charCodeAt(i)) % 360;
  return h;
}

export function avatarLetters(asset: string, ticker?: string, initials?: string): string {
  if (initials) return initials;
  if (asset === NATIVE_ASSET_HEX) return 'C';
  const clean = (ticker || asset)
    .replace(/[^A-Za-z0-9]/g, '')
    .slice(0, 2)
    .toUpperCase();
  return clean || '?';
}

export function Avatar({
  asset,
  ticker,
  size = 32,
  initials,
}: {
  asset: string;
  ticker?: string;
  size?: number;
  initials?: string;
}) {
  const letters = avatarLetters(asset, ticker, initials);
  const h = avatarHue(asset);
  const background =
    asset === NATIVE_ASSET_HEX
      ? 'linear-gradient(135deg, #2f8fd8, #1f5fb8)'
      : `linear-gradient(135deg, hsl(${h}, 62%, 44%), hsl(${(h + 32) % 360}, 66%, 54%))`;
  return (
    <span
      className="avatar"
      aria-hidden="true"
      style={{
        width: size,
        height: size,
        background,
        fontSize: size * ([...letters].length > 1 ? 0.36 : 0.44),
      }}
    >
      {letters}
    </span>
  );
}
