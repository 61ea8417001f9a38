// Writes vectors/addresses.json: locks and their addresses built straight on
// @scure/base's bech32m (not on either side's address code), and the
// refusals with the texts both sides give.
// Run from web/: node ../vectors/gen/addresses.mjs
import { writeFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

const webModule = (path) => import(new URL(`node_modules/${path}`, pathToFileURL(`${process.cwd()}/`)).href);
const { bech32m } = await webModule('@scure/base/index.js');
const { sha3_256 } = await webModule('@noble/hashes/sha3.js');

const hex = (b) => Buffer.from(b).toString('hex');
const LIMIT = 90;

const hash = (label) => sha3_256(new TextEncoder().encode(label));
const payload = (first, label) => new Uint8Array([first, ...hash(label)]);
// Wire form of a lock: kind, CompactSize length (< 253 here), payload.
const lockHex = (kind, p) => hex(new Uint8Array([kind, p.length, ...p]));
const address = (hrp, kind, p) => bech32m.encode(hrp, [kind, ...bech32m.toWords(p)], LIMIT);
const rawAddress = (hrp, words) => bech32m.encode(hrp, words, LIMIT);

const locks = {
  pubkey_hash: [1, payload(1, 'key one')],
  pubkey_hash_slh: [1, payload(16, 'key two')],
  multisig_hash: [2, payload(0x09, 'multisig')],
  policy: [3, payload(0x00, 'policy without keys')],
  guard: [16, payload(0x01, 'guard')],
  delegated: [18, payload(0x0b, 'delegated')],
};

const HRP = { mainnet: 'crvn', testnet: 'tcrvn', regtest: 'rcrvn' };
const SUFFIX = { mainnet: '', testnet: '-t', regtest: '-r' };

const cases = [];
for (const [name, [kind, p]] of Object.entries(locks)) {
  for (const net of Object.keys(HRP)) {
    cases.push({ name: `${name} on ${net}`, op: 'address', network: net, lock: lockHex(kind, p), address: address(HRP[net], kind, p) });
    cases.push({
      name: `${name} of USDX on ${net}`,
      op: 'address',
      network: net,
      ticker: 'USDX',
      lock: lockHex(kind, p),
      address: address(`usdx${SUFFIX[net]}`, kind, p),
    });
  }
}

const [k1, p1] = locks.pubkey_hash;
const main1 = address('crvn', k1, p1);
cases.push(
  { name: 'upper case', op: 'parse', network: 'mainnet', address: main1.toUpperCase(), lock: lockHex(k1, p1), ticker: null },
  {
    name: 'ticker of ten characters',
    op: 'parse',
    network: 'mainnet',
    address: address('abcdefghi9', k1, p1),
    lock: lockHex(k1, p1),
    ticker: 'ABCDEFGHI9',
  },
  {
    name: 'coin on regtest given with the native ticker of another network',
    op: 'coin_hrp',
    network: 'regtest',
    ticker: 'crvn',
    hrp: 'rcrvn',
  },
  { name: 'coin prefix on testnet', op: 'coin_hrp', network: 'testnet', ticker: 'UsdX', hrp: 'usdx-t' },
  { name: 'ticker starting with a digit', op: 'coin_hrp', network: 'mainnet', ticker: '1usd', error: "'1usd' is not a valid ticker" },
  { name: 'ticker of one character', op: 'coin_hrp', network: 'mainnet', ticker: 'u', error: "'u' is not a valid ticker" },
  { name: 'ticker of eleven characters', op: 'coin_hrp', network: 'mainnet', ticker: 'abcdefghijk', error: "'abcdefghijk' is not a valid ticker" },
  { name: 'ticker with a hyphen', op: 'coin_hrp', network: 'mainnet', ticker: 'us-d', error: "'us-d' is not a valid ticker" },
  { name: 'burn lock', op: 'address', network: 'mainnet', lock: lockHex(0, new Uint8Array([1, 2])), error: 'lock kind 0 has no address form' },
  {
    name: 'confidential ticket lock',
    op: 'address',
    network: 'mainnet',
    lock: lockHex(17, new Uint8Array([2, 1, ...hash('owner')])),
    error: 'lock kind 17 has no address form',
  },
);

const refuse = (name, network, addr, error) => cases.push({ name, op: 'parse', network, address: addr, error });
refuse('mainnet address on testnet', 'testnet', main1, "address is for network 'crvn', expected 'tcrvn'");
refuse('testnet address on mainnet', 'mainnet', address('tcrvn', k1, p1), "address is for network 'tcrvn', expected 'crvn'");
refuse('USDX mainnet address on testnet', 'testnet', address('usdx', k1, p1), "address is for network 'usdx', expected 'tcrvn'");
refuse('USDX testnet address on mainnet', 'mainnet', address('usdx-t', k1, p1), "address is for network 'usdx-t', expected 'crvn'");
refuse('USDX regtest address on testnet', 'testnet', address('usdx-r', k1, p1), "address is for network 'usdx-r', expected 'tcrvn'");
refuse('native ticker as a coin on testnet', 'testnet', address('crvn-t', k1, p1), "address is for network 'crvn-t', expected 'tcrvn'");
refuse('ticker of one character', 'mainnet', address('u', k1, p1), "address is for network 'u', expected 'crvn'");
refuse('mixed case', 'mainnet', main1.slice(0, 10) + main1.slice(10).toUpperCase(), 'mixed case');
refuse('blank inside', 'mainnet', main1.slice(0, 10) + ' ' + main1.slice(10), 'invalid character');
refuse('character above 126', 'mainnet', main1 + '\u00e9', 'invalid character');
refuse('no data', 'mainnet', rawAddress('crvn', []), 'empty address payload');
refuse('bad padding', 'mainnet', rawAddress('crvn', [1, 31]), 'invalid padding');
refuse('burn kind', 'mainnet', address('crvn', 0, payload(0, 'x')), 'lock kind 0 has no address form');
refuse('confidential kind', 'mainnet', address('crvn', 17, new Uint8Array([2, 1, ...hash('o')])), 'lock kind 17 has no address form');
refuse('reserved kind 19', 'mainnet', address('crvn', 19, payload(0, 'x')), 'lock kind 19 has no address form');
refuse('32-byte payload', 'mainnet', address('crvn', 1, hash('short')), 'address payload must be 33 bytes');
refuse('34-byte payload', 'mainnet', address('crvn', 1, new Uint8Array([1, 1, ...hash('long')])), 'address payload must be 33 bytes');
cases.push(
  {
    name: 'pubkey hash with scheme 3',
    op: 'parse',
    network: 'mainnet',
    address: address('crvn', 1, payload(3, 'fn')),
    native_error: 'unknown signature scheme 0x03',
    web_error: 'decode-error: unknown signature scheme 0x03',
  },
  {
    name: 'multisig with mask 0',
    op: 'parse',
    network: 'mainnet',
    address: address('crvn', 2, payload(0, 'm')),
    native_error: 'invalid scheme mask 0x00',
    web_error: 'decode-error: invalid scheme mask 0x0',
  },
  {
    name: 'multisig with the FN-DSA bit',
    op: 'parse',
    network: 'mainnet',
    address: address('crvn', 2, payload(4, 'm')),
    sides: ['web'],
    web_error: 'decode-error: invalid scheme mask 0x4',
  },
);
const flip = (s, i) => s.slice(0, i) + (s[i] === 'q' ? 'p' : 'q') + s.slice(i + 1);
const decoder = (name, network, addr) => cases.push({ name, op: 'parse', network, address: addr, decoder_error: true });
decoder('wrong checksum', 'mainnet', flip(main1, main1.length - 1));
decoder('changed data character', 'mainnet', flip(main1, 20));
decoder('no separator', 'mainnet', main1.replace('crvn1', 'crvn'));
decoder('over 90 characters', 'mainnet', bech32m.encode('abcdefghijklmnopqrstuvwxyzabcdefghij', [1, ...bech32m.toWords(p1)], false));

const out = {
  about:
    'Addresses: bech32m (limit 90) of [kind, payload as 5-bit words]. op "address": lock (wire form) and ' +
    'network, with an optional coin ticker, give address (or error); the same address parses back to the lock ' +
    'and ticker (upper case, null for the native coin). op "parse": address on network gives lock and ticker, or error. ' +
    'op "coin_hrp": ticker on network gives hrp, or error. Errors are the bad-address detail; decoder_error ' +
    'marks a refusal by the bech32m decoder, whose text is its own.',
  cases,
};
writeFileSync(new URL('../addresses.json', import.meta.url), JSON.stringify(out, null, 2) + '\n');
