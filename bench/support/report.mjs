// The node benchmarks' common report, the same as bench_report.hpp: each
// figure per repetition next to its baseline from the same repetition,
// printed as min / median / max with the ratio of the two, and the load
// average at the start and at the end.
import { readFileSync } from 'node:fs';

export const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

// Nearest-rank percentile, p in [0, 1].
export function percentile(values, p) {
  if (values.length === 0) return 0;
  const v = [...values].sort((a, b) => a - b);
  return v[Math.round(p * (v.length - 1))];
}

const spread = (v) => ({ min: Math.min(...v), median: percentile(v, 0.5), max: Math.max(...v) });
const digits = (max) => (max >= 100 ? 0 : max >= 10 ? 1 : 2);
const fmt = (s, unit) => {
  const d = digits(s.max);
  return `${s.min.toFixed(d)} / ${s.median.toFixed(d)} / ${s.max.toFixed(d)} ${unit}`;
};

export class Report {
  constructor(title) {
    this.title = title;
    this.loadStart = loadAverage();
    this.rows = [];
    this.notes = [];
    console.log(`${title}\nload average at start: ${this.loadStart}`);
  }

  // One figure: its value per repetition and the baseline's (or none).
  add(name, unit, ours, baseline = []) {
    this.rows.push({ name, unit, ours, baseline });
  }

  note(text) {
    this.notes.push(text);
  }

  print() {
    const pad = (s, n) => s.padEnd(n);
    console.log(`\n${this.title}: min / median / max over the repetitions`);
    console.log(`${pad('figure', 44)} ${pad('ours', 28)} ${pad('baseline', 28)} ours / baseline`);
    for (const r of this.rows) {
      let base = '-';
      let ratio = '-';
      if (r.baseline.length) {
        base = fmt(spread(r.baseline), r.unit);
        const q = spread(r.ours.slice(0, r.baseline.length).map((v, i) => v / r.baseline[i]));
        ratio = `${q.min.toFixed(2)} / ${q.median.toFixed(2)} / ${q.max.toFixed(2)}`;
      }
      console.log(`${pad(r.name, 44)} ${pad(fmt(spread(r.ours), r.unit), 28)} ${pad(base, 28)} ${ratio}`);
    }
    for (const n of this.notes) console.log(`baseline: ${n}`);
    console.log(`load average at start: ${this.loadStart}, at end: ${loadAverage()}`);
  }
}
