#!/usr/bin/env bash
# Not one of the real-window tests (those are testing/window/*.sh): run by
# bench/node/wallet-view.mjs, which bench/run starts.
# The wallet engine's speed in the real web view: prints "name: value ms"
# lines for an unlock with the default scrypt parameters and an account's
# first 40 addresses on regtest and mainnet, or a "not ok" line.
source "$(dirname "$0")/lib.bash" "$@"
source "$(dirname "$0")/bench-probe.bash"

(cd web && PAGE_ASSETS=$root/$build/web/dist/assets node -e '
  // The page build names the SLH-DSA module after its content; the probe loads the same file
  // (by its full address: a script the test program injects has no base to resolve a path against).
  const slh = require("fs").readdirSync(process.env.PAGE_ASSETS).find((f) => f.startsWith("slhWasm-"));
  require("esbuild").buildSync({
    define: slh ? { __SLH_WASM_URL__: JSON.stringify("app://localhost/assets/" + slh) } : {},
    stdin: { contents: "import { makeAdapters } from \"./platform/src/adapters\";" +
      "import { Wallet } from \"./engine/src/wallet\";" +
      "import { ensureCache } from \"./engine/src/chain/addresses\";" +
      "import { dropKeychains } from \"./engine/src/base/context\";" +
      "window.__walletBench = { makeAdapters, Wallet, ensureCache, dropKeychains };",
      resolveDir: ".", loader: "ts" },
    bundle: true, format: "iife", outfile: process.argv[1], logLevel: "error" });
' "$work/engine.js")
cat "$work/engine.js" testing/window/wallet-bench-probe.js >"$work/probe.js"

run_bench_probe wallet
