import { describe, expect, it } from 'vitest';

import { addressToLock, lockToAddress } from '../../sdk/src/address.js';
import { delegatingAgentGuard } from '../../sdk/src/guard-builders.js';
import {
  decodeGuard,
  delegatedLock,
  encodeByteList,
  encodeGuard,
  Guard,
  lockHash,
  type Guard as GuardNode,
} from '../../sdk/src/guard-nodes.js';
import type { Lock } from '../../sdk/src/lock.js';
import { toHex } from '../../sdk/src/bytes.js';
import { encodeTransaction, makeTransaction, NATIVE_ASSET, type Transaction } from '../../sdk/src/transaction.js';
import { json } from '../../../testing/web/fake-fetch.js';
import { guardWallet, otherAddress, otherLock } from './guard-fixture.js';

const rawHex = (tx: Transaction) => toHex(encodeTransaction(tx, { witness: true }));

// A spend out of `from` (whose guard is `guard`) that hands out `children`
// as pockets, as an agent's wallet would write it.
function handOut(guard: GuardNode, from: Lock, children: GuardNode[], seed: number) {
  return makeTransaction({
    version: 1,
    inputs: [{ prevout: { txid: new Uint8Array(32).fill(seed), vout: 0 }, sequence: 0xffffffff }],
    outputs: [
      ...children.map((c) => ({ asset: NATIVE_ASSET.slice(), amount: 1000n, lock: delegatedLock(c) })),
      { asset: NATIVE_ASSET.slice(), amount: 5n, lock: from },
    ],
    witnesses: [[encodeGuard(guard), new Uint8Array(0), encodeByteList(children.map((c) => encodeGuard(c)))]],
    lockTime: 0,
    validUntil: 0,
  });
}

async function budget() {
  const w = await guardWallet();
  const { protection } = await w.wallet.protect({
    kind: 'delegating',
    agent: otherAddress(0),
    perTx: '1',
    childMax: '0.5',
    allowed: [otherAddress(1)],
  });
  const guard = decodeGuard(protection.guard, true);
  const lock = addressToLock(protection.address, 'regtest');
  const owner = addressToLock(protection.owner!, 'regtest');
  const child = (agent: number, limit: bigint, sub?: bigint) =>
    delegatingAgentGuard({
      owner,
      agent: otherLock(agent),
      asset: NATIVE_ASSET,
      limit,
      payees: [lockHash(otherLock(1))],
      ...(sub ? { sub: Guard.delegate(owner, NATIVE_ASSET, sub, [lockHash(otherLock(1))]) } : {}),
    });
  return { ...w, protection, guard, lock, child };
}

describe('pockets of a delegating budget', () => {
  it('walks the pockets down to depth 4, each address once, with limits and balances', async () => {
    const { wallet, node, protection, guard, lock, child } = await budget();
    // budget -> a (with its own sub-budget) -> b; b hands a pocket back to a.
    const a = child(2, 40_000_000n, 10_000_000n);
    const b = child(3, 10_000_000n);
    const aLock = delegatedLock(a);
    const bLock = delegatedLock(b);
    const t1 = node.addTx(handOut(guard, lock, [a], 1), 101);
    const t2 = node.addTx(handOut(a, aLock, [b], 2), 102);
    const t3 = node.addTx(handOut(b, bLock, [a], 3), 103);
    node.setTxs(protection.address, [t1]);
    node.setTxs(lockToAddress(aLock, 'regtest'), [t1, t2, t3]);
    node.setTxs(lockToAddress(bLock, 'regtest'), [t2, t3]);
    node.setUtxos(lockToAddress(aLock, 'regtest'), [{ txid: t1, vout: 0, amount: 1000n, height: 101 }]);
    const list = await wallet.delegatedChildren(protection.id);
    expect(list).toEqual([
      {
        address: lockToAddress(aLock, 'regtest'),
        guard: toHex(encodeGuard(a)),
        depth: 1,
        limit: '40000000',
        balance: 1000n,
      },
      {
        address: lockToAddress(bLock, 'regtest'),
        guard: toHex(encodeGuard(b)),
        depth: 2,
        limit: '10000000',
        balance: 0n,
      },
    ]);
  });

  it('never has more than eight requests open across a wide level, and stops at the address cap', async () => {
    const { wallet, node, protection, guard, lock, child } = await budget();
    let open = 0;
    let most = 0;
    const add = (tx: Transaction) => {
      const t = node.addTx(tx, 100);
      node.net.on('GET', `/v1/txs/${t}/raw`, async () => {
        open++;
        most = Math.max(most, open);
        await new Promise((r) => setTimeout(r, 1));
        open--;
        return json({ hex: rawHex(tx) });
      });
      return t;
    };
    // Five pockets at depth 1, each handing out twelve more at depth 2.
    const pockets = [2, 3, 4, 5, 6].map((agent) => child(agent, 20_000_000n, 5_000_000n));
    node.setTxs(protection.address, [add(handOut(guard, lock, pockets, 1))]);
    pockets.forEach((p, i) => {
      const pl = delegatedLock(p);
      const txs = Array.from({ length: 12 }, (_, j) =>
        add(handOut(p, pl, [child(7 + j, BigInt(1_000 + 100 * i + j))], 20 + 12 * i + j)),
      );
      node.setTxs(lockToAddress(pl, 'regtest'), txs);
    });
    const list = await wallet.delegatedChildren(protection.id);
    expect(most).toBeLessThanOrEqual(8);
    expect(most).toBeGreaterThan(1);
    // 5 + 60 pockets exist; the walk stops once 64 addresses (the budget included) were visited.
    expect(list).toHaveLength(63);
    expect(list.filter((c) => c.depth === 1)).toHaveLength(5);
  });

  it('refuses what is not a budget or a pocket of it, and takes back everything less the fee', async () => {
    const { wallet, node, protection } = await budget();
    const hold = (await wallet.protect({ kind: 'hold', guardian: otherAddress(0) })).protection;
    await expect(wallet.delegatedChildren(hold.id)).rejects.toThrow('recall-not-found: not a delegating agent budget');
    node.setTxs(protection.address, []);
    await expect(wallet.reclaimDelegated(protection.id, { child: otherAddress(5) })).rejects.toThrow(
      'recall-not-found: no such child pocket of this budget',
    );
    node.setUtxos(protection.address, []);
    await expect(wallet.reclaimDelegated(protection.id)).rejects.toThrow('invalid-amount: nothing to take back');
    node.setUtxos(protection.address, [{ txid: '11'.repeat(32), vout: 0, amount: 800_000n, height: 90 }]);
    const back = await wallet.reclaimDelegated(protection.id);
    expect(back.tx.outputs).toHaveLength(1);
    expect(back.tx.outputs[0]!.amount + back.preview.fee).toBe(800_000n);
    expect((back.preview as { inputNames?: Record<number, string> }).inputNames).toEqual({
      0: 'your delegating agent budget (or one of its child pockets)',
    });
  });
});
