// The switch at the root: onboarding, the watch-only shell, the unlock
// screen or the main window.
import { useCallback, useEffect, useRef, useState, type FormEvent } from 'react';
import type { StoreAdapter } from '../../platform/src/index';
import { Button, Notice, TextField } from './app/controls';
import { errorText } from './app/errors';
import { Onboarding } from './vault/onboarding';
import { useWallet } from './app/providers';
import { removeWallet } from './hosted/signers';
import { firstLookAnswer, readWatchAccount, walletFiles } from './app/first-look';
import { lazyNamed, Loading } from './app/lazy';
import { WelcomeLayout } from './app/welcome';

// The first screen is onboarding or the unlock screen; these load on first use.
const MainWindow = lazyNamed(() => import('./app/shell'), 'MainWindow');
const WatchOnlyShell = lazyNamed(() => import('./cosign/airgap'), 'WatchOnlyShell');

export function RootSwitch({ watchOnlyStore }: { watchOnlyStore?: StoreAdapter }) {
  const { ready, opened, hasVault, locked } = useWallet();
  const store = watchOnlyStore ?? walletFiles().watch;
  // The page's first look read the default store already: the first screen
  // renders from its answer, with no empty frame before it.
  const [account, setAccount] = useState<{ read: boolean; value: unknown }>(() => {
    const first = watchOnlyStore ? undefined : firstLookAnswer();
    return first ? { read: true, value: first.account } : { read: false, value: undefined };
  });
  const reread = useCallback(async () => {
    const value = await readWatchAccount(store);
    setAccount({ read: true, value });
  }, [store]);
  // That answer stands for the first read; the store is read again only for
  // another store, or when asked.
  const seeded = useRef(account.read);
  useEffect(() => {
    if (seeded.current) {
      seeded.current = false;
      return;
    }
    void reread();
  }, [reread]);

  if (!account.read || !ready) return null;
  if (!hasVault && account.value !== undefined)
    // The watch-only shell works through the wallet from its first render.
    return !opened ? null : (
      <Loading>
        <WatchOnlyShell account={account.value} forget={reread} store={store} />
      </Loading>
    );
  if (hasVault)
    return locked ? (
      <UnlockScreen />
    ) : (
      <Loading>
        <MainWindow />
      </Loading>
    );
  return <Onboarding watchOnly={reread} watchStore={store} />;
}

export function UnlockScreen() {
  const { whenOpen, changed } = useWallet();
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const [forgot, setForgot] = useState(false);
  const [removing, setRemoving] = useState(false);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!password || busy) return;
    setBusy(true);
    setError(undefined);
    try {
      await (await whenOpen()).unlock(password);
      setPassword('');
      await changed();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const remove = async () => {
    setRemoving(true);
    try {
      await removeWallet(await whenOpen());
      await changed();
    } catch (err) {
      setError(errorText(err));
      setRemoving(false);
    }
  };

  return (
    <WelcomeLayout>
      <form className="card welcome-card" onSubmit={submit}>
        <h2>Welcome back</h2>
        <p>Enter your password to unlock the wallet on this computer.</p>
        <TextField
          autoFocus
          label="Password"
          type="password"
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
        {error ? <Notice kind="danger">{error}</Notice> : null}
        <button type="submit" className="btn btn-primary btn-wide" disabled={busy || !password}>
          {busy ? 'Unlocking…' : 'Unlock'}
        </button>
        <button type="button" className="link" onClick={() => setForgot(true)}>
          Forgot password?
        </button>
        {forgot ? (
          <Notice kind="caution">
            <p>
              The password cannot be recovered. You can remove this wallet from the computer and restore it with your
              recovery phrase.
            </p>
            <div className="actions">
              <Button kind="danger" small busy={removing} onClick={() => void remove()}>
                Remove wallet and restore
              </Button>
              <Button kind="ghost" small onClick={() => setForgot(false)}>
                Cancel
              </Button>
            </div>
          </Notice>
        ) : null}
      </form>
    </WelcomeLayout>
  );
}
