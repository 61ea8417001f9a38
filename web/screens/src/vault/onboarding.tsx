// First start: a new recovery phrase with a backup check, or a restored
// one, then the password that encrypts it on this computer.
import { useMemo, useState, type FormEvent } from 'react';
import type { StoreAdapter } from '../../../platform/src/index';
import { Button, Notice, RecoveryWords, TextField } from '../app/controls';
import { errorText } from '../app/errors';
import { Icon } from '../app/icons';
import { lazyNamed, Loading } from '../app/lazy';
import { useWallet } from '../app/providers';
import { WelcomeLayout } from '../app/welcome';

// With its camera and QR code widgets, only for those who choose it.
const WatchImport = lazyNamed(() => import('../cosign/airgap'), 'WatchImport');
// The phrase's word list and checksum are for those who make or type one.
const Restore = lazyNamed(() => import('./restore-phrase'), 'Restore');
const newPhrase = async () => (await import('../../../sdk/src/mnemonic')).generateMnemonic(24).split(' ');

type Step =
  | { step: 'welcome' }
  | { step: 'show'; words: string[] }
  | { step: 'quiz'; words: string[] }
  | { step: 'restore' }
  | { step: 'watch' }
  | { step: 'password'; mnemonic: string; passphrase?: string };

export const MIN_PASSWORD = 8;
export const codePoints = (text: string) => [...text].length;

// Three distinct positions from the platform's random source, ascending.
export function quizPositions(
  count: number,
  random = (n: number) => crypto.getRandomValues(new Uint8Array(n)),
): number[] {
  const picked = new Set<number>();
  while (picked.size < Math.min(3, count)) {
    for (const b of random(32)) {
      picked.add(b % count);
      if (picked.size === 3) break;
    }
  }
  return [...picked].sort((a, b) => a - b);
}

export function Onboarding({ watchOnly, watchStore }: { watchOnly: () => void; watchStore?: StoreAdapter }) {
  const [s, setS] = useState<Step>({ step: 'welcome' });
  // The phrase's code loads on first use; a click that cannot load it says so
  // rather than leaving the button doing nothing.
  const [made, setMade] = useState<{ busy: boolean; error?: string }>({ busy: false });
  const welcome = () => setS({ step: 'welcome' });
  const create = () => {
    if (made.busy) return;
    setMade({ busy: true });
    newPhrase().then(
      (words) => {
        setMade({ busy: false });
        setS({ step: 'show', words });
      },
      (e: unknown) => setMade({ busy: false, error: errorText(e) }),
    );
  };
  let body;
  switch (s.step) {
    case 'welcome':
      body = (
        <div className="card welcome-card">
          <h2>Get started</h2>
          <p>Set up this computer as a wallet. Nothing is stored until you choose a password.</p>
          {made.error && <Notice kind="danger">{made.error}</Notice>}
          <div className="choices">
            <Choice icon="plus" title="Create a new wallet" text="Get a new 24-word recovery phrase" onClick={create} />
            <Choice
              icon="key"
              title="Restore with a recovery phrase"
              text="Use the 12 to 24 words of an existing wallet"
              onClick={() => setS({ step: 'restore' })}
            />
            <Choice
              icon="qr"
              title="Use an air-gapped signer"
              text="Keys stay on an offline phone; this computer only watches"
              onClick={() => setS({ step: 'watch' })}
            />
          </div>
        </div>
      );
      break;
    case 'show':
      body = (
        <div className="card welcome-card">
          <h2>Your recovery phrase</h2>
          <Notice kind="caution">
            Write these 24 words on paper, in order, and keep them offline. Anyone with them can take your funds. Never
            type them into a website.
          </Notice>
          <RecoveryWords words={s.words} />
          <div className="actions">
            <Button onClick={() => setS({ step: 'quiz', words: s.words })}>I have written them down</Button>
            <Button kind="ghost" onClick={welcome}>
              Back
            </Button>
          </div>
        </div>
      );
      break;
    case 'quiz':
      body = (
        <Quiz
          words={s.words}
          onBack={() => setS({ step: 'show', words: s.words })}
          onDone={() => setS({ step: 'password', mnemonic: s.words.join(' ') })}
        />
      );
      break;
    case 'restore':
      body = (
        <Loading>
          <Restore
            onBack={welcome}
            onDone={(mnemonic, passphrase) => setS({ step: 'password', mnemonic, passphrase })}
          />
        </Loading>
      );
      break;
    case 'watch':
      body = (
        <Loading>
          <WatchImport onBack={welcome} onStored={watchOnly} {...(watchStore ? { store: watchStore } : {})} />
        </Loading>
      );
      break;
    case 'password':
      body = <PasswordStep mnemonic={s.mnemonic} passphrase={s.passphrase} onCancel={welcome} />;
      break;
  }
  return <WelcomeLayout wide={s.step === 'show'}>{body}</WelcomeLayout>;
}

function Choice({ icon, title, text, onClick }: { icon: string; title: string; text: string; onClick: () => void }) {
  return (
    <button type="button" className="choice" onClick={onClick}>
      <Icon name={icon} size={22} />
      <span>
        <strong>{title}</strong>
        <small>{text}</small>
      </span>
      <Icon name="chevronRight" />
    </button>
  );
}

// A backup word as typed: wrong once it can no longer become the word.
const quizError = (answer: string, word: string | undefined, n: number) => {
  const a = answer.trim().toLowerCase();
  return a !== '' && word !== undefined && !word.startsWith(a)
    ? `This is not word #${n} of your phrase. Check what you wrote down.`
    : undefined;
};

function Quiz({ words, onBack, onDone }: { words: string[]; onBack: () => void; onDone: () => void }) {
  const positions = useMemo(() => quizPositions(words.length), [words]);
  const [answers, setAnswers] = useState<string[]>(() => positions.map(() => ''));
  const ok = positions.every((p, i) => (answers[i] ?? '').trim().toLowerCase() === words[p]);
  return (
    <form
      className="card welcome-card"
      onSubmit={(e) => {
        e.preventDefault();
        if (ok) onDone();
      }}
    >
      <h2>Check your backup</h2>
      <p>Enter these words from your phrase.</p>
      {positions.map((p, i) => (
        <TextField
          key={p}
          label={`Word #${p + 1}`}
          value={answers[i] ?? ''}
          {...(quizError(answers[i] ?? '', words[p], p + 1)
            ? { error: quizError(answers[i] ?? '', words[p], p + 1) }
            : {})}
          onChange={(e) => {
            const v = e.target.value;
            setAnswers((a) => a.map((x, j) => (j === i ? v : x)));
          }}
        />
      ))}
      <div className="actions">
        <Button type="submit" disabled={!ok}>
          Continue
        </Button>
        <Button kind="ghost" onClick={onBack}>
          Show the words again
        </Button>
      </div>
    </form>
  );
}

function PasswordStep({
  mnemonic,
  passphrase,
  onCancel,
}: {
  mnemonic: string;
  passphrase?: string;
  onCancel: () => void;
}) {
  const { whenOpen, changed } = useWallet();
  const [password, setPassword] = useState('');
  const [repeat, setRepeat] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const short = password !== '' && codePoints(password) < MIN_PASSWORD;
  const mismatch = repeat !== '' && repeat !== password;
  const ready = codePoints(password) >= MIN_PASSWORD && password === repeat;

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!ready || busy) return;
    setBusy(true);
    setError(undefined);
    try {
      const wallet = await whenOpen();
      await wallet.createVault({
        password,
        mnemonic,
        ...(passphrase !== undefined ? { passphrase } : {}),
        network: wallet.network.name,
      });
      await changed();
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };

  return (
    <form className="card welcome-card" onSubmit={submit}>
      <h2>Set a password</h2>
      <p>It unlocks the wallet on this computer. It cannot recover your funds: only the recovery phrase can.</p>
      <TextField
        label="Password"
        type="password"
        autoFocus
        value={password}
        error={short ? 'At least 8 characters' : undefined}
        onChange={(e) => setPassword(e.target.value)}
      />
      <TextField
        label="Repeat password"
        type="password"
        value={repeat}
        error={mismatch ? 'Passwords do not match' : undefined}
        onChange={(e) => setRepeat(e.target.value)}
      />
      {error ? <Notice kind="danger">{error}</Notice> : null}
      <div className="actions">
        <Button type="submit" busy={busy} disabled={!ready}>
          Create wallet
        </Button>
        <Button kind="ghost" disabled={busy} onClick={onCancel}>
          Cancel
        </Button>
      </div>
    </form>
  );
}
