// Runs in the app's page under the real-window test (test build only) and
// reports each observation as one line through the test's message handler.
(function () {
  'use strict';
  const say = (t) => window.webkit.messageHandlers.corvaneTest.postMessage(String(t));
  const ipc = window.__CORVANE_IPC__;
  const port = Number(new URLSearchParams(location.search).get('port') || 0);
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) =>
    violations.push(e.violatedDirective + ' ' + e.blockedURI),
  );

  const settle = (p) =>
    p.then(
      (v) => ['ok', v],
      (e) => ['err', e],
    );
  const waitFor = async (test, ms) => {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      if (test()) return true;
      await new Promise((r) => setTimeout(r, 50));
    }
    return false;
  };

  (async () => {
    say('bridge ' + (typeof ipc === 'object' && Object.isFrozen(ipc)));
    say('global-api ' + typeof window.__CORVANE__);
    say('prototype-frozen ' + Object.isFrozen(Object.prototype));
    say('secure-context ' + window.isSecureContext + ' subtle ' + typeof crypto.subtle);
    await waitFor(() => document.querySelector('h2')?.textContent === 'Get started', 10000);
    say(
      'shown ' +
        (document.querySelector('.brand')?.textContent || '') +
        ' / ' +
        document.querySelector('h2')?.textContent,
    );

    say('version ' + JSON.stringify(await settle(ipc.invoke('plugin:app|version'))));
    say('status ' + JSON.stringify(await settle(ipc.invoke('hosted_signer_status', { nodeId: 'a'.repeat(64) }))));
    say('current ' + JSON.stringify(await settle(ipc.invoke('plugin:deep-link|get_current'))));
    say('hook-blocked ' + JSON.stringify(await settle(ipc.invoke('plugin:fs|remove', { path: '/tmp/x' }))));
    say('grant-refused ' + JSON.stringify(await settle(ipc.invoke('plugin:window|set_title', { value: 'x' }))));
    say('unknown ' + JSON.stringify(await settle(ipc.invoke('hosted_signer_statuz', {}))));
    const key = await settle(ipc.invoke('hosted_signer_key', { seedHex: '11'.repeat(64) }));
    say('key ' + key[0] + ' ' + (typeof key[1] === 'string' ? key[1].length + ' ' + key[1].slice(0, 2) : key[1]));
    say('unhandled ' + JSON.stringify(await settle(ipc.invoke('plugin:window|title', {}))));
    say(
      'start ' +
        JSON.stringify(
          await settle(
            ipc.invoke('hosted_signer_start', {
              nodeId: 'b'.repeat(64),
              signerUrl: 'wss://node.example',
              seedHex: '11'.repeat(32),
            }),
          ),
        ),
    );

    // The page's own network access: refused by the policy, never sent.
    const net = await settle(fetch('http://127.0.0.1:' + port + '/from-page'));
    say('direct-fetch ' + net[0]);
    // An inline script is refused by the policy too.
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.head.appendChild(s);
    await waitFor(() => violations.length >= 2, 2000);
    say('inline-script-ran ' + (window.__inlineRan === true));
    say(
      'violations ' +
        violations
          .map((v) => v.split(' ')[0])
          .sort()
          .join(','),
    );

    const handler = ipc.transformCallback((e) => {
      say('deep-link ' + JSON.stringify(e.payload));
      // The test's last link: the page quits as its Ctrl+Q does.
      if (JSON.stringify(e.payload).includes('close-probe')) window.close();
    });
    const listened = await settle(
      ipc.invoke('plugin:event|listen', { event: 'deep-link://new-url', target: { kind: 'Any' }, handler }),
    );
    say('listening ' + listened[0]);
  })();
})();
