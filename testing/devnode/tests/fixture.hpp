/*
 * Makes the coins and signed transactions that the node tests submit. A lock is funded on a chain,
 * the resulting coin comes back as a Spendable, and a list of such coins is turned into a
 * transaction with one key-and-signature witness per input.
 */
#pragma once
// Keys, funded coins and signed spends for the node's tests.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "core/keys.hpp"
#include "core/lock.hpp"
#include "core/sighash.hpp"
#include "devnode/chain.hpp"
#include "keys.hpp"

namespace corvane::devnode::test {

// A transaction spending `coins` (each signed by the matching key) into `outputs`.
inline Transaction build_spend(const std::vector<Spendable>& coins, std::vector<TxOutput> outputs,
                               const std::vector<const Key*>& signers, std::uint32_t magic = kMagicRegtest,
                               std::uint32_t version = 1) {
  TransactionBody body;
  body.version = version;
  for (const Spendable& c : coins) body.inputs.push_back(TxInput{c.outpoint, kSequenceFinal});
  body.outputs = std::move(outputs);
  Transaction tx(std::move(body));
  tx.witnesses.resize(coins.size());
  for (std::uint32_t i = 0; i < coins.size(); ++i) {
    // Each hash is taken for one input index but from the finished body and the full list of
    // coins, so `signers` must run parallel to `coins` and outputs must be in place before
    // signing.
    const Array32 h = sighash_of(tx, i, coins, magic);
    tx.witnesses[i] = {encode_public_key(signers[i]->pub), sign(signers[i]->signing, h, kTxSigningContext)};
  }
  return tx;
}

inline Spendable fund(Chain& chain, const Lock& lock, std::uint64_t amount, bool confirm = true) {
  auto f = chain.fund(lock, amount, confirm);
  EXPECT_TRUE(f.has_value());
  return Spendable{OutPoint{f->txid, f->vout}, TxOutput{NATIVE_ASSET, amount, lock}};
}

inline Chain::Clock fixed_clock() {
  return [] { return std::uint64_t{1'700'000'000}; };
}

}  // namespace corvane::devnode::test
