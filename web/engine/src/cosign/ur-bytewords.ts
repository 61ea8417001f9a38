// CRC-32 (IEEE 802.3) and the minimal Bytewords text of the UR standard:
// two letters per byte, the first and last of the byte's word, and the
// CRC-32 of the bytes appended as four more bytes.
import { UrError } from './ur-cbor.js';

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let i = 0; i < 256; i++) {
    let c = i;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[i] = c >>> 0;
  }
  return t;
})();

export function crc32(bytes: Uint8Array): number {
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]!) & 0xff]! ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// The standard's 256 words in its order.
export const BYTEWORDS: readonly string[] = (
  'able acid also apex aqua arch atom aunt away axis back bald barn belt beta bias ' +
  'blue body brag brew bulb buzz calm cash cats chef city claw code cola cook cost ' +
  'crux curl cusp cyan dark data days deli dice diet door down draw drop drum dull ' +
  'duty each easy echo edge epic even exam exit eyes fact fair fern figs film fish ' +
  'fizz flap flew flux foxy free frog fuel fund gala game gear gems gift girl glow ' +
  'good gray grim guru gush gyro half hang hard hawk heat help high hill holy hope ' +
  'horn huts iced idea idle inch inky into iris iron item jade jazz join jolt jowl ' +
  'judo jugs jump junk jury keep keno kept keys kick kiln king kite kiwi knob lamb ' +
  'lava lazy leaf legs liar list limp lion logo loud love luau luck lung main many ' +
  'math maze memo menu meow mild mint miss monk nail navy need news next noon note ' +
  'numb obey oboe omit onyx open oval owls paid part peck play plus poem pool pose ' +
  'puff puma purr quad quiz race ramp real redo rich road rock roof ruby ruin runs ' +
  'rust safe saga scar sets silk skew slot soap solo song stub surf swan taco task ' +
  'taxi tent tied time tiny toil tomb toys trip tuna twin ugly undo unit urge user ' +
  'vast very veto vial vibe view visa void vows wall wand warm wasp wave waxy webs ' +
  'what when whiz wolf work yank yawn yell yoga yurt zaps zest zinc zone zoom zero'
).split(' ');

const MINIMAL = BYTEWORDS.map((w) => w[0]! + w[3]!);
// Letter pair (as two char codes of a..z) -> byte + 1; 0 for no word.
const LOOKUP = (() => {
  const t = new Uint16Array(26 * 26);
  MINIMAL.forEach((p, i) => {
    t[(p.charCodeAt(0) - 97) * 26 + (p.charCodeAt(1) - 97)] = i + 1;
  });
  return t;
})();

export function encodeBytewords(bytes: Uint8Array): string {
  const c = crc32(bytes);
  const parts = new Array<string>(bytes.length + 4);
  for (let i = 0; i < bytes.length; i++) parts[i] = MINIMAL[bytes[i]!]!;
  parts[bytes.length] = MINIMAL[c >>> 24]!;
  parts[bytes.length + 1] = MINIMAL[(c >>> 16) & 0xff]!;
  parts[bytes.length + 2] = MINIMAL[(c >>> 8) & 0xff]!;
  parts[bytes.length + 3] = MINIMAL[c & 0xff]!;
  return parts.join('');
}

export function decodeBytewords(text: string): Uint8Array {
  const t = text.toLowerCase();
  if (t.length % 2 !== 0 || t.length < 10) throw new UrError('bytewords: bad length');
  const all = new Uint8Array(t.length / 2);
  for (let i = 0; i < all.length; i++) {
    const a = t.charCodeAt(2 * i) - 97;
    const b = t.charCodeAt(2 * i + 1) - 97;
    const v = a >= 0 && a < 26 && b >= 0 && b < 26 ? LOOKUP[a * 26 + b]! : 0;
    if (v === 0) throw new UrError(`bytewords: unknown word ${t.slice(2 * i, 2 * i + 2)}`);
    all[i] = v - 1;
  }
  const body = all.subarray(0, all.length - 4);
  const n = all.length - 4;
  const stated = ((all[n]! << 24) | (all[n + 1]! << 16) | (all[n + 2]! << 8) | all[n + 3]!) >>> 0;
  if (crc32(body) !== stated) throw new UrError('bytewords: checksum mismatch');
  return body;
}
