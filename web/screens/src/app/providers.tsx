// The shared state of the screens: the one wallet, discreet mode and the
// update check. The wallet engine is the largest part of the page: it loads
// once the first screen has painted, which needs only whether a vault exists.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { setServiceEndpoints } from '../../../engine/src/base/endpoints';
import { checkForUpdate, platformOf, UPDATE_CHECK_INTERVAL_MS, type UpdateInfo } from '../../../engine/src/base/update';
import { getVersion, pluginFetch } from '../../../platform/src/index';
import { firstLook, firstLookAnswer, walletFiles } from './first-look';
import { BUILD_ENV, defaultNetwork } from './build-env';
import type { SyncResult, WalletApi } from '../wallet-api';

export const DEFAULT_NETWORK = defaultNetwork(BUILD_ENV.network);

// Once, before the first render: the endpoints, and the first look at the
// wallet's files, whose answer is then on its way while React starts.
export function startModule(): void {
  setServiceEndpoints(DEFAULT_NETWORK, { pay: BUILD_ENV.payUrl, explorer: BUILD_ENV.explorerUrl });
  void firstLook().catch(() => undefined);
}

let opening: Promise<WalletApi> | undefined;

// One wallet per page, however many callers ask (StrictMode mounts twice);
// a failed open is tried again by the next caller.
export function openWallet(): Promise<WalletApi> {
  opening ??= import('../../../engine/src/wallet')
    .then(({ Wallet }) =>
      Wallet.open({ storage: walletFiles().state, secureStorage: walletFiles().vault, fetch: pluginFetch }),
    )
    .catch((e: unknown) => {
      opening = undefined;
      throw e;
    });
  return opening;
}

// Whether a vault was stored when the page started, read from its file
// without the engine; the opened wallet answers from then on.
const lookForVault = () => firstLook().then((l) => l.hasVault);

// ---- wallet

export interface WalletContextValue {
  ready: boolean;
  hasVault: boolean;
  locked: boolean;
  version: number;
  sync: SyncResult | undefined;
  syncing: boolean;
  syncError: unknown;
  // Until the engine has loaded (`opened`), any use of `wallet` throws: the
  // first screens reach it through `whenOpen`.
  opened: boolean;
  wallet: WalletApi;
  whenOpen(): Promise<WalletApi>;
  refresh(): Promise<void>;
  changed(): Promise<void>;
}

// Exported for the build, which renders the first screens without a wallet.
export const WalletCtx = createContext<WalletContextValue | null>(null);

export function useWallet(): WalletContextValue {
  const v = useContext(WalletCtx);
  if (!v) throw new Error('useWallet outside WalletProvider');
  return v;
}

interface WalletView {
  ready: boolean;
  hasVault: boolean;
  locked: boolean;
  version: number;
  sync: SyncResult | undefined;
  syncing: boolean;
  syncError: unknown;
}

const TOUCH_EVERY_MS = 15_000;

export async function applyBuildDefaults(wallet: WalletApi, env = BUILD_ENV): Promise<void> {
  const net = defaultNetwork(env.network);
  if (await wallet.hasVault()) {
    if (env.nodeUrl) await wallet.adoptNodeDefaults({ [net]: env.nodeUrl });
  } else {
    if (wallet.network.name !== net) await wallet.setNetwork(net, { verify: false });
    if (env.nodeUrl && env.nodeUrl !== wallet.network.nodeUrl)
      await wallet.setNodeUrl(net, env.nodeUrl, { verify: false });
  }
  if (env.servicesUrl) await wallet.adoptServiceDefaults({ [net]: env.servicesUrl });
}

// Stands for the wallet while its engine loads.
const NOT_OPEN: WalletApi = new Proxy({} as WalletApi, {
  get() {
    throw new Error('the wallet is still opening');
  },
});

// Runs `fn` once the page has painted what it has rendered so far (after the
// frame that draws it) and has had a moment to spare, so loading the engine
// never holds up that frame or the next; what needs the wallet sooner asks
// for it (`whenOpen`) and has it loaded then.
const SPARE_MS = 250;
function afterPaint(fn: () => void): void {
  if (typeof requestAnimationFrame !== 'function') {
    setTimeout(fn, 0);
    return;
  }
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(fn, SPARE_MS)));
}

export function WalletProvider({
  children,
  open = openWallet,
  probe,
  now = Date.now,
}: {
  children: ReactNode;
  open?: () => Promise<WalletApi>;
  // Whether a vault exists, asked before the wallet opens; without it, the
  // screens wait for the wallet (as for a caller's own `open`).
  probe?: () => Promise<boolean>;
  now?: () => number;
}) {
  const look = probe ?? (open === openWallet ? lookForVault : undefined);
  const [wallet, setWallet] = useState<WalletApi | null>(null);
  const known = look === lookForVault ? firstLookAnswer()?.hasVault : undefined;
  const [view, setView] = useState<WalletView>(() => ({
    ready: known !== undefined,
    hasVault: known === true,
    locked: true,
    version: 0,
    sync: undefined,
    syncing: false,
    syncError: undefined,
  }));
  const stopWatch = useRef<(() => void) | null>(null);
  // The opened wallet, as the callbacks made before it opened see it.
  const current = useRef<WalletApi | null>(null);
  const loading = useRef<Promise<WalletApi> | null>(null);

  const readState = useCallback(async (w: WalletApi) => {
    const has = await w.hasVault();
    const locked = w.isLocked;
    const last = locked ? undefined : w.lastSyncResult();
    setView((v) => ({
      ...v,
      ready: true,
      hasVault: has,
      locked,
      version: v.version + 1,
      sync: locked ? undefined : (last ?? v.sync),
    }));
  }, []);

  // The wallet with the build's defaults applied, opened at most once; after
  // a failure (shown by the screen that asked) the next ask tries again.
  const whenOpen = useCallback(() => {
    loading.current ??= open().then(
      async (w) => {
        await applyBuildDefaults(w).catch(() => undefined);
        current.current = w;
        setWallet(w);
        return w;
      },
      (e: unknown) => {
        loading.current = null;
        throw e;
      },
    );
    return loading.current;
  }, [open]);

  const stopWatcher = useCallback(() => {
    const stop = stopWatch.current;
    stopWatch.current = null;
    stop?.();
  }, []);

  useEffect(() => {
    let gone = false;
    const load = () => {
      whenOpen().then(
        async (w) => {
          if (!gone) await readState(w);
        },
        // The first screen stays; its action asks again and shows the failure.
        () => undefined,
      );
    };
    if (!look) {
      load();
    } else {
      // A freshly opened wallet is locked, so the first screen follows from
      // whether a vault exists; the engine loads once that screen has
      // painted. A failed look leaves the answer to the wallet.
      void look().then(
        (has) => {
          if (gone || current.current) return;
          setView((v) => (v.ready ? v : { ...v, ready: true, hasVault: has, locked: true }));
          afterPaint(load);
        },
        () => load(),
      );
    }
    return () => {
      gone = true;
    };
  }, [look, whenOpen, readState]);

  useEffect(() => {
    if (!wallet) return;
    const read = () => void readState(wallet).catch(() => undefined);
    const offs = [
      wallet.on('lock', () => {
        stopWatcher();
        read();
      }),
      wallet.on('unlock', read),
      wallet.on('change', read),
      wallet.on('sync', (result) => {
        if (!result) return;
        setView((v) => ({ ...v, sync: result as SyncResult, syncError: undefined, version: v.version + 1 }));
      }),
      // The watcher's report of a node that went away is the sync status
      // too, until the next result clears it.
      wallet.on('error', (e) => {
        if ((e as { code?: unknown } | undefined)?.code !== 'node-unreachable') return;
        setView((v) => ({ ...v, syncError: e }));
      }),
    ];
    const onVisible = () => {
      if (document.visibilityState === 'visible') read();
    };
    let lastTouch = -Infinity;
    const onActivity = () => {
      if (wallet.isLocked) return;
      const t = now();
      if (t - lastTouch > TOUCH_EVERY_MS) {
        lastTouch = t;
        wallet.touch();
      }
    };
    document.addEventListener('visibilitychange', onVisible);
    window.addEventListener('pointerdown', onActivity, true);
    window.addEventListener('keydown', onActivity, true);
    return () => {
      for (const off of offs) off();
      document.removeEventListener('visibilitychange', onVisible);
      window.removeEventListener('pointerdown', onActivity, true);
      window.removeEventListener('keydown', onActivity, true);
      stopWatcher();
    };
  }, [wallet, readState, stopWatcher, now]);

  const refresh = useCallback(async () => {
    const w = current.current;
    if (!w || w.isLocked) return;
    setView((v) => ({ ...v, syncing: true }));
    try {
      await w.sync({ force: true });
      setView((v) => ({ ...v, syncing: false, syncError: undefined }));
    } catch (e) {
      setView((v) => ({ ...v, syncing: false, syncError: e }));
    }
  }, []);

  const changed = useCallback(async () => {
    const w = await whenOpen();
    await readState(w);
    stopWatcher();
    if (!w.isLocked) {
      stopWatch.current = w.watch({ debounceMs: 500 });
      await refresh();
    }
  }, [whenOpen, readState, stopWatcher, refresh]);

  const value = useMemo<WalletContextValue | null>(
    () =>
      wallet || view.ready
        ? { ...view, opened: wallet !== null, wallet: wallet ?? NOT_OPEN, whenOpen, refresh, changed }
        : null,
    [wallet, view, whenOpen, refresh, changed],
  );

  if (!value) return <div className="opening">Opening wallet…</div>;
  return <WalletCtx.Provider value={value}>{children}</WalletCtx.Provider>;
}

// ---- discreet mode

export const DISCREET_KEY = 'corvane.desktop.discreet';

interface DiscreetValue {
  discreet: boolean;
  toggleDiscreet(): void;
}

const DiscreetCtx = createContext<DiscreetValue>({ discreet: false, toggleDiscreet: () => undefined });

export const useDiscreet = () => useContext(DiscreetCtx);

function readLocal(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeLocal(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // a full or refused storage only loses the preference
  }
}

export function DiscreetProvider({ children }: { children: ReactNode }) {
  const [discreet, setDiscreet] = useState(() => readLocal(DISCREET_KEY) === '1');
  const toggleDiscreet = useCallback(() => {
    setDiscreet((d) => {
      writeLocal(DISCREET_KEY, d ? '0' : '1');
      return !d;
    });
  }, []);
  const value = useMemo(() => ({ discreet, toggleDiscreet }), [discreet, toggleDiscreet]);
  return <DiscreetCtx.Provider value={value}>{children}</DiscreetCtx.Provider>;
}

// ---- update check

export const DISMISSED_KEY = 'corvane.update.dismissed';

export interface UpdateValue {
  enabled: boolean;
  status: UpdateInfo | undefined;
  checking: boolean;
  error: string | undefined;
  banner: boolean;
  check(): Promise<void>;
  dismiss(): void;
  version: string | undefined;
}

const UpdateCtx = createContext<UpdateValue | null>(null);

export function useUpdate(): UpdateValue {
  const v = useContext(UpdateCtx);
  if (!v) throw new Error('useUpdate outside UpdateProvider');
  return v;
}

export function UpdateProvider({
  children,
  readVersion = getVersion,
  downloadsUrl = BUILD_ENV.downloadsUrl,
  fetch = pluginFetch,
}: {
  children: ReactNode;
  readVersion?: () => Promise<string>;
  downloadsUrl?: string;
  fetch?: typeof pluginFetch;
}) {
  const [version, setVersion] = useState<string | undefined>();
  const [status, setStatus] = useState<UpdateInfo | undefined>();
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const [dismissed, setDismissed] = useState<string | null>(() => readLocal(DISMISSED_KEY));

  useEffect(() => {
    let gone = false;
    readVersion().then(
      (v) => {
        if (!gone) setVersion(v);
      },
      () => undefined,
    );
    return () => {
      gone = true;
    };
  }, [readVersion]);

  const platform = typeof navigator !== 'undefined' ? platformOf(navigator.userAgent) : undefined;
  const enabled = !!version && !!platform && !!downloadsUrl;

  const check = useCallback(async () => {
    if (!version || !platform || !downloadsUrl) return;
    setChecking(true);
    try {
      const info = await checkForUpdate({
        current: version,
        platform,
        downloadsUrl,
        fetch: fetch as unknown as Parameters<typeof checkForUpdate>[0]['fetch'],
      });
      setStatus(info);
      setError(undefined);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setChecking(false);
    }
  }, [version, platform, downloadsUrl, fetch]);

  useEffect(() => {
    if (!enabled) return;
    void check();
    const timer = setInterval(() => void check(), UPDATE_CHECK_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [enabled, check]);

  const dismiss = useCallback(() => {
    if (status?.status !== 'available') return;
    writeLocal(DISMISSED_KEY, status.latest);
    setDismissed(status.latest);
  }, [status]);

  const banner = status?.status === 'required' || (status?.status === 'available' && status.latest !== dismissed);
  const value = useMemo<UpdateValue>(
    () => ({ enabled, status, checking, error, banner, check, dismiss, version }),
    [enabled, status, checking, error, banner, check, dismiss, version],
  );
  return <UpdateCtx.Provider value={value}>{children}</UpdateCtx.Provider>;
}
