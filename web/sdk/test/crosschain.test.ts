import { secp256k1 } from '@noble/curves/secp256k1.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bech32 } from '@scure/base';
import { describe, expect, it } from 'vitest';

import { fromHex, toHex } from '../src/bytes.js';
import { DecodeError } from '../src/errors.js';
import {
  bip143Sighash,
  btcHtlcScript,
  btcScriptAddress,
  btcSpendHtlc,
  findHashPreimage,
  scriptNumber,
  segwitOutputScript,
} from '../src/crosschain/bitcoin.js';
import {
  decodeEthSwap,
  erc20TransferCall,
  ETH_CLAIMED_TOPIC,
  ethChecksumAddress,
  ethLockCall,
  ethSignTransaction,
  ethSigningHash,
  ethSwapId,
  quantity,
} from '../src/crosschain/ethereum.js';
import { btcSwapKey, ethSwapAccount } from '../src/crosschain/keys.js';
import {
  boardJson,
  newSwapSecret,
  signSwapMessage,
  swapBoardText,
  swapPolicyLock,
  verifySwapMessage,
} from '../src/crosschain/swap.js';
import { keyFromSeed } from '../src/sign.js';

const seed = new Uint8Array(64).fill(9);
const claim = btcSwapKey(seed, 0);
const refund = btcSwapKey(seed, 1);
const { secret, hash } = { secret: new Uint8Array(32).fill(0x5a), hash: sha256(new Uint8Array(32).fill(0x5a)) };

function caught(f: () => unknown): Error {
  try {
    f();
  } catch (e) {
    return e as Error;
  }
  throw new Error('expected a failure');
}

describe('Bitcoin HTLC', () => {
  it.each([
    [0, '00'],
    [16, '60'],
    [17, '0111'],
    [128, '028000'],
    [500_000_000, '040065cd1d'],
  ])('pushes %i minimally', (n, hex) => {
    expect(toHex(scriptNumber(n))).toBe(hex);
  });

  it('lays out the script and its address on every network', () => {
    const script = btcHtlcScript({
      hash,
      claimPubkey: claim.publicKey,
      refundPubkey: refund.publicKey,
      locktime: 500_000_000,
    });
    expect(toHex(script)).toBe(
      `6382012088a820${toHex(hash)}8821${toHex(claim.publicKey)}67040065cd1db17521${toHex(refund.publicKey)}68ac`,
    );
    for (const [net, hrp] of [
      ['mainnet', 'bc1q'],
      ['testnet', 'tb1q'],
      ['regtest', 'bcrt1q'],
    ] as const) {
      const addr = btcScriptAddress(script, net);
      expect(addr.startsWith(hrp)).toBe(true);
      expect(toHex(segwitOutputScript(addr))).toBe(`0020${toHex(sha256(script))}`);
    }
  });

  it('refuses malformed keys, locktimes and pushes', () => {
    expect(
      caught(() =>
        btcHtlcScript({ hash, claimPubkey: new Uint8Array(33), refundPubkey: refund.publicKey, locktime: 1 }),
      ).message,
    ).toBe('decode-error: claimPubkey must be a 33-byte compressed secp256k1 key');
    expect(
      caught(() => btcHtlcScript({ hash, claimPubkey: claim.publicKey, refundPubkey: new Uint8Array(65), locktime: 1 }))
        .message,
    ).toBe('decode-error: refundPubkey must be a 33-byte compressed secp256k1 key');
    expect(
      caught(() =>
        btcHtlcScript({ hash, claimPubkey: claim.publicKey, refundPubkey: refund.publicKey, locktime: 2 ** 32 }),
      ).message,
    ).toBe('decode-error: locktime must be a u32');
  });

  const script = btcHtlcScript({
    hash,
    claimPubkey: claim.publicKey,
    refundPubkey: refund.publicKey,
    locktime: 1_700_000_000,
  });
  const base = {
    txid: 'ab'.repeat(32),
    vout: 1,
    amount: 100_000n,
    script,
    to: 'bcrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080',
    fee: 500n,
  };

  it('claims with the secret and refunds after the locktime, each signature valid under BIP 143', () => {
    for (const [mode, key, extra] of [
      ['claim', claim, { preimage: secret }],
      ['refund', refund, { locktime: 1_700_000_000 }],
    ] as const) {
      const out = btcSpendHtlc({ ...base, key, mode, ...extra });
      const raw = fromHex(out.hex);
      expect(raw.subarray(4, 6)).toEqual(new Uint8Array([0, 1]));
      // The signature sits first in the witness; check it against the digest.
      const tx = {
        version: 2,
        inputs: [{ txid: fromHex(base.txid).reverse(), vout: 1, sequence: mode === 'claim' ? 0xffffffff : 0xfffffffe }],
        outputs: [{ amount: 99_500n, script: segwitOutputScript(base.to) }],
        locktime: mode === 'claim' ? 0 : 1_700_000_000,
      };
      const digest = bip143Sighash(tx, 0, script, 100_000n);
      // version, marker and flag, one input, one P2WPKH output, then the witness.
      const witness = 4 + 2 + (1 + 32 + 4 + 1 + 4) + (1 + 8 + 1 + 22);
      expect(raw[witness]).toBe(mode === 'claim' ? 4 : 3);
      const sigLen = raw[witness + 1]!;
      const sig = raw.subarray(witness + 2, witness + 2 + sigLen);
      expect(sig[sig.length - 1]).toBe(1);
      expect(secp256k1.verify(sig.subarray(0, -1), digest, key.publicKey, { prehash: false, format: 'der' })).toBe(
        true,
      );
      expect(out.txid).toMatch(/^[0-9a-f]{64}$/);
    }
  });

  it.each([
    ['a 31-byte preimage', { mode: 'claim', key: claim, preimage: new Uint8Array(31) }, 'preimage must be 32 bytes'],
    ['a refund without locktime', { mode: 'refund', key: refund }, 'a refund needs the script locktime'],
    [
      'a fee of the whole amount',
      { mode: 'claim', key: claim, preimage: secret, fee: 100_000n },
      'fee must be positive and below the amount',
    ],
    ['no fee', { mode: 'claim', key: claim, preimage: secret, fee: 0n }, 'fee must be positive and below the amount'],
    [
      'a v0 address in bech32m',
      { mode: 'claim', key: claim, preimage: secret, to: 'bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kemeawh' },
      'segwit v0 must be bech32',
    ],
  ] as const)('refuses %s', (_w, patch, message) => {
    const e = caught(() => btcSpendHtlc({ ...base, ...patch } as Parameters<typeof btcSpendHtlc>[0]));
    expect(e).toBeInstanceOf(DecodeError);
    expect(e.message).toBe(`decode-error: ${message}`);
  });

  it('finds the preimage among witness items', () => {
    expect(findHashPreimage([new Uint8Array(3), secret], hash)).toEqual(secret);
    expect(findHashPreimage([new Uint8Array(32)], hash)).toBeUndefined();
  });

  it('never uses a bech32 string with the wrong prefix', () => {
    expect(bech32.decode(btcScriptAddress(script, 'signet')).prefix).toBe('tb');
  });
});

describe('Ethereum', () => {
  it('checksums and refuses addresses', () => {
    expect(ethChecksumAddress('fb6916095ca1df60bb79ce92ce3ea74c37c5d359')).toBe(
      '0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359',
    );
    expect(caught(() => ethChecksumAddress('0x' + 'a'.repeat(39))).message).toBe(
      `decode-error: bad Ethereum address 0x${'a'.repeat(39)}`,
    );
  });

  it('encodes quantities minimally and refuses negative ones and overflow', () => {
    expect(quantity(0n)).toHaveLength(0);
    expect(toHex(quantity(1024n))).toBe('0400');
    expect(caught(() => quantity(-1n)).message).toBe('decode-error: negative quantity');
    expect(caught(() => erc20TransferCall('0x' + '11'.repeat(20), 1n << 256n)).message).toBe(
      'decode-error: value out of uint256 range',
    );
    expect(
      caught(() => ethLockCall({ recipient: '0x' + '11'.repeat(20), amount: 1n, hash, deadline: 1n << 64n })).message,
    ).toMatch(/uint64/);
  });

  it('a transaction without value and data encodes both as empty strings', () => {
    const acct = ethSwapAccount(seed, 0);
    const signed = ethSignTransaction(
      { chainId: 1, nonce: 0, maxPriorityFeePerGas: 1, maxFeePerGas: 2, gas: 21000, to: acct.address },
      acct.secret,
    );
    const raw = fromHex(signed.raw.slice(2));
    const toAt = toHex(raw).indexOf(acct.address.slice(2).toLowerCase());
    expect(toHex(raw).slice(toAt + 40, toAt + 46)).toBe('8080c0');
    const sig = secp256k1.Signature.fromBytes(raw.subarray(raw.length - 64), 'compact');
    expect(sig.r > 0n).toBe(true);
    expect(
      ethSigningHash({ chainId: 1, nonce: 0, maxPriorityFeePerGas: 1, maxFeePerGas: 2, gas: 21000, to: acct.address }),
    ).toHaveLength(32);
  });

  it('reads the swaps answer, or nothing when it is short', () => {
    const word = (hexText: string) => hexText.padStart(64, '0');
    const addr = '11'.repeat(20);
    const answer = [word(addr), word(addr), word(''), word('64'), 'cd'.repeat(32), word('10'), word('7')].join('');
    expect(decodeEthSwap(answer)).toMatchObject({ amount: 100n, deadline: 16n, state: 'none', hash: 'cd'.repeat(32) });
    expect(decodeEthSwap(answer.slice(0, 446))).toBeUndefined();
    expect(decodeEthSwap(answer.replace(/7$/, '2'))?.state).toBe('claimed');
    expect(ETH_CLAIMED_TOPIC).toMatch(/^0x[0-9a-f]{64}$/);
    const id = ethSwapId({
      chainId: 1,
      contract: '0x' + '22'.repeat(20),
      sender: '0x' + addr,
      recipient: '0x' + addr,
      amount: 5n,
      hash,
      deadline: 99,
    });
    expect(id).toMatch(/^0x[0-9a-f]{64}$/);
  });
});

describe('keys and the swap board', () => {
  it('derives the swap keys on their own paths', () => {
    expect(btcSwapKey(seed, 0).publicKey).toHaveLength(33);
    expect(toHex(btcSwapKey(seed, 0).secret)).not.toBe(toHex(ethSwapAccount(seed, 0).secret));
    expect(ethSwapAccount(seed, 0).address).toBe(ethChecksumAddress(ethSwapAccount(seed, 0).address));
  });

  it('makes a fresh secret for every swap', () => {
    const a = newSwapSecret();
    const b = newSwapSecret();
    expect(toHex(a.secret)).not.toBe(toHex(b.secret));
    expect(a.hash).toEqual(sha256(a.secret));
  });

  it('the native leg is the hashed-timelock policy of the two keys', () => {
    const buyer = keyFromSeed(new Uint8Array(32).fill(1));
    const seller = keyFromSeed(new Uint8Array(32).fill(2));
    const leg = swapPolicyLock({
      buyer: buyer.publicKey,
      seller: seller.publicKey,
      hash,
      timeoutHeight: 500,
      network: 'regtest',
    });
    expect(leg.address.startsWith('rcrvn1')).toBe(true);
    expect(leg.policy).toMatchObject({
      type: 'or',
      left: { type: 'and', right: { type: 'sha256' } },
      right: { type: 'and', right: { type: 'after', height: 500 } },
    });
    expect(() =>
      swapPolicyLock({ buyer: buyer.publicKey, seller: seller.publicKey, hash, timeoutHeight: 0, network: 'regtest' }),
    ).toThrow();
  });

  it('signs board messages over sorted keys, leaving out undefined members', () => {
    expect(boardJson({ b: 1.5, a: [true, null, 'x'], c: undefined })).toBe('{"a":[true,null,"x"],"b":1.5}');
    expect(swapBoardText('offer', 'x1', { z: 1, a: 2 })).toBe('CRVN-XSWAP-1 offer x1\n{"a":2,"z":1}');
    const key = keyFromSeed(new Uint8Array(32).fill(3));
    const m = signSwapMessage(key, 'take', 'deal-7', { amount: '5', note: undefined });
    expect(verifySwapMessage('take', 'deal-7', { ...m, body: { amount: '5' } })).toBe(true);
    expect(verifySwapMessage('take', 'deal-8', m)).toBe(false);
    expect(verifySwapMessage('take', 'deal-7', { ...m, body: { amount: '6' } })).toBe(false);
    expect(verifySwapMessage('take', 'deal-7', { ...m, signature: 'zz' })).toBe(false);
  });
});
