#!/usr/bin/env bash
# Real-window test of the store node: a wallet paired with a store node (its
# files written before the window starts, locked) is unlocked in the window;
# the window restarts the node's hosted signer, which reaches the native
# store-node peer over a loopback WebSocket and authenticates; the node's card
# shows it signing; an invoice and an approval link pasted in the window are
# approved, and both approvals reach the signer through the node. Screenshots
# of the card, the invoice review and the approval are kept.
# Prints one "ok N - ..." or "not ok N - ..." line per check.
source "$(dirname "$0")/lib.bash" "$@"

peer_bin=$root/$build/testing/storenode/corvane-storenode-peer
if [ ! -x "$peer_bin" ]; then
  echo "ok 1 - # SKIP the store-node peer is not built ($peer_bin)"
  exit 0
fi
export CORVANE_STORENODE_PEER=$peer_bin
shots=${CORVANE_SCREENSHOT_DIR:-$root/build/screenshots}
mkdir -p "$shots"
password='a long window password'
data=$XDG_DATA_HOME/net.corvane.wallet
fixture_out=$work/fixture.txt

# The fixture lives as long as its input stays open.
mkfifo "$work/fixture-in"
web/node_modules/.bin/vite-node testing/window/store-node-fixture.ts "$data" "$password" \
  <"$work/fixture-in" >"$fixture_out" 2>"$work/fixture-err.txt" &
server_pid=$!
exec 3>"$work/fixture-in"
fixture_has() { grep -qxF -- "$1" "$fixture_out"; }
wait_fixture() { # wait_fixture <line> <seconds>
  local i
  for ((i = 0; i < $2 * 10; i++)); do fixture_has "$1" && return 0; sleep 0.1; done
  return 1
}
check "the paired wallet's files are written and the store node is up" wait_fixture ready 90
node_id=$(sed -n 's/^node //p' "$fixture_out")
invoice=$(sed -n 's/^invoice //p' "$fixture_out")
approval=$(sed -n 's/^approval-link //p' "$fixture_out")

python3 - "$work/probe.js" "$password" "$invoice" "$approval" <<'EOF'
import sys
out, password, invoice, approval = sys.argv[1:]
text = open('testing/window/probe-lib.js').read() + open('testing/window/store-node-probe.js').read()
for k, v in (('__PASSWORD__', password), ('__INVOICE__', invoice), ('__APPROVAL__', approval)):
    text = text.replace(k, v)
open(out, 'w').write(text)
EOF

CORVANE_TEST_SCRIPT=$work/probe.js "$test_prog" >>"$out" 2>>"$work/err.txt" &
app_pid=$!
shot() { wait_line "page: ready-for-screenshot $1" "$2" >/dev/null && sleep 0.5 && import -window root "$shots/window-$1.png" 2>/dev/null; }

check "the wallet unlocks in the window" wait_line "page: step unlocked ok" 120
check "the hosted signer, restarted at unlock, authenticates to the store node" wait_fixture "signer accepted true" 30
check "the Store node section shows the paired node's card" wait_line "page: step store node opened ok" 10
shot store-node-signing 40
check "the card shows the signer signing" wait_line "page: step card shows signing ok" 5
shot store-node-invoice 20
check "a pasted invoice is shown and approved" wait_line "page: step invoice approved ok" 40
check "the invoice approval reached the signer and was accepted" \
  bash -c "[ \$(grep -cxF 'relayed {\"accepted\":true}' '$fixture_out') -ge 1 ]"
shot store-node-approved 40
check "a pasted approval link is approved" wait_line "page: step approval link approved ok" 5
check "both approvals reached the signer and were accepted" \
  bash -c "[ \$(grep -cxF 'relayed {\"accepted\":true}' '$fixture_out') -eq 2 ] && ! grep -q 'accepted\":false' '$fixture_out'"
check "the signer keeps its records for the node in the wallet's data folder" \
  test -s "$data/hosted-signer/$node_id/signer-state.bin"
check "the signer's log names the node" grep -qF "[${node_id:0:16}]" "$data/hosted-signer.log"
check "the signer's log holds no seed" bash -c "! grep -Eq '[0-9a-f]{128}' '$data/hosted-signer.log'"
check "screenshots of the card, the invoice and the approval are kept" \
  test -s "$shots/window-store-node-signing.png" -a -s "$shots/window-store-node-invoice.png" -a -s "$shots/window-store-node-approved.png"
kill "$app_pid" 2>/dev/null
wait "$app_pid" 2>/dev/null
exec 3>&-
wait "$server_pid" 2>/dev/null

[ "$failed" -eq 0 ] || { echo "# program output:"; sed 's/^/# /' "$out" "$work/err.txt" "$fixture_out" "$work/fixture-err.txt" | grep -v CONSOLE | cut -c1-300 | head -80; }
exit $((failed > 0))
