// Sign / verify: a proof, for a named origin, that this account controls its
// first address, and the check of such a proof. Verification never throws:
// every fault becomes the reason it is shown with.
import { useState } from 'react';
import { addressToLock } from '../../../sdk/src/address';
import { fromHex } from '../../../sdk/src/bytes';
import { decodePublicKey } from '../../../sdk/src/keys';
import { lockEquals, pubkeyHashLock } from '../../../sdk/src/lock';
import { getNetwork } from '../../../sdk/src/networks';
import { MESSAGE_CONTEXT, verifyMessageSignature } from '../../../sdk/src/signed-message';
import { Button, CopyButton, Notice, TextArea, TextField } from '../app/controls';
import { errorText } from '../app/errors';
import { useWallet } from '../app/providers';

export const MESSAGE_FORMAT = MESSAGE_CONTEXT;

export interface SignedMessageDoc {
  format: string;
  address: string;
  publicKey: string;
  origin: string;
  message: string;
  signature: string;
}

export function messageDocument(
  origin: string,
  message: string,
  signed: { address: string; publicKey: string; signature: string },
): string {
  const doc: SignedMessageDoc = {
    format: MESSAGE_FORMAT,
    address: signed.address,
    publicKey: signed.publicKey,
    origin,
    message,
    signature: signed.signature,
  };
  return JSON.stringify(doc, null, 2);
}

export type Verdict = { ok: true; address: string; origin: string } | { ok: false; reason: string };

// Checked against the address prefix of `network`.
export function verifySignedMessage(text: string, network: string): Verdict {
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch {
    return { ok: false, reason: 'Not a signed-message JSON block.' };
  }
  const d = (typeof doc === 'object' && doc !== null ? doc : {}) as Partial<Record<keyof SignedMessageDoc, unknown>>;
  if (d.format !== MESSAGE_FORMAT || typeof d.message !== 'string' || typeof d.origin !== 'string') {
    return { ok: false, reason: 'Unknown format.' };
  }
  try {
    const key = decodePublicKey(fromHex(String(d.publicKey)));
    const lock = addressToLock(String(d.address), getNetwork(network));
    if (!lockEquals(pubkeyHashLock(key), lock))
      return { ok: false, reason: 'The public key does not belong to that address.' };
    if (!verifyMessageSignature(key, d.origin, d.message, fromHex(String(d.signature)))) {
      return { ok: false, reason: 'The signature is not valid for this message and origin.' };
    }
    return { ok: true, address: String(d.address), origin: d.origin };
  } catch (e) {
    return { ok: false, reason: errorText(e) };
  }
}

function firstAddress(identity: () => { address: string }): string | undefined {
  try {
    return identity().address;
  } catch {
    return undefined;
  }
}

export function Messages() {
  const { wallet } = useWallet();
  const [origin, setOrigin] = useState('');
  const [message, setMessage] = useState('');
  const [confirming, setConfirming] = useState(false);
  const [signed, setSigned] = useState<string | undefined>();
  const [signError, setSignError] = useState<string | undefined>();
  const [busy, setBusy] = useState(false);
  const [checkText, setCheckText] = useState('');
  const [verdict, setVerdict] = useState<Verdict | undefined>();
  const address = firstAddress(() => wallet.identity());
  const ready = !!origin.trim() && message !== '';

  // Editing what is signed drops the pending question and the last proof.
  const edit = (f: () => void) => {
    f();
    setConfirming(false);
    setSigned(undefined);
  };
  const sign = async () => {
    setBusy(true);
    setSignError(undefined);
    try {
      const o = origin.trim();
      const r = await wallet.signMessage(o, message);
      setSigned(messageDocument(o, message, r));
      setConfirming(false);
    } catch (e) {
      setSignError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="page messages">
      <div className="message-cards">
        <section className="card">
          <h2>Sign</h2>
          <TextField
            label="Requested by (origin)"
            placeholder="https://shop.example"
            hint="Who asked for the proof; the signature only verifies for this origin."
            value={origin}
            onChange={(e) => edit(() => setOrigin(e.target.value))}
          />
          <TextArea label="Message" rows={4} value={message} onChange={(e) => edit(() => setMessage(e.target.value))} />
          <p className="muted">{`Signed with ${(address ?? '').slice(0, 18)}… (receive address 0 of this account).`}</p>
          {confirming ? (
            <Notice kind="caution">
              <p>{`Sign this message for ${origin.trim()} with ${address ?? 'this account'}?`}</p>
              <pre className="selectable message-text">{message}</pre>
              <div className="actions">
                <Button small busy={busy} onClick={() => void sign()}>
                  Confirm and sign
                </Button>
                <Button kind="ghost" small disabled={busy} onClick={() => setConfirming(false)}>
                  Cancel
                </Button>
              </div>
            </Notice>
          ) : null}
          {signError ? <Notice kind="danger">{signError}</Notice> : null}
          <Button disabled={!ready || busy || confirming} onClick={() => setConfirming(true)}>
            Sign message
          </Button>
          {signed ? (
            <>
              <TextArea label="Signed message (send this)" rows={10} readOnly value={signed} />
              <CopyButton text={signed} />
            </>
          ) : null}
        </section>
        <section className="card">
          <h2>Verify</h2>
          <TextArea
            label="Signed message (JSON)"
            rows={10}
            value={checkText}
            onChange={(e) => {
              setCheckText(e.target.value);
              setVerdict(undefined);
            }}
          />
          <Button
            disabled={!checkText.trim()}
            onClick={() => setVerdict(verifySignedMessage(checkText, wallet.network.name))}
          >
            Verify
          </Button>
          {verdict ? (
            verdict.ok ? (
              <Notice kind="info">{`Valid. Signed by ${verdict.address} for ${verdict.origin}.`}</Notice>
            ) : (
              <Notice kind="danger">{`Invalid: ${verdict.reason}`}</Notice>
            )
          ) : null}
        </section>
      </div>
    </div>
  );
}
