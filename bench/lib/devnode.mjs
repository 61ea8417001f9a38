// Starts the local regtest node (testing/devnode, built natively) on a free
// port of 127.0.0.1 for a Node benchmark. devnodeBinary() is undefined when
// the node is not built.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('../../', import.meta.url));

export function devnodeBinary() {
  return [
    process.env.CORVANE_DEVNODE,
    `${root}build/release/testing/devnode/corvane-devnode`,
    `${root}build/default/testing/devnode/corvane-devnode`,
  ].find((p) => p && existsSync(p));
}

export async function startDevnode(binary = devnodeBinary()) {
  const child = spawn(binary, ['--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const url = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk.toString('utf8');
      const found = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (found) resolve(found[1]);
    });
    child.once('exit', (code) => reject(new Error(`corvane-devnode exited with ${code}`)));
  });
  const control = async (op, body) => {
    const res = await fetch(`${url}/devnode/${op}`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`devnode ${op}: ${json.code}: ${json.detail}`);
    return json;
  };
  return {
    url,
    control,
    fund: (address, coins) => control('fund', { address, coins }),
    mine: (blocks = 1) => control('mine', { blocks }),
    stop: async () => {
      if (child.exitCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}
