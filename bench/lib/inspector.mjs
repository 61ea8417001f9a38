// The web view's remote inspector, for the window benchmarks that need to see
// inside the page's process: a full collection of the script heap on demand,
// and the process's memory as the web view itself counts it, by category.
// The program is started with WEBKIT_INSPECTOR_HTTP_SERVER=host:port; the
// page's target is reached over a WebSocket written here on node:net, since
// the Node this machine has offers no WebSocket client without a flag.
import { randomBytes } from 'node:crypto';
import { get } from 'node:http';
import { connect, createServer } from 'node:net';

import { sleep } from './window.mjs';

function index(host, port) {
  return new Promise((resolve) => {
    const req = get({ host, port, path: '/', timeout: 2000 }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve(text));
    });
    req.on('error', () => resolve(''));
    req.on('timeout', () => req.destroy());
  });
}

// A WebSocket client for text messages: enough for the inspector's protocol.
function openSocket(host, port, path, onText) {
  return new Promise((resolve, reject) => {
    const sock = connect({ host, port });
    let buf = Buffer.alloc(0);
    let open = false;
    let parts = [];
    const frame = (opcode, payload) => {
      const mask = randomBytes(4);
      const n = payload.length;
      // The length in 7 bits, or 126 and 16 bits, or 127 and 64 bits; masked.
      const head = Buffer.alloc(n < 126 ? 2 : n < 65536 ? 4 : 10);
      head[0] = 0x80 | opcode;
      head[1] = 0x80 | (n < 126 ? n : n < 65536 ? 126 : 127);
      if (head.length === 4) head.writeUInt16BE(n, 2);
      if (head.length === 10) head.writeBigUInt64BE(BigInt(n), 2);
      const body = Buffer.from(payload);
      for (let i = 0; i < n; i++) body[i] ^= mask[i & 3];
      sock.write(Buffer.concat([head, mask, body]));
    };
    const frames = () => {
      for (;;) {
        if (buf.length < 2) return;
        const fin = buf[0] & 0x80;
        const opcode = buf[0] & 0x0f;
        let n = buf[1] & 0x7f;
        let at = 2;
        if (n === 126) {
          if (buf.length < 4) return;
          n = buf.readUInt16BE(2);
          at = 4;
        } else if (n === 127) {
          if (buf.length < 10) return;
          n = Number(buf.readBigUInt64BE(2));
          at = 10;
        }
        if (buf.length < at + n) return;
        const payload = buf.subarray(at, at + n);
        buf = buf.subarray(at + n);
        if (opcode === 9) frame(10, payload);
        else if (opcode === 8) sock.end();
        else if (opcode === 1 || opcode === 0) {
          parts.push(Buffer.from(payload));
          if (fin) {
            const text = Buffer.concat(parts).toString('utf8');
            parts = [];
            onText(text);
          }
        }
      }
    };
    sock.on('connect', () => {
      const key = randomBytes(16).toString('base64');
      sock.write(
        `GET ${path} HTTP/1.1\r\nHost: ${host}:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
          `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
      );
    });
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      if (!open) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buf.subarray(0, end).toString('latin1');
        buf = buf.subarray(end + 4);
        if (!/^HTTP\/1\.1 101/.test(head)) {
          sock.destroy();
          return reject(new Error(`the inspector refused the socket: ${head.split('\r\n')[0]}`));
        }
        open = true;
        resolve({ send: (text) => frame(1, Buffer.from(text, 'utf8')), close: () => sock.destroy() });
      }
      frames();
    });
    sock.on('error', (e) => (open ? undefined : reject(e)));
  });
}

// A port on the loopback that nothing listens on, for the program's inspector.
export function freePort() {
  return new Promise((resolve) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// How long a command may go unanswered.
const COMMAND_MS = 30000;

// Connects to the page's target of the program's inspector at host:port, or
// answers null when it has none within `ms`. The handle collects the script
// heap (`collect`) and answers the latest memory sample, taken after a given
// moment (`memoryAfter`): {javascript, other, ...} in bytes. An inspector
// that does not answer the commands that start the memory samples counts
// as none.
export async function inspectPage(host, port, ms = 15000) {
  const end = Date.now() + ms;
  let path = null;
  while (!path && Date.now() < end) {
    path = (await index(host, port)).match(/\/socket\/\d+\/\d+\/WebPage/)?.[0] ?? null;
    if (!path) await sleep(200);
  }
  if (!path) return null;
  let target = null;
  let next = 1;
  const waiting = new Map();
  let sample = null;
  const socket = await openSocket(host, port, path, (text) => {
    const m = JSON.parse(text);
    if (m.method === 'Target.targetCreated') target = m.params.targetInfo.targetId;
    if (m.method !== 'Target.dispatchMessageFromTarget') return;
    const inner = JSON.parse(m.params.message);
    if (inner.method === 'Memory.trackingUpdate') {
      const e = inner.params.event;
      sample = { at: Date.now(), sizes: Object.fromEntries(e.categories.map((c) => [c.type, c.size])) };
    } else if (waiting.has(inner.id)) {
      waiting.get(inner.id)(inner);
      waiting.delete(inner.id);
    }
  });
  while (!target && Date.now() < end) await sleep(50);
  if (!target) {
    socket.close();
    return null;
  }
  // A command the page's process never answers (it died, or hangs) is
  // answered with an error after `COMMAND_MS`, so the benchmark goes on
  // without its figures rather than waiting for ever.
  const command = (method, params = {}) =>
    new Promise((resolve) => {
      const id = next++;
      const timer = setTimeout(() => {
        waiting.delete(id);
        resolve({ error: `${method}: no answer within ${COMMAND_MS} ms` });
      }, COMMAND_MS);
      waiting.set(id, (answer) => {
        clearTimeout(timer);
        resolve(answer);
      });
      const message = JSON.stringify({ id, method, params });
      socket.send(JSON.stringify({ id, method: 'Target.sendMessageToTarget', params: { targetId: target, message } }));
    });
  if ((await command('Memory.enable')).error || (await command('Memory.startTracking')).error) {
    socket.close();
    return null;
  }
  return {
    collect: async () => {
      const answer = await command('Heap.gc');
      return !answer.error;
    },
    memoryAfter: async (moment, waitMs = 3000) => {
      const until = Date.now() + waitMs;
      while ((!sample || sample.at <= moment) && Date.now() < until) await sleep(50);
      return sample && sample.at > moment ? sample.sizes : null;
    },
    close: () => socket.close(),
  };
}
