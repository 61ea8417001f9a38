import { describe, expect, it } from 'vitest';

import { toHex } from '../../sdk/src/bytes.js';
import { inheritanceGuard } from '../../sdk/src/guard-builders.js';
import { encodeGuard } from '../../sdk/src/guard-nodes.js';
import { createEstatePlan, estateLetter } from '../../sdk/src/contracts/index.js';
import { createKeychain } from '../../sdk/src/keychain.js';
import { mnemonicToSeed } from '../../sdk/src/mnemonic.js';
import { automaticRun, extensions } from '../src/base/extensions.js';
import { readGuardCode, readRoleCode } from '../src/protect/roles.js';
import type { ProtectOptions } from '../src/protect/protections.js';
import { Wallet } from '../src/wallet.js';
import { FakeNode, guardWallet, otherAddress, PASSWORD } from './guard-fixture.js';
import { PHRASE_24, walletOptions } from './support.js';

// The other person's wallet: the keys behind otherAddress(n).
async function otherWallet(node: FakeNode): Promise<Wallet> {
  const w = await Wallet.open(walletOptions({ fetch: node.net.fetch as never, gapLimit: 20 }));
  await w.createVault({ password: PASSWORD, mnemonic: PHRASE_24, network: 'regtest' });
  return w;
}

describe('role codes', () => {
  const rows: Array<
    [string, Partial<ProtectOptions>, RegExp, string, (r: Record<string, unknown>) => Record<string, unknown>]
  > = [
    [
      'hold',
      { guardian: otherAddress(0) },
      /^crvn-guardian:v1:rcrvn1[^:]+:rcrvn1[^:]+:720:21600$/,
      'guardian',
      (p) => ({
        address: p.address,
        quarantineAddress: p.quarantineAddress,
        guardian: otherAddress(0),
        blocks: 720,
        quarantineBlocks: 21_600,
        label: 'Vault I guard',
      }),
    ],
    [
      'recovery',
      { helpers: [otherAddress(1), otherAddress(0)], k: 1 },
      /^crvn-helper:v1:rcrvn1[^:]+:1:2160:rcrvn1[^,]+,rcrvn1/,
      'helper',
      (p) => ({
        address: p.address,
        helpers: [otherAddress(1), otherAddress(0)],
        k: 1,
        blocks: 2160,
        label: 'Recovery I help',
      }),
    ],
    // A canceller's role is the quarantine it stops into, not the vault.
    [
      'cooling',
      { canceller: otherAddress(2) },
      /^crvn-canceller:v1:rcrvn1[^:]+:rcrvn1[^:]+:720:5040$/,
      'canceller',
      (p) => ({
        address: p.quarantineAddress,
        quarantineAddress: p.quarantineAddress,
        canceller: otherAddress(2),
        blocks: 720,
        label: 'Vault I can stop',
      }),
    ],
    [
      'estate',
      { heirs: [otherAddress(3)], idleDays: 10, vetoDays: 2 },
      /^crvn-estate:[A-Za-z0-9_-]+$/,
      'heir',
      (p) => ({
        address: p.address,
        helpers: [otherAddress(3)],
        k: 1,
        blocks: 1440,
        idleBlocks: 7200,
        label: 'Estate I may inherit',
      }),
    ],
  ];
  it.each(rows)(
    'a %s code round-trips into the other wallet as its role',
    async (kind, extra, form, roleKind, want) => {
      const { wallet, node } = await guardWallet();
      const { protection, code } = await wallet.protect({ kind: kind as ProtectOptions['kind'], ...extra });
      expect(code).toMatch(form);
      expect(wallet.protectionRoleCode(protection)).toBe(code);
      const other = await otherWallet(node);
      const role = await other.acceptProtectionRole(`  ${code}\n`);
      expect(role).toMatchObject({
        kind: roleKind,
        owner: protection.owner,
        account: 0,
        ...want(protection as unknown as Record<string, unknown>),
      });
      expect(role.id).toMatch(/^[0-9a-f]{32}$/);
      // Accepting the same vault again keeps one role, with the new label.
      await other.acceptProtectionRole(code, { label: '  Mum  ' });
      expect(other.protectionRoles()).toEqual([{ ...role, id: expect.any(String), label: 'Mum' }]);
      // The owner's own wallet is named nowhere in the code.
      await expect(wallet.acceptProtectionRole(code)).rejects.toThrow(
        `this code does not name any address of this account as ${roleKind}`,
      );
    },
  );

  it('gives an estate plan with a cooling-off vault and a canceller its second code', async () => {
    const { wallet, node } = await guardWallet();
    const { protection } = await wallet.protect({
      kind: 'estate',
      heirs: [otherAddress(3)],
      cooling: { canceller: otherAddress(2) },
    });
    const second = wallet.estateCancellerCode(protection)!;
    expect(second).toMatch(/^crvn-canceller:v1:/);
    const role = await (await otherWallet(node)).acceptProtectionRole(second);
    expect(role).toMatchObject({
      kind: 'canceller',
      address: protection.quarantineAddress,
      quarantineAddress: protection.quarantineAddress,
    });
    const plain = await wallet.protect({ kind: 'estate', heirs: [otherAddress(3)] });
    expect(wallet.estateCancellerCode(plain.protection)).toBeUndefined();
  });

  it('hands every other protection over as its guard', async () => {
    const { wallet } = await guardWallet();
    const { protection, code } = await wallet.protect({ kind: 'inheritance', heir: otherAddress(0), idleDays: 1 });
    expect(code).toBe(`crvn-guard:${protection.guard}`);
    expect(readGuardCode(`  CRVN-GUARD:${protection.guard.toUpperCase()} `)).toEqual({ guard: protection.guard });
    const cooling = await wallet.protect({ kind: 'cooling' });
    expect(cooling.code).toMatch(/^crvn-guard:[0-9a-f]+$/);
  });

  const owner = otherAddress(5);
  const refusals: Array<[string, string, string]> = [
    [
      'text',
      'hello',
      'invalid-export: not a guardian, helper, canceller or heir code (crvn-guardian:… / crvn-helper:… / crvn-canceller:… / crvn-estate:…)',
    ],
    ['a prefix in capitals', `CRVN-GUARDIAN:v1:${owner}:${otherAddress(6)}:7:7`, 'invalid-export'],
    ['a guardian code with a broken address', `crvn-guardian:v1:${owner}:rcrvn1qqqqbroken:7:7`, 'bad-address'],
    ['a guardian code of one party', `crvn-guardian:v1:${owner}:${owner}:7:7`, 'the guardian must be another address'],
    [
      'a hold of no blocks',
      `crvn-guardian:v1:${owner}:${otherAddress(6)}:0:7`,
      'hold and quarantine are 1..65535 blocks',
    ],
    [
      'a helper code with more helpers needed than named',
      `crvn-helper:v1:${owner}:3:10:${otherAddress(6)},,${otherAddress(7)}`,
      'helpers: 1 <= k <= n <= 8',
    ],
    ['a damaged letter', 'crvn-estate:!!', 'bad-letter: the letter is damaged'],
  ];
  it.each(refusals)('refuses %s', (_what, code, message) => {
    expect(() => readRoleCode(code, 'regtest')).toThrow(message);
  });

  it('refuses a letter of another network and guard codes that are not hex', () => {
    const main = createKeychain(mnemonicToSeed(PHRASE_24), { network: 'mainnet', account: 0 });
    const plan = createEstatePlan({
      network: 'mainnet',
      owner: main.lock(0, 0),
      heirs: [main.lock(1, 0)],
      idleBlocks: 10,
      vetoBlocks: 5,
    });
    expect(() => readRoleCode(estateLetter(plan), 'regtest')).toThrow('bad-letter: the letter is for mainnet');
    for (const bad of ['crvn-guard:xyz', 'crvn-guard:abc', 'crvn-guard:', 'guard:abcd']) {
      expect(() => readGuardCode(bad)).toThrow('invalid-export: not a protection code (crvn-guard:…)');
    }
  });

  it('forgets a role and says so', async () => {
    const { wallet, node } = await guardWallet();
    const { code } = await wallet.protect({ kind: 'hold', guardian: otherAddress(0) });
    const other = await otherWallet(node);
    const role = await other.acceptProtectionRole(code);
    const reasons: string[] = [];
    other.on('change', (e) => reasons.push(e.reason));
    await other.removeProtectionRole(role.id);
    expect(other.protectionRoles()).toEqual([]);
    expect(reasons).toEqual(['settings']);
    await expect(other.startRecovery(role.id, otherAddress(9))).rejects.toThrow(
      'recall-not-found: no such recovery role',
    );
  });

  it('claims an inheritance only for an account its guard names', async () => {
    const { wallet } = await guardWallet();
    const stranger = createKeychain(mnemonicToSeed(PHRASE_24), { network: 'regtest', account: 3 });
    const guard = inheritanceGuard({ owner: stranger.lock(0, 0), heir: stranger.lock(1, 0), idleBlocks: 5 });
    await expect(wallet.prepareInheritanceClaim(`crvn-guard:${toHex(encodeGuard(guard))}`)).rejects.toThrow(
      'recall-not-found: this plan does not name any address of this account',
    );
  });

  it('words the guardian invitation', async () => {
    const { wallet } = await guardWallet();
    expect(wallet.guardianInvitationText('https://g.example')).toBe(
      'Would you be my guardian for my Corvane savings? Open https://g.example, create your guardian key and send me the guardian address it shows. You will see my payments before they leave and can stop a scam; you can never take my money.',
    );
  });
});

describe('the automatic run', () => {
  it('never starts a run before the one before it ended', async () => {
    const { wallet, node } = await guardWallet();
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const order: string[] = [];
    const first = automaticRun(wallet.ctx, async () => {
      order.push('first start');
      await held;
      order.push('first end');
    });
    // The run a new tip starts, and one the screens ask for, both wait.
    const before = node.net.requests.length;
    const client = (await import('../src/base/network.js')).checkedClient;
    const c = await client(wallet.ctx);
    const afterClient = node.net.requests.length;
    const tipRun = extensions(wallet.ctx).autoClaim!(c, 0, 100).then(() => order.push('tip run'));
    // (this fake node answers no listing: the run fails, after its turn)
    const asked = wallet
      .autoCollectProtected()
      .catch(() => undefined)
      .then(() => order.push('asked run'));
    for (let i = 0; i < 20; i++) await Promise.resolve();
    expect(order).toEqual(['first start']);
    expect(node.net.requests.length).toBe(afterClient);
    expect(afterClient).toBeGreaterThanOrEqual(before);
    release();
    await Promise.all([first, tipRun, asked]);
    expect(order).toEqual(['first start', 'first end', 'tip run', 'asked run']);
  });

  it('does nothing while the wallet is locked', async () => {
    const { wallet, node } = await guardWallet();
    wallet.lock();
    const before = node.net.requests.length;
    expect(await wallet.autoCollectProtected()).toEqual([]);
    expect(node.net.requests.length).toBe(before);
  });
});
