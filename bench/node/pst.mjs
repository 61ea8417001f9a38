// Coin selection over a large wallet and reading a large partially signed
// transaction, in the web library on Node. Run from web/.
import { importTs } from '../lib/bundle.mjs';
import { measure, report } from '../lib/timing.mjs';

const filter = process.argv[2];
const names = ['coinselect.10k_coins.web', 'pst.decode_validate.100_inputs.web'];
if (!names.some((n) => new RegExp(filter ?? '.').test(n))) process.exit(0);
const sdk = await importTs('../bench/node/pst-entry.ts');
const { keyFromSeed, pubkeyHashLock, buildTransaction, createPst, pstSign, encodePst, decodePst, NATIVE_ASSET } = sdk;

const key = keyFromSeed(new Uint8Array(32).fill(5));
const lock = pubkeyHashLock(key);
const shop = pubkeyHashLock(keyFromSeed(new Uint8Array(32).fill(6)));
const coins = Array.from({ length: 10_000 }, (_, i) => ({
  outpoint: { txid: Uint8Array.from({ length: 32 }, (_, j) => (i * 7 + j) & 0xff), vout: i },
  output: { asset: NATIVE_ASSET, amount: 10_000n + BigInt(i), lock },
}));
// Most of the wallet's coins are needed: the loop re-prices each addition.
const amount = 90_000_000n;
report(
  'coinselect.10k_coins.web',
  await measure(() => buildTransaction({ coins, payments: [{ lock: shop, amount }], change: lock, feeRate: 1 })),
  filter,
);

const built = buildTransaction({
  coins: coins.slice(0, 100),
  payments: [{ lock: shop, amount: 1_004_000n }],
  change: lock,
  feeRate: 0,
});
const pst = pstSign(createPst(built.tx, built.spent, 'regtest'), [key]);
const bytes = encodePst(pst);
if (pst.inputs.length !== 100) throw new Error(`expected 100 inputs, got ${pst.inputs.length}`);
report('pst.decode_validate.100_inputs.web', await measure(() => decodePst(bytes)), filter);
