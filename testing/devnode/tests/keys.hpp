/*
 * Derives keys and locks from a one-byte fill, so a test can name a key by a small number, and
 * turns transactions into the coins, encodings and hashes that signing needs.
 */
#pragma once
// Keys, coins and signature hashes shared by the node's tests and benchmarks
// (no test framework here).
#include <array>
#include <vector>

#include "core/keys.hpp"
#include "core/lock.hpp"
#include "core/sighash.hpp"
#include "devnode/chain.hpp"

namespace corvane::devnode::test {

struct Key {
  SigningKey signing;
  PublicKey pub;
  Lock lock;
};

// The seed is `fill` repeated 32 times, so equal fill and scheme give an equal seed on each run.
inline Key make_key(std::uint8_t fill, SignatureScheme scheme = SignatureScheme::ML_DSA_65) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  SigningKey k(scheme, seed);
  PublicKey pk = public_key_from_seed(k);
  Lock lock = pubkey_hash_lock(pk);
  return Key{k, pk, lock};
}

struct Spendable {
  OutPoint outpoint;
  TxOutput output;
};

// `spent` keeps the order of `coins`. The arguments must be ones signature_hash accepts, because
// its result is dereferenced directly.
inline Array32 sighash_of(const Transaction& tx, std::uint32_t i, const std::vector<Spendable>& coins,
                          std::uint32_t magic = kMagicRegtest) {
  std::vector<TxOutput> spent;
  for (const Spendable& c : coins) spent.push_back(c.output);
  return *signature_hash(tx, i, spent, magic);
}

inline Bytes full(const Transaction& tx) { return *encode_transaction_full(tx); }

// `vout` indexes the outputs directly, so it must be below their count.
inline Spendable output_of(const Transaction& tx, std::uint32_t vout) {
  return Spendable{OutPoint{compute_txid(tx), vout}, tx.outputs()[vout]};
}

}  // namespace corvane::devnode::test
