// Runs in the app's page under the wallet benchmark (test build only), after
// the engine bundle that defines window.__walletBench: times an unlock with
// the default scrypt parameters and an account's first 40 addresses on
// regtest and mainnet, through the real store plugin files.
(function () {
  'use strict';
  const say = (t) => window.webkit.messageHandlers.corvaneTest.postMessage(String(t));
  const B = window.__walletBench;
  const PHRASE = 'abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about';
  const PASSWORD = 'benchmark password';
  const ms = async (fn) => {
    const t0 = performance.now();
    await fn();
    return performance.now() - t0;
  };
  (async () => {
    try {
      const A = B.makeAdapters((c, a, o) => window.__CORVANE_IPC__.invoke(c, a, o));
      const open = (extra) =>
        B.Wallet.open({
          storage: A.createStoreAdapter('state.json'),
          secureStorage: A.createStoreAdapter('vault.json'),
          fetch: A.pluginFetch,
          gapLimit: 1,
          ...extra,
        });
      let w = await open({});
      await w.createVault({ password: PASSWORD, mnemonic: PHRASE, network: 'regtest', overwrite: true });
      const unlocks = [];
      for (let i = 0; i < 3; i++) {
        w.lock();
        unlocks.push(await ms(() => w.unlock(PASSWORD)));
      }
      unlocks.sort((a, b) => a - b);
      say('bench wallet.unlock.default_kdf.view ' + unlocks[1].toFixed(0));
      w.lock();
      for (const network of ['regtest', 'mainnet']) {
        w = await open({ kdf: { N: 16 }, minN: 16 });
        await w.createVault({ password: PASSWORD, mnemonic: PHRASE, network, overwrite: true });
        await w.ctx.store.update((s) => (s.cache = {}));
        B.dropKeychains(w.ctx);
        say(
          'bench wallet.first_addresses.40.' +
            network +
            '.view ' +
            (await ms(() => B.ensureCache(w.ctx, 0, 20, 20))).toFixed(0),
        );
        w.lock();
      }
      await w.reset();
      say('bench-done');
    } catch (e) {
      say('bench-error ' + ((e && e.message) || String(e)));
    }
  })();
})();
