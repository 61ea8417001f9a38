# Shared by the window benchmarks (sourced after lib.bash): runs the test
# program with $work/probe.js until the page says "bench-done" or
# "bench-error", then prints its "name: value ms" lines, or a "not ok" line
# naming the benchmark (the argument) and exits 1.
run_bench_probe() {
  CORVANE_TEST_SCRIPT=$work/probe.js "$test_prog" >"$out" 2>"$work/err.txt" &
  app_pid=$!
  local i
  for ((i = 0; i < 3000; i++)); do
    grep -q '^page: bench-\(done\|error\)' "$out" && break
    sleep 0.1
  done
  kill "$app_pid" 2>/dev/null
  wait "$app_pid" 2>/dev/null
  if grep -q '^page: bench-done' "$out"; then
    sed -n 's/^page: bench \([^ ]*\) \([0-9]*\)$/\1: \2 ms/p' "$out"
  else
    echo "not ok 1 - the $1 benchmark ran in the view"
    sed 's/^/# /' "$out" "$work/err.txt" | tail -20
    exit 1
  fi
}
