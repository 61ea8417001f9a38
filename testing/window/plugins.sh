#!/usr/bin/env bash
# Real-window test of the plugins: the page's pluginFetch against a local
# server (JSON, redirects, an event stream, an abort), refusals of the store,
# file and opener plugins, and a store value that survives a restart.
# Prints one "ok N - ..." or "not ok N - ..." line per check.
source "$(dirname "$0")/lib.bash" "$@"
unset HTTP_PROXY HTTPS_PROXY ALL_PROXY http_proxy https_proxy all_proxy

python3 testing/window/http-fixture.py >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
port=$(wait_port "$work/server.out")

# The page's own adapters, bundled for the probe.
(cd web && node -e '
  require("esbuild").buildSync({
    stdin: { contents: "import { makeAdapters } from \"./platform/src/adapters\";" +
      "window.__testAdapters = makeAdapters((c, a, o) => window.__CORVANE_IPC__.invoke(c, a, o));",
      resolveDir: ".", loader: "ts" },
    bundle: true, format: "iife", outfile: process.argv[1], logLevel: "error" });
' "$work/adapters.js")

probe() { # probe <phase> <file>
  { cat "$work/adapters.js"; sed "s/__PORT__/$port/; s/__PHASE__/$1/" testing/window/plugins-probe.js; } >"$2"
}
start_app() { # start_app <probe file>
  CORVANE_TEST_SCRIPT=$1 "$test_prog" >>"$out" 2>>"$work/err.txt" &
  app_pid=$!
}

probe first "$work/probe1.js"
start_app "$work/probe1.js"
check "the program starts and loads its page" wait_line "load-finished app://localhost/index.html" 20
check "pluginFetch reads JSON with its status and headers" \
  wait_line 'page: json 200 application/json {"tip":7,"ok":true}' 20
check "a redirect inside the scope is followed" wait_line 'page: redirect 200 /json {"tip": 7, "ok": true}' 10
check "a redirect out of the scope is refused" \
  wait_line 'page: redirect-out err redirect to a url outside the allowed scope: http://192.0.2.1/json' 10
check "a request outside the scope is refused" \
  wait_line 'page: out-of-scope err url not allowed on the configured scope: http://192.0.2.1/json' 10
check "an event stream is read as it arrives" wait_line 'page: events "data: 0\n\ndata: 1\n\ndata: 2\n\n" streamed true' 20
check "an aborted request fails with Request cancelled" wait_line 'page: abort err Request cancelled' 10
check "a store path outside the data directory is refused" wait_line 'page: store-escape err' 10
check "a file the user did not pick cannot be read" wait_line 'page: fs-unpicked err forbidden path: /etc/hostname' 10
check "the opener refuses a URL outside the makers' sites" \
  wait_line 'page: opener-outside err url not allowed on the configured scope: https://example.org/' 10
check "a store value is written" wait_line 'page: store-set {"v":42}' 10
check "the store file is private to the user" \
  bash -c "[ \"\$(stat -c %a '$XDG_DATA_HOME'/*/probe.json 2>/dev/null)\" = 600 ]"
check "no request left the machine" bash -c "! grep -q 192.0.2.1 '$work/server.log'"

kill "$app_pid" 2>/dev/null
wait "$app_pid" 2>/dev/null
probe restart "$work/probe2.js"
start_app "$work/probe2.js"
check "a store value survives a restart of the program" wait_line 'page: store-get {"v":42}' 20
kill "$app_pid" 2>/dev/null
wait "$app_pid" 2>/dev/null

[ "$failed" -eq 0 ] || { echo "# program output:"; sed 's/^/# /' "$out" "$work/err.txt" | head -80; }
exit $((failed > 0))
