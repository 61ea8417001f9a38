#!/usr/bin/env bash
# Real-window test of paying against a devnode the test starts: the window
# shows the wallet's address, the test funds it and mines, the overview shows
# the balance, the window sends a payment after its preview, the devnode holds
# it, the test mines, and Activity shows it settled. Screenshots of the
# overview, the preview and Activity are kept under build/.
# Prints one "ok N - ..." or "not ok N - ..." line per check.
source "$(dirname "$0")/lib.bash" "$@"

devnode=$root/$build/testing/devnode/corvane-devnode
if [ ! -x "$devnode" ]; then
  echo "ok 1 - # SKIP the devnode is not built ($devnode)"
  exit 0
fi
shots=${CORVANE_SCREENSHOT_DIR:-$root/build}
mkdir -p "$shots"
# A regtest address no wallet of this test holds.
payee=rcrvn1pqyysjzgfpyysjzgfpyysjzgfpyysjzgfpyysjzgfpyysjzgfpyysjlarph0

"$devnode" --port 0 >"$work/devnode.txt" 2>&1 &
server_pid=$!
node=
for ((i = 0; i < 100; i++)); do
  node=$(grep -o 'listening on http://127\.0\.0\.1:[0-9]*' "$work/devnode.txt" | head -1 | cut -d' ' -f3)
  [ -n "$node" ] && break
  sleep 0.1
done
check "the devnode is listening" test -n "$node"
control() { curl -sf -X POST -H 'content-type: application/json' -d "$2" "$node/devnode/$1" >/dev/null; }

{ cat testing/window/probe-lib.js; sed -e "s|__NODE__|$node|" -e "s|__PAYEE__|$payee|" testing/window/money-probe.js; } >"$work/probe.js"
CORVANE_TEST_SCRIPT=$work/probe.js "$test_prog" >>"$out" 2>>"$work/err.txt" &
app_pid=$!
shot() { wait_line "page: ready-for-screenshot $1" "$2" >/dev/null && sleep 0.5 && import -window root "$shots/window-$1.png" 2>/dev/null; }

check "a wallet is restored in the window" wait_line "page: step wallet restored ok" 90
check "the wallet is pointed at the devnode" wait_line "page: step node chosen ok" 30
check "the window shows the address and its QR code" wait_line "page: step address shown ok" 10
address=$(grep -o '^page: address rcrvn1[0-9a-z]*' "$out" | head -1 | cut -d' ' -f3)
check "the address is funded and a block mined" bash -c "[ -n '$address' ] && curl -sf -X POST -H 'content-type: application/json' \
  -d '{\"address\":\"$address\",\"coins\":\"10\"}' '$node/devnode/fund' >/dev/null && curl -sf -X POST -H 'content-type: application/json' \
  -d '{\"blocks\":1}' '$node/devnode/mine' >/dev/null"
shot overview 100
check "the overview shows the balance after sync" wait_line "page: step balance shown ok" 5
has "page: step balance shown ok" || import -window root "$shots/window-overview-failed.png" 2>/dev/null
shot preview 40
check "the payment is previewed" wait_line "page: step preview shown ok" 5
check "the payment is confirmed and sent" wait_line "page: step payment sent ok" 40
check "the devnode holds the payment" bash -c "curl -sf '$node/v1/addresses/$payee/mempool' | grep -Eq '[0-9a-f]{64}'"
control mine '{"blocks":1}'
shot activity 100
check "Activity shows the payment settled" wait_line "page: step activity settled ok" 5
check "screenshots of the overview, the preview and Activity are kept" \
  test -s "$shots/window-overview.png" -a -s "$shots/window-preview.png" -a -s "$shots/window-activity.png"
kill "$app_pid" 2>/dev/null
wait "$app_pid" 2>/dev/null

[ "$failed" -eq 0 ] || { echo "# program output:"; sed 's/^/# /' "$out" "$work/err.txt" "$work/devnode.txt" | grep -v CONSOLE | head -60; }
exit $((failed > 0))
