// A store node paired through the local payment service signs through the
// real hosted signer: the page's signer commands go to the native store-node
// peer program, which runs them as the desktop program does and is also the
// node the signer connects to. Skipped when that program is not built.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { startPayService, type PayService } from '../../../testing/payments/pay-service.js';
import { storeNodePeerBinary, StoreNodePeer } from '../../../testing/payments/store-node-peer.js';
import { setServiceEndpoints, SERVICE_ENDPOINTS } from '../../engine/src/base/endpoints.js';
import { parsePairingLink, type HostedNode } from '../../engine/src/hosted/hosted.js';
import { Wallet } from '../../engine/src/wallet.js';
import { MemoryStore, PHRASE } from '../../engine/test/support.js';
import { setInternals } from '../../platform/src/index';
import { hostedSignerStatus, restartStoppedSigners, startHostedSigner, stopHostedSigner } from '../src/hosted/signers';

const NATIVE = '00'.repeat(32);

// Waits for an outcome of the signer's own timing (its connection), not for
// a time of the test's choosing.
async function eventually<T>(read: () => Promise<T>, ok: (v: T) => boolean, what: string, ms = 20_000): Promise<T> {
  const end = Date.now() + ms;
  let last: T;
  for (;;) {
    last = await read();
    if (ok(last)) return last;
    if (Date.now() > end) throw new Error(`${what}: last seen ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

describe.skipIf(!storeNodePeerBinary())('a paired store node and the native hosted signer', () => {
  let peer: StoreNodePeer;
  let pay: PayService;
  let wallet: Wallet;
  let node: HostedNode;
  const commands: string[] = [];

  beforeAll(async () => {
    peer = await StoreNodePeer.start({ commands: true });
    pay = await startPayService({ network: 'regtest', signerLinks: (key) => peer.signerLink(key) });
    setServiceEndpoints('regtest', { pay: pay.url });
    // The page's bridge: only the signer commands exist, and they run natively.
    setInternals({
      invoke: (cmd, args) => {
        commands.push(cmd);
        if (!cmd.startsWith('hosted_signer_')) return Promise.reject(new Error(`unhandled command ${cmd}`));
        return peer.invoke(cmd, (args ?? {}) as Record<string, unknown>);
      },
      transformCallback: () => 0,
      unregisterCallback: () => undefined,
    });
    wallet = await Wallet.open({
      storage: new MemoryStore(),
      secureStorage: new MemoryStore(),
      kdf: { N: 16 },
      minN: 16,
    });
    await wallet.createVault({ password: 'a store password', mnemonic: PHRASE, network: 'regtest' });
  });
  afterAll(async () => {
    setInternals(null);
    delete SERVICE_ENDPOINTS.regtest!.pay;
    await pay?.close();
    await peer?.stop();
  });

  const status = () => hostedSignerStatus(node.nodeId);

  it('pairing starts the signer against the store node and it reaches "connected"', async () => {
    node = await wallet.acceptHostedPairing(parsePairingLink(pay.createPairing('Corner shop').link));
    expect(node).toMatchObject({ nodeId: peer.nodeId, signerUrl: peer.url, storeName: 'Corner shop' });

    const first = await startHostedSigner(wallet, node);
    expect(first).toEqual({ state: 'connecting', error: null, retry_in_secs: null });
    expect(await eventually(status, (s) => s.state === 'connected', 'the signer connects')).toEqual({
      state: 'connected',
      error: null,
      retry_in_secs: null,
    });
    // The node took the signer key the pairing proved, and nothing else.
    expect(await peer.state()).toMatchObject({ accepted: 1, verified: 1, auth_failures: [] });
    expect(readFileSync(join(peer.dataDir!, 'hosted-signer.log'), 'utf8')).toContain(`[${node.nodeId.slice(0, 16)}]`);
  });

  it('an approval made in the wallet is accepted by the signer, and only once', async () => {
    await wallet.approveHostedSpend(node.nodeId, { asset: NATIVE, amount: 250_000n, ttlSecs: 300 });
    const invoice = pay.nodes[0]!.createInvoice({ amount: 12_000n });
    await wallet.approveHostedPayment(node.nodeId, { paymentHash: invoice.paymentHash, maxAmount: 12_000n });
    const relayed = pay.nodes[0]!.approvals;
    expect(relayed.map((a) => a.answer)).toEqual([{ accepted: true }, { accepted: true }]);

    // The signer remembers what it took: the same approval again is refused,
    // and the wallet hears the signer's own reason.
    const again = await wallet.hostedNodeClient(node.nodeId).relayApproval(relayed[0]!);
    expect(again).toEqual({ accepted: false, code: 'approval-replayed', detail: 'this approval was used already' });
    // What it took is in its records on this computer.
    expect(existsSync(join(peer.dataDir!, 'hosted-signer', node.nodeId, 'signer-state.bin'))).toBe(true);
  });

  it('a stopped signer is started again by the restart at unlock', async () => {
    await stopHostedSigner(node.nodeId);
    expect(await status()).toEqual({ state: 'stopped', error: null, retry_in_secs: null });
    wallet.lock();
    await wallet.unlock('a store password');
    await restartStoppedSigners(wallet);
    await eventually(status, (s) => s.state === 'connected', 'the signer connects again');
    expect(await peer.waitAccepted(2)).toBe(true);
    // A running signer is left alone by a second restart.
    const starts = commands.filter((c) => c === 'hosted_signer_start').length;
    await restartStoppedSigners(wallet);
    expect(commands.filter((c) => c === 'hosted_signer_start').length).toBe(starts);
    await stopHostedSigner(node.nodeId);
  });
});
