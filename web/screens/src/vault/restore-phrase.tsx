// Restoring from a recovery phrase: the words as typed, checked against the
// word list and the phrase's checksum as they come.
import { useState } from 'react';
import { wordlist as ENGLISH } from '@scure/bip39/wordlists/english.js';
import { isValidMnemonic, normalizeMnemonic } from '../../../sdk/src/mnemonic';
import { Button, Checkbox, Notice, TextArea, TextField } from '../app/controls';

let known: ReadonlySet<string> | undefined;

// The words of a phrase that are not in the list, by position (from 1); the
// last word counts only once the person has moved past it.
export function unknownWords(text: string): Array<{ n: number; word: string }> {
  known ??= new Set(ENGLISH);
  const words = normalizeMnemonic(text).split(' ').filter(Boolean);
  const done = /\s$/.test(text) ? words : words.slice(0, -1);
  return done.flatMap((word, i) => (known!.has(word) ? [] : [{ n: i + 1, word }]));
}

export function unknownWordsText(unknown: ReadonlyArray<{ n: number; word: string }>): string {
  return unknown.map(({ n, word }) => `Word ${n}, "${word}", is not in the list of recovery words.`).join(' ');
}

export function Restore({
  onBack,
  onDone,
}: {
  onBack: () => void;
  onDone: (mnemonic: string, passphrase?: string) => void;
}) {
  const [text, setText] = useState('');
  const [usePassphrase, setUsePassphrase] = useState(false);
  const [passphrase, setPassphrase] = useState('');
  const phrase = normalizeMnemonic(text);
  const count = phrase === '' ? 0 : phrase.split(' ').length;
  const valid = count >= 12 && isValidMnemonic(phrase);
  const unknown = unknownWords(valid ? '' : text);
  const error =
    count >= 12 && !valid
      ? ['Not a valid phrase: check each word and their order.', unknownWordsText(unknownWords(`${text} `))]
          .filter(Boolean)
          .join(' ')
      : unknown.length > 0
        ? unknownWordsText(unknown)
        : undefined;
  return (
    <form
      className="card welcome-card"
      onSubmit={(e) => {
        e.preventDefault();
        if (valid) onDone(phrase, usePassphrase ? passphrase : undefined);
      }}
    >
      <h2>Restore wallet</h2>
      <TextArea
        label={`Recovery phrase (${count} words)`}
        hint="12 to 24 words separated by spaces."
        {...(error ? { error } : {})}
        rows={4}
        value={text}
        onChange={(e) => setText(e.target.value)}
      />
      <Checkbox
        label="This wallet uses a passphrase (an extra BIP-39 word)"
        checked={usePassphrase}
        onChange={setUsePassphrase}
      />
      {usePassphrase ? (
        <>
          <TextField
            label="Passphrase"
            type="password"
            value={passphrase}
            onChange={(e) => setPassphrase(e.target.value)}
          />
          <Notice kind="caution">A different passphrase opens a different, empty wallet.</Notice>
        </>
      ) : null}
      <div className="actions">
        <Button type="submit" disabled={!valid}>
          Continue
        </Button>
        <Button kind="ghost" onClick={onBack}>
          Back
        </Button>
      </div>
    </form>
  );
}
