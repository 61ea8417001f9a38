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

// The memory of a process tree in kB: its PSS, and the pages it has written
// that no other process maps (heaps, stacks, the web view's caches). PSS
// moves when another program on the machine maps or drops the same
// libraries; the written pages do not, so a change in them is the tree's own.
export function treeMemKb(pid) {
  const total = { pss: 0, dirty: 0 };
  const todo = [pid];
  while (todo.length) {
    const p = todo.pop();
    try {
      const text = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const kb = (field) => Number(text.match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'))?.[1] ?? 0);
      total.pss += kb('Pss');
      total.dirty += kb('Private_Dirty');
    } catch {}
    todo.push(...children(p));
  }
  return total;
}

export const treePssKb = (pid) => treeMemKb(pid).pss;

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
