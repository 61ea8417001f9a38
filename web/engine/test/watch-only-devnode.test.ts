// An air-gapped signer and its online half on the local regtest node, which
// checks every signature natively: the signer exports its account as UR
// parts, the watch-only side prepares a payment, the signer signs it after
// its preview and hands it back by UR or as a file, and the watch-only side
// broadcasts exactly the transaction it requested.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { devnodeBinary, startDevnode, type Devnode } from '../../test-support/devnode.js';
import { toHex } from '../../sdk/src/bytes.js';
import { createKeychain } from '../../sdk/src/keychain.js';
import { mnemonicToSeed } from '../../sdk/src/mnemonic.js';
import { computeTxid } from '../../sdk/src/transaction.js';
import { readAccountExport } from '../src/cosign/export.js';
import { UrDecoder, UrEncoder } from '../src/cosign/ur.js';
import { WatchOnlyAccount } from '../src/cosign/watch-only.js';
import { Wallet } from '../src/wallet.js';
import { PHRASE, PHRASE_24, walletOptions } from './support.js';

const COIN = 100_000_000n;
const PASSWORD = 'correct horse';

function decodeAll(texts: readonly string[]): Uint8Array {
  const dec = new UrDecoder();
  for (const t of texts) if (!dec.isComplete) dec.receive(t);
  return dec.payload;
}

describe.skipIf(!devnodeBinary())('an air-gapped signer and its watch-only account on the local regtest node', () => {
  let node: Devnode;
  let signer: Wallet;
  let watch: WatchOnlyAccount;
  const payee = createKeychain(mnemonicToSeed(PHRASE_24), { network: 'regtest', account: 0 }).address(0);

  beforeAll(async () => {
    node = await startDevnode();
    signer = await Wallet.open(walletOptions());
    await signer.createVault({ password: PASSWORD, mnemonic: PHRASE, network: 'regtest' });
    await signer.setNodeUrl('regtest', node.url);
    const { encoder } = await signer.exportWatchOnly({ count: 3 });
    watch = new WatchOnlyAccount({ account: readAccountExport(encoder.parts()), nodeUrl: node.url });
  });
  afterAll(async () => {
    signer?.lock();
    await node?.stop();
  });

  it('funds the exported account and reads it without keys', async () => {
    await node.fund(watch.account.receive[0]!, '5');
    await node.fund(watch.account.change[1]!, '1');
    const balances = await watch.balances();
    expect(balances[0]).toMatchObject({ asset: '0'.repeat(64), spendable: 6n * COIN });
    expect(await watch.receiveAddress()).toBe(watch.account.receive[1]);
    expect((await watch.coins()).map((c) => c.output.amount).sort()).toEqual([COIN, 5n * COIN]);
  });

  it.each(['ur', 'file'] as const)(
    'pays from a request the signer signs after its preview, handed back as %s',
    async (form) => {
      const request = await watch.createRequest({ payments: [{ to: payee, amount: COIN / 2n }], memo: `by ${form}` });
      expect(request.preview.recipients.map((r) => [r.address, r.amount])).toEqual([[payee, COIN / 2n]]);

      // The signer reads the request from its code, previews it offline and signs that preview.
      const imported = await signer.importPst(decodeAll(request.encoder.parts()), { offline: true });
      expect(imported.preview.txid).toBe(request.txid);
      expect(imported.preview.recipients.map((r) => r.address)).toEqual([payee]);
      const signed = await signer.signPst(imported.id, { offline: true });
      expect(signed.complete).toBe(true);
      const { bytes } = signer.exportPst(signed);

      const tx = watch.finalize(request, form === 'ur' ? new UrEncoder('corvane-pst', bytes).parts() : bytes);
      expect(toHex(computeTxid(tx))).toBe(request.txid);
      const txid = await watch.broadcast(tx);
      expect(txid).toBe(request.txid);
      const status = (await (await fetch(`${node.url}/v1/txs/${txid}`)).json()) as { status: Record<string, unknown> };
      expect(status.status).toMatchObject({ in_mempool: true });
      await node.mine(1);
    },
  );
});
