// Runs in the app's page under the plugin window test (test build only),
// after the adapters bundle that defines window.__testAdapters.
(function () {
  'use strict';
  const say = (t) => window.webkit.messageHandlers.corvaneTest.postMessage(String(t));
  const ipc = window.__CORVANE_IPC__;
  const base = 'http://127.0.0.1:__PORT__';
  const phase = '__PHASE__';
  const A = window.__testAdapters;
  const err = (e) => (e && e.message) || String(e);

  (async () => {
    if (phase === 'restart') {
      const s = A.createStoreAdapter('probe.json');
      say('store-get ' + JSON.stringify(await s.get('k')));
      return;
    }
    try {
      const res = await A.pluginFetch(base + '/json');
      say('json ' + res.status + ' ' + res.headers.get('content-type') + ' ' + JSON.stringify(await res.json()));
    } catch (e) {
      say('json err ' + err(e));
    }
    try {
      const res = await A.pluginFetch(base + '/redirect', { maxRedirections: 5 });
      say('redirect ' + res.status + ' ' + res.url.replace(base, '') + ' ' + (await res.text()));
    } catch (e) {
      say('redirect err ' + err(e));
    }
    try {
      await A.pluginFetch(base + '/redirect-out', { maxRedirections: 5 });
      say('redirect-out ok');
    } catch (e) {
      say('redirect-out err ' + err(e));
    }
    try {
      await A.pluginFetch('http://192.0.2.1/json');
      say('out-of-scope ok');
    } catch (e) {
      say('out-of-scope err ' + err(e));
    }
    try {
      const res = await A.pluginFetch(base + '/events');
      const reader = res.body.getReader();
      const dec = new TextDecoder();
      let text = '',
        firstAt = 0;
      const start = performance.now();
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        if (!firstAt) firstAt = performance.now() - start;
        text += dec.decode(value, { stream: true });
      }
      const total = performance.now() - start;
      say('events ' + JSON.stringify(text) + ' streamed ' + (firstAt < total - 400));
    } catch (e) {
      say('events err ' + err(e));
    }
    try {
      const ctl = new AbortController();
      setTimeout(() => ctl.abort(), 200);
      await A.pluginFetch(base + '/hang', { signal: ctl.signal });
      say('abort ok');
    } catch (e) {
      say('abort err ' + err(e));
    }
    try {
      await ipc.invoke('plugin:store|load', { path: '../escape.json', options: { autoSave: false, defaults: {} } });
      say('store-escape ok');
    } catch (e) {
      say('store-escape err');
    }
    try {
      await ipc.invoke('plugin:fs|read_text_file', { path: '/etc/hostname', options: {} });
      say('fs-unpicked ok');
    } catch (e) {
      say('fs-unpicked err ' + err(e));
    }
    try {
      await ipc.invoke('plugin:opener|open_url', { url: 'https://example.org/' });
      say('opener-outside ok');
    } catch (e) {
      say('opener-outside err ' + err(e));
    }
    const s = A.createStoreAdapter('probe.json');
    await s.set('k', { v: 42 });
    say('store-set ' + JSON.stringify(await s.get('k')));
  })();
})();
