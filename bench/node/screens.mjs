// The wallet's window against a bare web view measured in the same run:
// exec to the first native command (both), exec to the first screen painted
// (the onboarding; the bare view's trivial page beside it, by the same rule),
// exec to the onboarding live (shown from the page's markup, it takes input
// once the screens have taken it over),
// password submission to the unlocked shell, the memory (PSS) of the
// program and its web processes idle while unlocked (the bare view's idle
// beside it), and what that memory grew by over 20 more locks and unlocks
// through the screens (the figure after the first of them beside it), in PSS
// and in the pages the program wrote itself. A further run of those cycles,
// through the web view's inspector, collects the script heap in full before
// each reading and splits what the page's process holds into the script heap
// and the rest, as the web view counts them: a leak of the wallet's own
// objects shows in the first, the engine's compiled code and the web view's
// own memory in the second.
// Ratios are printed beside the times, since absolute times vary with the
// machine's load.
import { existsSync, writeFileSync, readFileSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

import { freePort, inspectPage } from '../lib/inspector.mjs';
import { launch, median, sleep, treeMemKb, treePssKb } from '../lib/window.mjs';

const filter = new RegExp(process.argv[2] ?? '.');
const names = [
  'screens.bare.first_command',
  'screens.bare.painted',
  'screens.first_command',
  'screens.onboarding_painted',
  'screens.onboarding_interactive',
  'screens.unlock',
  'screens.bare.pss_idle',
  'screens.pss_idle_unlocked',
  'screens.lock_unlock.pss_after_1',
  'screens.lock_unlock.growth_1_to_20',
  'screens.lock_unlock.written_after_1',
  'screens.lock_unlock.written_growth_1_to_20',
  'screens.lock_unlock.js_heap_after_1',
  'screens.lock_unlock.js_heap_growth_1_to_20',
  'screens.lock_unlock.outside_js_after_1',
  'screens.lock_unlock.outside_js_growth_1_to_20',
];
const CYCLES = 20;
if (!names.some((n) => filter.test(n))) process.exit(0);
const root = resolve(process.cwd(), '..');
const wallet = join(root, 'build/release/shell/corvane-wallet-test');
const bare = join(root, 'build/release/bench/corvane_bare_webview');
if (!existsSync(wallet) || !existsSync(bare)) {
  console.error('screens benchmark skipped: the release build lacks the wallet test program or the bare web view');
  process.exit(0);
}
const probeDir = mkdtempSync(join(tmpdir(), 'corvane-probe-'));
const probeText = readFileSync(join(root, 'bench/lib/screens-probe.js'), 'utf8');
const probe = join(probeDir, 'probe.js');
writeFileSync(probe, probeText);
// The first run also cycles the lock, when a figure of it is wanted.
const cycling = names.filter((n) => n.includes('lock_unlock')).some((n) => filter.test(n));
const cycleProbe = join(probeDir, 'cycle-probe.js');
writeFileSync(cycleProbe, `window.__benchCycles = ${cycling ? CYCLES : 0};\n${probeText}`);

const ms = (ns, from) => Number(BigInt(ns) - from) / 1e6;
const bareTimes = [];
const barePaintTimes = [];
const firstTimes = [];
const paintTimes = [];
const liveTimes = [];
let unlockMs = null;
let pssMb = null;
let barePssMb = null;
const cyclePss = {};
for (let i = 0; i < 5; i++) {
  const b = await launch(bare);
  const bf = await b.wait(/^first-command (\d+)$/m);
  if (bf) bareTimes.push(ms(bf[1], b.execNs));
  const bp = await b.wait(/^painted (\d+)$/m);
  if (bp) barePaintTimes.push(ms(bp[1], b.execNs));
  if (bf && i === 0) {
    // As idle as the wallet is when its figure is read.
    await sleep(10000);
    barePssMb = treePssKb(b.pid) / 1024;
  }
  await b.stop();

  const w = await launch(wallet, { CORVANE_TEST_SCRIPT: i === 0 ? cycleProbe : probe });
  const wf = await w.wait(/^first-command (\d+) /m);
  if (wf) firstTimes.push(ms(wf[1], w.execNs));
  const painted = await w.wait(/^page: painted (\d+)$/m, 30000);
  if (painted) paintTimes.push(ms(painted[1], w.execNs));
  const live = await w.wait(/^page: interactive (\d+)$/m, 30000);
  if (live) liveTimes.push(ms(live[1], w.execNs));
  if (i === 0) {
    const u = await w.wait(/^page: unlocked ([\d.]+)$/m, 120000);
    if (u) {
      unlockMs = Number(u[1]);
      if (cycling) {
        // The page says when it has been idle long enough, then waits.
        for (const k of [0, 1, CYCLES]) {
          const m = await w.wait(new RegExp(`^page: (measure ${k}|bench failed.*)$`, 'm'), 180000);
          if (!m || !m[1].startsWith('measure')) break;
          cyclePss[k] = treeMemKb(w.pid);
        }
        pssMb = cyclePss[0] ? cyclePss[0].pss / 1024 : null;
      } else {
        // Idle long enough for the page's collector to give back the memory
        // that key stretching and key generation used.
        await sleep(10000);
        pssMb = treePssKb(w.pid) / 1024;
      }
    }
  }
  await w.stop();
}

// The cycles again, read through the inspector after a full collection.
const collected = {};
const inspecting = names.filter((n) => /lock_unlock\.(js_heap|outside_js)/.test(n)).some((n) => filter.test(n));
if (inspecting) {
  const port = await freePort();
  const w = await launch(wallet, {
    CORVANE_TEST_SCRIPT: cycleProbe,
    WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}`,
  });
  const page = await inspectPage('127.0.0.1', port);
  if (!page)
    console.error('screens benchmark: the web view offered no inspector; the script heap figures are left out');
  for (const k of page ? [0, 1, CYCLES] : []) {
    const m = await w.wait(new RegExp(`^page: (measure ${k}|bench failed.*)$`, 'm'), 180000);
    if (!m || !m[1].startsWith('measure')) break;
    // The page waits two seconds after saying so; the collection and the
    // web view's next sample of its memory come well within them.
    const moment = Date.now();
    if (!(await page.collect())) break;
    const sizes = await page.memoryAfter(moment, 1500);
    if (!sizes || sizes.javascript === undefined) break;
    const total = Object.values(sizes).reduce((a, b) => a + b, 0);
    collected[k] = { js: sizes.javascript / 1024, outside: (total - sizes.javascript) / 1024 };
  }
  page?.close();
  await w.stop();
}

const line = (name, value, unit) => {
  if (filter.test(name) && value !== undefined && value !== null) console.log(`${name}: ${value} ${unit}`);
};
const base = bareTimes.length ? median(bareTimes) : undefined;
line('screens.bare.first_command', base?.toFixed(0), 'ms');
const barePaint = barePaintTimes.length ? median(barePaintTimes) : undefined;
line('screens.bare.painted', barePaint?.toFixed(0), 'ms');
if (firstTimes.length) {
  line('screens.first_command', median(firstTimes).toFixed(0), 'ms');
  if (base) line('screens.first_command.ratio', (median(firstTimes) / base).toFixed(2), 'x bare');
}
if (paintTimes.length) {
  line('screens.onboarding_painted', median(paintTimes).toFixed(0), 'ms');
  // Painted against painted; against the bare page's first message too, the
  // comparison this figure was first made with.
  if (barePaint)
    line('screens.onboarding_painted.ratio', (median(paintTimes) / barePaint).toFixed(2), 'x bare painted');
  if (base)
    line(
      'screens.onboarding_painted.ratio_to_first_command',
      (median(paintTimes) / base).toFixed(2),
      'x bare first command',
    );
}
if (liveTimes.length) {
  line('screens.onboarding_interactive', median(liveTimes).toFixed(0), 'ms');
  if (barePaint)
    line('screens.onboarding_interactive.ratio', (median(liveTimes) / barePaint).toFixed(2), 'x bare painted');
}
line('screens.unlock', unlockMs?.toFixed(0), 'ms');
line('screens.bare.pss_idle', barePssMb?.toFixed(0), 'MB');
line('screens.pss_idle_unlocked', pssMb?.toFixed(0), 'MB');
if (pssMb !== null && barePssMb) line('screens.pss_idle_unlocked.ratio', (pssMb / barePssMb).toFixed(2), 'x bare');
const mb = (kb) => (kb / 1024).toFixed(0);
if (cyclePss[1] !== undefined) line('screens.lock_unlock.pss_after_1', mb(cyclePss[1].pss), 'MB');
if (cyclePss[1] !== undefined && cyclePss[CYCLES] !== undefined) {
  line('screens.lock_unlock.growth_1_to_20', mb(cyclePss[CYCLES].pss - cyclePss[1].pss), 'MB');
  line('screens.lock_unlock.written_after_1', mb(cyclePss[1].dirty), 'MB');
  line('screens.lock_unlock.written_growth_1_to_20', mb(cyclePss[CYCLES].dirty - cyclePss[1].dirty), 'MB');
}
if (collected[1] !== undefined) {
  line('screens.lock_unlock.js_heap_after_1', (collected[1].js / 1024).toFixed(1), 'MB');
  line('screens.lock_unlock.outside_js_after_1', (collected[1].outside / 1024).toFixed(1), 'MB');
}
if (collected[1] !== undefined && collected[CYCLES] !== undefined) {
  const grew = (key) => ((collected[CYCLES][key] - collected[1][key]) / 1024).toFixed(1);
  line('screens.lock_unlock.js_heap_growth_1_to_20', grew('js'), 'MB');
  line('screens.lock_unlock.outside_js_growth_1_to_20', grew('outside'), 'MB');
}
