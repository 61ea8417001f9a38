// Reads the published test vectors of public standards (shared/standards/,
// beside the repository; read-only). A worktree one level further down
// finds them one level further up.
import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('../../', import.meta.url));
const candidates = [`${root}../shared/standards/`, `${root}../../shared/standards/`];

export function standardsFile(name: string): string {
  const dir = candidates.find((d) => existsSync(d + name));
  if (!dir) throw new Error(`published vectors ${name} not found in ${candidates.join(' or ')}`);
  return readFileSync(dir + name, 'utf8');
}
