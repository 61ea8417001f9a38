// A local stand-in for the issuing studio that the Coins section links to on
// regtest (127.0.0.1:28083): one page whose form issues a coin on the regtest
// node to an address of the person's wallet (the coin's units and, with
// issuer controls, its authority or control token) and lists it with the
// local issuer service, so the wallet shows it as verified.
import { createServer, type Server } from 'node:http';

import { parseAddress } from '../../web/sdk/src/address.js';
import { AssetFlags } from '../../web/sdk/src/transaction.js';

import { issueOnRegtest, type NodeJson } from './regtest-demo.js';
import type { LocalServices } from './services.js';

const esc = (t: string) => t.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

const page = (message = '') => `<!doctype html><meta charset="utf-8"><title>Issue a coin (regtest)</title>
<h1>Issue a coin on regtest</h1>${message}
<form method="post" action="/issue">
<p><label>Address of your wallet <input name="address" size="70" required></label></p>
<p><label>Ticker <input name="ticker" required pattern="[A-Za-z][A-Za-z0-9]{1,9}"></label>
<label>Name <input name="name" required></label> <label>Decimals <input name="decimals" value="2" size="3"></label></p>
<p><label>Amount now (base units) <input name="amount" value="100000"></label>
<label>Maximum supply <input name="max" value="100000"></label></p>
<p><label><input type="checkbox" name="mintable"> mintable</label> <label><input type="checkbox" name="freezable"> freezable</label>
<label><input type="checkbox" name="clawback"> clawback</label></p>
<p><button>Issue</button></p></form>`;

export async function startStudio(port: number, services: LocalServices, node: NodeJson): Promise<Server> {
  const server = createServer((req, res) => {
    const answer = (status: number, html: string) => {
      res.writeHead(status, { 'content-type': 'text/html; charset=utf-8' });
      res.end(html);
    };
    if (req.method !== 'POST' || req.url !== '/issue') return answer(req.url === '/' ? 200 : 404, page());
    let body = '';
    req.on('data', (d: Buffer) => {
      body += d.toString('utf8');
      if (body.length > 10_000) req.destroy();
    });
    req.on('end', () => {
      const f = new URLSearchParams(body);
      const get = (k: string) => (f.get(k) ?? '').trim();
      (async () => {
        const to = parseAddress(get('address'), 'regtest').lock;
        const flags =
          (f.has('mintable') ? AssetFlags.MINTABLE : 0) |
          (f.has('freezable') ? AssetFlags.FREEZABLE : 0) |
          (f.has('clawback') ? AssetFlags.CLAWBACK : 0);
        const coin = {
          ticker: get('ticker').toUpperCase(),
          name: get('name'),
          decimals: Number(get('decimals') || '0'),
          amount: BigInt(get('amount') || '0'),
          maxSupply: BigInt(get('max') || get('amount') || '0'),
          flags,
        };
        const asset = await issueOnRegtest(node, coin, to);
        services.listCoin({ asset, ticker: coin.ticker, decimals: coin.decimals, issuer: 'Local studio' });
        return asset;
      })().then(
        (asset) =>
          answer(
            200,
            page(
              `<p>Issued ${esc(get('ticker').toUpperCase())}: asset <code>${esc(asset)}</code>. It shows in Coins after the wallet's next sync.</p>`,
            ),
          ),
        (e: unknown) => answer(400, page(`<p>Not issued: ${esc((e as Error).message)}</p>`)),
      );
    });
  });
  await new Promise<void>((resolve) => server.listen(port, '127.0.0.1', resolve));
  return server;
}
