// The page as the window serves it, for the harnesses that serve it outside
// the window (the browser tests, the first-render benchmark): its policy
// header and the types of its files.
import { existsSync, readFileSync } from 'node:fs';
import { extname, join } from 'node:path';

export const POLICY = [
  "base-uri 'none'",
  'connect-src ipc: http://ipc.localhost',
  "default-src 'self'",
  "form-action 'none'",
  "frame-ancestors 'none'",
  'frame-src isolation-test:',
  "img-src 'self' data:",
  "object-src 'none'",
  "script-src 'self' 'wasm-unsafe-eval'",
  "style-src 'self'",
].join('; ');

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

// Answers a request for `path` (normalised, from the page's root) with the
// file of `dist`; false, with nothing sent, when `dist` has no such file.
export function sendPageFile(res, dist, path) {
  const file = join(dist, path === '/' ? 'index.html' : path);
  if (!file.startsWith(dist) || !existsSync(file)) return false;
  res.writeHead(200, {
    'content-type': TYPES[extname(file)] ?? 'application/octet-stream',
    'content-security-policy': POLICY,
  });
  res.end(readFileSync(file));
  return true;
}
