// The world of the store-node window test, run with vite-node:
//   store-node-fixture.ts <wallet data folder> <password>
// Starts the native store-node peer (the node the window's hosted signer
// connects to) and a payment service whose pairing hands it out, pairs a
// wallet with it through the engine exactly as the window would, and writes
// that wallet's store files into the data folder, locked: the window then
// only has to unlock it. Prints "node", "invoice", "approval-link" and
// "ready" lines, then one "relayed {...}" line per approval the node relays
// to its signer and "signer accepted true|false" once the window's signer
// has authenticated. Runs until its input ends.
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { Wallet } from '../../web/engine/src/wallet.js';
import { setServiceEndpoints } from '../../web/engine/src/base/endpoints.js';
import { parsePairingLink } from '../../web/engine/src/hosted/hosted.js';
import type { KeyValueStore } from '../../web/engine/src/base/storage.js';
import { ChannelDaemon, NATIVE } from '../payments/channeld.js';
import { startPayService } from '../payments/pay-service.js';
import { StoreNodePeer } from '../payments/store-node-peer.js';

const PHRASE = 'abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about';
const [dataDir, password] = process.argv.slice(2);
if (!dataDir || !password) throw new Error('usage: store-node-fixture.ts <data folder> <password>');

// A store file as the window's store plugin keeps it: one JSON object of
// the values the page set, readable by the user alone.
class StoreFile implements KeyValueStore {
  private readonly values: Record<string, unknown> = {};
  constructor(private readonly path: string) {}
  async get(key: string): Promise<unknown> {
    return this.values[key];
  }
  async set(key: string, value: unknown): Promise<void> {
    this.values[key] = JSON.parse(JSON.stringify(value));
    this.write();
  }
  async remove(key: string): Promise<void> {
    delete this.values[key];
    this.write();
  }
  private write(): void {
    writeFileSync(this.path, JSON.stringify(this.values), { mode: 0o600 });
    chmodSync(this.path, 0o600);
  }
}

mkdirSync(dataDir, { recursive: true, mode: 0o700 });
chmodSync(dataDir, 0o700);
const say = (line: string) => process.stdout.write(`${line}\n`);

const peer = await StoreNodePeer.start();
const pay = await startPayService({ network: 'regtest', signerLinks: (key) => peer.signerLink(key) });
setServiceEndpoints('regtest', { pay: pay.url });

const wallet = await Wallet.open({
  storage: new StoreFile(join(dataDir, 'state.json')),
  secureStorage: new StoreFile(join(dataDir, 'vault.json')),
});
await wallet.createVault({ password, mnemonic: PHRASE, network: 'regtest' });
const node = await wallet.acceptHostedPairing(parsePairingLink(pay.createPairing('Window shop').link));
wallet.lock();

const daemon = pay.nodes[0]!;
const relay = daemon.signer!;
daemon.signer = async (approval, signature) => {
  const answer = await relay(approval, signature);
  say(`relayed ${JSON.stringify(answer)}`);
  return answer;
};

// Someone else's invoice, for the node to pay once approved.
const invoice = new ChannelDaemon({ network: 'regtest' }).createInvoice({
  amount: 1_500_000n,
  description: 'Window test',
});
const link = new URLSearchParams({
  kind: 'spend',
  pay: pay.url,
  node: node.nodeId,
  asset: NATIVE,
  amount: '250000000',
  ticker: 'CRVN',
  purpose: 'top-up',
  store: 'Window shop',
});
say(`node ${node.nodeId}`);
say(`invoice ${invoice.invoice}`);
say(`approval-link corvane://hosted-approve?${link.toString()}`);
say('ready');
void peer.waitAccepted(1, 120).then((ok) => say(`signer accepted ${ok}`));

process.stdin.resume();
process.stdin.on('end', () => {
  void (async () => {
    await pay.close();
    await peer.stop();
    process.exit(0);
  })();
});
