// Roles other people hand this wallet: a role code carries the rules of
// someone's protection (never a key). Pasted here, it is checked to name one
// of this account's addresses, the protection's addresses are rebuilt from
// it, and the role is remembered so that this wallet can act on it: helpers
// start a recovery move, heirs an estate claim, an heir an inheritance claim;
// guardians and cancellers stop payments in flight.
import type { NetworkName } from '../../sdk/src/networks.js';

import type { WalletContext } from './context.js';
import { WalletError } from './errors.js';
import type { PstPreview } from './protections.js';
import type { ProtectionRecord } from './protections.js';
import type { PreparedTx } from './send.js';

export const ROLE_KINDS = ['guardian', 'helper', 'canceller', 'heir'] as const;
export type RoleKind = (typeof ROLE_KINDS)[number];

export const DEFAULT_ROLE_LABELS: Readonly<Record<RoleKind, string>> = Object.freeze({
  guardian: 'Vault I guard',
  canceller: 'Vault I can stop',
  heir: 'Estate I may inherit',
  helper: 'Recovery I help',
});

// A type rather than an interface: the screens read it as a plain record.
export type ProtectionRole = {
  id: string;
  kind: RoleKind;
  // The hold vault, the recoverable address, the cooling vault's quarantine
  // or the estate plan's address.
  address: string;
  owner: string;
  account: number;
  label: string;
  createdAt: number;
  guardian?: string;
  canceller?: string;
  // The helpers of a recovery, or the heirs of an estate.
  helpers?: string[];
  k?: number;
  // Hold, wait, cooling or veto blocks.
  blocks: number;
  quarantineBlocks?: number;
  quarantineAddress?: string;
  quarantineId?: string;
  idleBlocks?: number;
  letter?: string;
};

export type RoleFields = Omit<ProtectionRole, 'id' | 'account' | 'label' | 'createdAt'>;

// A contract transaction this wallet starts and others may co-sign: its
// preview, and the PST text to hand back to `signProtectionPst` with the
// preview's id to sign (and broadcast once the signatures suffice).
export type RolePreview = PstPreview & { pst: string };

export const GUARDIAN_SITE_URL = 'https://guardian.corvane.org';

const notBuilt = (): never => {
  throw new WalletError('recall-unavailable', 'not built yet');
};

export function protectionRoleCode(_ctx: WalletContext, _record: ProtectionRecord): string {
  return notBuilt();
}

export function estateCancellerCode(_ctx: WalletContext, _record: ProtectionRecord): string | undefined {
  return notBuilt();
}

export function guardCode(_record: Pick<ProtectionRecord, 'guard'>): string {
  return notBuilt();
}

export function readGuardCode(_text: string): { guard: string } {
  return notBuilt();
}

export function readRoleCode(_code: string, _network: NetworkName): RoleFields {
  return notBuilt();
}

export function protectionRoles(_ctx: WalletContext): ProtectionRole[] {
  return notBuilt();
}

export async function acceptProtectionRole(
  _ctx: WalletContext,
  _code: string,
  _options: { account?: number; label?: string } = {},
): Promise<ProtectionRole> {
  return notBuilt();
}

export async function removeProtectionRole(_ctx: WalletContext, _id: string): Promise<void> {
  return notBuilt();
}

export async function startRecovery(
  _ctx: WalletContext,
  _roleId: string,
  _newAddress: string,
  _options: { feeRate?: bigint | number } = {},
): Promise<RolePreview> {
  return notBuilt();
}

export async function startEstateClaim(
  _ctx: WalletContext,
  _roleId: string,
  _heirAddress: string,
  _options: { feeRate?: bigint | number } = {},
): Promise<RolePreview> {
  return notBuilt();
}

export async function estateRoleStatus(
  _ctx: WalletContext,
  _roleId: string,
): Promise<{ balance: bigint; heirsCanClaim: boolean; nextOpensIn?: number; blockSeconds: number }> {
  return notBuilt();
}

export async function prepareInheritanceClaim(
  _ctx: WalletContext,
  _code: string,
  _options: { account?: number; feeRate?: bigint | number } = {},
): Promise<PreparedTx> {
  return notBuilt();
}

export function guardianInvitationText(url: string = GUARDIAN_SITE_URL): string {
  return `Would you be my guardian for my Corvane savings? Open ${url}, create your guardian key and send me the guardian address it shows. You will see my payments before they leave and can stop a scam; you can never take my money.`;
}
