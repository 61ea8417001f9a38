// Turns Google Benchmark's JSON into "name: value unit" lines. A benchmark may
// report its own figure through a counter named "value" with the unit in its
// label; otherwise the real time per iteration is printed.
import { readFileSync } from 'node:fs';

// A filter that matches no native benchmark leaves the file empty.
const text = readFileSync(process.argv[2], 'utf8').trim();
const report = text ? JSON.parse(text) : {};
for (const b of report.benchmarks ?? []) {
  if (b.run_type === 'aggregate' && b.aggregate_name !== 'median') continue;
  // A figure measured in one fixed run carries "/iterations:1" in its name.
  const name = (b.run_type === 'aggregate' ? b.run_name : b.name).replace(/\/iterations:\d+$/, '');
  if (typeof b.value === 'number') {
    console.log(`${name}: ${fmt(b.value)} ${b.label || ''}`.trimEnd());
    continue;
  }
  const ns = { ns: 1, us: 1e3, ms: 1e6, s: 1e9 }[b.time_unit] * b.real_time;
  const [v, unit] = ns >= 1e6 ? [ns / 1e6, 'ms'] : ns >= 1e3 ? [ns / 1e3, 'us'] : [ns, 'ns'];
  console.log(`${name}: ${fmt(v)} ${unit}`);
}

function fmt(v) {
  return v >= 100 ? v.toFixed(0) : v >= 10 ? v.toFixed(1) : v.toPrecision(3);
}
