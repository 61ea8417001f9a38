// Runs in the app's page under the bridge benchmark (test build only). The
// benchmark appends a call with its settings: { calls, warmup, url, runs }.
// Reports go through the test's message handler as "bench ..." lines:
//   bench rt <JSON array of per-call ms>
//   bench http <bytes> <ms>
//   bench error <stage> <message>
//   bench done
function corvaneBridgeProbe(config) {
  'use strict';
  const say = (t) => window.webkit.messageHandlers.corvaneTest.postMessage('bench ' + t);
  const ipc = window.__CORVANE_IPC__;

  // The page's clock ticks in whole milliseconds, coarser than one call.
  // A start is taken on a tick's edge; an end is the next edge less the
  // part of a tick spent waiting for it, measured in clock reads whose rate
  // is calibrated first.
  let readsPerMs = 0;
  function edge() {
    const a = performance.now();
    let b = a;
    let n = 0;
    while (b === a) {
      b = performance.now();
      n++;
    }
    return [b, n];
  }
  function calibrate() {
    const rates = [];
    for (let i = 0; i < 21; i++) {
      const [a] = edge();
      const [b, n] = edge();
      rates.push(n / (b - a));
    }
    rates.sort((x, y) => x - y);
    readsPerMs = rates[rates.length >> 1];
  }
  function endTime() {
    const [b, n] = edge();
    return b - Math.min(n / readsPerMs, 1);
  }

  async function roundTrips() {
    for (let i = 0; i < config.warmup; i++) await ipc.invoke('plugin:app|version');
    calibrate();
    const times = [];
    for (let i = 0; i < config.calls; i++) {
      const [t0] = edge();
      await ipc.invoke('plugin:app|version');
      times.push(endTime() - t0);
    }
    say('rt ' + JSON.stringify(times.map((t) => Math.round(t * 1000) / 1000)));
  }

  async function bodies() {
    const { pluginFetch } = window.__benchAdapters;
    for (let i = 0; i < config.runs; i++) {
      const t0 = performance.now();
      const res = await pluginFetch(config.url);
      if (res.status !== 200) throw new Error('status ' + res.status);
      const reader = res.body.getReader();
      let bytes = 0;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        bytes += value.length;
      }
      say('http ' + bytes + ' ' + (performance.now() - t0));
    }
  }

  const stage = async (name, fn) => {
    try {
      await fn();
    } catch (e) {
      say('error ' + name + ' ' + String(e && e.message ? e.message : e));
    }
  };

  (async () => {
    // Let the page's own start-up calls finish first.
    if (document.readyState !== 'complete')
      await new Promise((r) => window.addEventListener('load', r, { once: true }));
    await new Promise((r) => setTimeout(r, 1000));
    if (config.calls > 0) await stage('roundtrip', roundTrips);
    if (config.url) await stage('http', bodies);
    say('done');
  })();
}
