#include "channels/keys.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "channel_vectors.hpp"
#include "core/hash.hpp"

using namespace corvane;
using corvane::testing::array32;
using corvane::testing::channel_cases;
using corvane::testing::dec_u64;
using corvane::testing::hex_bytes;

namespace {

constexpr std::uint32_t kHardened = 0x80000000u;
const std::string kIndexError = "index must be < 2^31 (all derivation is hardened)";

HdKey master_of(const std::string& seed_hex) {
  Bytes seed = hex_bytes(seed_hex);
  return *HdKey::master(seed);
}

HdKey test_master() {
  Bytes seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0xa0 + i);
  return *HdKey::master(seed);
}

Bytes key_bytes(const ChannelKeys& k) {
  Bytes out;
  for (const SigningKey& s : k.slot_keys) {
    out.push_back(static_cast<std::uint8_t>(s.scheme));
    out.insert(out.end(), s.seed.begin(), s.seed.end());
  }
  out.insert(out.end(), k.shachain_seed.begin(), k.shachain_seed.end());
  return out;
}

KeyRef channel_ref(std::uint32_t channel, std::uint8_t slot) { return KeyRef{KeyRef::ChannelKey{channel, slot}}; }
KeyRef wallet_ref(std::uint32_t chain, std::uint32_t index) { return KeyRef{KeyRef::WalletKey{chain, index}}; }

TEST(ChannelKeyVectors, SlotSeedsShachainSeedsAndWalletKeys) {
  for (const auto& c : channel_cases()) {
    const std::string op = c["op"];
    if (op != "channel_keys" && op != "wallet_key") continue;
    SCOPED_TRACE(c["name"].get<std::string>());
    SignerKeys keys(master_of(c["seed"]));
    if (op == "channel_keys") {
      auto got = channel_keys(keys, c["channel"].get<std::uint32_t>());
      if (c.contains("error")) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), SignerError::Kind::Decode);
        EXPECT_EQ(got.error().message(), c["error"]);
        EXPECT_EQ(signer_error_to_string(got.error()), "decode: " + kIndexError);
        continue;
      }
      ASSERT_TRUE(got) << got.error();
      for (std::size_t slot = 0; slot < kChannelKeySlots; ++slot) {
        EXPECT_EQ(got->slot_keys[slot].scheme, SignatureScheme::ML_DSA_65);
        EXPECT_EQ(to_hex(got->slot_keys[slot].seed), c["slot_seeds"][slot]) << "slot " << slot;
        // The same node as the full path from the master node.
        auto node = derive_path(master_of(c["seed"]), c["paths"][slot].get<std::string>());
        ASSERT_TRUE(node);
        EXPECT_EQ(node->key, got->slot_keys[slot].seed);
      }
      EXPECT_EQ(to_hex(got->shachain_seed), c["shachain_seed"]);
    } else {
      auto got = signing_key_for_ref(keys, wallet_ref(c["chain"], c["index"]));
      if (c.contains("error")) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), SignerError::Kind::Decode);
        EXPECT_EQ(got.error().message(), c["error"]);
        continue;
      }
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->scheme, SignatureScheme::ML_DSA_65);
      EXPECT_EQ(to_hex(got->seed), c["key_seed"]);
    }
  }
}

TEST(ShachainVectors, SecretsAndPoints) {
  int seen = 0;
  for (const auto& c : channel_cases()) {
    if (c["op"] != "shachain") continue;
    SCOPED_TRACE(c["name"].get<std::string>());
    const Array32 seed = array32(c["seed"]);
    const std::uint64_t n = dec_u64(c["number"]);
    EXPECT_EQ(to_hex(per_commitment_secret(seed, n)), c["secret"]);
    EXPECT_EQ(to_hex(commitment_point(seed, n)), c["point"]);
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

TEST(Shachain, EndsOfTheIndexRange) {
  Array32 seed{};
  seed[0] = 0x5a;
  seed[31] = 0xc3;
  // Index 0: no bit set, no hashing.
  EXPECT_EQ(per_commitment_secret(seed, (std::uint64_t{1} << 48) - 1), seed);
  // Only the low 48 bits of the wrapped index count.
  EXPECT_EQ(per_commitment_secret(seed, std::uint64_t{1} << 48), per_commitment_secret(seed, 0));
  // Number 0 flips bit 47 first and bit 0 last, hashing after each flip.
  Array32 v = seed;
  for (int bit = 47; bit >= 0; --bit) {
    v[static_cast<std::size_t>(bit / 8)] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    v = sha3_256(v);
  }
  EXPECT_EQ(per_commitment_secret(seed, 0), v);
  // The point is the plain hash of the secret, not a tagged one.
  const Array32 secret = per_commitment_secret(seed, 77);
  EXPECT_EQ(commitment_point(seed, 77), sha3_256(secret));
  EXPECT_NE(commitment_point(seed, 77), tagged_hash("sha3", secret));
}

TEST(SignerKeys, RepeatedLookupsGiveIdenticalBytesFromTheCache) {
  SignerKeys keys(test_master());
  auto first = channel_keys(keys, 3);
  ASSERT_TRUE(first);
  EXPECT_TRUE(keys.is_cached(3));
  auto second = channel_keys(keys, 3);
  ASSERT_TRUE(second);
  EXPECT_EQ(key_bytes(*first), key_bytes(*second));
  EXPECT_EQ(keys.cached_channel_count(), 1u);

  auto other = channel_keys(keys, 4);
  ASSERT_TRUE(other);
  for (std::size_t a = 0; a < kChannelKeySlots; ++a) {
    for (std::size_t b = 0; b < kChannelKeySlots; ++b) EXPECT_NE(first->slot_keys[a].seed, other->slot_keys[b].seed);
  }
}

TEST(SignerKeys, SlotFiveNodeIsNoSigningKey) {
  SignerKeys keys(test_master());
  auto k = channel_keys(keys, 9);
  ASSERT_TRUE(k);
  auto slot5 = derive_path(test_master(), "m/9000'/1'/9'/5'");
  ASSERT_TRUE(slot5);
  for (const SigningKey& s : k->slot_keys) EXPECT_NE(s.seed, slot5->key);
  EXPECT_NE(k->shachain_seed, slot5->key);
  EXPECT_EQ(k->shachain_seed, tagged_hash("corvane/channel/shachain", slot5->key));
}

TEST(SignerKeys, UnderivableChannelLeavesTheCacheServing) {
  SignerKeys keys(test_master());
  ASSERT_TRUE(channel_keys(keys, 1));
  for (std::uint32_t channel : {kHardened, 0xFFFFFFFFu}) {
    auto bad = channel_keys(keys, channel);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), SignerError::decode(kIndexError));
    auto pub = channel_public_keys(keys, channel);
    ASSERT_FALSE(pub);
    EXPECT_EQ(pub.error(), SignerError::decode(kIndexError));
    EXPECT_FALSE(keys.is_cached(channel));
  }
  EXPECT_EQ(keys.cached_channel_count(), 1u);
  EXPECT_TRUE(channel_keys(keys, kHardened - 1));
  EXPECT_EQ(keys.cached_channel_count(), 2u);
}

TEST(SignerKeys, BoundedCacheDropsTheLeastRecentlyUsedAndRederivesTheSameKeys) {
  SignerKeys bounded(test_master(), 3);
  SignerKeys unbounded(test_master(), 100);
  auto remembered = channel_keys(bounded, 1);
  ASSERT_TRUE(remembered);
  ASSERT_TRUE(channel_keys(bounded, 2));
  ASSERT_TRUE(channel_keys(bounded, 3));
  ASSERT_TRUE(channel_keys(bounded, 1));  // 1 is now the most recent, 2 the least
  ASSERT_TRUE(channel_keys(bounded, 4));
  EXPECT_EQ(bounded.cached_channel_count(), 3u);
  EXPECT_FALSE(bounded.is_cached(2));
  EXPECT_TRUE(bounded.is_cached(1));
  EXPECT_TRUE(bounded.is_cached(3));
  EXPECT_TRUE(bounded.is_cached(4));

  for (std::uint32_t channel = 1; channel <= 6; ++channel) {
    auto a = channel_keys(bounded, channel);
    auto b = channel_keys(unbounded, channel);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(key_bytes(*a), key_bytes(*b)) << "channel " << channel;
    EXPECT_LE(bounded.cached_channel_count(), 3u);
  }
  EXPECT_EQ(key_bytes(*channel_keys(bounded, 1)), key_bytes(*remembered));
}

TEST(SignerKeys, ConcurrentFirstRequestsAgree) {
  SignerKeys keys(test_master());
  constexpr int kThreads = 8;
  std::vector<Bytes> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto k = channel_keys(keys, 11);
      if (k) seen[static_cast<std::size_t>(t)] = key_bytes(*k);
    });
  }
  for (auto& t : threads) t.join();
  for (const Bytes& b : seen) EXPECT_EQ(b, seen[0]);
  EXPECT_FALSE(seen[0].empty());
  EXPECT_EQ(keys.cached_channel_count(), 1u);
}

TEST(SignerKeys, PublicKeysAndKeyReferencesNameTheSlotKeys) {
  SignerKeys keys(test_master(), 4, 1);
  auto secret = channel_keys(keys, 7);
  ASSERT_TRUE(secret);
  auto pub = channel_public_keys(keys, 7);
  ASSERT_TRUE(pub);
  const PublicKey* slots[] = {&pub->funding_key, &pub->payment_key, &pub->delayed_key, &pub->revocation_key,
                              &pub->anchor_key};
  for (std::uint8_t slot = 0; slot < kChannelKeySlots; ++slot) {
    SCOPED_TRACE(int(slot));
    EXPECT_EQ(*slots[slot], public_key_from_seed(secret->slot_keys[slot]));
    auto wire = resolve_key_ref(keys, channel_ref(7, slot));
    ASSERT_TRUE(wire);
    EXPECT_EQ(*wire, encode_public_key(*slots[slot]));
    auto sk = signing_key_for_ref(keys, channel_ref(7, slot));
    ASSERT_TRUE(sk);
    EXPECT_EQ(sk->seed, secret->slot_keys[slot].seed);
  }
  // A second channel pushes 7 out of the one-entry public-key cache; asking
  // again gives the same keys.
  ASSERT_TRUE(channel_public_keys(keys, 8));
  auto again = channel_public_keys(keys, 7);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *pub);
}

TEST(SignerKeys, KeyReferenceRefusals) {
  SignerKeys keys(test_master());
  struct Case {
    const char* name;
    KeyRef ref;
    SignerError error;
  };
  const Case cases[] = {
      {"slot 5 built in memory", channel_ref(1, 5), SignerError::decode("bad channel key")},
      {"channel 2^31", channel_ref(kHardened, 0), SignerError::decode(kIndexError)},
      {"wallet chain 2^31", wallet_ref(kHardened, 0), SignerError::decode(kIndexError)},
      {"wallet index 2^31", wallet_ref(0, kHardened), SignerError::decode(kIndexError)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sk = signing_key_for_ref(keys, c.ref);
    ASSERT_FALSE(sk);
    EXPECT_EQ(sk.error(), c.error);
    auto wire = resolve_key_ref(keys, c.ref);
    ASSERT_FALSE(wire);
    EXPECT_EQ(wire.error(), c.error);
  }
}

TEST(SignerKeys, WalletKeyReferenceIsTheWalletDerivation) {
  SignerKeys keys(test_master());
  auto sk = signing_key_for_ref(keys, wallet_ref(1, 4));
  ASSERT_TRUE(sk);
  auto node = derive_path(test_master(), "m/9000'/0'/0'/1'/4'");
  ASSERT_TRUE(node);
  EXPECT_EQ(sk->seed, node->key);
  auto wire = resolve_key_ref(keys, wallet_ref(1, 4));
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, encode_public_key(public_key_from_seed(*sk)));
}

}  // namespace
