#!/usr/bin/env node
// Fails when a TypeScript module under web/ or testing/ imports, directly or
// through others, a module that imports it. Type-only imports count: a cycle of types
// still makes two modules one unit that cannot be read or changed alone.
//   node scripts/check-cycles.mjs [folder ...]   (default: web testing)
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const SKIP = new Set(['node_modules', 'dist', 'build']);
const SOURCE = /\.(ts|tsx|mts)$/;

function sources(dir, out = []) {
  for (const name of readdirSync(dir)) {
    if (SKIP.has(name) || name.startsWith('.')) continue;
    const path = join(dir, name);
    if (statSync(path).isDirectory()) sources(path, out);
    else if (SOURCE.test(name) && !name.endsWith('.d.ts')) out.push(path);
  }
  return out;
}

// Every relative specifier of `import … from`, `export … from`, `import('…')` and bare `import '…'`.
const SPECIFIER = /(?:\bfrom\s*|\bimport\s*\(\s*|\bimport\s+)['"](\.{1,2}\/[^'"]+)['"]/g;

function withoutComments(text) {
  return text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/(^|[^:'"`])\/\/[^\n]*/g, '$1');
}

function resolveSpecifier(from, spec) {
  const base = resolve(dirname(from), spec);
  const stem = base.replace(/\.(m?js|jsx)$/, '');
  const tries = [base, `${stem}.ts`, `${stem}.tsx`, `${stem}.mts`, join(base, 'index.ts'), join(base, 'index.tsx')];
  return tries.find((p) => SOURCE.test(p) && existsSync(p) && statSync(p).isFile());
}

export function importGraph(folders) {
  const graph = new Map();
  for (const folder of folders) {
    for (const file of sources(folder)) {
      const targets = new Set();
      for (const m of withoutComments(readFileSync(file, 'utf8')).matchAll(SPECIFIER)) {
        const target = resolveSpecifier(file, m[1]);
        if (target) targets.add(target);
      }
      graph.set(file, targets);
    }
  }
  return graph;
}

// Tarjan's strongly connected components: every component of more than one
// module (or a module importing itself) holds a cycle.
export function cycles(graph) {
  let next = 0;
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const found = [];
  const visit = (v) => {
    index.set(v, next);
    low.set(v, next);
    next++;
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!graph.has(w)) continue;
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (onStack.has(w)) {
        low.set(v, Math.min(low.get(v), index.get(w)));
      }
    }
    if (low.get(v) === index.get(v)) {
      const component = [];
      let w;
      do {
        w = stack.pop();
        onStack.delete(w);
        component.push(w);
      } while (w !== v);
      if (component.length > 1 || graph.get(v)?.has(v)) found.push(component);
    }
  };
  for (const v of graph.keys()) if (!index.has(v)) visit(v);
  return found.map((component) => shortestLoop(graph, new Set(component)));
}

// One concrete loop through the component, for the report.
function shortestLoop(graph, members) {
  const start = [...members].sort()[0];
  const previous = new Map([[start, undefined]]);
  const queue = [start];
  while (queue.length) {
    const v = queue.shift();
    for (const w of graph.get(v) ?? []) {
      if (!members.has(w)) continue;
      if (w === start) {
        const loop = [v];
        for (let p = previous.get(v); p !== undefined; p = previous.get(p)) loop.unshift(p);
        return { loop, size: members.size };
      }
      if (!previous.has(w)) {
        previous.set(w, v);
        queue.push(w);
      }
    }
  }
  return { loop: [start], size: members.size };
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const folders = (process.argv.length > 2 ? process.argv.slice(2) : ['web', 'testing']).map((f) => resolve(root, f));
  const found = cycles(importGraph(folders));
  for (const { loop, size } of found) {
    const names = loop.map((f) => relative(root, f));
    console.error(`import cycle (${size} modules): ${[...names, names[0]].join(' → ')}`);
  }
  if (found.length) process.exit(1);
  console.log('no import cycles');
}
