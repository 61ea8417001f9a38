// Desktop program: time from exec to the page's first command reaching
// native code, and the memory (PSS) of the program and its web processes
// once the page has loaded and gone idle. Runs the release build's test
// program under Xvfb with a private session bus.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const filter = new RegExp(process.argv[2] ?? '.');
const wanted = ['shell.first_command', 'shell.pss_idle'].filter((n) => filter.test(n));
const root = resolve(process.cwd(), '..');
const prog = join(root, 'build/release/shell/corvane-wallet-test');
if (wanted.length === 0) process.exit(0);
if (!existsSync(prog)) {
  console.error(`shell benchmark skipped: ${prog} is not built`);
  process.exit(0);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function children(pid) {
  const out = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(d));
    } catch {}
  }
  return out;
}

function treePssKb(pid) {
  let total = 0;
  const todo = [pid];
  while (todo.length) {
    const p = todo.pop();
    try {
      const m = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
      if (m) total += Number(m[1]);
    } catch {}
    todo.push(...children(p));
  }
  return total;
}

async function once(measurePss) {
  const work = mkdtempSync(join(tmpdir(), 'corvane-bench-'));
  const run = join(work, 'run');
  mkdirSync(run, { mode: 0o700 });
  const env = {
    ...process.env,
    XDG_DATA_HOME: join(work, 'data'), XDG_CACHE_HOME: join(work, 'cache'), XDG_RUNTIME_DIR: run,
    NO_AT_BRIDGE: '1', GTK_A11Y: 'none', LIBGL_ALWAYS_SOFTWARE: '1',
  };
  // The shell prints its pid and the clock just before it becomes the program.
  const inner = `echo "exec $$ $(date +%s%N)"; exec "${prog}"`;
  const child = spawn('xvfb-run', ['-a', '-s', '-screen 0 1400x900x24', 'dbus-run-session', '--', 'bash', '-c', inner],
    { env, stdio: ['ignore', 'pipe', 'ignore'] });
  let text = '';
  child.stdout.on('data', (d) => { text += d; });
  let result = null;
  for (let i = 0; i < 300 && result === null; i++) {
    await sleep(50);
    const e = text.match(/^exec (\d+) (\d+)$/m);
    const f = text.match(/^first-command (\d+) /m);
    if (e && f) result = { pid: Number(e[1]), ms: Number(BigInt(f[1]) - BigInt(e[2])) / 1e6 };
  }
  let pssMb = null;
  if (result && measurePss) {
    for (let i = 0; i < 200 && !/^load-finished /m.test(text); i++) await sleep(50);
    await sleep(3000);
    pssMb = treePssKb(result.pid) / 1024;
  }
  if (result) {
    const tree = [result.pid];
    for (let i = 0; i < tree.length; i++) tree.push(...children(tree[i]));
    for (const p of tree) try { process.kill(p, 'SIGTERM'); } catch {}
  }
  await new Promise((r) => { child.on('exit', r); setTimeout(r, 5000); });
  for (let i = 0; i < 20; i++) {
    try {
      rmSync(work, { recursive: true, force: true });
      break;
    } catch {
      await sleep(250);
    }
  }
  return result ? { ms: result.ms, pssMb } : null;
}

const times = [];
let pss = null;
for (let i = 0; i < 5; i++) {
  const r = await once(i === 0);
  if (!r) continue;
  times.push(r.ms);
  if (r.pssMb !== null) pss = r.pssMb;
}
times.sort((a, b) => a - b);
if (filter.test('shell.first_command') && times.length)
  console.log(`shell.first_command: ${times[times.length >> 1].toFixed(0)} ms`);
if (filter.test('shell.pss_idle') && pss !== null) console.log(`shell.pss_idle: ${pss.toFixed(0)} MB`);
