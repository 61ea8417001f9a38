// Animated UR codes of a 100 kB PST at 250-byte fragments: the work per
// part on each side, and how many scanned parts a decode needs when a fifth
// of them are missed. Run from web/.
import { importTs } from '../lib/bundle.mjs';
import { measure, report } from '../lib/timing.mjs';

const filter = process.argv[2];
const names = [
  'ur.encode_part.100kB.web',
  'ur.decode.100kB.web',
  'ur.decode_per_part.100kB.web',
  'ur.parts_needed_ratio.20pct_loss.100kB.web',
];
if (!names.some((n) => new RegExp(filter ?? '.').test(n))) process.exit(0);
const { UrDecoder, UrEncoder, Xoshiro256 } = await importTs('../bench/node/ur-entry.ts');

const payload = Xoshiro256.fromBytes(new Uint8Array([1])).nextBytes(100_000);
const enc = new UrEncoder('corvane-pst', payload);
const total = enc.total;

// Texts as a camera delivers them: the stream from part 1 with 20% lost.
function stream(seed, count) {
  const rng = Xoshiro256.fromBytes(new Uint8Array([seed]));
  const out = [];
  for (let n = 1; out.length < count; n++) if (rng.nextDouble() >= 0.2) out.push(enc.part(n));
  return out;
}

let n = 1;
report('ur.encode_part.100kB.web', await measure(() => enc.part(n++ + total)), filter);

const texts = stream(7, 3 * total);
let used = 0;
const decodeAll = () => {
  const dec = new UrDecoder();
  used = 0;
  for (const t of texts) {
    dec.receive(t);
    used++;
    if (dec.isComplete) break;
  }
  if (!dec.isComplete || dec.payload.length !== payload.length) throw new Error('decode did not complete');
};
const whole = await measure(decodeAll, { minMs: 1000, minRuns: 3 });
report('ur.decode.100kB.web', whole, filter);
report('ur.decode_per_part.100kB.web', whole / used, filter);

// Received parts needed over the minimum (the fragment count), averaged over streams.
if (new RegExp(filter ?? '.').test('ur.parts_needed_ratio.20pct_loss.100kB.web')) {
  let sum = 0;
  const runs = 20;
  for (let s = 0; s < runs; s++) {
    const dec = new UrDecoder();
    const rng = Xoshiro256.fromBytes(new Uint8Array([100 + s]));
    let received = 0;
    for (let k = 1; !dec.isComplete; k++) {
      if (rng.nextDouble() < 0.2) continue;
      dec.receive(enc.part(k));
      received++;
    }
    sum += received / total;
  }
  console.log(
    `ur.parts_needed_ratio.20pct_loss.100kB.web: ${(sum / runs).toFixed(3)} x (of ${total} fragments; target under 1.3)`,
  );
}
