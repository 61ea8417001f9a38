// The texts and form rules of the Protect section: durations in blocks, the
// rule line of each protection, the form values that kinds share, and the
// options the form hands to the engine.
import {
  formatAmount,
  PROTECTION_TEMPLATES,
  shortenMiddle,
  type ProtectionKind,
  type ProtectionTemplate,
} from '../../../engine/src/index';
import type { ProtectOptions } from '../../../engine/src/index';
import type { Amount } from '../wallet-api';

export const DEFAULT_SPACING = 120;
const NETWORK_PREFIXES: Record<string, string> = { mainnet: 'crvn', testnet: 'tcrvn', regtest: 'rcrvn' };

// The address prefix of the wallet's network, for placeholders.
export function addressPrefix(wallet: { network: { name: string }; networkInfo?: { hrp?: string } }): string {
  return wallet.networkInfo?.hrp ?? NETWORK_PREFIXES[wallet.network.name] ?? 'crvn';
}

export const spacingOf = (wallet: { networkInfo?: { targetSpacing?: number } }): number => {
  const s = wallet.networkInfo?.targetSpacing;
  return typeof s === 'number' && s > 0 ? s : DEFAULT_SPACING;
};

export const plural = (n: number, word: string, ending = 's') => `${n} ${word}${n === 1 ? '' : ending}`;
export const crvn = (v: Amount | string | undefined) => formatAmount(BigInt(v ?? 0), 8, 'CRVN');
export const short8 = (text: string | undefined) => shortenMiddle(text ?? '', 8);

// Whole days from a day up, hours below.
export function durationText(blocks: number, spacing = DEFAULT_SPACING): string {
  const seconds = blocks * spacing;
  const days = seconds / 86_400;
  if (days >= 1) return plural(Math.round(days), 'day');
  return `${Math.max(1, Math.round(seconds / 3600))} h`;
}

export const KIND_ICONS: Record<ProtectionKind, string> = {
  hold: 'shield',
  cooling: 'clock',
  recovery: 'key',
  savings: 'lock',
  estate: 'issuer',
  inheritance: 'wallet',
  agent: 'bolt',
  delegating: 'apps',
};

export function templateOf(kind: string): ProtectionTemplate | undefined {
  return PROTECTION_TEMPLATES.find((t) => t.kind === kind);
}

// What the screens read of a protection record, with the figures they add.
export interface ProtectionView {
  id: string;
  kind: ProtectionKind;
  label: string;
  address: string;
  owner?: string;
  guardian?: string;
  holdBlocks?: number;
  coolBlocks?: number;
  canceller?: string;
  only?: string[];
  helpers?: string[];
  k?: number;
  waitBlocks?: number;
  heirs?: string[];
  idleBlocks?: number;
  vetoBlocks?: number;
  heir?: string;
  agent?: string;
  perTx?: string;
  allowed?: string[];
  quarantineAddress?: string;
}

// An estate plan's own spends wait when it has a cooling-off vault.
export const estateCools = (p: ProtectionView) =>
  p.kind === 'estate' && (p.coolBlocks !== undefined || p.quarantineAddress !== undefined);
export const hasQuarantine = (p: ProtectionView) => p.kind === 'hold' || p.kind === 'cooling' || estateCools(p);

export function ruleText(p: ProtectionView, spacing = DEFAULT_SPACING): string | undefined {
  const d = (b: number | undefined) => durationText(b ?? 0, spacing);
  switch (p.kind) {
    case 'savings':
      return `Up to ${crvn(p.perTx)} per payment; more needs the recovery phrase`;
    case 'inheritance':
      return `Heir ${short8(p.heir)} after ${p.idleBlocks ?? 0} idle blocks`;
    case 'agent':
      return `Agent ${short8(p.agent)}: ${crvn(p.perTx)} per payment to ${plural(p.allowed?.length ?? 0, 'payee')}`;
    case 'hold':
      return `Every payment waits ${d(p.holdBlocks)}; ${short8(p.guardian)} can stop it`;
    case 'recovery':
      return `${p.k ?? 0} of ${p.helpers?.length ?? 0} helpers can move it to a new wallet; you can cancel for ${d(p.waitBlocks)}`;
    case 'estate': {
      const n = p.heirs?.length ?? 0;
      let t = `${p.k ?? 0} of ${plural(n, 'heir')} can claim after ${d(p.idleBlocks)} without a move; you can veto for ${d(p.vetoBlocks)}`;
      if (estateCools(p)) {
        t += `. Every spend waits ${d(p.coolBlocks)}`;
        if (p.canceller) t += ` and ${short8(p.canceller)} can stop it`;
      }
      return t;
    }
    case 'cooling': {
      const who = p.canceller ? `you or ${short8(p.canceller)}` : 'you';
      let t = `Nothing moves at once: every spend waits ${d(p.coolBlocks)}, and ${who} can stop it`;
      const only = p.only?.length ?? 0;
      if (only > 0) t += `; only to ${only} of your own address${only === 1 ? '' : 'es'}`;
      return t;
    }
    default:
      return undefined;
  }
}

export interface EstateStatus {
  nextOpensIn?: number;
  heirsCanClaim: boolean;
  refreshDue: boolean;
}

export function estateText(s: EstateStatus, spacing = DEFAULT_SPACING): { text: string; warn: boolean } {
  if (s.heirsCanClaim) return { text: 'Your heirs can start a claim now. Refresh to restart the clock.', warn: true };
  if (s.nextOpensIn === undefined) return { text: 'Send coins here to put them under the plan.', warn: false };
  const t = `Your heirs can start a claim in ${durationText(s.nextOpensIn, spacing)} if the coins don't move.`;
  return { text: s.refreshDue ? `${t} Refresh soon.` : t, warn: true };
}

export interface Quarantine {
  balance: Amount;
  releasable: boolean;
  releasableAt?: number;
}

export function quarantineText(p: ProtectionView, q: Quarantine): string[] | undefined {
  if (BigInt(q.balance) <= 0n) return undefined;
  const cooling = p.kind !== 'hold';
  const first = cooling ? `Stopped spends: ${crvn(q.balance)}.` : `Stopped by your guardian: ${crvn(q.balance)}.`;
  if (q.releasable) return [first, 'You can move it back into the vault.'];
  const at = q.releasableAt !== undefined ? String(q.releasableAt) : '…';
  return [first, `You can move it back from block ${at}${cooling ? '' : ', or sooner together with your guardian'}.`];
}

export const SPEND_LABEL = (kind: string) => (kind === 'hold' ? 'Pay' : 'Spend');

// The label of the copy button of a protection's role code, if it has one.
export function codeLabel(p: ProtectionView): string | undefined {
  switch (p.kind) {
    case 'inheritance':
      return 'Copy heir code';
    case 'agent':
    case 'delegating':
      return 'Copy agent code';
    case 'hold':
      return 'Copy guardian code';
    case 'recovery':
      return 'Copy helper code';
    case 'cooling':
      return p.canceller ? 'Copy canceller code' : undefined;
    case 'estate':
      return "Copy heirs' letter";
    default:
      return undefined;
  }
}

export const WHOM: Record<ProtectionKind, string> = {
  estate:
    'each heir. They accept it in their wallet under Protect; keep a copy with your will (it holds no keys, only the rules)',
  inheritance: 'the heir',
  agent: "the agent's operator",
  hold: 'your guardian. They add it in Corvane Guardian, or accept it in their wallet under Protect',
  recovery: 'each helper. They accept it in their wallet under Protect',
  cooling: 'your canceller. They accept it in their wallet under Protect',
  delegating: "the agent's operator. Its SDK opens sub-agent pockets from it",
  savings: '',
};

// The share step after creation: none after a recovery phrase, none for a
// cooling vault whose code is not a canceller's, none without a code.
export function shareCode(kind: ProtectionKind, code: string, phraseShown: boolean): string | undefined {
  if (phraseShown || !code) return undefined;
  if (kind === 'cooling' && !code.startsWith('crvn-canceller:')) return undefined;
  return code.length > 96 ? `${code.slice(0, 96)}…` : code;
}

export function spendInfo(p: ProtectionView, spacing = DEFAULT_SPACING): string | undefined {
  if (p.kind === 'hold') {
    return `The payment waits ${durationText(p.holdBlocks ?? 0, spacing)} before the payee can collect it. Your guardian can stop it during that time.`;
  }
  if (p.kind === 'cooling' || estateCools(p)) {
    const who = p.canceller ? 'Until then you or your canceller can stop it.' : 'Until then you can stop it.';
    return `The payee gets it after ${durationText(p.coolBlocks ?? 0, spacing)}. ${who} Nothing leaves this vault at once.`;
  }
  if (p.kind === 'estate') {
    return 'You spend from your estate plan as usual. Change returns to the plan; coins that move restart their idle clock.';
  }
  return undefined;
}

// ---- the add form

// One set of values for every kind but the estate plan, which keeps its own
// idle, veto, cooling and canceller values.
export interface FormValues {
  guardian: string;
  holdDays: number;
  coolDays: number;
  canceller: string;
  only: string;
  helpers: string;
  helpersK: string;
  waitDays: number;
  perTx: string;
  heir: string;
  idleDays: string;
  agent: string;
  allowed: string;
  childMax: string;
  heirs: string;
  heirsK: string;
  estate: { idleDays: number; vetoDays: number; cooling: boolean; coolDays: number; canceller: string };
}

export const initialForm = (): FormValues => ({
  guardian: '',
  holdDays: 1,
  coolDays: 1,
  canceller: '',
  only: '',
  helpers: '',
  helpersK: '2',
  waitDays: 3,
  perTx: '',
  heir: '',
  idleDays: '90',
  agent: '',
  allowed: '',
  childMax: '',
  heirs: '',
  heirsK: '1',
  estate: { idleDays: 90, vetoDays: 7, cooling: true, coolDays: 1, canceller: '' },
});

export const addressList = (text: string) => text.split(/[\s,]+/).filter((a) => a !== '');
const positive = (text: string) => {
  const n = Number(text);
  return Number.isInteger(n) && n > 0 ? n : undefined;
};

// The engine's options for creating a protection of this kind from the form.
export function protectOptions(kind: ProtectionKind, f: FormValues): ProtectOptions {
  switch (kind) {
    case 'hold':
      return { kind, guardian: f.guardian.trim(), holdDays: f.holdDays };
    case 'estate':
      return {
        kind,
        heirs: addressList(f.heirs),
        k: positive(f.heirsK) ?? 1,
        idleDays: f.estate.idleDays,
        vetoDays: f.estate.vetoDays,
        ...(f.estate.cooling
          ? {
              cooling: {
                coolDays: f.estate.coolDays,
                ...(f.estate.canceller.trim() ? { canceller: f.estate.canceller.trim() } : {}),
              },
            }
          : {}),
      };
    case 'cooling':
      return {
        kind,
        coolDays: f.coolDays,
        ...(f.canceller.trim() ? { canceller: f.canceller.trim() } : {}),
        only: addressList(f.only),
      };
    case 'recovery': {
      const k = positive(f.helpersK);
      return { kind, helpers: addressList(f.helpers), ...(k !== undefined ? { k } : {}), waitDays: f.waitDays };
    }
    case 'savings':
      return { kind, perTx: f.perTx.trim() };
    case 'inheritance':
      return { kind, heir: f.heir.trim(), idleDays: Number(f.idleDays) };
    case 'agent':
      return { kind, agent: f.agent.trim(), perTx: f.perTx.trim(), allowed: addressList(f.allowed) };
    case 'delegating':
      return {
        kind,
        agent: f.agent.trim(),
        perTx: f.perTx.trim(),
        childMax: f.childMax.trim(),
        allowed: addressList(f.allowed),
      };
  }
}

// ---- roles and payments of others

export interface RoleView {
  id: string;
  kind: 'guardian' | 'canceller' | 'heir' | 'helper' | string;
  label: string;
  owner: string;
  blocks: number;
  k?: number;
  helpers?: string[];
  idleBlocks?: number;
}

export const ROLE_ICONS: Record<string, string> = { heir: 'issuer', helper: 'key' };

export function roleText(r: RoleView, spacing = DEFAULT_SPACING): string {
  const n = r.helpers?.length ?? 0;
  switch (r.kind) {
    case 'heir':
      return `You are an heir of ${r.owner}: ${r.k ?? 0} of ${n} heirs can claim once the coins sit idle ${durationText(r.idleBlocks ?? 0, spacing)}; the owner can veto for ${durationText(r.blocks, spacing)}`;
    case 'helper':
      return `${r.k ?? 0} of ${n} helpers can move ${r.owner}'s savings to a new wallet`;
    default:
      return `You can stop spends from ${short8(r.owner)}'s vault during their ${durationText(r.blocks, spacing)} wait`;
  }
}

export interface CheckView {
  txid: string;
  kind: string;
  amount: Amount;
  payee?: string;
  vaultLabel?: string;
  memo?: string;
  blocksLeft?: number;
  needsCode?: boolean;
  owner?: string;
  [key: string]: unknown;
}

export function checkLine(c: CheckView): string {
  const memo = c.memo ? ` · “${c.memo}”` : '';
  return `to ${short8(c.payee)} from ${c.vaultLabel || 'a vault you guard'}${memo}`;
}

export const blocksLeftText = (n: number | undefined) => `${plural(n ?? 0, 'block')} left`;

export const needsCodeText = (kind: string) =>
  `Accept this vault’s ${kind === 'cooling' ? 'canceller' : 'guardian'} code to stop it`;

export const alarmText = (a: CheckView) =>
  `${crvn(a.amount)} leaving to ${short8(a.payee)} · ${plural(a.blocksLeft ?? 0, 'block')} left to stop it`;

// The dispute an arbiter looks up.
export interface DisputeView {
  kind: string;
  role: string;
  amount: Amount;
  buyer?: string;
  seller?: string;
  open: boolean;
  blocksLeft?: number;
  [key: string]: unknown;
}

export const NOT_ARBITER = 'this wallet is not the arbiter of that payment';

export function disputeLines(d: DisputeView): string[] {
  const head = `${formatAmount(BigInt(d.amount), 8)} CRVN from ${short8(d.buyer)} to ${short8(d.seller)}.`;
  if (!d.open) return [head, 'Already settled.'];
  const left = d.blocksLeft ?? 0;
  if (left > 0) return [head, `${left} blocks left to rule for the buyer.`];
  return [head, 'The dispute window has ended: you can only rule for the seller.'];
}

export const kindTitle = (kind: string) => templateOf(kind)?.title ?? kind;
