// The swap scheme on the local regtest node, which checks every signature
// natively: an open PST made by one wallet, extended and signed first by the
// other, then signed by the first, is a transaction the node takes. The node
// holds no issued coins, so both sides are native coin here; the trade of two
// coins runs against the in-process node model.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { devnodeBinary, startDevnode, type Devnode } from '../../test-support/devnode.js';
import { fromHex, toHex } from '../../sdk/src/bytes.js';
import { pstFinalize, pstAddInput, pstAddOutput, createPst } from '../../sdk/src/pst-ops.js';
import { PST_MODIFIABLE } from '../../sdk/src/pst.js';
import {
  computeTxid,
  encodeTransaction,
  makeTransaction,
  SEQUENCE_FINAL,
  type TxOutput,
} from '../../sdk/src/transaction.js';
import { checkedClient } from '../src/base/network.js';
import { spendableCoins } from '../src/chain/spendable.js';
import { netIsExactly, previewPst, receiveLock, signOnly } from '../src/trade/swap-offers.js';
import { Wallet } from '../src/wallet.js';
import { PHRASE, PHRASE_24, walletOptions } from './support.js';

const COIN = 100_000_000n;
const NATIVE = '0'.repeat(64);

describe.skipIf(!devnodeBinary())('swap signing on the local regtest node', () => {
  let node: Devnode;
  let maker: Wallet;
  let taker: Wallet;

  beforeAll(async () => {
    node = await startDevnode();
    const open = async (mnemonic: string) => {
      const w = await Wallet.open(walletOptions());
      await w.createVault({ password: 'correct horse', mnemonic, network: 'regtest' });
      await w.setNodeUrl('regtest', node.url);
      return w;
    };
    maker = await open(PHRASE);
    taker = await open(PHRASE_24);
  });
  afterAll(async () => {
    maker?.lock();
    taker?.lock();
    await node?.stop();
  });

  it('takes a transaction the taker signed first and the maker signed after checking its net change', async () => {
    await node.fund(maker.receiveAddress(), '10');
    await node.fund(taker.receiveAddress(), '5');
    await node.mine(1);
    const mc = await checkedClient(maker.ctx);
    const tc = await checkedClient(taker.ctx);
    const [mine] = await spendableCoins(maker.ctx, mc, 0);
    const [theirs] = await spendableCoins(taker.ctx, tc, 0);
    const height = Number((await (await fetch(`${node.url}/v1/chain`)).json()).height);

    // The maker's open side: its 10 coins in, 13 back to itself.
    const tx = makeTransaction({
      version: 2,
      inputs: [{ prevout: mine!.outpoint, sequence: SEQUENCE_FINAL }],
      outputs: [{ asset: fromHex(NATIVE), amount: 13n * COIN, lock: receiveLock(maker.ctx, 0) }],
      validUntil: height + 100,
    });
    let pst = createPst(tx, [mine!.output], 'regtest', { flags: PST_MODIFIABLE });
    // The taker's side: 5 coins in, what is left after 3 and the fee to itself.
    const fee = 20_000n;
    pst = pstAddInput(pst, { prevout: theirs!.outpoint, spent: theirs!.output as TxOutput });
    pst = pstAddOutput(pst, { asset: fromHex(NATIVE), amount: 2n * COIN - fee, lock: receiveLock(taker.ctx, 0) });
    const accepted = signOnly(taker.ctx, pst, [1]);
    expect(accepted.inputs[0]!.sigs).toEqual([]);

    const preview = await previewPst(maker.ctx, mc, 0, accepted, new Set(), []);
    expect(netIsExactly(preview, new Map([[NATIVE, 3n * COIN]]))).toBe(true);
    const done = pstFinalize(signOnly(maker.ctx, accepted, [0]));
    const res = await fetch(`${node.url}/v1/txs`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ hex: toHex(encodeTransaction(done, { witness: true })) }),
    });
    const answer = (await res.json()) as { txid?: string; code?: string; detail?: string };
    expect(answer).toMatchObject({ txid: toHex(computeTxid(done)) });
    await node.mine(1);
    const m = await maker.sync({ force: true });
    const t = await taker.sync({ force: true });
    expect(m.balances.find((b) => b.asset === NATIVE)!.spendable).toBe(13n * COIN);
    expect(t.balances.find((b) => b.asset === NATIVE)!.spendable).toBe(2n * COIN - fee);
  });
});
