#!/usr/bin/env bash
# Real-window test of a hostile page and hostile servers: page script that
# replaces what the bridge uses, payloads nested past the limit, the
# bridge's old http origin, an abort during the first HTTP command, a
# hundred bad or unread responses, and the data folder's modes.
# Prints one "ok N - ..." or "not ok N - ..." line per check.
source "$(dirname "$0")/lib.bash" "$@"
unset HTTP_PROXY HTTPS_PROXY ALL_PROXY http_proxy https_proxy all_proxy
umask 022

python3 testing/window/http-fixture.py >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
port=$(wait_port "$work/server.out")

(cd web && node -e '
  require("esbuild").buildSync({
    stdin: { contents: "import { makeAdapters } from \"./platform/src/adapters\";" +
      "window.__testAdapters = makeAdapters((c, a, o) => window.__CORVANE_IPC__.invoke(c, a, o));",
      resolveDir: ".", loader: "ts" },
    bundle: true, format: "iife", outfile: process.argv[1], logLevel: "error" });
' "$work/adapters.js")
{ cat "$work/adapters.js"; sed "s/__PORT__/$port/" testing/window/hardening-probe.js; } >"$work/probe.js"

CORVANE_TEST_HTTP_TIMEOUT_MS=1500 CORVANE_TEST_SCRIPT=$work/probe.js "$test_prog" >"$out" 2>"$work/err.txt" &
app_pid=$!

check "the program starts and loads its page" wait_line "load-finished app://localhost/index.html" 20
data=$XDG_DATA_HOME/net.corvane.wallet
check "the data folder and its folders are private" \
  bash -c "[ \"\$(stat -c %a '$data' '$data/webview' '$data/hosted-signer' | sort -u)\" = 700 ]"
check "the bridge answers after page script replaced what it could" wait_line 'page: bridge-answer ["ok","0.1.32"]' 20
check "the replaced functions learned nothing of the invoke key" \
  wait_line 'page: bridge-learned 0' 10
check "a payload nested 200,000 deep is refused" bash -c "$(declare -f has wait_line); out='$out'; wait_line 'page: deep-emit-done' 20 && grep -q '^page: deep-emit \[\"err\",' '$out'"
check "a payload past the nesting limit is refused on the native side" \
  wait_line 'page: past-emit ["err","invalid args for command plugin:event|emit: nested deeper than 256 levels"]' 10
check "a store value past the nesting limit is refused" \
  wait_line 'page: past-store ["err","invalid args for command plugin:store|set: nested deeper than 256 levels"]' 10
check "the program stays alive and answers" wait_line 'page: alive ["ok","0.1.32"]' 10
check "store names of the hosted signer's files are refused" bash -c "$(declare -f has wait_line); out='$out'
  wait_line 'page: store-name [\"err\",\"store name is reserved: hosted-signer\"]' 10 &&
  wait_line 'page: store-name [\"err\",\"store name is reserved: hosted-signer.log\"]' 10"
check "the bridge's old http origin is refused by the policy" \
  bash -c "$(declare -f has wait_line); out='$out'; wait_line 'page: ipc-http-violation true' 10 && has 'page: ipc-http err'"
check "an abort during the first HTTP command cancels it" \
  wait_line 'page: abort-first ["err","Request cancelled"]' 10
check "the aborted request never reached the server" bash -c "! grep -q never-sent '$work/server.log'"
check "a hundred bad or unread responses are answered" wait_line 'page: hostile-sent 70 failed 30 unread' 30
check "they leave no connection open" wait_line 'page: hostile-open 0' 30
check "the program is still running" kill -0 "$app_pid"

kill "$app_pid" 2>/dev/null
wait "$app_pid" 2>/dev/null
[ "$failed" -eq 0 ] || { echo "# program output:"; sed 's/^/# /' "$out" "$work/err.txt" | head -80; }
exit $((failed > 0))
