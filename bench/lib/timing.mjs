// Shared timing for the Node side of the benchmarks: run fn until at least
// minMs have passed (and at least minRuns times), report the median per call.
export async function measure(fn, { minMs = 300, minRuns = 5 } = {}) {
  const times = [];
  const start = performance.now();
  while (times.length < minRuns || performance.now() - start < minMs) {
    const t0 = performance.now();
    await fn();
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  return times[times.length >> 1];
}

export function report(name, ms, filter) {
  if (!new RegExp(filter ?? '.').test(name)) return;
  const [v, unit] = ms >= 1 ? [ms, 'ms'] : ms >= 1e-3 ? [ms * 1e3, 'us'] : [ms * 1e6, 'ns'];
  console.log(`${name}: ${v >= 100 ? v.toFixed(0) : v.toPrecision(3)} ${unit}`);
}
