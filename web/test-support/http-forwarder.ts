// The HTTP plugin's commands answered by node's fetch against one server:
// every request the page makes goes to `target` with its path and query, so
// the engine's default node address reaches a devnode on any port. Bodies
// stream chunk by chunk, each chunk followed by its end flag (1 on the last),
// as the plugin delivers them, so long-lived event streams work too.
// `route` may send a request elsewhere than `target` (several local services
// at once), and `fetcher` answer it in-process.
export function httpForwarder(
  target: string,
  options: { route?: (from: URL) => URL; fetcher?: (url: URL, init: RequestInit) => Promise<Response> } = {},
) {
  const requests = new Map<
    number,
    { method: string; url: string; headers: [string, string][]; data: number[] | null }
  >();
  const bodies = new Map<number, ReadableStreamDefaultReader<Uint8Array>>();
  const aborts = new Map<number, AbortController>();
  let next = 1;
  const base = new URL(target);
  const cancel = (rid: number) => {
    aborts.get(rid)?.abort();
    aborts.delete(rid);
    const body = bodies.get(rid);
    bodies.delete(rid);
    void body?.cancel().catch(() => undefined);
  };
  const forward = async (cmd: string, a: Record<string, unknown>): Promise<unknown> => {
    switch (cmd) {
      case 'plugin:http|fetch': {
        const c = a.clientConfig as { method: string; url: string; headers: [string, string][]; data: number[] | null };
        const rid = next++;
        requests.set(rid, c);
        return rid;
      }
      case 'plugin:http|fetch_send': {
        const rid = Number(a.rid);
        const c = requests.get(rid);
        requests.delete(rid);
        if (!c) throw new Error('unknown request');
        const from = new URL(c.url);
        const url = options.route ? options.route(from) : new URL(from.pathname + from.search, base);
        const abort = new AbortController();
        aborts.set(rid, abort);
        const res = await (options.fetcher ?? fetch)(url, {
          method: c.method,
          headers: c.headers,
          ...(c.data ? { body: Uint8Array.from(c.data) } : {}),
          signal: abort.signal,
        });
        const headers: [string, string][] = [];
        res.headers.forEach((v, k) => headers.push([k, v]));
        if (res.body) bodies.set(rid, res.body.getReader());
        return { status: res.status, statusText: res.statusText, url: c.url, headers, rid };
      }
      case 'plugin:http|fetch_read_body': {
        const rid = Number(a.rid);
        const body = bodies.get(rid);
        if (!body) return [1];
        const { done, value } = await body.read();
        if (done) {
          bodies.delete(rid);
          aborts.delete(rid);
          return [1];
        }
        return [...value, 0];
      }
      case 'plugin:http|fetch_cancel':
      case 'plugin:http|fetch_cancel_body':
        cancel(Number(a.rid));
        return null;
      default:
        throw new Error(`refused: ${cmd}`);
    }
  };
  return {
    forward,
    // Ends every open stream, so the server can stop.
    close: () => {
      for (const rid of [...aborts.keys(), ...bodies.keys()]) cancel(rid);
    },
  };
}
