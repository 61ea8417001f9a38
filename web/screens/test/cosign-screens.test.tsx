// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { NATIVE_ASSET_HEX, UrEncoder, type AccountExport } from '../../engine/src/index';
import { MemoryStore } from '../../engine/test/support';
import { lockToAddress } from '../../sdk/src/address';
import { toHex, utf8Encode } from '../../sdk/src/bytes';
import { createKeychain } from '../../sdk/src/keychain';
import { encodePublicKey } from '../../sdk/src/keys';
import { makeLock } from '../../sdk/src/lock';
import { mnemonicToSeed } from '../../sdk/src/mnemonic';
import { signMessageWithKey } from '../../sdk/src/signed-message';
import { QrScanner } from '../src/app/qr';
import { WatchImport, WatchOnlyShell, type Watcher } from '../src/cosign/airgap';
import { CoSign } from '../src/cosign/cosign';
import { messageDocument, Messages, verifySignedMessage } from '../src/cosign/messages';
import type { PstView, WalletApi } from '../src/wallet-api';
import { BridgeDouble, button, cleanup, click, field, render, settle, text, type, until } from './dom';
import { renderInWallet, walletBase, type Calls, asWallet, type FakeWallet } from './fake-wallet';
import { previewOf } from './fixtures';

const PHRASE = 'abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about';
const addr = (n: number, network = 'regtest') =>
  lockToAddress(makeLock(1, new Uint8Array(33).fill(n).fill(1, 0, 1)), network);
const PAYEE = addr(9);

const EXPORT: AccountExport = {
  v: 1,
  network: 'regtest',
  account: 0,
  name: 'Phone',
  receive: [addr(1), addr(2)],
  change: [addr(3)],
  id: '0123456789abcdef',
};

// Parts of a payload cut small enough to need several.
const partsOf = (type: string, payload: Uint8Array, count?: number) =>
  new UrEncoder(type, payload, { maxFragment: 40 }).parts(count);

function preview(extra: Record<string, unknown> = {}) {
  return previewOf({
    assets: [{ asset: NATIVE_ASSET_HEX, net: -102000n }],
    inputs: [{ index: 0, cosign: true }],
    recipients: [{ index: 0, asset: NATIVE_ASSET_HEX, amount: 100000n, lockKind: 'key', address: PAYEE }],
    ...extra,
  });
}

interface Fake {
  wallet: WalletApi;
  calls: Calls;
}

function fake(extra: FakeWallet = {}, network = 'regtest'): Fake {
  const calls: Fake['calls'] = [];
  const wallet = {
    ...walletBase(),
    network: { name: network, nodeUrl: `http://${network}.node` },
    setNetwork: async (name: string, o: unknown) => {
      calls.push(['setNetwork', name, o]);
      wallet.network = { name, nodeUrl: `http://${name}.node` };
    },
    receiveAddress: () => addr(1),
    ...extra,
  } satisfies FakeWallet;
  return { wallet: asWallet(wallet), calls };
}

async function show(f: Fake, ui: React.ReactNode) {
  return renderInWallet(f.wallet, ui);
}

const progress = () => document.querySelector('progress[aria-label="Scan progress"]') as HTMLProgressElement;

let bridge: BridgeDouble;
beforeEach(() => {
  localStorage.clear();
  bridge = new BridgeDouble();
});
afterEach(() => cleanup());

describe('account import from the signer phone', () => {
  it('ignores codes of another kind, takes parts in any order, and stores the export', async () => {
    const store = new MemoryStore();
    let stored = 0;
    await show(fake(), <WatchImport camera={false} store={store} onBack={() => undefined} onStored={() => stored++} />);
    expect(text()).toContain("Hold the phone's animated code in front of the camera.");
    const parts = partsOf('corvane-account', utf8Encode(JSON.stringify(EXPORT)));
    expect(parts.length).toBeGreaterThan(4);
    const total = parts.length / 2;

    await type(
      field('…or paste the codes (one per line)'),
      partsOf('corvane-pst', new Uint8Array(300).fill(7)).join('\n'),
    );
    await click(button('Read pasted codes'));
    expect(progress().value).toBe(0);
    expect(text()).toContain('0% received');
    const notOurs =
      'This is not a code of this kind: each code here starts with "ur:corvane-account/". Paste the codes the other computer shows, one per line.';
    expect(text()).toContain(notOurs);
    await type(field('…or paste the codes (one per line)'), 'hello there');
    await click(button('Read pasted codes'));
    expect(text()).toContain(notOurs);

    // The second half holds mixed parts only; the first half, reversed, then solves them.
    const firstHalf = parts.slice(0, total).reverse();
    await type(field('…or paste the codes (one per line)'), firstHalf.slice(0, 2).join('  \n '));
    await click(button('Read pasted codes'));
    expect(progress().value).toBeGreaterThan(0);
    expect(stored).toBe(0);
    await type(field('…or paste the codes (one per line)'), firstHalf.slice(2).join('\n'));
    await click(button('Read pasted codes'));
    await until(() => stored === 1, 'the stored account');
    expect(JSON.parse(String(await store.get('account')))).toEqual(EXPORT);
    expect(text()).toContain('100% received');
  });

  it('shows why a complete code is not an account and lets the person scan again', async () => {
    const store = new MemoryStore();
    await show(
      fake(),
      <WatchImport camera={false} store={store} onBack={() => undefined} onStored={() => undefined} />,
    );
    const bad = partsOf('corvane-account', utf8Encode(JSON.stringify({ ...EXPORT, receive: ['not an address'] })));
    await type(field('…or paste the codes (one per line)'), bad.join('\n'));
    await click(button('Read pasted codes'));
    await until(() => document.querySelector('.notice-danger') !== null, 'the failure');
    expect(await store.get('account')).toBeUndefined();
    // A fresh scanner waits for the next code.
    expect(progress().value).toBe(0);
    expect(button('Read pasted codes')).toBeDefined();
  });
});

describe('the camera scanner', () => {
  it.each([
    [{ name: 'OverconstrainedError', message: 'Invalid constraint' }, 'no camera was found'],
    [new Error('Invalid constraint'), 'no camera was found'],
    [{ name: 'NotAllowedError', message: 'Permission denied' }, 'camera access was refused'],
    [
      { name: 'NotReadableError', message: 'Could not start video source' },
      'the camera is in use by another program or could not start',
    ],
  ])('says why the camera did not start: %j', async (failure, reason) => {
    const media = { getUserMedia: () => Promise.reject(failure) };
    Object.defineProperty(navigator, 'mediaDevices', { value: media, configurable: true });
    try {
      await render(<QrScanner onScan={() => undefined} />);
      await until(() => text().includes('Camera unavailable'), 'the failure');
      expect(text()).toBe(`Camera unavailable: ${reason}. Paste the codes instead.`);
    } finally {
      Object.defineProperty(navigator, 'mediaDevices', { value: undefined, configurable: true });
    }
  });
});

interface FakeWatcher extends Watcher {
  log: Array<[string, ...unknown[]]>;
}

function watcher(): FakeWatcher {
  const log: FakeWatcher['log'] = [];
  const encoder = new UrEncoder('corvane-pst', new Uint8Array(200).fill(3), { maxFragment: 40 });
  const w = {
    log,
    balances: async () => {
      log.push(['balances']);
      return [
        { asset: NATIVE_ASSET_HEX, ticker: 'CRVN', decimals: 8, spendable: 150000000n, immature: 5000000000n },
        { asset: 'ab'.repeat(32), ticker: '', decimals: 0, spendable: 7n, immature: 0n },
      ];
    },
    receiveAddress: async () => addr(2),
    createRequest: async (o: unknown) => {
      log.push(['createRequest', o]);
      return { txid: 'cd'.repeat(32), encoder, preview: preview({ inputs: [{ index: 0 }] }), pst: {} };
    },
    finalize: (request: unknown, payload: Uint8Array) => {
      log.push(['finalize', (request as { txid: string }).txid, payload]);
      return { signed: true };
    },
    broadcast: async () => 'ef'.repeat(32),
  };
  return w as unknown as FakeWatcher;
}

describe('the watch-only window', () => {
  it('moves to the account network, then shows balances, an address, a request to sign and its broadcast', async () => {
    const f = fake({}, 'mainnet');
    const w = watcher();
    const made: unknown[] = [];
    await show(
      f,
      <WatchOnlyShell
        account={JSON.stringify(EXPORT)}
        forget={() => undefined}
        store={new MemoryStore()}
        camera={false}
        makeWatcher={(o) => {
          made.push(o);
          return w;
        }}
      />,
    );
    await until(() => text().includes('CRVN'), 'the balances');
    expect(f.calls[0]).toEqual(['setNetwork', 'regtest', { verify: false }]);
    expect(made).toHaveLength(1);
    expect((made[0] as { nodeUrl: string }).nodeUrl).toBe('http://regtest.node');
    expect(text()).toContain('Phone · regtest · keys on the signer');
    expect(text()).toContain('1.5 CRVN (+50 maturing)');
    expect(text()).toContain('abababababab'.slice(0, 10));

    await click(button('Receive'));
    await until(() => text().includes('Coins sent here can only be spent with the signer phone.'), 'the address');
    expect(document.querySelector('[data-testid="watch-address"] .address')?.getAttribute('aria-label')).toBe(addr(2));

    await click(button('Send (via signer)'));
    expect(button('Prepare for the signer').disabled).toBe(true);
    expect((field('To') as HTMLInputElement).placeholder).toBe('rcrvn1…');
    await type(field('To'), ` ${PAYEE} `);
    await type(field('Amount (CRVN)'), '0.123456789');
    await click(button('Prepare for the signer'));
    expect(w.log.filter((c) => c[0] === 'createRequest')).toEqual([]);
    expect(document.querySelector('.notice-danger')).not.toBeNull();

    await type(field('Amount (CRVN)'), '0.001');
    await click(button('Prepare for the signer'));
    await until(() => text().includes('1. Show this to the signer phone'), 'the sign step');
    expect(w.log.find((c) => c[0] === 'createRequest')?.[1]).toEqual({ payments: [{ to: PAYEE, amount: 100000n }] });
    expect(document.querySelector('svg[aria-label="Animated QR code of the payment to sign"]')).not.toBeNull();
    expect(text()).toContain('Your balance changes');

    // An account code on the send page is not the signed answer.
    await type(field('…or paste the codes (one per line)'), partsOf('corvane-account', utf8Encode('{}')).join('\n'));
    await click(button('Read pasted codes'));
    expect(progress().value).toBe(0);
    const signed = new Uint8Array(120).fill(5);
    await type(field('…or paste the codes (one per line)'), partsOf('corvane-pst', signed, 12).reverse().join('\n'));
    await click(button('Read pasted codes'));
    await until(() => text().includes('Broadcast. It confirms in the next block.'), 'the done step');
    expect(w.log.find((c) => c[0] === 'finalize')).toEqual(['finalize', 'cd'.repeat(32), signed]);
    expect(text()).toContain('ef'.repeat(32));
    await click(button('New payment'));
    expect(button('Prepare for the signer')).toBeDefined();
  });

  it('removes the account only after the question, and returns to onboarding', async () => {
    const store = new MemoryStore();
    await store.set('account', JSON.stringify(EXPORT));
    let forgot = 0;
    await show(
      fake(),
      <WatchOnlyShell
        account={EXPORT}
        forget={() => forgot++}
        store={store}
        camera={false}
        makeWatcher={() => watcher()}
      />,
    );
    await click(button('Settings'));
    expect(text()).toContain('Account Phone (0123456789abcdef) on regtest: 2 receive and 1 change addresses.');
    await click(button('Remove this watch-only account'));
    expect(text()).toContain('The coins stay safe on the signer; this only removes the addresses from this computer.');
    await click(button('Cancel'));
    expect(await store.get('account')).toBeDefined();
    await click(button('Remove this watch-only account'));
    await click(button('Remove'));
    expect(await store.get('account')).toBeUndefined();
    expect(forgot).toBe(1);
  });

  it('says so when the stored account cannot be read, and still offers to remove it', async () => {
    await show(
      fake(),
      <WatchOnlyShell
        account={{ v: 2 }}
        forget={() => undefined}
        store={new MemoryStore()}
        camera={false}
        makeWatcher={() => watcher()}
      />,
    );
    expect(text()).toContain('unsupported account export');
    await click(button('Settings'));
    expect(text()).not.toContain('Connecting…');
  });
});

function pstView(extra: Partial<PstView> = {}): PstView {
  return {
    id: 'i1',
    base64: 'UFNUAAAA',
    preview: preview(),
    complete: false,
    status: [
      { input: 0, lock: 'multisig 2-of-2 0123456789abcdef0123', present: 1, required: 2 },
      { input: 1, lock: 'key', present: 0 },
    ],
    signable: [0],
    ...extra,
  };
}

function pstWallet(first: PstView) {
  const calls: Array<[string, ...unknown[]]> = [];
  let n = 1;
  const f = fake({
    importPst: async (t: string) => {
      calls.push(['importPst', t]);
      if (t === 'bad') throw new Error('pst-invalid: malformed PST');
      return first;
    },
    signPst: async (id: string) => {
      calls.push(['signPst', id]);
      return pstView({
        id: `i${++n}`,
        base64: 'U0lHTkVE',
        status: [{ input: 0, lock: 'multisig', present: 2, required: 2 }],
        complete: true,
      });
    },
    exportPst: (b: string) => {
      calls.push(['exportPst', b]);
      return { base64: b };
    },
    combinePst: async (...texts: string[]) => {
      calls.push(['combinePst', ...texts]);
      if (texts[1] === 'other network') throw new Error('network-mismatch: the PST is for another network');
      return pstView({ id: `i${++n}`, complete: true, signable: [] });
    },
    finalizePst: async (b: string, o: unknown) => {
      calls.push(['finalizePst', b, o]);
      return { txid: 'ab'.repeat(32) };
    },
  });
  return { f, calls };
}

describe('co-sign', () => {
  it('opens a file, asks before signing what this wallet signs, saves, and broadcasts when complete', async () => {
    const { f, calls } = pstWallet(pstView());
    const picks: Array<string | null> = [null, '/home/me/shared.pst'];
    bridge
      .on('plugin:dialog|open', (a) => {
        calls.push(['dialog', (a.options as { title: string }).title]);
        return picks.shift() ?? null;
      })
      .on('plugin:fs|read_text_file', () => Array.from(utf8Encode('  UFNUAAAA \n')))
      .on('plugin:dialog|save', (a) => {
        const o = a.options as { title: string; defaultPath: string };
        calls.push(['save', o.title, o.defaultPath]);
        return '/home/me/signed.pst';
      })
      .on(
        'plugin:fs|write_text_file',
        (a) => void calls.push(['write', new TextDecoder().decode(a as unknown as Uint8Array)]),
      );
    await show(f, <CoSign />);
    expect(button('Review').disabled).toBe(true);
    // A cancelled dialog changes nothing.
    await click(button('Open file…'));
    expect(calls).toEqual([['dialog', 'Open a PST']]);
    expect(text()).toContain('Open a PST file or paste one');

    await click(button('Open file…'));
    await until(() => text().includes('Signing progress'), 'the open PST');
    expect(calls.find((c) => c[0] === 'importPst')).toEqual(['importPst', 'UFNUAAAA']);
    expect(text()).toContain('needs signatures');
    const rows = [...document.querySelectorAll('tbody tr')].map((r) =>
      [...r.querySelectorAll('td')].map((d) => d.textContent),
    );
    expect(rows).toEqual([
      ['#0', 'multisig 2…abcdef0123', '1 / 2', 'can sign'],
      ['#1', 'key', '0 / ?', '—'],
    ]);
    expect(text()).toContain('You are co-signing 1 shared input.');
    expect(() => button('Finalize and broadcast')).toThrow();

    await click(button('Sign'));
    expect(calls.some((c) => c[0] === 'signPst')).toBe(false);
    expect(text()).toContain(
      "Sign input #0 with this wallet's keys? Your signature approves every output, amount and the fee shown above.",
    );
    await click(button('Cancel'));
    expect(calls.some((c) => c[0] === 'signPst')).toBe(false);
    await click(button('Sign'));
    await click(button('Confirm and sign'));
    await until(() => text().includes('complete'), 'the signed PST');
    expect(calls.find((c) => c[0] === 'signPst')).toEqual(['signPst', 'i1']);
    expect(text()).toContain('2 / 2');

    await click(button('Save file…'));
    await until(() => text().includes('Saved to /home/me/signed.pst'), 'the saved file');
    expect(calls.filter((c) => c[0] === 'save' || c[0] === 'write')).toEqual([
      ['save', 'Save PST', 'signed.pst'],
      ['write', 'U0lHTkVE'],
    ]);

    await click(button('Finalize and broadcast'));
    await until(() => text().includes(`Broadcast: ${'ab'.repeat(32)}`), 'the broadcast');
    expect(calls.find((c) => c[0] === 'finalizePst')).toEqual(['finalizePst', 'U0lHTkVE', { broadcast: true }]);

    await click(button('Close'));
    expect(button('Review').disabled).toBe(true);
  });

  it('keeps Sign disabled with nothing to sign but saves, copies and combines; a failure keeps the open PST', async () => {
    const { f, calls } = pstWallet(pstView({ signable: [] }));
    const files = ['other network', 'U0VDT05E'];
    bridge
      .on('plugin:dialog|open', () => '/tmp/other.pst')
      .on('plugin:fs|read_text_file', () => Array.from(utf8Encode(files.shift()!)));
    const copied: string[] = [];
    Object.defineProperty(navigator, 'clipboard', {
      value: { writeText: async (t: string) => void copied.push(t) },
      configurable: true,
    });
    await show(f, <CoSign />);
    await type(field('…or paste a PST'), 'bad');
    await click(button('Review'));
    expect(text()).toContain('malformed PST');
    await type(field('…or paste a PST'), '  UFNUAAAA  ');
    await click(button('Review'));
    await until(() => text().includes('Signing progress'), 'the open PST');
    expect(button('Sign').disabled).toBe(true);
    await click(button('Copy base64'));
    expect(copied).toEqual(['UFNUAAAA']);

    await click(button('Combine with file…'));
    await until(() => text().includes('the PST is for another network'), 'the failure');
    expect(text()).toContain('needs signatures');
    await click(button('Combine with file…'));
    await until(() => text().includes('complete'), 'the combined PST');
    expect(calls.filter((c) => c[0] === 'combinePst')).toEqual([
      ['combinePst', 'UFNUAAAA', 'other network'],
      ['combinePst', 'UFNUAAAA', 'U0VDT05E'],
    ]);
  });

  it('needs the acknowledgement of a danger warning before signing', async () => {
    const danger = pstView({
      preview: preview({
        warnings: [{ severity: 'danger', code: 'foreign-fee', message: 'the fee is 40% of the payment' }],
      }),
    });
    const { f } = pstWallet(danger);
    await show(f, <CoSign />);
    await type(field('…or paste a PST'), 'UFNUAAAA');
    await click(button('Review'));
    await until(() => text().includes('Signing progress'), 'the open PST');
    expect(button('Sign').disabled).toBe(true);
    await click(document.querySelector('.checkbox input')!);
    expect(button('Sign').disabled).toBe(false);
  });
});

describe('signed messages', () => {
  const kc = createKeychain(mnemonicToSeed(PHRASE), { network: 'regtest', account: 0 });
  const other = createKeychain(mnemonicToSeed(PHRASE), { network: 'regtest', account: 1 });
  const signed = (origin: string, message: string, keys = kc, network = 'regtest') => {
    const k = network === 'regtest' ? keys : createKeychain(mnemonicToSeed(PHRASE), { network, account: 0 });
    return {
      address: k.address(0, 0),
      publicKey: toHex(encodePublicKey(k.publicKey(0, 0))),
      signature: toHex(signMessageWithKey(k.key(0, 0), origin, message)),
    };
  };
  const good = messageDocument('https://shop.example', 'I own this', signed('https://shop.example', 'I own this'));

  it.each([
    ['a valid proof', good, 'ok'],
    [
      'another origin',
      good.replace('https://shop.example', 'https://evil.example'),
      'The signature is not valid for this message and origin.',
    ],
    ['not JSON', 'hello', 'Not a signed-message JSON block.'],
    ['another format', good.replace('CRVN-MSG-v1', 'CRVN-MSG-v2'), 'Unknown format.'],
    ['a message that is not text', JSON.stringify({ ...JSON.parse(good), message: 5 }), 'Unknown format.'],
    [
      'a key of another address',
      JSON.stringify({ ...JSON.parse(good), address: other.address(0, 0) }),
      'The public key does not belong to that address.',
    ],
    ['bad hex', JSON.stringify({ ...JSON.parse(good), publicKey: 'zz' }), 'invalid hex string'],
    ['another network', messageDocument('o', 'm', signed('o', 'm', kc, 'testnet')), 'address'],
  ])('%s', (_name, doc, want) => {
    const v = verifySignedMessage(doc, 'regtest');
    if (want === 'ok') expect(v).toEqual({ ok: true, address: kc.address(0, 0), origin: 'https://shop.example' });
    else expect(v.ok === false && v.reason).toContain(want);
  });

  it('signs after the question, shows the document, and verifies it', async () => {
    const calls: unknown[] = [];
    const f = fake({
      identity: () => ({ address: kc.address(0, 0), publicKey: '' }),
      signMessage: (origin: string, message: string) => {
        calls.push([origin, message]);
        if (origin.startsWith('corvane-'))
          throw new RangeError(`the origin "${origin}" is reserved for the wallet's own signed forms`);
        return signed(origin, message);
      },
    });
    await show(f, <Messages />);
    expect(text()).toContain(`Signed with ${kc.address(0, 0).slice(0, 18)}… (receive address 0 of this account).`);
    expect(button('Sign message').disabled).toBe(true);
    await type(field('Requested by (origin)'), '  corvane-offer  ');
    await type(field('Message'), 'pay me');
    await click(button('Sign message'));
    await click(button('Confirm and sign'));
    expect(text()).toContain('is reserved for the wallet');

    await type(field('Requested by (origin)'), ' https://shop.example ');
    await type(field('Message'), 'I own this');
    await click(button('Sign message'));
    expect(text()).toContain(`Sign this message for https://shop.example with ${kc.address(0, 0)}?`);
    expect(calls).toHaveLength(1);
    await click(button('Confirm and sign'));
    expect(calls.at(-1)).toEqual(['https://shop.example', 'I own this']);
    const doc = (field('Signed message (send this)') as HTMLTextAreaElement).value;
    // Signatures are hedged: every field but the signature is the same.
    const { signature, ...rest } = JSON.parse(doc) as Record<string, string>;
    const { signature: _other, ...want } = JSON.parse(good) as Record<string, string>;
    expect(rest).toEqual(want);
    expect(signature).toMatch(/^[0-9a-f]+$/);
    expect(doc).toContain('\n  "format": "CRVN-MSG-v1",');

    await type(field('Signed message (JSON)'), doc);
    await click(button('Verify'));
    expect(text()).toContain(`Valid. Signed by ${kc.address(0, 0)} for https://shop.example.`);
    await type(field('Signed message (JSON)'), doc.replace('I own this', 'I own that'));
    expect(text()).not.toContain('Valid.');
    await click(button('Verify'));
    expect(text()).toContain('Invalid: The signature is not valid for this message and origin.');
    await settle();
  });
});
