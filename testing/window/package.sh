#!/usr/bin/env bash
# The .deb as users get it: lintian finds no errors in it, its desktop entry
# and metainfo are valid, its program is hardened and embeds the page of the
# network it was built for, and the program unpacked from it (dpkg -x into a
# scratch root, never installed onto this machine) paints its first screen.
#   CORVANE_DEB   the package (default: the one in build/clean/build/release,
#                 which scripts/clean-package makes, else build/release)
#   CORVANE_DEB_NETWORK  the network it was built for (default testnet)
# Prints one "ok N - ..." or "not ok N - ..." line per check.
needs_build=no
source "$(dirname "$0")/lib.bash" "$@"

deb=${CORVANE_DEB:-$(ls "$root"/build/clean/build/release/corvane-wallet-desktop_*.deb \
  "$root"/build/release/corvane-wallet-desktop_*.deb 2>/dev/null | head -1)}
if [ ! -s "$deb" ]; then
  echo "not ok 1 - the package is built (scripts/clean-package, or the README's recipe)"
  exit 1
fi
network=${CORVANE_DEB_NETWORK:-testnet}
dist=$(dirname "$deb")/web/dist
echo "# $deb"

lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1
check "lintian finds no errors in the package" test $? -eq 0
check "the package has a copyright file, a changelog and an extended description" bash -c "
  dpkg-deb --contents '$deb' | grep -q ' ./usr/share/doc/corvane-wallet-desktop/copyright\$' &&
  dpkg-deb --contents '$deb' | grep -q ' ./usr/share/doc/corvane-wallet-desktop/changelog.gz\$' &&
  [ \$(dpkg-deb --field '$deb' Description | wc -l) -gt 2 ]"
check "the package depends on the web view and the toolkit" \
  bash -c "dpkg-deb --field '$deb' Depends | grep -q 'libwebkit2gtk-4.1-0' && dpkg-deb --field '$deb' Depends | grep -q 'libgtk-3-0'"

# Unpacked into a scratch root, as apt would lay it out under /.
pkg=$work/root
dpkg -x "$deb" "$pkg"
bin=$pkg/usr/bin/corvane-wallet
check "the package unpacks the program" test -x "$bin"
check "the desktop entry is valid" desktop-file-validate "$pkg/usr/share/applications/net.corvane.wallet.desktop"
check "the metainfo is valid" bash -c "appstreamcli validate --no-net --pedantic \
  '$pkg/usr/share/metainfo/net.corvane.wallet.metainfo.xml' >'$work/appstream.txt' 2>&1"
check "the metainfo, the copyright file and LICENSE all say MIT" bash -c "
  grep -qxF '  <project_license>MIT</project_license>' '$pkg/usr/share/metainfo/net.corvane.wallet.metainfo.xml' &&
  grep -qxF 'License: MIT' '$pkg/usr/share/doc/corvane-wallet-desktop/copyright' &&
  head -1 '$root/LICENSE' | grep -qxF 'MIT License'"
check "the icon is there at every size the theme looks in" bash -c "
  for s in 48x48 64x64 128x128 256x256; do
    [ \"\$(identify -format %wx%h '$pkg/usr/share/icons/hicolor/'\$s/apps/net.corvane.wallet.png)\" = \$s ] || exit 1
  done; test -s '$pkg/usr/share/icons/hicolor/scalable/apps/net.corvane.wallet.svg'"

# The distribution's hardening: stack protector, fortified functions,
# read-only relocations bound at start.
readelf -d -l -W "$bin" >"$work/elf.txt" 2>&1
nm -D "$bin" >"$work/symbols.txt" 2>&1
check "the program has the stack protector" grep -q ' __stack_chk_fail' "$work/symbols.txt"
check "the program calls fortified functions" grep -Eq ' __[a-z_]+_chk(@|$)' "$work/symbols.txt"
check "the program's relocations are read-only and bound at start" \
  bash -c "grep -q GNU_RELRO '$work/elf.txt' && grep -Eq 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' '$work/elf.txt'"

# The page the program embeds: the build writes each bundle under a
# content-derived name into an emptied folder, so the bundle of the embedded
# name in the package's build is the embedded one.
strings -n 8 "$bin" | grep -Eo '^/assets/[A-Za-z]+-[A-Za-z0-9]{8}\.(js|css)$' | sort -u >"$work/embedded.txt"
page=$(grep -E '^/assets/index-.*\.js$' "$work/embedded.txt")
embedded_page_is() { # the embedded bundle is the build's and it (or a chunk of it) names the network
  [ "$(wc -l <<<"$page")" -eq 1 ] && [ -s "$dist$page" ] &&
    grep -E '^/assets/(index|chunk)-.*\.js$' "$work/embedded.txt" | sed "s|^|$dist|" |
    xargs grep -qF "{network:\"$1\",nodeUrl:"
}
check "the embedded page is built for $network" embedded_page_is "$network"
check "the embedded page carries the confidential engine and SLH-DSA key generation" \
  bash -c "grep -q '^/assets/confWasm-' '$work/embedded.txt' && grep -q '^/assets/slhWasm-' '$work/embedded.txt'"

# The unpacked program, started as a user would, paints its first screen.
"$bin" >"$work/app.txt" 2>&1 &
app_pid=$!
window_id() { xwininfo -root -tree 2>/dev/null | grep '"Corvane Wallet"' | awk '{print $1}' | head -1; }
# Painted: the panel side of the window (flat colours of its own) holds the
# many shades of drawn text, which neither a blank view nor the brand
# column's gradient alone gives it.
painted() {
  local i id colours
  for ((i = 0; i < 600; i++)); do
    kill -0 "$app_pid" 2>/dev/null || return 1
    id=$(window_id)
    if [ -n "$id" ]; then
      colours=$(import -window "$id" png:- 2>/dev/null | convert png:- -gravity East -crop 40%x100%+0+0 +repage png:- |
        identify -format '%k' - 2>/dev/null)
      [ "${colours:-0}" -gt 64 ] && { import -window "$id" "$work/first-screen.png" 2>/dev/null; return 0; }
    fi
    sleep 0.1
  done
  return 1
}
check "the unpacked program opens its window and paints its first screen" painted
shot=${CORVANE_SCREENSHOT:-$root/build/window-package.png}
mkdir -p "$(dirname "$shot")" && cp "$work/first-screen.png" "$shot" 2>/dev/null
kill "$app_pid" 2>/dev/null
wait "$app_pid" 2>/dev/null

[ "$failed" -eq 0 ] || {
  echo "# output:"
  sed 's/^/# /' "$work/lintian.txt" "$work/appstream.txt" "$work/embedded.txt" "$work/app.txt" 2>/dev/null | head -80
}
exit $((failed > 0))
