// Runs the local issuer service and market for a wallet started by hand, on
// the regtest services address the wallet knows by default:
//   web/node_modules/.bin/vite-node testing/market/serve.ts [port] [node-url] [studio-port]
// Pool swaps are broadcast to the node (default: the local regtest node). On
// the studio port (default 28083) a page issues coins on the node.
import { nodeCaller, seedRegtestDemo, servicesOnNode } from './regtest-demo.js';
import { startServices } from './services.js';
import { startStudio } from './studio.js';

const [portText, nodeText, studioText] = process.argv.slice(2);
const nodeUrl =
  nodeText || process.env.CORVANE_NODE_URL || `http://127.0.0.1:${process.env.CORVANE_DEVNODE_PORT || 28332}`;

const nodeJson = nodeCaller(nodeUrl);

const services = await startServices({ port: Number(portText) || 3000, ...servicesOnNode(nodeJson) });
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
