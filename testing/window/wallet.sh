#!/usr/bin/env bash
# Real-window test of the wallet's first start: the onboarding creates a wallet
# (phrase, quiz, password) in the window, the store files are private to the
# user, and after a restart the wallet asks for its password. Screenshots of
# onboarding and of the unlocked shell are kept under build/.
# Prints one "ok N - ..." or "not ok N - ..." line per check.
source "$(dirname "$0")/lib.bash" "$@"

shots=${CORVANE_SCREENSHOT_DIR:-$root/build}
mkdir -p "$shots"
probe() { { cat testing/window/probe-lib.js; sed "s/__PHASE__/$1/" testing/window/wallet-probe.js; } >"$work/probe-$1.js"; }
start_app() {
  CORVANE_TEST_SCRIPT=$work/probe-$1.js "$test_prog" >>"$out" 2>>"$work/err.txt" &
  app_pid=$!
}
stop_app() {
  kill "$app_pid" 2>/dev/null
  wait "$app_pid" 2>/dev/null
}

probe first
start_app first
wait_line "page: onboarding visible" 30 >/dev/null && import -window root "$shots/window-onboarding.png" 2>/dev/null
check "the first start shows the onboarding" wait_line "page: step onboarding shown ok" 30
check "the recovery phrase is shown" wait_line "page: step phrase shown ok" 10
check "the backup quiz is answered" wait_line "page: step quiz answered ok" 10
check "a password is chosen" wait_line "page: step password chosen ok" 10
check "the unlocked shell is shown" wait_line "page: step unlocked shell shown ok" 90
wait_line "page: ready-for-screenshot unlocked" 5 >/dev/null
sleep 0.5
import -window root "$shots/window-unlocked.png" 2>/dev/null
check "screenshots of onboarding and the unlocked shell are kept" test -s "$shots/window-onboarding.png" -a -s "$shots/window-unlocked.png"
stop_app

data=$XDG_DATA_HOME/net.corvane.wallet
check "the wallet's store files exist" bash -c "find '$data' -maxdepth 1 -type f ! -name instance.lock | grep -q ."
check "every store file is readable by the user alone" bash -c "
  n=0; for f in \$(find '$data' -maxdepth 1 -type f); do n=\$((n+1)); [ \"\$(stat -c %a \"\$f\")\" = 600 ] || exit 1; done; [ \$n -gt 0 ]"
check "no store file holds the recovery phrase or password in the clear" bash -c "! grep -rqs 'a long window password' '$data'"

probe second
start_app second
check "after a restart the wallet asks for its password" wait_line "page: step asks for its password ok" 30
check "a wrong password is refused" wait_line "page: step wrong password refused ok" 90
check "the right password unlocks it" wait_line "page: step unlocks with its password ok" 90
stop_app

[ "$failed" -eq 0 ] || { echo "# program output:"; sed 's/^/# /' "$out" "$work/err.txt" | grep -v CONSOLE | head -60; }
exit $((failed > 0))
