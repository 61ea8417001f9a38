// Starts the local regtest node (testing/devnode, built natively) on a free
// port of 127.0.0.1 for a test file, and stops it afterwards.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('../../', import.meta.url));

// $CORVANE_DEVNODE, else the binary of the default or the release build.
export function devnodeBinary(): string | undefined {
  const candidates = [
    process.env.CORVANE_DEVNODE,
    `${root}build/default/testing/devnode/corvane-devnode`,
    `${root}build/release/testing/devnode/corvane-devnode`,
  ];
  return candidates.find((p): p is string => !!p && existsSync(p));
}

export interface Devnode {
  url: string;
  // A control call outside "/v1" ("fund", "mine", "drop", "replace", "disconnect").
  control(op: string, body: Record<string, unknown>): Promise<Record<string, unknown>>;
  fund(address: string, coins: string): Promise<{ txid: string; vout: number }>;
  mine(blocks?: number): Promise<void>;
  stop(): Promise<void>;
}

export async function startDevnode(timeoutMs = 10_000): Promise<Devnode> {
  const bin = devnodeBinary();
  if (!bin) throw new Error('corvane-devnode is not built (cmake --build --preset default --target corvane-devnode)');
  const child = spawn(bin, ['--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise<void>((resolve) => child.once('exit', () => resolve()));
  const url = await new Promise<string>((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('corvane-devnode did not start in time')), timeoutMs);
    child.stdout.on('data', (chunk: Buffer) => {
      out += chunk.toString('utf8');
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]!);
      }
    });
    child.once('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`corvane-devnode exited with ${code}`));
    });
  }).catch((e: unknown) => {
    child.kill('SIGTERM');
    throw e;
  });

  const control = async (op: string, body: Record<string, unknown>) => {
    const res = await fetch(`${url}/devnode/${op}`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
    });
    const json = (await res.json()) as Record<string, unknown>;
    if (!res.ok) throw new Error(`devnode ${op}: ${String(json.code)}: ${String(json.detail)}`);
    return json;
  };
  return {
    url,
    control,
    fund: async (address, coins) => {
      const r = await control('fund', { address, coins });
      return { txid: r.txid as string, vout: r.vout as number };
    },
    mine: async (blocks = 1) => {
      await control('mine', { blocks });
    },
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}
