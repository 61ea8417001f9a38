// Shared by the window benchmarks: runs a desktop program under Xvfb with a
// private session bus and data folders, reads what it prints, measures the
// memory (PSS) of its process tree and stops it.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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

export function treePssKb(pid) {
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

// Starts `prog` (with `env` added) and returns a handle: `output()` is what it
// printed so far, `execNs` the clock just before exec, `pid` the program's.
export async function launch(prog, env = {}) {
  const work = mkdtempSync(join(tmpdir(), 'corvane-bench-'));
  const run = join(work, 'run');
  mkdirSync(run, { mode: 0o700 });
  const fullEnv = {
    ...process.env,
    XDG_DATA_HOME: join(work, 'data'),
    XDG_CACHE_HOME: join(work, 'cache'),
    XDG_RUNTIME_DIR: run,
    NO_AT_BRIDGE: '1',
    GTK_A11Y: 'none',
    LIBGL_ALWAYS_SOFTWARE: '1',
    ...env,
  };
  // The shell prints its pid and the clock just before it becomes the program.
  const inner = `echo "exec $$ $(date +%s%N)"; exec "${prog}"`;
  const child = spawn(
    'xvfb-run',
    ['-a', '-s', '-screen 0 1400x900x24', 'dbus-run-session', '--', 'bash', '-c', inner],
    { env: fullEnv, stdio: ['ignore', 'pipe', 'ignore'] },
  );
  let text = '';
  child.stdout.on('data', (d) => {
    text += d;
  });
  let head = null;
  for (let i = 0; i < 200 && !head; i++) {
    await sleep(25);
    head = text.match(/^exec (\d+) (\d+)$/m);
  }
  const handle = {
    work,
    pid: head ? Number(head[1]) : 0,
    execNs: head ? BigInt(head[2]) : 0n,
    output: () => text,
    // Waits for a line matching `re` and returns its match, or null.
    async wait(re, ms = 15000) {
      for (let i = 0; i < ms / 50; i++) {
        const m = text.match(re);
        if (m) return m;
        await sleep(50);
      }
      return null;
    },
    async stop() {
      if (handle.pid) {
        const tree = [handle.pid];
        for (let i = 0; i < tree.length; i++) tree.push(...children(tree[i]));
        for (const p of tree)
          try {
            process.kill(p, 'SIGTERM');
          } catch {}
      }
      await new Promise((r) => {
        child.on('exit', r);
        setTimeout(r, 5000);
      });
      for (let i = 0; i < 20; i++) {
        try {
          rmSync(work, { recursive: true, force: true });
          break;
        } catch {
          await sleep(250);
        }
      }
    },
  };
  return handle;
}

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[s.length >> 1];
};
