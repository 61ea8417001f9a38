#!/usr/bin/env bash
# Not one of the real-window tests (those are testing/window/*.sh): run by
# bench/node/wallet-view.mjs. A restore in the real web view against a local
# regtest node holding a coin on each of the first 200 receive addresses of
# the benchmark phrase, of both address kinds: prints "name: value ms" lines
# for the fallback kind and its "key" kind baseline, and for a forced sync
# of each restored wallet, its keys kept (the "key" one beside the same sync
# in Node), or a "not ok" line.
source "$(dirname "$0")/lib.bash" "$@"
source "$(dirname "$0")/bench-probe.bash"

devnode=$root/$build/testing/devnode/corvane-devnode
"$devnode" --port 0 >"$work/devnode.txt" 2>&1 &
server_pid=$!
node=
for ((i = 0; i < 100; i++)); do
  node=$(grep -o 'listening on http://127\.0\.0\.1:[0-9]*' "$work/devnode.txt" | head -1 | cut -d' ' -f3)
  [ -n "$node" ] && break
  sleep 0.1
done
if [ -z "$node" ]; then
  echo "not ok 1 - the devnode started"
  exit 1
fi

(cd web && node ../testing/window/restore-bench-fund.mjs "$node") || {
  echo "not ok 1 - the benchmark addresses were funded"
  exit 1
}
# The sync's Node peer, against the same node and coins.
(cd web && node ../testing/window/restore-bench-node.mjs "$node") || {
  echo "not ok 1 - the sync ran in Node"
  exit 1
}

(cd web && PAGE_ASSETS=$root/$build/web/dist/assets node -e '
  const slh = require("fs").readdirSync(process.env.PAGE_ASSETS).find((f) => f.startsWith("slhWasm-"));
  const worker = require("fs").readdirSync(process.env.PAGE_ASSETS).find((f) => f.startsWith("slhWorker-"));
  require("esbuild").buildSync({
    define: slh ? { __SLH_WASM_URL__: JSON.stringify("app://localhost/assets/" + slh), __SLH_WORKER_URL__: JSON.stringify("app://localhost/assets/" + worker) } : {},
    stdin: { contents: "import { makeAdapters } from \"./platform/src/adapters\";" +
      "import { Wallet } from \"./engine/src/wallet\";" +
      "window.__walletBench = { makeAdapters, Wallet };",
      resolveDir: ".", loader: "ts" },
    bundle: true, format: "iife", outfile: process.argv[1], logLevel: "error" });
' "$work/engine.js")
{
  echo "window.__benchNode = '$node';"
  cat "$work/engine.js" testing/window/restore-bench-probe.js
} >"$work/probe.js"

run_bench_probe restore
