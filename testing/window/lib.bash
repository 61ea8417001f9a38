# Shared set-up of the real-window tests, sourced by each test script with
# its arguments: re-runs the script under Xvfb and a private session bus,
# gives it a private data home, and defines check, has and wait_line.
# Each test prints one "ok N - ..." or "not ok N - ..." line per check.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${CORVANE_BUILD:-build/default}
prog=$root/$build/shell/corvane-wallet
test_prog=$root/$build/shell/corvane-wallet-test

if [ -z "${CORVANE_WINDOW_INNER:-}" ]; then
  # A test of a program built elsewhere (the package) sets needs_build=no.
  if [ "${needs_build:-yes}" = yes ] && { [ ! -x "$prog" ] || [ ! -x "$test_prog" ]; }; then
    echo "not ok 1 - the program is built ($prog)"
    exit 1
  fi
  export CORVANE_WINDOW_INNER=1 NO_AT_BRIDGE=1 GTK_A11Y=none
  exec xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- bash "$0" "$@" 2>/dev/null
fi

work=$(mktemp -d)
trap 'kill "${server_pid:-}" "${app_pid:-}" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config
export XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1

n=0 failed=0
check() { # check <description> <command...>
  local desc=$1
  shift
  n=$((n + 1))
  if "$@"; then echo "ok $n - $desc"; else echo "not ok $n - $desc"; failed=$((failed + 1)); fi
}
out=$work/out.txt
has() { grep -qxF -- "$1" "$out"; }
wait_line() { # wait_line <fixed line> <seconds>
  local i
  for ((i = 0; i < $2 * 10; i++)); do has "$1" && return 0; sleep 0.1; done
  return 1
}
wait_port() { # wait_port <log file>: the port a local server printed as "port N"
  local i p
  for ((i = 0; i < 50; i++)); do
    p=$(grep -o 'port [0-9]*' "$1" 2>/dev/null | head -1 | cut -d' ' -f2)
    [ -n "$p" ] && { echo "$p"; return 0; }
    sleep 0.1
  done
  return 1
}
