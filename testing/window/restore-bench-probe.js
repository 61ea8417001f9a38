// Runs in the app's page under the restore benchmark (test build only), after
// the engine bundle that defines window.__walletBench and the node's address
// in window.__benchNode: restores the benchmark phrase with the default gap
// limit and syncs it to the end, once with "fallback" addresses (SLH-DSA
// fallback keys, the mainnet kind) and once with "key" addresses, the node
// holding a coin on each of the first 200 receive addresses of both kinds;
// then syncs each restored wallet again, forced, with the keys it derived.
(function () {
  'use strict';
  const say = (t) => window.webkit.messageHandlers.corvaneTest.postMessage(String(t));
  const B = window.__walletBench;
  const PHRASE = 'abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about';
  const PASSWORD = 'benchmark password';
  (async () => {
    try {
      const A = B.makeAdapters((c, a, o) => window.__CORVANE_IPC__.invoke(c, a, o));
      for (const kind of ['fallback', 'key']) {
        const w = await B.Wallet.open({
          storage: A.createStoreAdapter('state.json'),
          secureStorage: A.createStoreAdapter('vault.json'),
          fetch: A.pluginFetch,
          kdf: { N: 16 },
          minN: 16,
        });
        const t0 = performance.now();
        await w.createVault({ password: PASSWORD, mnemonic: PHRASE, network: 'regtest', overwrite: true });
        await w.setNodeUrl('regtest', window.__benchNode, { verify: false });
        if (w.addressKind !== kind) await w.setAddressKind(kind);
        const result = await w.sync();
        const ms = performance.now() - t0;
        const native = result.balances.find((b) => /^0+$/.test(b.asset));
        if (!native || native.total !== 20_000_000_000n)
          throw new Error(`${kind}: restored ${native ? native.total : 0} base units, not 200 CRVN`);
        say(`bench wallet.restore.${kind}.200_used.view ${ms.toFixed(0)}`);
        // The same wallet synced again from scratch, its keys kept from the
        // restore (restore-bench-node.mjs times the "key" one in Node).
        const t1 = performance.now();
        await w.sync({ force: true });
        say(`bench wallet.sync.forced.${kind}.200_used.view ${(performance.now() - t1).toFixed(0)}`);
        await w.reset();
      }
      say('bench-done');
    } catch (e) {
      say('bench-error ' + ((e && e.message) || String(e)));
    }
  })();
})();
