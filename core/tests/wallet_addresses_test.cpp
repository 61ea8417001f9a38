// The addresses the web wallet derives and caches for a phrase
// (vectors/wallet-addresses.json) come out of the native derivation of the
// same seed: the same keys, the same public-key-hash locks, and on mainnet
// guard locks that commit to exactly those keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/codec.hpp"
#include "core/hash.hpp"
#include "core/hd.hpp"
#include "core/keys.hpp"
#include "core/lock.hpp"
#include "vectors.hpp"

using namespace corvane;
using corvane::testing::hex_bytes;

namespace {

Bytes lock_wire(const Lock& lock) {
  Bytes out;
  encode_lock(lock, out);
  return out;
}

PublicKey key_at(const HdKey& master, const std::string& root, int account, int chain, int index,
                 SignatureScheme scheme) {
  const std::string path = "m/" + root + "'/0'/" + std::to_string(account) + "'/" + std::to_string(chain) + "'/" +
                           std::to_string(index) + "'";
  auto node = derive_path(master, path);
  EXPECT_TRUE(node.has_value()) << path;
  return public_key_from_seed(SigningKey(scheme, node->key));
}

bool contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

}  // namespace

TEST(WalletAddresses, WebCachesMatchNativeDerivation) {
  const auto v = corvane::testing::load_vectors("wallet-addresses.json");
  int fallback_cases = 0;
  ASSERT_FALSE(v["cases"].empty());
  for (const auto& c : v["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const Bytes seed = hex_bytes(c["seed"]);
    auto master = HdKey::master(seed);
    ASSERT_TRUE(master.has_value());
    const int account = c["account"].get<int>();

    const PublicKey identity = key_at(*master, "9000", account, 0, 0, SignatureScheme::ML_DSA_65);
    EXPECT_EQ(to_hex(key_id(identity)), c["identity_key_id"].get<std::string>());

    const char* plain_lists[2] = {"plain_receive", "plain_change"};
    for (int chain = 0; chain < 2; ++chain) {
      const auto& list = c[plain_lists[chain]];
      ASSERT_FALSE(list.empty());
      for (std::size_t i = 0; i < list.size(); ++i) {
        const PublicKey pk = key_at(*master, "9000", account, chain, static_cast<int>(i), SignatureScheme::ML_DSA_65);
        EXPECT_EQ(to_hex(lock_wire(pubkey_hash_lock(pk))), list[i].get<std::string>())
            << "chain " << chain << " index " << i;
      }
    }
    if (c["op"] != "fallback") continue;
    ++fallback_cases;
    const char* lists[2] = {"receive", "change"};
    const char* guard_lists[2] = {"receive_guards", "change_guards"};
    for (int chain = 0; chain < 2; ++chain) {
      const auto& locks = c[lists[chain]];
      const auto& guards = c[guard_lists[chain]];
      ASSERT_EQ(locks.size(), guards.size());
      for (std::size_t i = 0; i < locks.size(); ++i) {
        SCOPED_TRACE("chain " + std::to_string(chain) + " index " + std::to_string(i));
        const int index = static_cast<int>(i);
        const Lock plain = pubkey_hash_lock(key_at(*master, "9000", account, chain, index, SignatureScheme::ML_DSA_65));
        const Lock backup =
            pubkey_hash_lock(key_at(*master, "9010", account, chain, index, SignatureScheme::SLH_DSA_SHA2_128S));
        const Bytes guard = hex_bytes(guards[i]);
        // Either key moves the coin: the guard names both locks.
        EXPECT_TRUE(contains(guard, lock_wire(plain)));
        EXPECT_TRUE(contains(guard, lock_wire(backup)));
        const Bytes wire = hex_bytes(locks[i]);
        Reader r(wire);
        auto lock = decode_lock(r);
        ASSERT_TRUE(lock.has_value());
        ASSERT_TRUE(r.finish().has_value());
        EXPECT_EQ(lock->kind.byte(), 16);
        ASSERT_EQ(lock->payload.size(), kHashLockPayload);
        const Array32 commit = tagged_hash("guard", guard);
        EXPECT_TRUE(std::equal(commit.begin(), commit.end(), lock->payload.begin() + 1));
      }
    }
  }
  EXPECT_GT(fallback_cases, 0);
}
