// A private payment between two wallets on the local regtest node, which
// checks its sections, group rules, hidden-input signatures and balance
// proofs natively: set up, shielded, sent, found by the recipient and
// unshielded.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { devnodeBinary, startDevnode, type Devnode } from '../../test-support/devnode.js';
import { addressToLock } from '../../sdk/src/address.js';
import { toHex } from '../../sdk/src/bytes.js';
import { decodeTransaction } from '../../sdk/src/transaction.js';
import { useBuiltConfEngine } from '../../sdk/test/conf-engine-node.js';
import { Wallet } from '../src/wallet.js';
import { PHRASE, PHRASE_24, walletOptions } from './support.js';

describe.skipIf(!devnodeBinary())('a private payment on the local regtest node', () => {
  let node: Devnode;
  let alice: Wallet;
  let bob: Wallet;

  const open = async (mnemonic: string) => {
    const w = await Wallet.open(walletOptions({ gapLimit: 3 }));
    await w.createVault({ password: 'correct horse', mnemonic, network: 'regtest' });
    await w.setNodeUrl('regtest', node.url);
    return w;
  };
  const ticket = async (w: Wallet) => {
    const p = await w.prepareConfidentialTicket();
    await w.confirmConfidential(p.id);
    await node.mine(1);
  };

  beforeAll(async () => {
    useBuiltConfEngine();
    node = await startDevnode();
    alice = await open(PHRASE);
    bob = await open(PHRASE_24);
  });
  afterAll(async () => {
    alice?.lock();
    bob?.lock();
    await node?.stop();
  });

  it('is shielded, sent, found by the recipient and unshielded', async () => {
    expect(await alice.confidentialActive()).toBe(true);
    await node.fund(alice.receiveAddress(), '0.05');
    await node.fund(alice.receiveAddress(), '0.03');
    await alice.sync({ force: true });
    await ticket(alice);

    const shield = await alice.prepareConfidential({ mode: 'shield', amount: 2_000_000n });
    expect((await alice.confirmConfidential(shield.id)).txid).toBe(shield.preview.txid);
    await node.mine(1);
    expect((await alice.hiddenBalance()).balance).toBe(2_000_000n);

    const { uri } = bob.confidentialReceive();
    const send = await alice.prepareConfidential({ mode: 'send', amount: 700_000n, to: uri });
    const sent = await alice.confirmConfidential(send.id);
    expect(sent.txid).toBe(send.preview.txid);
    await node.mine(1);
    expect((await bob.hiddenBalance()).balance).toBe(700_000n);
    expect((await alice.hiddenBalance()).balance).toBe(1_300_000n);

    await node.fund(bob.receiveAddress(), '0.01');
    await bob.sync({ force: true });
    await ticket(bob);
    const out = await bob.prepareConfidential({ mode: 'unshield', amount: 300_000n, to: bob.receiveAddress() });
    await bob.confirmConfidential(out.id);
    await node.mine(1);
    expect((await bob.hiddenBalance()).balance).toBe(400_000n);
    const raw = (await (await fetch(`${node.url}/v1/txs/${out.preview.txid}/raw`)).json()) as { hex: string };
    const bobLock = toHex(addressToLock(bob.receiveAddress(), 'regtest').payload);
    expect(decodeTransaction(raw.hex).outputs.find((o) => toHex(o.lock.payload) === bobLock)?.amount).toBe(300_000n);
  }, 120_000);
});
