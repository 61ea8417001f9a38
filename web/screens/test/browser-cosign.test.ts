// The air-gapped signer and co-signing in chromium against a devnode: the
// phone's animated account code played through chromium's fake camera, a
// payment the phone signs after reading the page's animated code, and a
// shared transaction signed by two wallets through the file dialogs.
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import qrcode from 'qrcode-generator';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  readAccountExport,
  UrDecoder,
  UrEncoder,
  Wallet,
  WatchOnlyAccount,
  type AccountExport,
} from '../../engine/src/index';
import { PHRASE_24, walletOptions } from '../../engine/test/support';
import { lockToAddress } from '../../sdk/src/address';
import { utf8Decode, utf8Encode } from '../../sdk/src/bytes';
import { makeLock } from '../../sdk/src/lock';
import { pstFromBase64 } from '../../sdk/src/pst';
import {
  bridge,
  finish,
  openPage,
  openSection,
  PHRASE_12,
  readQr,
  restoreWallet,
  shot,
  useBrowser,
} from '../../test-support/browser-page';
import { devnodeBinary, startDevnode, type Devnode } from '../../test-support/devnode';
import { httpForwarder } from '../../test-support/http-forwarder';

const SIDE = 480;
const FPS = 10;
const HOLD = 3; // video frames per code

// A y4m video (4:2:0, grey) that shows each text as a QR code in turn, the
// way a phone cycles the parts of an animated code.
export function qrVideo(texts: readonly string[]): Buffer {
  const header = Buffer.from(`YUV4MPEG2 W${SIDE} H${SIDE} F${FPS}:1 Ip A1:1 C420jpeg\n`);
  const chroma = Buffer.alloc((SIDE / 2) * (SIDE / 2) * 2, 128);
  const frames: Buffer[] = [header];
  for (const text of texts) {
    const qr = qrcode(0, 'L');
    qr.addData(text.toUpperCase(), 'Alphanumeric');
    qr.make();
    const n = qr.getModuleCount();
    const scale = Math.floor(SIDE / (n + 8));
    const offset = Math.floor((SIDE - n * scale) / 2);
    const luma = Buffer.alloc(SIDE * SIDE, 235);
    for (let y = 0; y < n * scale; y++) {
      for (let x = 0; x < n * scale; x++) {
        if (qr.isDark(Math.floor(y / scale), Math.floor(x / scale))) luma[(offset + y) * SIDE + offset + x] = 16;
      }
    }
    for (let i = 0; i < HOLD; i++) frames.push(Buffer.from('FRAME\n'), luma, chroma);
  }
  return Buffer.concat(frames);
}

const PASSWORD = 'correct horse';
const dir = mkdtempSync(join(tmpdir(), 'corvane-camera-'));
const video = join(dir, 'account.y4m');
// Chromium opens the file when the page asks for the camera; it is written before that.
writeFileSync(video, qrVideo(['ur:corvane-account/placeholder']));

const h = useBrowser({
  args: [
    '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream',
    `--use-file-for-fake-video-capture=${video}`,
  ],
});

const payee = lockToAddress(makeLock(1, new Uint8Array(33).fill(9).fill(1, 0, 1)), 'regtest');

describe.skipIf(!devnodeBinary())('the air-gapped signer and co-signing in chromium', () => {
  let node: Devnode;
  let http: ReturnType<typeof httpForwarder>;
  let phone: Wallet;
  let exported: { export: AccountExport; encoder: UrEncoder };
  beforeAll(async () => {
    node = await startDevnode();
    http = httpForwarder(node.url);
    phone = await Wallet.open(walletOptions());
    await phone.createVault({ password: PASSWORD, mnemonic: PHRASE_24, network: 'regtest' });
    await phone.setNodeUrl('regtest', node.url);
    exported = await phone.exportWatchOnly({ count: 3 });
    // The engine's own encoder, cycled twice over like a phone's screen.
    writeFileSync(video, qrVideo(exported.encoder.parts()));
  }, 120_000);
  afterAll(async () => {
    phone?.lock();
    http?.close();
    await node?.stop();
  });

  const onNode = async (path: string) => (await (await fetch(`${node.url}${path}`)).json()) as Record<string, unknown>;

  it('imports the account through the camera, and broadcasts a payment the phone signed', async () => {
    expect(exported.encoder.total).toBeGreaterThan(1);
    const b = bridge(http.forward);
    const page = await openPage(h, b, { permissions: ['camera'] });
    await page.getByRole('button', { name: /Use an air-gapped signer/ }).click();
    await page.getByText("Hold the phone's animated code in front of the camera.").waitFor();
    await shot(page, 'airgap-import');
    await page.getByText('Watch-only', { exact: true }).waitFor({ timeout: 60_000 });
    expect(JSON.parse(String(b.files.get('watchonly.json')?.get('account')))).toEqual(exported.export);
    await page.getByText(`${exported.export.name} · regtest · keys on the signer`).waitFor();

    await node.fund(exported.export.receive[0]!, '5');
    await node.mine(1);
    await page.getByRole('button', { name: 'Refresh' }).click();
    // The node names the regtest coin by its own ticker.
    await page.getByText(/^5 R?CRVN$/).waitFor({ timeout: 30_000 });
    await shot(page, 'airgap-overview');

    await openSection(page, 'Send (via signer)');
    await page.getByLabel('To', { exact: true }).fill(payee);
    await page.getByLabel('Amount (CRVN)').fill('1.25');
    await page.getByRole('button', { name: 'Prepare for the signer' }).click();
    await page.getByRole('heading', { name: '1. Show this to the signer phone' }).waitFor({ timeout: 30_000 });

    // The phone reads the page's animated code until its decoder completes.
    const dec = new UrDecoder();
    const code = 'svg[aria-label="Animated QR code of the payment to sign"]';
    const end = Date.now() + 30_000;
    while (!dec.isComplete && Date.now() < end) {
      const t = await readQr(page, code);
      if (t) dec.receive(t);
    }
    expect(dec.type).toBe('corvane-pst');
    await shot(page, 'airgap-sign');
    const seen = await phone.importPst(dec.payload, { offline: true });
    expect(seen.preview.recipients.map((r) => [r.address, r.amount])).toEqual([[payee, 125_000_000n]]);
    const signed = await phone.signPst(seen.id, { offline: true });
    const answer = new UrEncoder('corvane-pst', phone.exportPst(signed).bytes).parts();

    // Nothing reached the node before the phone's answer.
    expect(JSON.stringify(await onNode(`/v1/addresses/${payee}/mempool`))).not.toMatch(/[0-9a-f]{64}/);
    await page.getByLabel('…or paste the codes (one per line)').fill(answer.join('\n'));
    await page.getByRole('button', { name: 'Read pasted codes' }).click();
    await page.getByRole('heading', { name: 'Broadcast. It confirms in the next block.' }).waitFor({ timeout: 30_000 });
    expect(JSON.stringify(await onNode(`/v1/addresses/${payee}/mempool`))).toContain(seen.preview.txid);
    await shot(page, 'airgap-done');
    await finish(h, b, page);
  }, 180_000);

  it('signs its input of a shared transaction, saves it, combines the other copy and broadcasts', async () => {
    // The dialogs of the bridge double: the files the person picks, and those saved.
    const picks = ['/home/me/shared.pst', '/home/me/theirs.pst'];
    const disk = new Map<string, string>();
    const saved = new Map<string, string>();
    const b = bridge(http.forward, (cmd, a) => {
      const o = (a.options ?? {}) as { title?: string; defaultPath?: string };
      switch (cmd) {
        case 'plugin:dialog|open':
          return picks.shift() ?? null;
        case 'plugin:fs|read_text_file':
          return Array.from(utf8Encode(disk.get(String(a.path))!));
        case 'plugin:dialog|save':
          expect([o.title, o.defaultPath]).toEqual(['Save PST', 'signed.pst']);
          return '/home/me/signed.pst';
        case 'plugin:fs|write_text_file': {
          const body = Object.values(a).filter((v) => typeof v === 'number') as number[];
          saved.set('/home/me/signed.pst', utf8Decode(Uint8Array.from(body)));
          return null;
        }
        default:
          return undefined;
      }
    });
    const page = await openPage(h, b);
    await restoreWallet(page, PHRASE_12, { password: PASSWORD });
    await page
      .getByRole('navigation')
      .getByRole('button', { name: /^Receive/ })
      .click();
    const mine = (await page.locator('[data-testid="receive-address"] .address').getAttribute('aria-label'))!;

    // A payment that needs a coin of each wallet: the page's and the phone's.
    const theirs = (await phone.exportWatchOnly({ count: 3 })).export;
    const theirCoin = theirs.receive[2]!;
    await node.fund(mine, '2');
    await node.fund(theirCoin, '2');
    await node.mine(1);
    const both = new WatchOnlyAccount({
      account: readAccountExport(utf8Encode(JSON.stringify({ ...theirs, receive: [mine, theirCoin] }))),
      nodeUrl: node.url,
    });
    const request = await both.createRequest({ payments: [{ to: payee, amount: 300_000_000n }] });
    expect(request.pst.inputs).toHaveLength(2);
    const unsigned = phone.exportPst(request.pst).base64;
    disk.set('/home/me/shared.pst', unsigned);
    const phoneCopy = await phone.signPst((await phone.importPst(unsigned, { offline: true })).id, { offline: true });
    disk.set('/home/me/theirs.pst', phoneCopy.base64);

    await openSection(page, 'Co-sign (PST)');
    await page.getByRole('button', { name: 'Open file…' }).click();
    await page.getByRole('heading', { name: 'Signing progress' }).waitFor({ timeout: 30_000 });
    await page.getByText('needs signatures').waitFor();
    expect(await page.getByRole('cell', { name: 'can sign' }).count()).toBe(1);
    await shot(page, 'cosign-open');
    await page.getByRole('button', { name: 'Sign', exact: true }).click();
    await page
      .getByText("with this wallet's keys? Your signature approves every output, amount and the fee shown above.")
      .waitFor();
    await page.getByRole('button', { name: 'Confirm and sign' }).click();
    await page.getByText('Signed the inputs this wallet can sign.').waitFor({ timeout: 30_000 });

    await page.getByRole('button', { name: 'Save file…' }).click();
    await page.getByText('Saved to /home/me/signed.pst').waitFor();
    const mineSigned = pstFromBase64(saved.get('/home/me/signed.pst')!);
    expect(mineSigned.inputs.map((i) => i.sigs.length).sort()).toEqual([0, 1]);

    await page.getByRole('button', { name: 'Combine with file…' }).click();
    await page.getByText('complete', { exact: true }).waitFor({ timeout: 30_000 });
    await shot(page, 'cosign-complete');
    await page.getByRole('button', { name: 'Finalize and broadcast' }).click();
    await page.getByText(`Broadcast: ${request.txid}`).waitFor({ timeout: 30_000 });
    expect(JSON.stringify(await onNode(`/v1/addresses/${payee}/mempool`))).toContain(request.txid);
    await finish(h, b, page);
  }, 180_000);
});
