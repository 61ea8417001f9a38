// Hidden-weight votes: a vote coin committing the weight, a balance proof
// that the voter's hidden coins hold it, the coin key split between two
// talliers and sealed to each, and the holder's signatures.
import { chacha20poly1305 } from '@noble/ciphers/chacha.js';
import { shake256 } from '@noble/hashes/sha3.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

import { concatBytes, fromHex, randomBytes, toHex, utf8Encode } from '../bytes.js';
import { Writer } from '../codec.js';
import { taggedHash } from '../hash.js';
import { TX_CONTEXT } from '../keys.js';
import { lockEquals, pubkeyHashLock } from '../lock.js';
import type { SigningKey } from '../sign.js';
import { confCommit, confProve, confVoteShares, MAX_PROOF_COINS } from './engine.js';
import { RECEIVE_KEY_BYTES } from './envelope.js';
import { networkMagic, type ConfNetwork, type HiddenCoin } from './section.js';

export const SEALED_SHARE_BYTES = 16_464;
export const MAX_VOTE_COINS = MAX_PROOF_COINS;
const SHARE_LABEL = utf8Encode('CRVN-VOTE-1/share');
const ZERO_NONCE = new Uint8Array(12);

export interface VoteCoin {
  txid: Uint8Array | string;
  index: number;
  amount: bigint;
  seed: Uint8Array;
  coin: HiddenCoin;
}

export interface HiddenVote {
  proposal: string;
  option: number;
  inputs: string[];
  coin: string;
  leftover: string;
  proof: string;
  shares: [string, string];
  sigs: [string, string][];
}

export function voteStatement(network: ConfNetwork, proposal: string, option: number): Uint8Array {
  const w = new Writer(64).raw(networkMagic(network)).varStr(proposal).u8(option);
  return taggedHash('CRVN-VOTE-1', w.finish());
}

export function voteSignHash(network: ConfNetwork, vote: Omit<HiddenVote, 'sigs'>): Uint8Array {
  return taggedHash(
    'CRVN-VOTE-1/sign',
    concatBytes(
      voteStatement(network, vote.proposal, vote.option),
      utf8Encode(vote.inputs.join(',')),
      fromHex(vote.coin),
      fromHex(vote.leftover),
      fromHex(vote.proof),
    ),
  );
}

export function shareAad(proposal: string, option: number, tallier: number, coin: Uint8Array): Uint8Array {
  return concatBytes(SHARE_LABEL, utf8Encode(proposal), new Uint8Array([option, tallier]), coin.subarray(0, 32));
}

// Each share gets its own fresh KEM message from the platform's source.
export function sealShare(ek: Uint8Array, share: Uint8Array, aad: Uint8Array): Uint8Array {
  if (ek.length !== RECEIVE_KEY_BYTES) throw new RangeError('a tallier key is 1,184 bytes');
  const message = randomBytes(32);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(ek, message);
  const key = shake256(concatBytes(SHARE_LABEL, sharedSecret, cipherText), { dkLen: 32 });
  try {
    return concatBytes(cipherText, chacha20poly1305(key, ZERO_NONCE, aad).encrypt(share));
  } finally {
    message.fill(0);
    sharedSecret.fill(0);
    key.fill(0);
  }
}

export async function buildHiddenVote(
  network: ConfNetwork,
  request: {
    proposal: string;
    option: number;
    coins: readonly VoteCoin[];
    weight?: bigint;
    talliers: readonly [Uint8Array, Uint8Array] | readonly Uint8Array[];
    keys: readonly SigningKey[];
  },
): Promise<HiddenVote> {
  const { proposal, option, coins } = request;
  if (!Number.isInteger(option) || option < 0 || option > 255) throw new RangeError('the option is one byte');
  if (coins.length > MAX_VOTE_COINS) {
    throw new RangeError(`a vote takes at most ${MAX_VOTE_COINS} coins (one balance proof), not ${coins.length}`);
  }
  if (request.talliers.length !== 2) throw new RangeError('a vote is shared between two talliers');
  const total = coins.reduce((n, c) => n + c.amount, 0n);
  const weight = request.weight ?? total;
  if (weight <= 0n || weight > total) throw new RangeError('the weight is positive and at most what the coins hold');
  const voteSeed = randomBytes(32);
  const leftoverSeed = randomBytes(32);
  const proof = await confProve(
    network,
    voteStatement(network, proposal, option),
    coins.map((c) => ({ amount: c.amount, seed: c.seed })),
    [
      { amount: weight, seed: voteSeed },
      { amount: total - weight, seed: leftoverSeed },
    ],
    0n,
    randomBytes(32),
  );
  const coin = await confCommit(network, weight, voteSeed);
  const leftover = await confCommit(network, total - weight, leftoverSeed);
  const shares = await confVoteShares(voteSeed, randomBytes(32));
  voteSeed.fill(0);
  leftoverSeed.fill(0);
  const sealed = shares.map((s, t) => toHex(sealShare(request.talliers[t]!, s, shareAad(proposal, option, t, coin))));
  for (const s of shares) s.fill(0);
  const record: Omit<HiddenVote, 'sigs'> = {
    proposal,
    option,
    inputs: coins.map((c) => `${typeof c.txid === 'string' ? c.txid.toLowerCase() : toHex(c.txid)}:${c.index}`),
    coin: toHex(coin),
    leftover: toHex(leftover),
    proof: toHex(proof),
    shares: [sealed[0]!, sealed[1]!],
  };
  const hash = voteSignHash(network, record);
  const sigs: [string, string][] = [];
  const signed = new Set<string>();
  for (const c of coins) {
    const key = request.keys.find((k) => lockEquals(pubkeyHashLock(k), c.coin.lock));
    if (!key) {
      const txid = typeof c.txid === 'string' ? c.txid.toLowerCase() : toHex(c.txid);
      throw new RangeError(`no key for the coin at ${txid}:${c.index}`);
    }
    const wire = toHex(key.publicKeyBytes);
    if (signed.has(wire)) continue;
    signed.add(wire);
    sigs.push([wire, toHex(key.sign(hash, TX_CONTEXT))]);
  }
  return { ...record, sigs };
}
