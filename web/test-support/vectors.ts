// Loads a shared vector file (vectors/*.json) for the web tests.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const dir = fileURLToPath(new URL('../../vectors/', import.meta.url));

export interface VectorFile<C> {
  about: string;
  cases: C[];
}

export function loadVectors<C = Record<string, unknown>>(file: string): VectorFile<C> {
  return JSON.parse(readFileSync(dir + file, 'utf8')) as VectorFile<C>;
}
