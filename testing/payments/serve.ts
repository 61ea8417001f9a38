// Runs a local payment service and one channel daemon on the same mesh for a
// wallet started by hand:
//   web/node_modules/.bin/vite-node testing/payments/serve.ts [pay-port] [daemon-port]
// and prints their addresses and the daemon's token.
import { startChannelDaemon } from './channeld.js';
import { startPayService } from './pay-service.js';

const [payPort, daemonPort] = process.argv.slice(2).map(Number);
const pay = await startPayService({ port: payPort || 3010 });
const daemon = await startChannelDaemon({ mesh: pay.mesh, port: daemonPort || 3011, alias: 'my-node' });
const pairing = pay.createPairing('Local store');
process.stdout.write(
  `payment service: ${pay.url}\nchannel daemon: ${daemon.url} token ${daemon.adminToken}\npairing link: ${pairing.link}\n`,
);
