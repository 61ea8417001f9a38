// One keystroke in the Activity search with 2,000 entries in the history,
// against the same keystroke with an empty history, rendered by React into
// happy-dom in Node. Run from web/.
import { importTs } from '../lib/bundle.mjs';
import { report } from '../lib/timing.mjs';

const filter = process.argv[2];
const names = ['screens.activity.search_keystroke.empty', 'screens.activity.search_keystroke.2k_entries'];
if (!names.some((n) => new RegExp(filter ?? '.').test(n))) process.exit(0);

// The page's globals from a happy-dom window, as the screen tests have them.
const { Window } = await import(`${process.cwd()}/node_modules/happy-dom/lib/index.js`);
const window = new Window({ url: 'http://127.0.0.1/' });
for (const k of Object.getOwnPropertyNames(window)) {
  if (k in globalThis) continue;
  try {
    globalThis[k] = window[k];
  } catch {
    // read-only on this side
  }
}
for (const k of ['window', 'document', 'navigator', 'localStorage', 'HTMLElement', 'Event', 'KeyboardEvent']) {
  Object.defineProperty(globalThis, k, {
    value: k === 'window' ? window : window[k],
    configurable: true,
    writable: true,
  });
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;
const m = await importTs('../bench/node/activity-entry.tsx');

// Typing a txid's prefix, a letter at a time: the median keystroke.
async function keystrokes(count) {
  const press = await m.activityScreen(count);
  const word = '00000000000000a';
  const times = [];
  for (let round = 0; round < 4; round++) {
    for (let i = 1; i <= word.length; i++) times.push(await press(word.slice(0, i)));
    await press('');
  }
  document.body.innerHTML = '';
  times.sort((a, b) => a - b);
  return times[times.length >> 1];
}
report('screens.activity.search_keystroke.empty', await keystrokes(0), filter);
report('screens.activity.search_keystroke.2k_entries', await keystrokes(2000), filter);
// The window's timers and React's scheduler would keep Node alive.
process.exit(0);
