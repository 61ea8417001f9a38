#!/usr/bin/env bash
# Desktop integration: the desktop entry, icon and metainfo installed into a
# scratch prefix are valid, and the desktop hands "corvane:" links to the
# wallet (to the running instance, or by starting one). Nothing is installed
# onto this machine; the package itself is package.sh's.
# Prints one "ok N - ..." or "not ok N - ..." line per check.
source "$(dirname "$0")/lib.bash" "$@"

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.txt" 2>&1
check "the program installs into a prefix" test -x "$prefix/bin/corvane-wallet"
entry=$prefix/share/applications/net.corvane.wallet.desktop
check "the desktop entry is valid" desktop-file-validate "$entry"
check "the metainfo is valid" bash -c "appstreamcli validate --no-net --pedantic '$prefix/share/metainfo/net.corvane.wallet.metainfo.xml' >'$work/appstream.txt' 2>&1"
check "the desktop entry registers both link schemes" \
  grep -qxF 'MimeType=x-scheme-handler/corvane;x-scheme-handler/duvuvevovo;' "$entry"
check "the icon is installed at every size the theme looks in" bash -c "
  for s in 48x48 64x64 128x128 256x256; do
    [ \"\$(identify -format %wx%h '$prefix/share/icons/hicolor/'\$s/apps/net.corvane.wallet.png)\" = \$s ] || exit 1
  done; test -s '$prefix/share/icons/hicolor/scalable/apps/net.corvane.wallet.svg'"

# The desktop reads entries from XDG_DATA_DIRS, as it would from /usr/share.
update-desktop-database "$prefix/share/applications"
export XDG_DATA_DIRS=$prefix/share:/usr/share PATH=$prefix/bin:$PATH
check "the desktop knows the wallet handles corvane: links" \
  bash -c "gio mime x-scheme-handler/corvane | grep -q net.corvane.wallet.desktop"
check "the desktop knows the wallet handles duvuvevovo: links" \
  bash -c "gio mime x-scheme-handler/duvuvevovo | grep -q net.corvane.wallet.desktop"

# The shell test's probe reports the launch link and each deep-link event.
sed "s/Number(new URLSearchParams(location.search).get('port') || 0)/9/" testing/window/shell-probe.js >"$work/probe.js"

# A running instance gets the link from a second, installed, program.
CORVANE_TEST_SCRIPT=$work/probe.js "$test_prog" >"$out" 2>"$work/err.txt" &
app_pid=$!
wait_line "page: listening ok" 30 >/dev/null
gio open "corvane://pay?amount=7" >"$work/open.txt" 2>&1
check "opening a corvane: link through the desktop succeeds" test $? -eq 0
check "the running wallet's page receives the link as deep-link://new-url" \
  wait_line 'page: deep-link ["corvane://pay?amount=7"]' 15
kill "$app_pid" 2>/dev/null
wait "$app_pid" 2>/dev/null

# The desktop ties the window to its entry by the window's class.
"$prefix/bin/corvane-wallet" >/dev/null 2>>"$work/err.txt" &
app_pid=$!
window_class() {
  local i id
  for ((i = 0; i < 100; i++)); do
    id=$(xwininfo -root -tree | grep '"Corvane Wallet"' | head -1 | awk '{print $1}')
    [ -n "$id" ] && { xprop -id "$id" WM_CLASS; return 0; }
    sleep 0.1
  done
  return 1
}
wm_class=$(window_class)
wm_want=$(sed -n 's/^StartupWMClass=//p' "$entry")
check "the installed window's class is the entry's StartupWMClass" grep -qF "\"$wm_want\"" <<<"$wm_class"
kill "$app_pid" 2>/dev/null
wait "$app_pid" 2>/dev/null

# With no instance running the desktop starts the wallet with the link. The
# program it runs is the one on PATH, here the test build behind the
# installed name so that its page can report what it was given.
mkdir -p "$work/bin"
# It notes its process id, so that this test stops exactly what it started.
printf '#!/bin/sh\necho $$ >%s\nCORVANE_TEST_SCRIPT=%s exec %s "$@" >>%s 2>>%s\n' \
  "$work/started.pid" "$work/probe.js" "$test_prog" "$out" "$work/err.txt" >"$work/bin/corvane-wallet"
chmod +x "$work/bin/corvane-wallet"
PATH=$work/bin:$PATH gio open "duvuvevovo://sign?id=3" >>"$work/open.txt" 2>&1
check "with no instance the desktop starts the wallet with the link" \
  wait_line 'page: current ["ok",["duvuvevovo://sign?id=3"]]' 30
app_pid=$(cat "$work/started.pid" 2>/dev/null)
if [ -n "$app_pid" ]; then
  kill "$app_pid" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
fi

[ "$failed" -eq 0 ] || { echo "# output:"; sed 's/^/# /' "$out" "$work/err.txt" "$work/open.txt" "$work/install.txt" 2>/dev/null | head -80; }
exit $((failed > 0))
