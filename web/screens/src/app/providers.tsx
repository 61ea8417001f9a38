// The shared state of the screens: the one wallet, discreet mode and the
// update check.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import {
  checkForUpdate,
  platformOf,
  setServiceEndpoints,
  UPDATE_CHECK_INTERVAL_MS,
  Wallet,
  type UpdateInfo,
} from '../../../engine/src/index';
import { createStoreAdapter, getVersion, pluginFetch } from '../../../platform/src/index';
import { BUILD_ENV, defaultNetwork } from './build-env';
import type { SyncResult, WalletApi } from '../wallet-api';

export const DEFAULT_NETWORK = defaultNetwork(BUILD_ENV.network);

// Once, before the first render.
export function startModule(): void {
  setServiceEndpoints(DEFAULT_NETWORK, { pay: BUILD_ENV.payUrl, explorer: BUILD_ENV.explorerUrl });
}

let opening: Promise<WalletApi> | undefined;

// One wallet per page, however many callers ask (StrictMode mounts twice).
export function openWallet(): Promise<WalletApi> {
  opening ??= Wallet.open({
    storage: createStoreAdapter('state.json'),
    secureStorage: createStoreAdapter('vault.json'),
    fetch: pluginFetch,
  });
  return opening;
}

// ---- wallet

export interface WalletContextValue {
  ready: boolean;
  hasVault: boolean;
  locked: boolean;
  version: number;
  sync: SyncResult | undefined;
  syncing: boolean;
  syncError: unknown;
  wallet: WalletApi;
  refresh(): Promise<void>;
  changed(): Promise<void>;
}

const WalletCtx = createContext<WalletContextValue | null>(null);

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

export function WalletProvider({
  children,
  open = openWallet,
  now = Date.now,
}: {
  children: ReactNode;
  open?: () => Promise<WalletApi>;
  now?: () => number;
}) {
  const [wallet, setWallet] = useState<WalletApi | null>(null);
  const [view, setView] = useState<WalletView>({
    ready: false,
    hasVault: false,
    locked: true,
    version: 0,
    sync: undefined,
    syncing: false,
    syncError: undefined,
  });
  const stopWatch = useRef<(() => void) | null>(null);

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

  const stopWatcher = useCallback(() => {
    const stop = stopWatch.current;
    stopWatch.current = null;
    stop?.();
  }, []);

  useEffect(() => {
    let gone = false;
    void open().then(async (w) => {
      if (gone) return;
      await applyBuildDefaults(w).catch(() => undefined);
      if (gone) return;
      setWallet(w);
      await readState(w);
    });
    return () => {
      gone = true;
    };
  }, [open, readState]);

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
    if (!wallet || wallet.isLocked) return;
    setView((v) => ({ ...v, syncing: true }));
    try {
      await wallet.sync({ force: true });
      setView((v) => ({ ...v, syncing: false, syncError: undefined }));
    } catch (e) {
      setView((v) => ({ ...v, syncing: false, syncError: e }));
    }
  }, [wallet]);

  const changed = useCallback(async () => {
    if (!wallet) return;
    await readState(wallet);
    stopWatcher();
    if (!wallet.isLocked) {
      stopWatch.current = wallet.watch({ debounceMs: 500 });
      await refresh();
    }
  }, [wallet, readState, stopWatcher, refresh]);

  const value = useMemo<WalletContextValue | null>(
    () => (wallet ? { ...view, wallet, refresh, changed } : null),
    [wallet, view, refresh, changed],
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
