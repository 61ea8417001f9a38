// Whether a newer release exists for this platform, or the running one is
// no longer supported, from the downloads site's "latest.json".
import { readAnswerText, type FetchResponse } from '../../../sdk/src/http.js';

export const UPDATE_CHECK_INTERVAL_MS = 21_600_000;
const DEFAULT_TIMEOUT_MS = 10_000;
const MAX_ANSWER_CHARS = 64_000;
// A text of that many UTF-16 units takes at most three bytes a unit: no
// answer needs more of the body than this to be judged.
const MAX_ANSWER_BYTES = 3 * MAX_ANSWER_CHARS;
const MAX_NOTES = 500;
const VERSION = /^(\d{1,6})\.(\d{1,6})\.(\d{1,6})$/;

export type Platform = 'windows' | 'macos' | 'linux';

export interface UpdateInfo {
  status: 'required' | 'current' | 'available';
  current: string;
  latest: string;
  minimum?: string;
  page: string;
  notes?: string;
  released?: string;
  checkedAt: number;
}

export interface ReleaseRecord {
  platforms?: Partial<Record<Platform, unknown>>;
  minimum?: unknown;
  page?: unknown;
  notes?: unknown;
  released?: unknown;
}

type FetchText = (
  url: string,
  init: { method: string; cache: RequestCache; signal: AbortSignal },
) => Promise<FetchResponse>;

const isVersion = (v: unknown): v is string => typeof v === 'string' && VERSION.test(v);

function parts(v: string): number[] {
  const m = VERSION.exec(v);
  if (!m) throw new Error(`not a version: ${v}`);
  return [Number(m[1]), Number(m[2]), Number(m[3])];
}

export function compareVersions(a: string, b: string): number {
  const x = parts(a);
  const y = parts(b);
  for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i]! - y[i]!;
  return 0;
}

export function platformOf(userAgent: string): Platform {
  if (userAgent.includes('Windows')) return 'windows';
  if (/mac os x|macintosh/i.test(userAgent)) return 'macos';
  return 'linux';
}

export function evaluateUpdate(
  record: ReleaseRecord,
  options: { current: string; platform: Platform; downloadsUrl: string; now?: number },
): UpdateInfo {
  const { current } = options;
  if (!isVersion(current)) throw new Error(`not a version: ${current}`);
  const origin = new URL(options.downloadsUrl).origin;
  let page = `${origin}/`;
  const r = (typeof record === 'object' && record !== null ? record : {}) as ReleaseRecord;
  if (typeof r.page === 'string') {
    try {
      const u = new URL(r.page, origin);
      if (u.origin === origin) page = u.href;
    } catch {
      // an unusable page falls back to the site's root
    }
  }
  const platforms = typeof r.platforms === 'object' && r.platforms !== null ? r.platforms : {};
  const candidate = Object.hasOwn(platforms, options.platform) ? platforms[options.platform] : undefined;
  const latest = isVersion(candidate) && compareVersions(candidate, current) > 0 ? candidate : current;
  const minimum = isVersion(r.minimum) ? r.minimum : undefined;
  let status: UpdateInfo['status'];
  if (minimum !== undefined && compareVersions(current, minimum) < 0 && isVersion(candidate)) status = 'required';
  else if (latest === current) status = 'current';
  else status = 'available';
  const info: UpdateInfo = { status, current, latest, page, checkedAt: options.now ?? Date.now() };
  if (minimum !== undefined) info.minimum = minimum;
  if (typeof r.notes === 'string' && r.notes !== '') info.notes = [...r.notes].slice(0, MAX_NOTES).join('');
  if (typeof r.released === 'string') info.released = r.released;
  return info;
}

export async function checkForUpdate(options: {
  downloadsUrl: string;
  current: string;
  platform: Platform;
  fetch?: FetchText;
  timeoutMs?: number;
}): Promise<UpdateInfo> {
  const base = options.downloadsUrl.replace(/\/+$/, '');
  const fetchFn = options.fetch ?? (globalThis.fetch as unknown as FetchText);
  const controller = new AbortController();
  const timer = setTimeout(
    () => controller.abort(new Error('update check: timed out')),
    options.timeoutMs ?? DEFAULT_TIMEOUT_MS,
  );
  let text: string;
  try {
    const res = await fetchFn(`${base}/latest.json`, { method: 'GET', cache: 'no-store', signal: controller.signal });
    if (!res.ok) throw new Error(`update check: HTTP ${res.status}`);
    // The site is read only as far as the cap: an endless answer is cut
    // there rather than held whole until the time-out.
    const answer = await readAnswerText(res, MAX_ANSWER_BYTES);
    if (answer.truncated || answer.text.length > MAX_ANSWER_CHARS) throw new Error('update check: answer too large');
    text = answer.text;
  } finally {
    clearTimeout(timer);
  }
  const record = JSON.parse(text) as ReleaseRecord;
  return evaluateUpdate(record, {
    current: options.current,
    platform: options.platform,
    downloadsUrl: base,
  });
}
