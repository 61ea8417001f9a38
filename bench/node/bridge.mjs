// Desktop program's plugins: the round trip of a small command through the
// bridge, timed in the page, and the throughput of a large HTTP body read
// through the page's pluginFetch adapter, beside Node's own fetch of the same
// body from the same local server in the same run. Runs the release build's
// test program under Xvfb with a private session bus.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Worker } from 'node:worker_threads';

const filter = new RegExp(process.argv[2] ?? '.');
const names = {
  median: 'bridge.roundtrip.median',
  p99: 'bridge.roundtrip.p99',
  plugin: 'http.body.pluginfetch',
  node: 'http.body.node',
};
const want = Object.fromEntries(Object.entries(names).map(([k, n]) => [k, filter.test(n)]));
const wantRt = want.median || want.p99;
if (!wantRt && !want.plugin && !want.node) process.exit(0);

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const web = join(root, 'web');
const prog = join(root, 'build/release/shell/corvane-wallet-test');
const CALLS = 2000;
const WARMUP = 200;
const BODY = 256 << 20;
const RUNS = 3;
const DEADLINE_MS = 60_000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mbps = (bytes, ms) => bytes / 1e6 / (ms / 1e3);
const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const ms = (v) => (v < 10 ? v.toFixed(2) : v.toFixed(1));

// The server runs on its own thread so that neither reader shares a thread
// with the writer.
function startServer() {
  const code = `
    const { parentPort, workerData } = require('node:worker_threads');
    const http = require('node:http');
    const block = Buffer.alloc(1 << 20);
    for (let i = 0; i < block.length; i++) block[i] = (i * 131) & 0xff;
    const server = http.createServer((req, res) => {
      if (req.url !== '/body') { res.writeHead(404).end(); return; }
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': workerData.size });
      let left = workerData.size;
      const more = () => {
        while (left > 0) {
          const n = Math.min(left, block.length);
          left -= n;
          if (!res.write(n === block.length ? block : block.subarray(0, n))) { res.once('drain', more); return; }
        }
        res.end();
      };
      res.on('close', () => { left = 0; });
      more();
    });
    server.listen(0, '127.0.0.1', () => parentPort.postMessage(server.address().port));
  `;
  const worker = new Worker(code, { eval: true, workerData: { size: BODY } });
  const port = new Promise((res, rej) => {
    worker.once('message', res);
    worker.once('error', rej);
  });
  return { worker, port };
}

async function nodeFetch(url) {
  const t0 = performance.now();
  const res = await fetch(url);
  if (res.status !== 200) throw new Error(`status ${res.status}`);
  const reader = res.body.getReader();
  let bytes = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    bytes += value.length;
  }
  return { bytes, ms: performance.now() - t0 };
}

// The page's adapters are not reachable from page script, so the probe
// brings its own build of them, bound to the raw bridge.
async function adaptersBundle() {
  const esbuild = createRequire(join(web, 'package.json'))('esbuild');
  const out = await esbuild.build({
    stdin: {
      contents:
        "import { makeAdapters } from './platform/src/adapters';\n" +
        'window.__benchAdapters = makeAdapters((c, a, o) => window.__CORVANE_IPC__.invoke(c, a, o));\n',
      resolveDir: web,
      loader: 'ts',
      sourcefile: 'bench-adapters.ts',
    },
    bundle: true,
    format: 'iife',
    platform: 'browser',
    target: 'es2020',
    write: false,
    logLevel: 'silent',
  });
  return out.outputFiles[0].text;
}

// ---- the process tree of one program run, and its cleanup ----

function procInfo(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return { ppid: Number(f[1]), start: f[19] };
  } catch {
    return null;
  }
}

function descendants(pid) {
  const byParent = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    const i = procInfo(d);
    if (!i) continue;
    if (!byParent.has(i.ppid)) byParent.set(i.ppid, []);
    byParent.get(i.ppid).push({ pid: Number(d), start: i.start });
  }
  const out = [];
  const todo = [pid];
  while (todo.length) {
    for (const c of byParent.get(todo.pop()) ?? []) {
      out.push(c);
      todo.push(c.pid);
    }
  }
  return out;
}

const alive = (p) => procInfo(p.pid)?.start === p.start;
const signal = (p, sig) => {
  try {
    if (alive(p)) process.kill(p.pid, sig);
  } catch {}
};

let run = null; // { child, work, known: [{pid, start}], progPid }
let stopping = null;

function remember() {
  if (!run) return;
  for (const p of descendants(run.child.pid)) if (!run.known.some((k) => k.pid === p.pid)) run.known.push(p);
}

// Ends the program first so that the session bus and the X server are
// taken down by their own wrappers, then anything of the tree still left.
async function stopProgram() {
  if (!run) return;
  if (stopping) return stopping;
  stopping = (async () => {
    remember();
    const exited = new Promise((r) =>
      run.child.exitCode !== null || run.child.signalCode !== null ? r() : run.child.once('exit', r),
    );
    const prog = run.known.find((k) => k.pid === run.progPid);
    if (prog) signal(prog, 'SIGTERM');
    else for (const p of run.known) signal(p, 'SIGTERM');
    await Promise.race([exited, sleep(4000)]);
    if (run.known.some(alive)) {
      for (const p of run.known) signal(p, 'SIGTERM');
      await sleep(1000);
      for (const p of run.known) signal(p, 'SIGKILL');
    }
    signal({ pid: run.child.pid, start: run.childStart }, 'SIGKILL');
    await Promise.race([exited, sleep(1000)]);
    for (let i = 0; i < 20; i++) {
      try {
        rmSync(run.work, { recursive: true, force: true });
        break;
      } catch {
        await sleep(250);
      }
    }
  })();
  return stopping;
}

function killNow() {
  if (!run) return;
  remember();
  for (const p of run.known) signal(p, 'SIGKILL');
  try {
    rmSync(run.work, { recursive: true, force: true });
  } catch {}
}

// Runs the probe in the page; resolves with the page's reports (whatever
// came before the deadline).
async function runPage(config, bundle) {
  const work = mkdtempSync(join(tmpdir(), 'corvane-bridge-bench-'));
  const rundir = join(work, 'run');
  mkdirSync(rundir, { mode: 0o700 });
  const probe = readFileSync(join(root, 'bench/lib/bridge-probe.js'), 'utf8');
  const script = join(work, 'probe.js');
  writeFileSync(script, `${bundle}\n${probe}\ncorvaneBridgeProbe(${JSON.stringify(config)});\n`);
  const env = {
    ...process.env,
    XDG_DATA_HOME: join(work, 'data'),
    XDG_CACHE_HOME: join(work, 'cache'),
    XDG_CONFIG_HOME: join(work, 'config'),
    XDG_RUNTIME_DIR: rundir,
    NO_AT_BRIDGE: '1',
    GTK_A11Y: 'none',
    LIBGL_ALWAYS_SOFTWARE: '1',
    CORVANE_TEST_SCRIPT: script,
  };
  const inner = `echo "exec $$"; exec "${prog}"`;
  const child = spawn(
    'xvfb-run',
    ['-a', '-s', '-screen 0 1400x900x24', 'dbus-run-session', '--', 'bash', '-c', inner],
    { env, stdio: ['ignore', 'pipe', 'ignore'] },
  );
  run = { child, work, known: [], progPid: null, childStart: procInfo(child.pid)?.start };
  const reports = { rt: null, http: [], errors: [], done: false, exited: false };
  let buf = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    buf += d;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      const e = line.match(/^exec (\d+)$/);
      if (e) run.progPid = Number(e[1]);
      const m = line.match(/^page: bench (\w+) ?(.*)$/);
      if (!m) continue;
      if (m[1] === 'rt') reports.rt = JSON.parse(m[2]);
      else if (m[1] === 'http') {
        const [bytes, t] = m[2].split(' ').map(Number);
        reports.http.push({ bytes, ms: t });
      } else if (m[1] === 'error') reports.errors.push(m[2]);
      else if (m[1] === 'done') reports.done = true;
    }
  });
  child.once('exit', () => {
    reports.exited = true;
  });
  const end = Date.now() + DEADLINE_MS;
  while (!reports.done && !reports.exited && Date.now() < end) {
    await sleep(100);
    remember();
  }
  if (!reports.done)
    console.error(
      reports.exited
        ? 'bridge benchmark: the program ended before the page finished'
        : `bridge benchmark: the page did not finish within ${DEADLINE_MS / 1000} s`,
    );
  for (const e of reports.errors) console.error(`bridge benchmark: page: ${e}`);
  await stopProgram();
  run = null;
  stopping = null;
  return reports;
}

// ---- main ----

process.once('exit', killNow);
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.once(sig, () => {
    killNow();
    process.exit(1);
  });
}

let server = null;
const lines = [];
try {
  let url = null;
  if (want.plugin || want.node) {
    server = startServer();
    url = `http://127.0.0.1:${await Promise.race([
      server.port,
      sleep(10_000).then(() => {
        throw new Error('the local server did not start');
      }),
    ])}/body`;
  }

  let nodeFigure = null;
  if (want.node) {
    try {
      const runs = [];
      const end = Date.now() + DEADLINE_MS;
      for (let i = 0; i < RUNS && Date.now() < end; i++) {
        const r = await nodeFetch(url);
        if (r.bytes !== BODY) throw new Error(`read ${r.bytes} of ${BODY} bytes`);
        runs.push(mbps(r.bytes, r.ms));
      }
      nodeFigure = median(runs);
    } catch (e) {
      console.error(`bridge benchmark: Node fetch failed: ${e.message}`);
    }
  }

  let reports = null;
  if (wantRt || want.plugin) {
    if (!existsSync(prog)) {
      console.error(`bridge benchmark skipped: ${prog} is not built`);
    } else {
      let bundle = '';
      if (want.plugin) {
        try {
          bundle = await adaptersBundle();
        } catch (e) {
          console.error(`bridge benchmark: the adapters did not build: ${e.message}`);
        }
      }
      reports = await runPage(
        {
          calls: wantRt ? CALLS : 0,
          warmup: WARMUP,
          url: want.plugin && bundle ? url : null,
          runs: RUNS,
        },
        bundle,
      );
    }
  }

  if (reports?.rt) {
    const sorted = [...reports.rt].sort((a, b) => a - b);
    if (want.median) lines.push(`${names.median}: ${ms(sorted[sorted.length >> 1])} ms`);
    if (want.p99) lines.push(`${names.p99}: ${ms(sorted[Math.ceil(sorted.length * 0.99) - 1])} ms`);
  }
  if (want.plugin && reports) {
    const good = reports.http.filter((r) => r.bytes === BODY);
    if (good.length < reports.http.length) console.error('bridge benchmark: pluginFetch read a short body');
    if (good.length) lines.push(`${names.plugin}: ${median(good.map((r) => mbps(r.bytes, r.ms))).toFixed(0)} MB/s`);
  }
  if (nodeFigure !== null) lines.push(`${names.node}: ${nodeFigure.toFixed(0)} MB/s`);
} catch (e) {
  console.error(`bridge benchmark: ${e.message}`);
} finally {
  await stopProgram();
  if (server) await server.worker.terminate();
}
for (const l of lines) console.log(l);
