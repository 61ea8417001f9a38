// QR codes drawn in the page (still and animated) and the camera scanner.
import { errorText } from './errors';
import qrcode from 'qrcode-generator';
import { useEffect, useRef, useState } from 'react';

// Byte mode carries UTF-8, not the low byte of each UTF-16 unit.
const utf8 = new TextEncoder();
qrcode.stringToBytes = (s: string) => Array.from(utf8.encode(s));

export interface DrawnQr {
  size: number; // modules, quiet zone included
  path: string; // the dark runs of each row
}

const CACHE_LIMIT = 16;
const QUIET = 4;
const cache = new Map<string, DrawnQr>();

export function drawQr(text: string, alnum = false, margin = QUIET): DrawnQr {
  const key = `${alnum ? 1 : 0}|${margin}|${text}`;
  const hit = cache.get(key);
  if (hit) return hit;
  const qr = qrcode(0, alnum ? 'L' : 'M');
  qr.addData(alnum ? text.toUpperCase() : text, alnum ? 'Alphanumeric' : 'Byte');
  qr.make();
  const n = qr.getModuleCount();
  let path = '';
  for (let r = 0; r < n; r++) {
    let c = 0;
    while (c < n) {
      if (!qr.isDark(r, c)) {
        c++;
        continue;
      }
      const start = c;
      while (c < n && qr.isDark(r, c)) c++;
      path += `M${start + margin} ${r + margin}h${c - start}v1h${start - c}z`;
    }
  }
  const drawn = { size: n + 2 * margin, path };
  cache.set(key, drawn);
  if (cache.size > CACHE_LIMIT) cache.delete(cache.keys().next().value as string);
  return drawn;
}

export const qrCacheSize = () => cache.size;

export function QrCode({
  text,
  size = 196,
  alnum = false,
  label = 'QR code of the address',
}: {
  text: string;
  size?: number;
  alnum?: boolean;
  label?: string;
}) {
  const d = drawQr(text, alnum);
  return (
    <svg
      className="qr"
      role="img"
      aria-label={label}
      width={size}
      height={size}
      viewBox={`0 0 ${d.size} ${d.size}`}
      shapeRendering="crispEdges"
    >
      <rect width={d.size} height={d.size} fill="#fff" />
      <path d={d.path} fill="#000" />
    </svg>
  );
}

// The parts of an animated code, numbered from 1.
export interface QrFrames {
  readonly total: number;
  part(index: number): string;
}

export function AnimatedQr({
  encoder,
  fps = 6,
  size = 320,
  label = 'Animated QR code',
}: {
  encoder: QrFrames;
  fps?: number;
  size?: number;
  label?: string;
}) {
  const [frame, setFrame] = useState({ encoder, i: 1 });
  const i = frame.encoder === encoder ? frame.i : 1;
  useEffect(() => {
    setFrame({ encoder, i: 1 });
    if (encoder.total <= 1) return;
    const t = setInterval(() => setFrame((f) => ({ encoder, i: f.encoder === encoder ? f.i + 1 : 2 })), 1000 / fps);
    return () => clearInterval(t);
  }, [encoder, fps]);
  return (
    <figure className="qr-anim">
      <QrCode text={encoder.part(i)} size={size} alnum label={label} />
      <figcaption>
        {encoder.total <= 1 ? 'Single code' : `Frame ${i} · ${encoder.total} parts · keep the camera on it`}
      </figcaption>
    </figure>
  );
}

const MAX_SCAN_WIDTH = 720;

// The decoder is a large part of the page and only the scanner needs it, so
// the page loads it the first time a scanner opens.
type Decoder = typeof import('jsqr').default;
let decoder: Promise<Decoder> | undefined;
const loadDecoder = (): Promise<Decoder> => (decoder ??= import('jsqr').then((m) => m.default));

// Why the camera did not start, in words rather than the media layer's own
// ("Invalid constraint" for a computer without a camera that faces away).
export function cameraReason(e: unknown): string {
  switch ((e as { name?: unknown } | null)?.name) {
    case 'NotAllowedError':
    case 'SecurityError':
      return 'camera access was refused';
    case 'NotFoundError':
    case 'OverconstrainedError':
      return 'no camera was found';
    case 'NotReadableError':
    case 'AbortError':
      return 'the camera is in use by another program or could not start';
  }
  const text = errorText(e);
  return /constraint/i.test(text) ? 'no camera was found' : text;
}

// Reports each newly seen text once, however many frames show it.
export function makeScanReporter(onScan: (text: string) => void): (text: string | undefined) => void {
  let last: string | undefined;
  return (text) => {
    if (text === undefined || text === last) return;
    last = text;
    onScan(text);
  };
}

export function QrScanner({ onScan, active = true }: { onScan: (text: string) => void; active?: boolean }) {
  const video = useRef<HTMLVideoElement>(null);
  const [failure, setFailure] = useState<string | undefined>();
  const latest = useRef(onScan);
  latest.current = onScan;

  useEffect(() => {
    if (!active) return;
    let stopped = false;
    let stream: MediaStream | undefined;
    let frameId = 0;
    const report = makeScanReporter((t) => latest.current(t));
    let jsQR: Decoder | undefined;
    void loadDecoder().then(
      (d) => void (jsQR = d),
      () => setFailure('the code reader could not be loaded'),
    );
    const canvas = document.createElement('canvas');
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    const tick = () => {
      if (stopped) return;
      const v = video.current;
      if (jsQR && v && ctx && v.readyState >= 2 && v.videoWidth > 0) {
        const scale = Math.min(1, MAX_SCAN_WIDTH / v.videoWidth);
        const w = Math.round(v.videoWidth * scale);
        const h = Math.round(v.videoHeight * scale);
        canvas.width = w;
        canvas.height = h;
        ctx.drawImage(v, 0, 0, w, h);
        const code = jsQR(ctx.getImageData(0, 0, w, h).data, w, h, { inversionAttempts: 'dontInvert' });
        report(code?.data);
      }
      frameId = requestAnimationFrame(tick);
    };
    const media = typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined;
    if (!media?.getUserMedia) {
      setFailure('no camera access in this window');
      return;
    }
    media.getUserMedia({ video: { facingMode: 'environment' }, audio: false }).then(
      (s) => {
        if (stopped) {
          for (const t of s.getTracks()) t.stop();
          return;
        }
        stream = s;
        const v = video.current;
        if (v) {
          v.srcObject = s;
          void v.play().catch(() => undefined);
        }
        frameId = requestAnimationFrame(tick);
      },
      (e: unknown) => {
        if (!stopped) setFailure(cameraReason(e));
      },
    );
    return () => {
      stopped = true;
      cancelAnimationFrame(frameId);
      for (const t of stream?.getTracks() ?? []) t.stop();
    };
  }, [active]);

  if (failure) return <p className="scanner-failure">Camera unavailable: {failure}. Paste the codes instead.</p>;
  return <video ref={video} className="scanner" muted playsInline aria-label="Camera preview for QR scanning" />;
}
