// Settings: accounts, network and node, coin verification, security, the
// duress password, the version and removing the wallet.
import { useEffect, useState, type ReactNode } from 'react';
import { selectableNetworks } from '../../../engine/src/index';
import { openExternal } from '../../../platform/src/index';
import { Button, Checkbox, Chips, Notice, RecoveryWords, TextField } from '../app/controls';
import { errorText } from '../app/errors';
import { DEFAULT_NETWORK, useUpdate, useWallet } from '../app/providers';
import { removeWallet } from '../hosted/signers';
import { updateStatusText } from '../app/update';
import { MIN_PASSWORD, codePoints } from './onboarding';

type Note = { kind: 'danger' | 'info'; text: string } | undefined;

function Card({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="card">
      <h2>{title}</h2>
      {children}
    </section>
  );
}

const Shown = ({ note }: { note: Note }) => (note ? <Notice kind={note.kind}>{note.text}</Notice> : null);

export function Settings({ buildNetwork = DEFAULT_NETWORK }: { buildNetwork?: string }) {
  const { wallet } = useWallet();
  return (
    <div className="page settings">
      <Accounts />
      <Network buildNetwork={buildNetwork} />
      <Security />
      {wallet.isDuress ? null : <Duress />}
      <About />
      <Remove />
    </div>
  );
}

function firstAddress(wallet: ReturnType<typeof useWallet>['wallet'], index: number): string {
  try {
    return `${wallet.receiveAddress(index).slice(0, 24)}…`;
  } catch {
    return '';
  }
}

function Accounts() {
  const { wallet, changed } = useWallet();
  const [name, setName] = useState('');
  const accounts = wallet.accounts();
  const selected = wallet.selectedAccount;
  const quiet = async (f: () => Promise<void>) => {
    try {
      await f();
    } catch {
      // the screen stays as it was
    }
  };
  return (
    <Card title="Accounts">
      <table className="table">
        <tbody>
          {accounts.map((a) => (
            <tr key={a.index}>
              <td>{a.name}</td>
              <td className="mono">{firstAddress(wallet, a.index)}</td>
              <td>
                {a.index === selected ? (
                  <span className="badge">selected</span>
                ) : (
                  <Button
                    small
                    kind="secondary"
                    onClick={() =>
                      void quiet(async () => {
                        await wallet.selectAccount(a.index);
                        await changed();
                      })
                    }
                  >
                    Select
                  </Button>
                )}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <TextField
        label="Name"
        placeholder={`Account ${accounts.length + 1}`}
        value={name}
        onChange={(e) => setName(e.target.value)}
      />
      <div className="actions">
        <Button
          small
          icon="plus"
          onClick={() =>
            void quiet(async () => {
              const trimmed = name.trim();
              const a = await wallet.addAccount(trimmed === '' ? undefined : trimmed);
              await wallet.selectAccount(a.index);
              setName('');
              await changed();
            })
          }
        >
          Add account
        </Button>
        <Button
          small
          kind="secondary"
          disabled={name.trim() === ''}
          onClick={() =>
            void quiet(async () => {
              await wallet.renameAccount(selected, name.trim());
              setName('');
              await changed();
            })
          }
        >
          Rename selected
        </Button>
      </div>
    </Card>
  );
}

function Network({ buildNetwork }: { buildNetwork: string }) {
  const { wallet, changed } = useWallet();
  const [showTest, setShowTest] = useState(false);
  const [nodeUrl, setNodeUrl] = useState(wallet.network.nodeUrl);
  const [issuer, setIssuer] = useState(() => wallet.issuerServiceUrl() ?? '');
  const [nodeNote, setNodeNote] = useState<Note>();
  const [issuerNote, setIssuerNote] = useState<Note>();
  const [busy, setBusy] = useState<'node' | 'issuer' | undefined>();
  const current = wallet.network.name;

  // The fields follow the saved values when those change (another network, a
  // save), not on every sync, which would overwrite what the person is typing.
  const savedNode = wallet.network.nodeUrl;
  const savedIssuer = wallet.issuerServiceUrl() ?? '';
  useEffect(() => {
    setNodeUrl(savedNode);
  }, [savedNode, current]);
  useEffect(() => {
    setIssuer(savedIssuer);
  }, [savedIssuer, current]);

  const saveNode = async () => {
    setBusy('node');
    setNodeNote(undefined);
    try {
      await wallet.setNodeUrl(current, nodeUrl.trim(), { verify: true });
      setNodeNote({ kind: 'info', text: 'Connected: the node reports the expected network.' });
      await changed();
    } catch (e) {
      setNodeNote({ kind: 'danger', text: errorText(e) });
    } finally {
      setBusy(undefined);
    }
  };

  const saveIssuer = async () => {
    setBusy('issuer');
    setIssuerNote(undefined);
    try {
      const url = issuer.trim();
      await wallet.setIssuerServiceUrl(current, url);
      const list = await wallet.coinList({ refresh: true });
      if (url === '') setIssuerNote({ kind: 'info', text: 'Verification is off on this network.' });
      else if (list?.issuerServiceOk) setIssuerNote({ kind: 'info', text: 'Reachable: verified coins are marked.' });
      else setIssuerNote({ kind: 'danger', text: 'Saved, but the service is not reachable right now.' });
      await changed();
    } catch (e) {
      setIssuerNote({ kind: 'danger', text: errorText(e) });
    } finally {
      setBusy(undefined);
    }
  };

  const networks = selectableNetworks(buildNetwork, showTest, current);
  return (
    <Card title="Network">
      {buildNetwork === 'mainnet' ? (
        <Checkbox label="Show test networks" checked={showTest} onChange={setShowTest} />
      ) : null}
      <Chips
        label="Network"
        options={networks.map((n) => ({ value: n, label: n }))}
        value={current}
        onChange={(n) => {
          void (async () => {
            try {
              await wallet.setNetwork(n, { verify: false });
              await changed();
            } catch {
              // the screen stays as it was
            }
          })();
        }}
      />
      <TextField
        label="Node URL"
        hint="Use https for remote nodes. The wallet checks that the node is on the selected network."
        value={nodeUrl}
        onChange={(e) => setNodeUrl(e.target.value)}
      />
      <div className="actions">
        <Button small busy={busy === 'node'} disabled={nodeUrl.trim() === ''} onClick={() => void saveNode()}>
          Save and test
        </Button>
      </div>
      <Shown note={nodeNote} />
      <TextField
        label="Coin verification (issuer service)"
        placeholder="https://issuer.example.org"
        hint="Coins registered there, with a signed public log that checks out, show as Verified. Leave empty to turn verification off."
        value={issuer}
        onChange={(e) => setIssuer(e.target.value)}
      />
      <div className="actions">
        <Button small kind="secondary" busy={busy === 'issuer'} onClick={() => void saveIssuer()}>
          Save
        </Button>
      </div>
      <Shown note={issuerNote} />
    </Card>
  );
}

export const AUTO_LOCK_CHOICES = [1, 5, 15, 60].map((n) => ({ value: n, label: n < 60 ? `${n} min` : '1 hour' }));

function Security() {
  const { wallet, changed } = useWallet();
  const [lockNote, setLockNote] = useState<Note>();
  const [exportPw, setExportPw] = useState('');
  const [phrase, setPhrase] = useState<{ words: string[]; passphrase: boolean } | undefined>();
  const [phraseNote, setPhraseNote] = useState<Note>();
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [pwNote, setPwNote] = useState<Note>();
  const [busy, setBusy] = useState<'export' | 'change' | undefined>();
  const minutes = wallet.autoLockMinutes;

  const show = async () => {
    setBusy('export');
    setPhraseNote(undefined);
    try {
      const r = await wallet.exportMnemonic(exportPw);
      setExportPw('');
      setPhrase({ words: r.mnemonic.split(' '), passphrase: r.hasPassphrase });
    } catch (e) {
      setPhraseNote({ kind: 'danger', text: errorText(e) });
    } finally {
      setBusy(undefined);
    }
  };

  const change = async () => {
    setBusy('change');
    setPwNote(undefined);
    try {
      await wallet.changePassword(current, next);
      setCurrent('');
      setNext('');
      setPwNote({ kind: 'info', text: 'Password changed.' });
    } catch (e) {
      setPwNote({ kind: 'danger', text: errorText(e) });
    } finally {
      setBusy(undefined);
    }
  };

  return (
    <Card title="Security">
      <h3>Auto-lock after</h3>
      <Chips
        label="Auto-lock"
        options={AUTO_LOCK_CHOICES}
        value={AUTO_LOCK_CHOICES.some((c) => c.value === minutes) ? minutes : undefined}
        onChange={(n) => {
          void (async () => {
            setLockNote(undefined);
            try {
              await wallet.setAutoLockMinutes(n);
              await changed();
            } catch (e) {
              setLockNote({ kind: 'danger', text: errorText(e) });
            }
          })();
        }}
      />
      <Shown note={lockNote} />
      <h3>Recovery phrase</h3>
      {phrase ? (
        <>
          <Notice kind="caution">Anyone who sees these words can take your funds.</Notice>
          <RecoveryWords words={phrase.words} />
          {phrase.passphrase ? (
            <Notice kind="info">This wallet also uses a passphrase, which is not shown.</Notice>
          ) : null}
          <Button small kind="secondary" onClick={() => setPhrase(undefined)}>
            Hide
          </Button>
        </>
      ) : (
        <>
          <TextField label="Password" type="password" value={exportPw} onChange={(e) => setExportPw(e.target.value)} />
          <Button
            small
            kind="secondary"
            busy={busy === 'export'}
            disabled={exportPw === ''}
            onClick={() => void show()}
          >
            Show phrase
          </Button>
        </>
      )}
      <Shown note={phraseNote} />
      <h3>Change password</h3>
      <TextField
        label="Current password"
        type="password"
        value={current}
        onChange={(e) => setCurrent(e.target.value)}
      />
      <TextField
        label="New password"
        type="password"
        hint="At least 8 characters."
        value={next}
        onChange={(e) => setNext(e.target.value)}
      />
      <Button
        small
        kind="secondary"
        busy={busy === 'change'}
        disabled={current === '' || codePoints(next) < MIN_PASSWORD}
        onClick={() => void change()}
      >
        Change password
      </Button>
      <Shown note={pwNote} />
    </Card>
  );
}

function Duress() {
  const { wallet } = useWallet();
  const [has, setHas] = useState<boolean | undefined>();
  const [password, setPassword] = useState('');
  const [duress, setDuress] = useState('');
  const [note, setNote] = useState<Note>();
  const [busy, setBusy] = useState(false);
  const [asked, setAsked] = useState(0);

  useEffect(() => {
    let gone = false;
    wallet.hasDuressPassword().then(
      (v) => {
        if (!gone) setHas(v);
      },
      () => undefined,
    );
    return () => {
      gone = true;
    };
  }, [wallet, asked]);

  if (has === undefined) return null;

  const act = async () => {
    setBusy(true);
    setNote(undefined);
    try {
      if (has) await wallet.removeDuressPassword(password);
      else await wallet.setDuressPassword(password, duress);
      setNote({ kind: 'info', text: has ? 'Duress password removed.' : 'Duress password set.' });
      setPassword('');
      setDuress('');
      setAsked((n) => n + 1);
    } catch (e) {
      setNote({ kind: 'danger', text: errorText(e) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <Card title="Duress password">
      <p>
        If someone forces you to open this wallet, type the duress password instead. The wallet opens as usual, with
        your cooling-off vaults and estate plans with a cooling-off wait hidden: only your spending balance shows. The
        vault rules stay on the network either way: nothing in a vault can be moved today.
      </p>
      <p className="muted">{has ? 'A duress password is set.' : 'No duress password yet.'}</p>
      <TextField label="Your password" type="password" value={password} onChange={(e) => setPassword(e.target.value)} />
      {has ? null : (
        <TextField
          label="Duress password"
          type="password"
          hint="Different from your password, at least 8 characters."
          value={duress}
          onChange={(e) => setDuress(e.target.value)}
        />
      )}
      {has ? (
        <Button small kind="secondary" busy={busy} disabled={password === ''} onClick={() => void act()}>
          Remove duress password
        </Button>
      ) : (
        <Button
          small
          busy={busy}
          disabled={password === '' || codePoints(duress) < MIN_PASSWORD}
          onClick={() => void act()}
        >
          Set duress password
        </Button>
      )}
      <Shown note={note} />
    </Card>
  );
}

const BADGES = { current: 'up to date', required: 'update required', available: 'update available' } as const;

function About() {
  const update = useUpdate();
  const s = update.status;
  return (
    <Card title="About">
      <p>
        <strong>Corvane Wallet {update.version ?? '…'}</strong>
        {s ? <span className={`badge badge-${s.status}`}>{BADGES[s.status]}</span> : null}
      </p>
      <p className="muted">
        {updateStatusText(update)}
        {s && !update.checking ? ` · checked ${new Date(s.checkedAt).toLocaleString()}` : ''}
      </p>
      <div className="actions">
        {s && s.status !== 'current' ? (
          <Button small onClick={() => void openExternal(s.page).catch(() => undefined)}>
            Get the update
          </Button>
        ) : null}
        {update.enabled ? (
          <Button small kind="secondary" busy={update.checking} onClick={() => void update.check()}>
            Check now
          </Button>
        ) : null}
      </div>
    </Card>
  );
}

function Remove() {
  const { wallet, changed } = useWallet();
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<Note>();
  const remove = async () => {
    setBusy(true);
    setNote(undefined);
    try {
      await removeWallet(wallet);
      await changed();
    } catch (e) {
      setNote({ kind: 'danger', text: errorText(e) });
      setBusy(false);
    }
  };
  return (
    <Card title="Remove wallet">
      <p>
        Deletes the wallet from this computer. Your funds stay on the chain; you can restore them only with the recovery
        phrase.
      </p>
      {asking ? (
        <div className="actions">
          <Button small kind="danger" busy={busy} onClick={() => void remove()}>
            Yes, remove it
          </Button>
          <Button small kind="ghost" disabled={busy} onClick={() => setAsking(false)}>
            Cancel
          </Button>
        </div>
      ) : (
        <Button small kind="danger" onClick={() => setAsking(true)}>
          Remove wallet from this computer
        </Button>
      )}
      <Shown note={note} />
    </Card>
  );
}
