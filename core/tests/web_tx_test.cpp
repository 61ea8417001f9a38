// Transactions finished by the web side from partially signed records
// (vectors/pst.json): the native decoder reads them to the same bytes and
// identifier, and every signature they carry verifies natively.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/codec.hpp"
#include "core/keys.hpp"
#include "core/sighash.hpp"
#include "core/transaction.hpp"
#include "vectors.hpp"

using namespace corvane;
using corvane::testing::hex_bytes;

namespace {

TEST(WebTransactions, FinishedRecordsDecodeAndVerifyNatively) {
  const auto v = corvane::testing::load_vectors("pst.json");
  int seen = 0;
  for (const auto& c : v["cases"]) {
    if (c["op"] != "finalize") continue;
    ++seen;
    SCOPED_TRACE(c["name"].get<std::string>());
    const Bytes raw = hex_bytes(c["tx"]);
    auto tx = decode_transaction(raw);
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    auto again = encode_transaction_full(*tx);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, raw);
    EXPECT_EQ(to_hex(compute_txid(*tx)), c["txid"].get<std::string>());

    std::vector<TxOutput> spent;
    for (const auto& s : c["spent"]) {
      Bytes b = hex_bytes(s);
      Reader r(b);
      auto out = decode_tx_output(r);
      ASSERT_TRUE(out.has_value());
      ASSERT_TRUE(r.finish().has_value());
      spent.push_back(*out);
    }
    const Bytes magic = hex_bytes(c["network_magic"]);
    ASSERT_EQ(magic.size(), 4u);
    const std::uint32_t net = std::uint32_t(magic[0]) | std::uint32_t(magic[1]) << 8 | std::uint32_t(magic[2]) << 16 |
                              std::uint32_t(magic[3]) << 24;
    ASSERT_FALSE(c["signatures"].empty());
    for (const auto& s : c["signatures"]) {
      const auto input = s["input"].get<std::uint32_t>();
      auto h = signature_hash(*tx, input, spent, net);
      ASSERT_TRUE(h.has_value());
      auto key = decode_public_key(hex_bytes(s["pubkey"]));
      ASSERT_TRUE(key.has_value());
      const Bytes sig = hex_bytes(s["signature"]);
      EXPECT_TRUE(verify_signature(*key, sig, *h, "HGNU-QB-g9"));
      // The witness carries that signature, directly or inside a guard's
      // inner witness.
      bool carried = false;
      for (const auto& item : tx->witnesses.at(input))
        carried = carried || std::search(item.begin(), item.end(), sig.begin(), sig.end()) != item.end();
      EXPECT_TRUE(carried);
      Bytes forged = sig;
      forged[forged.size() / 2] ^= 1;
      EXPECT_FALSE(verify_signature(*key, forged, *h, "HGNU-QB-g9"));
    }
  }
  EXPECT_GE(seen, 4);
}

}  // namespace
