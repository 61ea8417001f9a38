// Runs the local issuer service and market for a wallet started by hand, on
// the regtest services address the wallet knows by default:
//   web/node_modules/.bin/vite-node testing/market/serve.ts [port] [node-url] [studio-port]
// Pool swaps are broadcast to the node (default: the local regtest node). On
// the studio port (default 28083) a page issues coins on the node.
import { toHex } from '../../web/sdk/src/bytes.js';
import { encodeTransaction } from '../../web/sdk/src/transaction.js';

import { seedRegtestDemo } from './regtest-demo.js';
import { startServices } from './services.js';
import { startStudio } from './studio.js';

const [portText, nodeText, studioText] = process.argv.slice(2);
const nodeUrl =
  nodeText || process.env.CORVANE_NODE_URL || `http://127.0.0.1:${process.env.CORVANE_DEVNODE_PORT || 28332}`;

async function nodeJson(path: string, body?: unknown): Promise<Record<string, unknown>> {
  const res = await fetch(
    `${nodeUrl}${path}`,
    body === undefined
      ? {}
      : { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) },
  );
  const json = (await res.json()) as Record<string, unknown>;
  if (!res.ok) throw new Error(`${String(json.code)}: ${String(json.detail)}`);
  return json;
}

const services = await startServices({
  port: Number(portText) || 3000,
  height: async () => Number((await nodeJson('/v1/chain')).height),
  broadcast: async (tx) =>
    String((await nodeJson('/v1/txs', { hex: toHex(encodeTransaction(tx, { witness: true })) })).txid),
});
process.stdout.write(
  `issuer service and market: ${services.url} (node ${nodeUrl})\nissuer key: ${services.publicKeyHex.slice(0, 16)}…\n`,
);
// A coin and a pool to try, unless the node refuses (then the lists stay empty).
try {
  process.stdout.write(`${await seedRegtestDemo(services, nodeJson)}\n`);
} catch (e) {
  process.stdout.write(`no demo coin or pool: ${(e as Error).message}\n`);
}
const studioPort = Number(studioText) || 28083;
await startStudio(studioPort, services, nodeJson);
process.stdout.write(`coin studio: http://127.0.0.1:${studioPort}\n`);
