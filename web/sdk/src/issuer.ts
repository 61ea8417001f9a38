// The issuer service: the coins it vouches for, each coin's signed log and the
// key that signs the logs. Reached through a node client on the services URL.
import { expectRecord, listOf, memberOf, pathSegment, type Client, type Json } from './http.js';

export const ISSUER_PREFIX = '/issuer/v1';

export interface Signal {
  signal?: AbortSignal;
}

const sig = (p: Signal) => (p.signal ? { signal: p.signal } : {});

export async function getIssuerAssets(client: Client, p: Signal = {}): Promise<unknown> {
  return memberOf(await client.request({ path: `${ISSUER_PREFIX}/public/assets`, ...sig(p) }), 'assets');
}

export async function getIssuerAssetLog(client: Client, p: Signal & { asset: string }): Promise<unknown[]> {
  const path = `${ISSUER_PREFIX}/public/assets/${pathSegment(p.asset)}/log`;
  return listOf(await client.request({ path, ...sig(p) }), 'entries');
}

export async function getIssuerKeys(client: Client, p: Signal = {}): Promise<Json & { public_key: string }> {
  const answer = expectRecord(await client.request({ path: `${ISSUER_PREFIX}/public/keys`, ...sig(p) }), 'issuer keys');
  return answer as Json & { public_key: string };
}
