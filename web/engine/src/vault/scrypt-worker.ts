// Runs one scrypt for the vault in a worker of its own. The work buffer
// (128 MiB at the default parameters) lives in the worker's heap, which goes
// away whole when the page ends the worker; on the page's own thread a
// garbage-collected heap may keep it long after the unlock.
import { scryptAsync } from '@noble/hashes/scrypt.js';

const scope = globalThis as unknown as {
  onmessage: ((e: MessageEvent) => void) | null;
  postMessage(message: unknown, transfer?: Transferable[]): void;
};

scope.onmessage = (e: MessageEvent) => {
  const { password, salt, params } = e.data as {
    password: Uint8Array;
    salt: Uint8Array;
    params: { N: number; r: number; p: number; dkLen: number; maxmem: number };
  };
  scryptAsync(password, salt, params).then(
    (key) => scope.postMessage({ key }, [key.buffer]),
    (err: unknown) => scope.postMessage({ error: err instanceof Error ? err.message : String(err) }),
  );
  password.fill(0);
};
