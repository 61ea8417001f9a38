#!/usr/bin/env bash
# Not one of the real-window tests (those are testing/window/*.sh): run by
# bench/node/wallet-view.mjs, which bench/run starts.
# The wallet engine's speed in the real web view: prints "name: value ms"
# lines for an unlock with the default scrypt parameters and an account's
# first 40 addresses on regtest and mainnet, or a "not ok" line.
source "$(dirname "$0")/lib.bash" "$@"

(cd web && node -e '
  // The page build names the SLH-DSA module after its content; the probe loads the same file.
  const slh = require("fs").readdirSync("dist/assets").find((f) => f.startsWith("slhWasm-"));
  require("esbuild").buildSync({
    define: slh ? { __SLH_WASM_URL__: JSON.stringify("/assets/" + slh) } : {},
    stdin: { contents: "import { makeAdapters } from \"./platform/src/adapters\";" +
      "import { Wallet } from \"./engine/src/wallet\";" +
      "import { ensureCache } from \"./engine/src/chain/addresses\";" +
      "import { dropKeychains } from \"./engine/src/base/context\";" +
      "window.__walletBench = { makeAdapters, Wallet, ensureCache, dropKeychains };",
      resolveDir: ".", loader: "ts" },
    bundle: true, format: "iife", outfile: process.argv[1], logLevel: "error" });
' "$work/engine.js")
cat "$work/engine.js" testing/window/wallet-bench-probe.js >"$work/probe.js"

CORVANE_TEST_SCRIPT=$work/probe.js "$test_prog" >"$out" 2>"$work/err.txt" &
app_pid=$!
for ((i = 0; i < 3000; i++)); do
  grep -q '^page: bench-\(done\|error\)' "$out" && break
  sleep 0.1
done
kill "$app_pid" 2>/dev/null
wait "$app_pid" 2>/dev/null
if grep -q '^page: bench-done' "$out"; then
  sed -n 's/^page: bench \([^ ]*\) \([0-9]*\)$/\1: \2 ms/p' "$out"
else
  echo "not ok 1 - the wallet benchmark ran in the view"
  sed 's/^/# /' "$out" "$work/err.txt" | tail -20
  exit 1
fi
