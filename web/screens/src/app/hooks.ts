// Hooks the screens share for reading from the wallet while they are shown.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from './errors';

// Runs `run` every `ms` until the returned stop is called; tests hand in their own clock.
export type Every = (run: () => void, ms: number) => () => void;

export const realEvery: Every = (run, ms) => {
  const t = setInterval(run, ms);
  return () => clearInterval(t);
};

// Runs `load` at once and every `ms` while mounted and `active`; a newer answer wins.
export function usePoll(load: () => Promise<unknown>, ms: number, active = true, every: Every = realEvery): void {
  useEffect(() => {
    if (!active) return;
    void load();
    return every(() => void load(), ms);
  }, [load, ms, active, every]);
}

// Keeps a callback from setting state once its component is gone.
export function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

// One action at a time: `busy` while it runs, and its failure, in words, as `error`.
export function useRun() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const run = useCallback(async (action: () => Promise<void>) => {
    setBusy(true);
    setError(undefined);
    try {
      await action();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  }, []);
  return { busy, error, setError, run };
}
