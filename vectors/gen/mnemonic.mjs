// Writes vectors/mnemonic.json from @scure/bip39, an implementation independent
// of both sides. Entropies are those of the published BIP-39 English vectors
// (passphrase "TREZOR"), plus 15- and 21-word lengths and refusals.
// Run from web/: node ../vectors/gen/mnemonic.mjs
import { writeFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

// Packages resolve from web/node_modules, the working directory.
const webModule = (path) => import(new URL(`node_modules/${path}`, pathToFileURL(`${process.cwd()}/`)).href);
const { entropyToMnemonic, mnemonicToSeedSync } = await webModule('@scure/bip39/index.js');
const { wordlist } = await webModule('@scure/bip39/wordlists/english.js');

const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (h) => new Uint8Array(Buffer.from(h, 'hex'));

const entropies = [
  '00000000000000000000000000000000',
  '7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f',
  '80808080808080808080808080808080',
  'ffffffffffffffffffffffffffffffff',
  '000000000000000000000000000000000000000000000000',
  '7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f',
  '808080808080808080808080808080808080808080808080',
  'ffffffffffffffffffffffffffffffffffffffffffffffff',
  '0000000000000000000000000000000000000000000000000000000000000000',
  '7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f',
  '8080808080808080808080808080808080808080808080808080808080808080',
  'ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff',
  '9e885d952ad362caeb4efe34a8e91bd2',
  '6610b25967cdcca9d59875f5cb50b0ea75433311869e930b',
  '68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c',
  'c0ba5a8e914111210f2bd131f3d5e08d',
  '6d9be1ee6ebd27a258115aad99b7317b9c8d28b6d76431c3',
  '9f6a2878b2520799a44ef18bc7df394e7061a224d2c33cd015b157d746869863',
  '23db8160a31d3e97dca3688e2dd3f3bae6d1b5b6ec5c6c7a',
  '8197a4a47f0425faeaa69deebc05ca29c0a5b5cc76ceacc0',
  '066dca1a2bb7e8a1db2832148ce9933eea0f3ac9548d793112d9a95c9407efad',
  'f30f8c1da665478f49b001d94c5fc452',
  'c10ec20dc3cd9f652c7fac2f1230f7a3c828389a14392f05',
  'f585c11aec520db57dd353c69554b21a89b20fb0650966fa0a9d6f74fd989d8f',
  // 15 and 21 words
  '0102030405060708090a0b0c0d0e0f1011121314',
  'fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0efeeedecebeae9e8e7e6e5e4',
];

const cases = entropies.map((e, i) => {
  const phrase = entropyToMnemonic(bytes(e), wordlist);
  return {
    name: `bip39 ${phrase.split(' ').length} words #${i}`,
    op: 'phrase',
    entropy: e,
    phrase,
    passphrase: 'TREZOR',
    seed: hex(mnemonicToSeedSync(phrase, 'TREZOR')),
  };
});

const first = cases[0].phrase;
cases.push(
  {
    name: 'empty passphrase',
    op: 'phrase',
    entropy: entropies[0],
    phrase: first,
    passphrase: '',
    seed: hex(mnemonicToSeedSync(first, '')),
  },
  {
    name: 'passphrase x',
    op: 'phrase',
    entropy: entropies[0],
    phrase: first,
    passphrase: 'x',
    seed: hex(mnemonicToSeedSync(first, 'x')),
  },
  {
    name: 'passphrase in NFC form is taken in NFKD form',
    op: 'phrase',
    entropy: entropies[0],
    phrase: first,
    passphrase: 'caf\u00e9',
    seed: hex(mnemonicToSeedSync(first, 'cafe\u0301')),
  },
  {
    name: 'capitals, double blanks and a trailing line end',
    op: 'check',
    input: '  ' + cases[1].phrase.toUpperCase().replace(/ /g, '  ') + '\n',
    entropy: cases[1].entropy,
  },
  {
    name: '13 words',
    op: 'check',
    input: first + ' abandon',
    code: 'mnemonic-length',
    error: 'a recovery phrase has 12, 15, 18, 21 or 24 words',
  },
  {
    name: 'no words',
    op: 'check',
    input: ' \n ',
    code: 'mnemonic-length',
    error: 'a recovery phrase has 12, 15, 18, 21 or 24 words',
  },
  {
    name: 'word not in the list',
    op: 'check',
    input: first.replace(/about$/, 'abouts'),
    code: 'mnemonic-unknown-word',
    error: 'unknown word "abouts"',
  },
  {
    name: 'wrong checksum word',
    op: 'check',
    input: first.replace(/about$/, 'abandon'),
    code: 'mnemonic-checksum',
    error: 'recovery phrase checksum mismatch (a word is wrong or out of order)',
  },
  {
    name: 'two words swapped',
    op: 'check',
    input: cases[1].phrase.split(' ').map((w, i, a) => (i === 0 ? a[1] : i === 1 ? a[0] : w)).join(' '),
    code: 'mnemonic-checksum',
    error: 'recovery phrase checksum mismatch (a word is wrong or out of order)',
  },
);

const out = {
  about:
    'Recovery phrases (BIP-39, English list). op "phrase": entropy <-> phrase and the 64-byte seed of ' +
    'phrase + passphrase. op "check": the normalised input gives entropy, or fails with code and error.',
  cases,
};
writeFileSync(new URL('../mnemonic.json', import.meta.url), JSON.stringify(out, null, 2) + '\n');
