// The private receive panel: the link that carries the account's address and
// the key a payer needs to tell it the amount, with its QR code on request.
import { useMemo, useState } from 'react';
import { shortenMiddle } from '../../../engine/src/index';
import { Button, CopyButton, Notice } from '../app/controls';
import { errorText } from '../app/errors';
import { useWallet } from '../app/providers';
import { QrCode } from '../app/qr';

export function PrivateReceivePanel() {
  const { wallet } = useWallet();
  const [shown, setShown] = useState(false);
  const link = useMemo(() => {
    try {
      return { value: wallet.confidentialReceive() };
    } catch (e) {
      return { error: errorText(e) };
    }
  }, [wallet]);
  if (!link.value) return <Notice kind="danger">{link.error}</Notice>;
  const { uri, address } = link.value;
  return (
    <section className="card private-receive">
      <figure className="qr-figure">
        {shown ? (
          <QrCode text={uri} size={208} label="QR code of your private receive link" />
        ) : (
          <Button kind="secondary" icon="qr" onClick={() => setShown(true)}>
            Show QR code
          </Button>
        )}
        {shown ? <figcaption>Your private receive link</figcaption> : null}
      </figure>
      <h2>Get paid without showing how much</h2>
      <p>
        Share your private link. It carries your address and the key payers need to tell you the amount. Others see that
        you were paid, not how much; the amount arrives in your private balance.
      </p>
      <div className="actions">
        <CopyButton text={uri} label="Copy private link" small={false} />
      </div>
      <p className="muted">
        Address <span className="mono">{shortenMiddle(address, 10)}</span> · a plain address is not enough for a private
        payment
      </p>
    </section>
  );
}
