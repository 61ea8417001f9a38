#!/usr/bin/env bash
# Real-window test of the desktop program under Xvfb and a private session
# bus. Prints one "ok N - ..." or "not ok N - ..." line per check.
source "$(dirname "$0")/lib.bash" "$@"

# A local server the page must not reach on its own.
python3 -m http.server 0 --bind 127.0.0.1 >"$work/server.log" 2>&1 &
server_pid=$!
port=$(wait_port "$work/server.log")
sed "s/Number(new URLSearchParams(location.search).get('port') || 0)/$port/" testing/window/shell-probe.js >"$work/probe.js"

CORVANE_TEST_SCRIPT=$work/probe.js "$test_prog" >"$out" 2>"$work/err.txt" &
app_pid=$!

check "the program starts and loads its page" wait_line "load-finished app://localhost/index.html" 20
wait_first() { local i; for ((i = 0; i < 100; i++)); do grep -q '^first-command ' "$out" && return 0; sleep 0.1; done; return 1; }
check "the page's first command reaches native code" wait_first
check "the page shows the product name and, on a first start, onboarding" \
  wait_line "page: shown Corvane Wallet / Get started" 15
check "one window titled Corvane Wallet" bash -c "xwininfo -root -tree | grep -q '\"Corvane Wallet\"'"
wait_line "page: listening ok" 15 >/dev/null
check "the bridge's internals are frozen and no global API object exists" \
  bash -c "grep -qxF 'page: bridge true' '$out' && grep -qxF 'page: global-api undefined' '$out'"
check "Object.prototype is frozen before page scripts run" has "page: prototype-frozen true"
check "the page is a secure context with WebCrypto" has "page: secure-context true subtle object"
check "an allowed plugin command answers" has 'page: version ["ok","0.1.32"]'
check "a hosted-signer command answers without a grant" \
  has 'page: status ["ok",{"state":"stopped","error":null,"retry_in_secs":null}]'
check "the launch links of a plain start are null" has 'page: current ["ok",null]'
check "a command outside the hook's lists is refused at once" \
  has 'page: hook-blocked ["err","blocked IPC command plugin:fs|remove"]'
check "a command the hook passes but the grant table lacks is refused" \
  has 'page: grant-refused ["err","command plugin:window|set_title is not allowed"]'
check "a program command outside the hook's list is refused" \
  has 'page: unknown ["err","blocked IPC command hosted_signer_statuz"]'
check "the key command answers the signer's public key" has "page: key ok 3906 01"
check "a granted command without a handler is refused as not found" \
  has 'page: unhandled ["err","Command plugin:window|title not found"]'
check "the start command opens a signer and reports it connecting" \
  has 'page: start ["ok",{"state":"connecting","error":null,"retry_in_secs":null}]'
check "a direct network request from the page is refused" has "page: direct-fetch err"
check "the refused request never reached the network" bash -c "! grep -q from-page '$work/server.log'"
check "an inline script is refused by the policy" has "page: inline-script-ran false"
check "the policy reports both refusals" has "page: violations connect-src,script-src-elem"

"$prog" corvane://a corvane://b >/dev/null 2>&1
check "a second launch with two arguments exits 0" test $? -eq 0
"$prog" https://example.org >/dev/null 2>&1
check "a second launch with a link of another scheme exits 0" test $? -eq 0
"$prog" "corvane://pay?amount=1" >/dev/null 2>"$work/second.txt"
check "a second launch with one deep link exits 0" test $? -eq 0
check "the first instance's page receives the link as deep-link://new-url" \
  wait_line 'page: deep-link ["corvane://pay?amount=1"]' 10
check "no event for the launches without a single configured link" \
  bash -c "[ \$(grep -c '^page: deep-link' '$out') -eq 1 ]"
check "the first instance keeps running" kill -0 "$app_pid"

env -u DISPLAY -u WAYLAND_DISPLAY "$prog" >/dev/null 2>"$work/nodisplay.txt"
status=$?
check "without a display the program says so and aborts" \
  bash -c "[ $status -eq 134 ] && grep -qxF 'Failed to initialize gtk backend!' '$work/nodisplay.txt'"

shot=${CORVANE_SCREENSHOT:-$root/build/window-shell.png}
mkdir -p "$(dirname "$shot")"
import -window root "$shot" 2>/dev/null
check "a screenshot is taken ($shot)" test -s "$shot"

# Last: the page's own quit (window.close(), as Ctrl+Q calls it) ends the program.
"$prog" "corvane://close-probe" >/dev/null 2>&1
quit_ends() { local i; for ((i = 0; i < 100; i++)); do kill -0 "$app_pid" 2>/dev/null || return 0; sleep 0.1; done; return 1; }
check "the page's quit closes the window and the program exits" quit_ends

kill "$app_pid" 2>/dev/null
wait "$app_pid" 2>/dev/null
[ "$failed" -eq 0 ] || { echo "# program output:"; sed 's/^/# /' "$out" "$work/err.txt" | head -80; }
exit $((failed > 0))
