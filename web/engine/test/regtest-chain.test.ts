// The Bitcoin regtest stand-in held to an independent implementation: what
// it accepts, how it identifies transactions and what it signs over agree
// with @scure/btc-signer.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { btcHtlcScript, btcScriptAddress, btcSpendHtlc, bip143Sighash } from '../../sdk/src/crosschain/bitcoin.js';
import { btcSwapKey } from '../../sdk/src/crosschain/keys.js';
import { sha256Hash } from '../../sdk/src/hash.js';
import { btcSigner, secp256k1 } from '../../test-support/chain-deps.js';
import { parseTx, startBitcoinChain, type BitcoinChain } from '../../../testing/chains/bitcoin.js';

const REGTEST = { bech32: 'bcrt', pubKeyHash: 0x6f, scriptHash: 0xc4, wif: 0xef };
const unhex = (h: string) => Uint8Array.from(Buffer.from(h, 'hex'));
const hexOf = (b: Uint8Array) => Buffer.from(b).toString('hex');

let chain: BitcoinChain;
beforeAll(async () => {
  chain = await startBitcoinChain();
});
afterAll(async () => {
  await chain?.stop();
});

async function post(hex: string): Promise<{ status: number; text: string }> {
  const res = await fetch(`${chain.esplora}/tx`, { method: 'POST', body: hex });
  return { status: res.status, text: await res.text() };
}

describe('the regtest stand-in', () => {
  const priv = unhex('11'.repeat(32));
  const pub = secp256k1.getPublicKey(priv, true);
  const wallet = btcSigner.p2wpkh(pub, REGTEST);

  function spendWith(prev: { txid: string; vout: number }, amount: bigint, out: bigint) {
    const tx = new btcSigner.Transaction();
    tx.addInput({ txid: prev.txid, index: prev.vout, witnessUtxo: { script: wallet.script, amount } });
    tx.addOutputAddress(wallet.address!, out, REGTEST);
    tx.sign(priv);
    tx.finalize();
    return tx;
  }

  it('accepts a key-hash spend signed by another implementation, under the same txid', async () => {
    const funded = chain.fund(wallet.address!, 10_000n);
    chain.mine(1);
    const tx = spendWith(funded, 10_000n, 9_000n);
    const sent = await post(tx.hex);
    expect(sent).toEqual({ status: 200, text: tx.id });
    expect(parseTx(tx.extract()).txid).toBe(tx.id);
    const again = spendWith(funded, 10_000n, 8_000n);
    expect((await post(again.hex)).text).toMatch(/bad-txns-inputs-missingorspent/);
  });

  it('refuses more out than in and a signature over another amount', async () => {
    const funded = chain.fund(wallet.address!, 10_000n);
    chain.mine(1);
    const le = (n: bigint) => Buffer.from(new BigUint64Array([n]).buffer).toString('hex');
    const grown = spendWith(funded, 10_000n, 9_000n).hex.replace(le(9_000n), le(10_001n));
    expect((await post(grown)).text).toMatch(/bad-txns-in-belowout/);
    // Signed for 10,000 but the output it spends holds 10,000: claim 20,000 instead.
    const lying = spendWith(funded, 20_000n, 9_000n);
    expect((await post(lying.hex)).text).toMatch(/mandatory-script-verify-flag-failed/);
  });

  it('signs HTLC spends over the BIP 143 hash both implementations compute', () => {
    const claim = btcSwapKey(new Uint8Array(64).fill(3), 0);
    const refund = btcSwapKey(new Uint8Array(64).fill(3), 1);
    const secret = new Uint8Array(32).fill(9);
    const script = btcHtlcScript({
      hash: sha256Hash(secret),
      claimPubkey: claim.publicKey,
      refundPubkey: refund.publicKey,
      locktime: 700,
    });
    expect(btcScriptAddress(script, 'regtest')).toBe(btcSigner.p2wsh({ type: 'unknown', script }, REGTEST).address);
    const spend = btcSpendHtlc({
      txid: 'cd'.repeat(32),
      vout: 3,
      amount: 50_000n,
      script,
      to: wallet.address!,
      fee: 700n,
      key: refund,
      mode: 'refund',
      locktime: 700,
    });
    const theirs = btcSigner.Transaction.fromRaw(unhex(spend.hex), {
      allowUnknownOutputs: true,
      allowUnknownInputs: true,
      disableScriptCheck: true,
    });
    expect(theirs.id).toBe(spend.txid);
    const theirHash = btcSigner.Transaction.fromRaw(unhex(spend.hex), {
      allowUnknownInputs: true,
      disableScriptCheck: true,
    }).preimageWitnessV0(0, script, btcSigner.SigHash.ALL, 50_000n);
    const ours = parseTx(unhex(spend.hex));
    const mine = bip143Sighash(
      {
        version: ours.version,
        inputs: ours.inputs.map((i) => ({ txid: unhex(i.txid).reverse(), vout: i.vout, sequence: i.sequence })),
        outputs: ours.outputs.map((o) => ({ amount: o.value, script: o.script })),
        locktime: ours.locktime,
      },
      0,
      script,
      50_000n,
    );
    expect(hexOf(mine)).toBe(hexOf(theirHash));
    const sig = ours.inputs[0]!.witness[0]!;
    expect(secp256k1.verify(sig.subarray(0, -1), theirHash, refund.publicKey, { prehash: false, format: 'der' })).toBe(
      true,
    );
  });
});
