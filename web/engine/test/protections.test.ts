import { describe, expect, it } from 'vitest';

import { addressToLock, lockToAddress } from '../../sdk/src/address.js';
import { toBase64, toHex } from '../../sdk/src/bytes.js';
import { buildGuardSpend, contractPst } from '../../sdk/src/contracts/index.js';
import { decodeGuard, Guard, guardLock } from '../../sdk/src/guard-nodes.js';
import { encodePst, decodePst } from '../../sdk/src/pst.js';
import { pstSign } from '../../sdk/src/pst-ops.js';
import { NATIVE_ASSET } from '../../sdk/src/transaction.js';
import { fromBase64 } from '../../sdk/src/bytes.js';
import { blocksFor } from '../src/protect/guard-spend.js';
import type { ProtectOptions } from '../src/protect/protections.js';
import { json } from '../../../testing/web/fake-fetch.js';
import { guardWallet, otherAddress, otherKeys, otherLock, ownLock, PASSWORD } from './guard-fixture.js';

const ownAddress = (wallet: Awaited<ReturnType<typeof guardWallet>>['wallet'], i = 0) =>
  lockToAddress(ownLock(wallet, i), 'regtest');

describe('block counts from days', () => {
  const rows: Array<[number, number]> = [
    [0, 1],
    [1, 720],
    [0.5, 360],
    [30, 21_600],
    [91.02, 65_534],
    [100, 65_535],
  ];
  it.each(rows)('%s days is %s blocks on a 120-second network', async (days, blocks) => {
    const { wallet } = await guardWallet();
    expect(blocksFor(wallet.ctx, days)).toBe(blocks);
  });
});

describe('creating protections', () => {
  const defaults: Array<[string, Partial<ProtectOptions>, Record<string, unknown>]> = [
    ['hold', { guardian: otherAddress(0) }, { holdBlocks: 720, quarantineBlocks: 21_600, label: 'Family protection' }],
    ['cooling', {}, { coolBlocks: 720, quarantineBlocks: 5_040, label: 'Cooling-off vault' }],
    [
      'recovery',
      { helpers: [otherAddress(0), ' ', otherAddress(1)] },
      { waitBlocks: 2_160, k: 2, label: 'Recoverable savings' },
    ],
    ['estate', { heirs: [otherAddress(0)] }, { idleBlocks: 64_800, vetoBlocks: 5_040, k: 1, label: 'Estate plan' }],
    [
      'estate',
      { heirs: [otherAddress(0)], cooling: {} },
      { idleBlocks: 64_800, vetoBlocks: 5_040, coolBlocks: 720, quarantineBlocks: 5_040 },
    ],
    ['inheritance', { heir: otherAddress(0), idleDays: 90 }, { idleBlocks: 64_800, label: 'Inheritance plan' }],
    [
      'agent',
      { agent: otherAddress(0), perTx: '0.5', allowed: [otherAddress(1)] },
      { perTx: '50000000', label: 'Agent budget' },
    ],
    [
      'delegating',
      { agent: otherAddress(0), perTx: '1', childMax: '0.25' },
      { perTx: '100000000', childMax: '25000000', label: 'Delegating agent budget' },
    ],
  ];
  it.each(defaults)('%s with the defaults', async (kind, extra, want) => {
    const { wallet } = await guardWallet();
    const { protection } = await wallet.protect({ kind: kind as ProtectOptions['kind'], ...extra });
    expect(protection).toMatchObject({ kind, account: 0, ...want });
    expect(protection.id).toMatch(/^[0-9a-f]{32}$/);
    // The address is the guard's own commitment.
    const guard = decodeGuard(protection.guard, kind === 'delegating');
    const lock = addressToLock(protection.address, 'regtest');
    expect(lock.kind).toBe(kind === 'delegating' ? 18 : 16);
    if (kind !== 'delegating') expect(toHex(guardLock(guard).payload)).toBe(toHex(lock.payload));
    expect(wallet.protections().map((p) => p.id)).toEqual([protection.id]);
    expect(wallet.protectionById(protection.id)).toEqual(protection);
  });

  const self: Array<[string, (own: string) => Partial<ProtectOptions>, string]> = [
    ['hold', (own) => ({ guardian: own }), 'the guardian must be someone else (or another device), not this wallet'],
    [
      'cooling',
      (own) => ({ canceller: own }),
      'the canceller must be someone else (or another device), not this wallet',
    ],
    [
      'recovery',
      (own) => ({ helpers: [otherAddress(0), own] }),
      'helpers must be other people or devices, not this wallet',
    ],
    ['estate', (own) => ({ heirs: [own] }), 'heirs must be other people, not this wallet'],
    [
      'estate',
      (own) => ({ heirs: [otherAddress(0)], cooling: { canceller: own } }),
      'the canceller must be someone else (or another device), not this wallet',
    ],
  ];
  it.each(self)('%s refuses the wallet itself in a role', async (kind, opts, text) => {
    const { wallet } = await guardWallet();
    await expect(
      wallet.protect({ kind: kind as ProtectOptions['kind'], ...opts(ownAddress(wallet, 1)) }),
    ).rejects.toThrow(`invalid-address: ${text}`);
    expect(wallet.protections()).toEqual([]);
  });

  const payees = Array.from({ length: 17 }, (_, i) => otherAddress(i + 1));
  const counts: Array<['agent' | 'delegating', number, string | null]> = [
    ['agent', 0, 'an agent budget allows 1 to 16 payees'],
    ['agent', 1, null],
    ['agent', 16, null],
    ['agent', 17, 'an agent budget allows 1 to 16 payees'],
    ['delegating', 0, null],
    ['delegating', 16, null],
    ['delegating', 17, 'at most 16 payees'],
  ];
  it.each(counts)('%s with %s payees', async (kind, n, error) => {
    const { wallet } = await guardWallet();
    const run = wallet.protect({
      kind,
      agent: otherAddress(0),
      perTx: '1',
      childMax: '0.5',
      allowed: payees.slice(0, n),
    });
    if (error) await expect(run).rejects.toThrow(error);
    else expect((await run).protection.kind).toBe(kind);
  });

  it('needs the upgrades each kind relies on', async () => {
    const { wallet, node, options } = await guardWallet();
    node.active.delete('delegation');
    await expect(
      wallet.protect({ kind: 'delegating', agent: otherAddress(0), perTx: '1', childMax: '1' }),
    ).rejects.toThrow(
      'recall-unavailable: delegated pockets need the delegation upgrade, which is not active on this network yet',
    );
    node.active.delete('windows');
    await expect(wallet.protect({ kind: 'hold', guardian: otherAddress(0) })).rejects.toThrow(
      'recall-unavailable: this protection needs the windows upgrade, which is not active on this network yet',
    );
    node.active.clear();
    options.scheduler.jump(600_000);
    await expect(wallet.protect({ kind: 'savings', perTx: '1' })).rejects.toThrow(
      'recall-unavailable: protections need the guards upgrade, which is not active on this network yet',
    );
  });

  it('reads every typed address for this network', async () => {
    const { wallet } = await guardWallet();
    await expect(wallet.protect({ kind: 'hold', guardian: 'not an address' })).rejects.toThrow(
      'invalid-address: not a regtest address: not an address',
    );
    await expect(
      wallet.protect({ kind: 'agent', agent: otherAddress(0), perTx: '0', allowed: [otherAddress(1)] }),
    ).rejects.toThrow('invalid-amount');
  });

  it('returns the savings phrase once and never stores it', async () => {
    const { wallet, options } = await guardWallet();
    const { protection, recoveryPhrase } = await wallet.protect({ kind: 'savings', perTx: '2' });
    expect(recoveryPhrase!.split(' ')).toHaveLength(24);
    expect(JSON.stringify([...options.storage.data.values()])).not.toContain(
      recoveryPhrase!.split(' ').slice(0, 4).join(' '),
    );
    expect(JSON.stringify(wallet.protectionById(protection.id))).not.toContain(recoveryPhrase!.split(' ')[0]!);
    expect(protection.perTx).toBe('200000000');
  });

  it('hides cooling vaults and estate plans with one under the duress password', async () => {
    const { wallet } = await guardWallet();
    const hold = (await wallet.protect({ kind: 'hold', guardian: otherAddress(0) })).protection;
    const cool = (await wallet.protect({ kind: 'cooling' })).protection;
    const estate = (await wallet.protect({ kind: 'estate', heirs: [otherAddress(0)], cooling: {} })).protection;
    await wallet.setDuressPassword(PASSWORD, 'duress password');
    wallet.lock();
    await wallet.unlock('duress password');
    expect(wallet.isDuress).toBe(true);
    expect(wallet.protections().map((p) => p.id)).toEqual([hold.id]);
    expect(() => wallet.protectionById(cool.id)).toThrow('recall-not-found: no such protection on this network');
    expect(() => wallet.protectionById(estate.id)).toThrow('recall-not-found');
  });

  it('forgets a protection on removal', async () => {
    const { wallet } = await guardWallet();
    const p = (await wallet.protect({ kind: 'savings', perTx: '1' })).protection;
    await wallet.removeProtection(p.id);
    expect(wallet.protections()).toEqual([]);
    expect(() => wallet.protectionById(p.id)).toThrow('recall-not-found');
  });
});

describe('spending out of a protection', () => {
  it('sweeps an inheritance back to itself less the fee, and refuses a balance below the fee', async () => {
    const { wallet, node } = await guardWallet();
    const p = (await wallet.protect({ kind: 'inheritance', heir: otherAddress(0), idleDays: 30 })).protection;
    node.setUtxos(p.address, [
      { txid: '11'.repeat(32), vout: 0, amount: 70_000n, height: 90 },
      { txid: '22'.repeat(32), vout: 1, amount: 30_000n, height: 95 },
      { txid: '33'.repeat(32), vout: 0, amount: 5n, height: 95, spent_in_mempool: true },
    ]);
    expect(await wallet.protectionBalance(p.id)).toBe(100_000n);
    const sweep = await wallet.prepareProtectedSend(p.id, { sweep: true, to: 'self' });
    expect(sweep.tx.outputs).toHaveLength(1);
    expect(lockToAddress(sweep.tx.outputs[0]!.lock, 'regtest')).toBe(p.address);
    expect(sweep.tx.outputs[0]!.amount + sweep.preview.fee).toBe(100_000n);
    expect(sweep.preview.fee).toBeGreaterThan(0n);
    node.setUtxos(p.address, [{ txid: '11'.repeat(32), vout: 0, amount: 300n, height: 90 }]);
    await expect(wallet.prepareProtectedSend(p.id, { sweep: true, to: 'self' })).rejects.toThrow(
      'invalid-amount: the balance is smaller than the fee to move it',
    );
    node.setUtxos(p.address, []);
    await expect(wallet.prepareProtectedSend(p.id, { sweep: true })).rejects.toThrow(
      'invalid-amount: nothing confirmed at this address yet',
    );
  });

  it('refuses a node fee rate above the ceiling, as a plain payment does, and takes the rate a person gives', async () => {
    const { wallet, node } = await guardWallet();
    const p = (await wallet.protect({ kind: 'agent', agent: otherAddress(0), perTx: '1', allowed: [otherAddress(1)] }))
      .protection;
    node.setUtxos(p.address, [{ txid: '11'.repeat(32), vout: 0, amount: 500_000n, height: 90 }]);
    node.net.on('GET', '/v1/fees', json({ fee_per_kb: '900000', min_relay_fee_per_kb: '1000' }));
    await expect(wallet.prepareProtectedSend(p.id, { to: otherAddress(1), amount: '0.001' })).rejects.toMatchObject({
      code: 'fee-rate-refused',
    });
    const chosen = await wallet.prepareProtectedSend(p.id, { to: otherAddress(1), amount: '0.001', feeRate: 2_000n });
    expect(chosen.preview.fee).toBeGreaterThan(0n);
  });

  it('pays from an agent budget with change back to the budget', async () => {
    const { wallet, node } = await guardWallet();
    const p = (await wallet.protect({ kind: 'agent', agent: otherAddress(0), perTx: '1', allowed: [otherAddress(1)] }))
      .protection;
    node.setUtxos(p.address, [{ txid: '11'.repeat(32), vout: 0, amount: 500_000n, height: 90 }]);
    await expect(wallet.prepareProtectedSend(p.id, { to: otherAddress(1) })).rejects.toThrow(
      'invalid-amount: to and amount are required',
    );
    const pay = await wallet.prepareProtectedSend(p.id, { to: otherAddress(1), amount: '0.001' });
    expect(pay.tx.outputs.map((o) => [lockToAddress(o.lock, 'regtest'), o.amount])).toEqual([
      [otherAddress(1), 100_000n],
      [p.address, 400_000n - pay.preview.fee],
    ]);
  });

  it('refuses a savings send with words that are no phrase', async () => {
    const { wallet, node } = await guardWallet();
    const p = (await wallet.protect({ kind: 'savings', perTx: '1' })).protection;
    node.setUtxos(p.address, [{ txid: '11'.repeat(32), vout: 0, amount: 500_000n, height: 90 }]);
    await expect(
      wallet.prepareProtectedSend(p.id, { to: otherAddress(1), amount: '0.001', recoveryPhrase: 'apple apple apple' }),
    ).rejects.toThrow('invalid-mnemonic: those are not valid recovery words');
  });

  it('releases a hold quarantine from the block its wait ends', async () => {
    const { wallet, node } = await guardWallet();
    const p = (await wallet.protect({ kind: 'hold', guardian: otherAddress(0), quarantineDays: 1 })).protection;
    expect(p.quarantineBlocks).toBe(720);
    node.setUtxos(p.quarantineAddress!, [
      { txid: '11'.repeat(32), vout: 0, amount: 50_000n, height: 100 },
      { txid: '22'.repeat(32), vout: 0, amount: 50_000n, height: 110 },
    ]);
    // The newest coin at 110 may move in the block at 830: from tip 829 on.
    node.height = 828;
    expect(await wallet.holdQuarantine(p.id)).toMatchObject({
      balance: 100_000n,
      releasableAt: 830,
      releasable: false,
    });
    // Only the older coin has waited long enough at 828.
    const early = await wallet.prepareQuarantineRelease(p.id);
    expect(early.tx.inputs).toHaveLength(1);
    expect(early.tx.inputs[0]!.sequence).toBe(720);
    node.height = 818;
    await expect(wallet.prepareQuarantineRelease(p.id)).rejects.toThrow(
      'recall-window: nothing in the quarantine can be released yet',
    );
    node.height = 829;
    expect((await wallet.holdQuarantine(p.id)).releasable).toBe(true);
    const both = await wallet.prepareQuarantineRelease(p.id);
    expect(both.tx.inputs).toHaveLength(2);
    expect(lockToAddress(both.tx.outputs[0]!.lock, 'regtest')).toBe(p.address);
  });

  it('answers the estate status only for estate plans', async () => {
    const { wallet, node } = await guardWallet();
    const hold = (await wallet.protect({ kind: 'hold', guardian: otherAddress(0) })).protection;
    await expect(wallet.estatePlanStatus(hold.id)).rejects.toThrow('recall-not-found: not an estate plan');
    const p = (await wallet.protect({ kind: 'estate', heirs: [otherAddress(0)], idleDays: 1 })).protection;
    node.setUtxos(p.address, [{ txid: '11'.repeat(32), vout: 0, amount: 9_000n, height: 100 }]);
    node.height = 819;
    expect(await wallet.estatePlanStatus(p.id)).toEqual({
      balance: 9_000n,
      heirsCanClaim: true,
      refreshDue: true,
      nextOpensIn: 0,
      blockSeconds: 120,
    });
    node.height = 818;
    expect(await wallet.estatePlanStatus(p.id)).toMatchObject({ heirsCanClaim: false, nextOpensIn: 1 });
  });
});

describe('co-signing a contract transaction', () => {
  async function pstFor(wallet: Awaited<ReturnType<typeof guardWallet>>['wallet'], withOwn = true, pay = 80_000n) {
    const guard = Guard.and(Guard.addr(withOwn ? ownLock(wallet, 1) : otherLock(3)), Guard.addr(otherLock(2)));
    const spend = buildGuardSpend({
      coins: [
        {
          outpoint: { txid: new Uint8Array(32).fill(5), vout: 0 },
          output: { asset: NATIVE_ASSET.slice(), amount: 100_000n, lock: guardLock(guard) },
          guard,
        },
      ],
      outputs: [{ asset: NATIVE_ASSET.slice(), amount: pay, lock: otherLock(4) }],
      feeFromOutput: undefined,
      rest: otherLock(4),
      feeRate: 1000n,
      signers: 2,
    });
    return toBase64(encodePst(contractPst(spend, 'regtest')));
  }

  it('shows the preview first, then signs only what was shown', async () => {
    const { wallet, node } = await guardWallet();
    const text = await pstFor(wallet);
    const shown = await wallet.signProtectionPst(text);
    expect('previewId' in shown && shown.signs).toEqual([0]);
    if (!('previewId' in shown)) throw new Error('no preview');
    expect(shown.preview.recipients.map((o) => o.address)).toEqual([otherAddress(4), otherAddress(4)]);
    expect(shown.preview.fee).toBeGreaterThan(0n);
    expect(node.posted).toHaveLength(0);
    // Another text under the same preview is refused.
    await expect(
      wallet.signProtectionPst(await pstFor(wallet, true, 70_000n), { confirm: shown.previewId }),
    ).rejects.toThrow('prepared-mismatch');
    const again = await wallet.signProtectionPst(text);
    if (!('previewId' in again)) throw new Error('no preview');
    const partial = await wallet.signProtectionPst(text, { confirm: again.previewId });
    expect(partial).toMatchObject({ complete: false });
    // The other party signs; this wallet finishes it.
    const theirs = pstSign(decodePst(fromBase64((partial as { pst: string }).pst)), [otherKeys.key(2)]);
    const text2 = toBase64(encodePst(theirs));
    const p2 = await wallet.signProtectionPst(text2);
    if (!('previewId' in p2)) throw new Error('no preview');
    expect(await wallet.signProtectionPst(text2, { confirm: p2.previewId, broadcast: false })).toMatchObject({
      complete: true,
    });
    expect(node.posted).toHaveLength(0);
    await expect(wallet.signProtectionPst(text2, { confirm: p2.previewId })).rejects.toThrow('prepared-not-found');
    const p3 = await wallet.signProtectionPst(text2);
    if (!('previewId' in p3)) throw new Error('no preview');
    expect(await wallet.signProtectionPst(text2, { confirm: p3.previewId })).toEqual({
      txid: 'ab'.repeat(32),
      complete: true,
    });
    expect(node.posted).toHaveLength(1);
  });

  it('says so when the finished transaction cannot be valid, rather than waiting for a signature', async () => {
    const { wallet } = await guardWallet();
    // The other party's signature is over another transaction.
    const elsewhere = pstSign(decodePst(fromBase64(await pstFor(wallet, true, 70_000n))), [otherKeys.key(2)]);
    const pst = decodePst(fromBase64(await pstFor(wallet)));
    pst.inputs[0]!.sigs.push(...elsewhere.inputs[0]!.sigs);
    const text = toBase64(encodePst(pst));
    const shown = await wallet.signProtectionPst(text);
    if (!('previewId' in shown)) throw new Error('no preview');
    await expect(wallet.signProtectionPst(text, { confirm: shown.previewId })).rejects.toMatchObject({
      code: 'pst-invalid',
    });
  });

  it('refuses a transaction it holds no key for', async () => {
    const { wallet } = await guardWallet();
    await expect(wallet.signProtectionPst(await pstFor(wallet, false))).rejects.toThrow(
      'recall-not-found: this wallet has no key for that transaction',
    );
    await expect(wallet.signProtectionPst('not a pst')).rejects.toThrow('pst-invalid');
  });
});
