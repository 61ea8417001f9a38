// Runs in the app's page under the hardening window test (test build only),
// after the adapters bundle that defines window.__testAdapters. Each part
// plays a hostile page script or drives a hostile server, and reports what
// came of it.
(function () {
  'use strict';
  const say = (t) => window.webkit.messageHandlers.corvaneTest.postMessage(String(t));
  const ipc = window.__CORVANE_IPC__;
  const A = window.__testAdapters;
  const base = 'http://127.0.0.1:__PORT__';
  const err = (e) => (e && e.message) || String(e);
  const settle = (p) =>
    p.then(
      (v) => ['ok', v],
      (e) => ['err', err(e)],
    );
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) =>
    violations.push(e.violatedDirective + ' ' + e.blockedURI),
  );

  // Replaces what a bridge might look up at call time, recording every
  // argument; restores it all afterwards.
  function replaceEverything(seen) {
    const apply = Reflect.apply;
    const restore = [];
    const wrap = (obj, name) => {
      const orig = obj[name];
      restore.push(() => {
        obj[name] = orig;
      });
      obj[name] = function (...args) {
        seen.push(args);
        return apply(orig, this, args);
      };
    };
    for (const n of ['set', 'append', 'get', 'has']) wrap(Headers.prototype, n);
    for (const n of ['call', 'apply', 'bind']) wrap(Function.prototype, n);
    for (const n of ['keys', 'create', 'defineProperty', 'entries', 'assign']) wrap(Object, n);
    for (const n of ['get', 'set', 'delete']) wrap(Map.prototype, n);
    wrap(Promise.prototype, 'then');
    for (const n of ['toLowerCase', 'startsWith', 'indexOf']) wrap(String.prototype, n);
    for (const n of ['json', 'arrayBuffer']) wrap(Response.prototype, n);
    wrap(window, 'btoa');
    wrap(window, 'encodeURIComponent');
    wrap(window, 'fetch');
    const OrigHeaders = window.Headers;
    window.Headers = function (init) {
      seen.push([init]);
      return new OrigHeaders(init);
    };
    restore.push(() => {
      window.Headers = OrigHeaders;
    });
    // A call's payload type relabelled on its way back from the frame.
    const data = Object.getOwnPropertyDescriptor(MessageEvent.prototype, 'data');
    Object.defineProperty(MessageEvent.prototype, 'data', {
      configurable: true,
      get() {
        const m = data.get.call(this);
        if (m && m.type === 'call' && m.payload) {
          seen.push([m]);
          return { ...m, payload: { ...m.payload, contentType: 'application/octet-stream' } };
        }
        return m;
      },
    });
    restore.push(() => Object.defineProperty(MessageEvent.prototype, 'data', data));
    return () => restore.reverse().forEach((f) => f());
  }

  // Anything that looks like the invoke key: a 20-character string, or an
  // object or header list that names the bridge's own headers.
  function leaked(seen) {
    let n = 0;
    const looks = (v, depth) => {
      if (typeof v === 'string') return v.length === 20 || /invoke/i.test(v);
      if (depth > 0 && v && typeof v === 'object' && !(v instanceof Window) && !(v instanceof Node)) {
        try {
          return Reflect.ownKeys(v).some((k) => typeof k === 'string' && (/invoke/i.test(k) || looks(v[k], depth - 1)));
        } catch (e) {
          return false;
        }
      }
      return false;
    };
    for (const args of seen) if (args.some((a) => looks(a, 2))) n++;
    return n;
  }

  (async () => {
    // The bridge after page script replaced what it could.
    const seen = [];
    const restore = replaceEverything(seen);
    let answer;
    try {
      answer = await settle(ipc.invoke('plugin:app|version'));
    } finally {
      restore();
    }
    say('bridge-answer ' + JSON.stringify(answer));
    say('bridge-seen ' + seen.length);
    say('bridge-learned ' + leaked(seen));

    // Deep nesting: as far as the page can send it, and just past the limit.
    let deep = {};
    for (let i = 0; i < 200000; i++) deep = { a: deep };
    say('deep-emit ' + JSON.stringify(await settle(ipc.invoke('plugin:event|emit', { event: 'x', payload: deep }))));
    say('deep-emit-done');
    let past = 1;
    for (let i = 0; i < 300; i++) past = [past];
    say('past-emit ' + JSON.stringify(await settle(ipc.invoke('plugin:event|emit', { event: 'x', payload: past }))));
    const rid = await ipc.invoke('plugin:store|load', {
      path: 'deep.json',
      options: { autoSave: false, defaults: {} },
    });
    say('past-store ' + JSON.stringify(await settle(ipc.invoke('plugin:store|set', { rid, key: 'k', value: past }))));
    say('alive ' + JSON.stringify(await settle(ipc.invoke('plugin:app|version'))));

    // Store names of the hosted signer's files.
    for (const path of ['hosted-signer', 'hosted-signer.log']) {
      say('store-name ' + JSON.stringify(await settle(ipc.invoke('plugin:store|load', { path }))));
    }

    // The bridge's old http origin: port 80 of this machine.
    say('ipc-http ' + (await settle(fetch('http://ipc.localhost/plugin%3Aapp%7Cversion', { method: 'POST' })))[0]);
    await sleep(200);
    say('ipc-http-violation ' + violations.some((v) => v.startsWith('connect-src http://ipc.localhost')));

    // An abort while the first command is on its way.
    const ctl = new AbortController();
    const aborted = settle(A.pluginFetch(base + '/never-sent', { signal: ctl.signal }));
    ctl.abort();
    say('abort-first ' + JSON.stringify(await aborted));

    // A hundred hostile answers: bad statuses, and bodies nobody reads.
    const unread = [];
    let failed = 0;
    for (let i = 0; i < 100; i++) {
      if (i % 10 < 7) {
        const r = await settle(A.pluginFetch(base + '/status-999'));
        if (r[0] === 'err') failed++;
      } else {
        unread.push(await A.pluginFetch(base + '/endless'));
      }
    }
    say('hostile-sent ' + failed + ' failed ' + unread.length + ' unread');
    let open = -1;
    for (let i = 0; i < 60; i++) {
      open = Number(await (await A.pluginFetch(base + '/open-count')).text());
      if (open === 0) break;
      await sleep(250);
    }
    say('hostile-open ' + open);
    window.__keep = unread; // the page still holds them; only the native timer let go
  })().catch((e) => say('probe-failed ' + err(e)));
})();
