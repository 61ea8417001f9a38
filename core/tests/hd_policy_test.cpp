/*
 * Checks keyed hashing against OpenSSL, then key derivation and policy rules against values and
 * refusal texts written out in the tests. Derivation tests start from master_of, whose constant
 * seed makes each run identical. Policy tests build trees from slh and fn, whose argument fills
 * the key bytes so that equal arguments give equal keys and different ones can be told apart.
 * Limits are probed from both sides, with the last accepted value next to the first refused.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/hd.hpp"
#include "core/policy.hpp"

using namespace corvane;

namespace {

// Gives an independent answer from another implementation. The length check is an EXPECT because
// ASSERT cannot be used in a function that returns a value.
Array64 openssl_hmac(ByteView key, ByteView msg) {
  Array64 out{};
  unsigned int len = 0;
  HMAC(EVP_sha3_512(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(), &len);
  EXPECT_EQ(len, 64u);
  return out;
}

TEST(Hmac, MatchesOpenSsl) {
  // SHA3-512 has a 72-byte block, and HMAC first hashes any key longer than a block. 71, 72 and 73
  // sit around that switch, while 0 covers the empty key, paired with a one-byte message.
  for (std::size_t klen : {0u, 19u, 32u, 71u, 72u, 73u, 200u}) {
    Bytes key(klen), msg(klen * 3 + 1);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(hmac_sha3_512(key, msg), openssl_hmac(key, msg)) << klen;
  }
}

// The result is dereferenced unchecked, which relies on 64 bytes being an accepted seed length.
HdKey master_of(std::uint8_t fill) {
  Bytes seed(64, fill);
  return *HdKey::master(seed);
}

TEST(HdKey, ChildIndexIsChecked) {
  HdKey m = master_of(1);
  auto ok = m.child(kHardenedLimit - 1);
  EXPECT_TRUE(ok);
  for (std::uint32_t bad : {kHardenedLimit, 0xFFFFFFFFu}) {
    auto r = m.child(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "index must be < 2^31 (all derivation is hardened)");
  }
}

TEST(HdKey, WalletKeysFollowTheirPath) {
  WalletKeyRoot root{SignatureScheme::ML_DSA_87, master_of(2)};
  auto key = derive_wallet_key(root, 1, 7);
  ASSERT_TRUE(key);
  auto node = derive_path(root.master, "m/9000'/0'/0'/1'/7'");
  ASSERT_TRUE(node);
  EXPECT_EQ(key->seed, node->key);
  EXPECT_EQ(key->scheme, SignatureScheme::ML_DSA_87);
  // Only one argument is out of range in each pair, so a missing check on either the chain or the
  // index would show.
  for (auto [chain, index] : {std::pair{kHardenedLimit, 0u}, std::pair{0u, 0xFFFFFFFFu}}) {
    auto r = derive_wallet_key(root, chain, index);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "index must be < 2^31 (all derivation is hardened)");
  }
}

TEST(HdKey, SignerKeyRefusesSeedLength) {
  // 15 and 65 lie just outside the accepted range, and 16 below is its lower end.
  for (std::size_t n : {15u, 65u}) {
    auto r = signer_key_from_seed(Bytes(n, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "master seed must be 16..64 bytes");
  }
  EXPECT_TRUE(signer_key_from_seed(Bytes(16, 1)));
}

PublicKey slh(std::uint8_t i) { return PublicKey{SignatureScheme::SLH_DSA_SHA2_128S, Bytes(32, i)}; }
// The first byte is fixed after the fill, so keys made from different i differ in the other 896
// bytes.
PublicKey fn(std::uint8_t i) {
  Bytes raw(897, i);
  raw[0] = 0x09;
  return PublicKey{SignatureScheme::FN_DSA_512, raw};
}

TEST(Policy, KeysWitnessItemsAndMask) {
  Policy p = Policy::thresh(2, [] {
    std::vector<Policy> v;
    v.push_back(Policy::and_(Policy::key(slh(1)), Policy::older(5)));
    v.push_back(Policy::multi(1, {fn(2), slh(3)}));
    v.push_back(Policy::or_(Policy::sha3(Array32{}), Policy::key(slh(1))));
    return v;
  }());
  auto keys = policy_keys(p);
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0].get(), slh(1));
  EXPECT_EQ(keys[1].get(), fn(2));
  EXPECT_EQ(keys[3].get(), slh(1));  // duplicates stay in tree order
  // Five fits one item for each of the four listed keys and one for the sha3 leaf, with older
  // adding none.
  EXPECT_EQ(policy_witness_items(p), 5u);
  // An FN-DSA key alone gives 4, as the next test shows, so the SLH-DSA keys account for the 8.
  EXPECT_EQ(policy_scheme_mask(p), 4 | 8);
  auto lock = policy_lock(p);
  ASSERT_FALSE(lock);
  // Four keys are far below 20; the refusal comes from slh(1) appearing twice.
  EXPECT_EQ(lock.error(), "policy needs at most 20 distinct keys");
}

TEST(Policy, FnDsaKeyGivesMaskFour) {
  auto lock = policy_lock(Policy::key(fn(1)));
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_EQ(lock->kind, LockKind::policy());
  EXPECT_EQ(lock->payload[0], 4);
}

// The second argument is the depth of the node passed in, so the same leaf passes at 8 and is too
// deep at 9.
TEST(Policy, ChildDepthsCountFromTheGivenDepth) {
  Policy leaf = Policy::after(3);
  EXPECT_TRUE(validate_policy(leaf, 8));
  auto r = validate_policy(leaf, 9);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "policy too deep");
  // Below the root, the key rule is not applied.
  EXPECT_TRUE(validate_policy(Policy::or_(Policy::key(slh(1)), Policy::key(slh(1))), 2));
}

}  // namespace
