#include "core/slhdsa.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "portable_path.hpp"
#include "vectors.hpp"

using namespace corvane;
using corvane::testing::hex_bytes;

namespace {

ByteView text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

struct KeyPair {
  std::array<std::uint8_t, 32> pk;
  std::array<std::uint8_t, 64> sk;
};

KeyPair from_seed(const Bytes& seed) {
  KeyPair kp;
  slhdsa::keypair_from_seed(seed.data(), kp.pk.data(), kp.sk.data());
  return kp;
}

Bytes sign(const KeyPair& kp, ByteView msg, ByteView ctx) {
  Bytes sig(slhdsa::kSignatureBytes);
  slhdsa::sign(kp.sk.data(), msg, ctx, sig.data());
  return sig;
}

// Every test that builds or checks signatures runs on the portable code and
// on the two-lane SHA-256 code.
using SlhDsaPath = corvane::testing::AllPaths;
INSTANTIATE_TEST_SUITE_P(Paths, SlhDsaPath, corvane::testing::kAllPaths, corvane::testing::path_name);

TEST_P(SlhDsaPath, KeysFromSeedsMatchVectors) {
  auto file = corvane::testing::load_vectors("slhdsa.json");
  int seen = 0;
  for (const auto& c : file["cases"]) {
    if (c["op"] != "keygen") continue;
    SCOPED_TRACE(c["name"].get<std::string>());
    auto kp = from_seed(hex_bytes(c["seed"]));
    EXPECT_EQ(Bytes(kp.pk.begin(), kp.pk.end()), hex_bytes(c["public_key"]));
    Bytes sk = hex_bytes(c["secret_key"]);
    EXPECT_EQ(Bytes(kp.sk.begin(), kp.sk.end()), sk);

    // The internal entry point on the expanded seed gives the same pair.
    KeyPair again;
    slhdsa::keygen_internal(sk.data(), sk.data() + 16, sk.data() + 32, again.pk.data(), again.sk.data());
    EXPECT_EQ(again.pk, kp.pk);
    EXPECT_EQ(again.sk, kp.sk);
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

TEST_P(SlhDsaPath, DeterministicSignaturesMatchVectors) {
  auto file = corvane::testing::load_vectors("slhdsa.json");
  int seen = 0;
  for (const auto& c : file["cases"]) {
    if (c["op"] != "sign") continue;
    SCOPED_TRACE(c["name"].get<std::string>());
    auto kp = from_seed(hex_bytes(c["seed"]));
    Bytes msg = hex_bytes(c["message"]), ctx = hex_bytes(c["context"]);
    Bytes sig = sign(kp, msg, ctx);
    EXPECT_EQ(to_hex(sig), c["signature"].get<std::string>());
    EXPECT_TRUE(slhdsa::verify(kp.pk.data(), msg, ctx, sig));
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

TEST_P(SlhDsaPath, VerifiesVectors) {
  auto file = corvane::testing::load_vectors("slhdsa.json");
  int seen = 0;
  for (const auto& c : file["cases"]) {
    if (c["op"] != "verify") continue;
    SCOPED_TRACE(c["name"].get<std::string>());
    Bytes pk = hex_bytes(c["public_key"]);
    ASSERT_EQ(pk.size(), slhdsa::kPublicKeyBytes);
    EXPECT_EQ(slhdsa::verify(pk.data(), hex_bytes(c["message"]), hex_bytes(c["context"]), hex_bytes(c["signature"])),
              c["valid"].get<bool>());
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

TEST_P(SlhDsaPath, SignaturesAreDeterministicAndBound) {
  Bytes seed(32, 0x5a);
  auto kp = from_seed(seed);
  std::array<std::uint8_t, 32> digest{};
  digest[0] = 1;
  Bytes sig = sign(kp, digest, text("HGNU-QB-g9"));
  EXPECT_EQ(sign(kp, digest, text("HGNU-QB-g9")), sig);
  EXPECT_NE(sign(kp, digest, text("BNHR-NLTFOD-j7")), sig);

  EXPECT_TRUE(slhdsa::verify(kp.pk.data(), digest, text("HGNU-QB-g9"), sig));
  EXPECT_FALSE(slhdsa::verify(kp.pk.data(), digest, text("BNHR-NLTFOD-j7"), sig));
  EXPECT_FALSE(slhdsa::verify(kp.pk.data(), digest, {}, sig));
  EXPECT_FALSE(slhdsa::verify(kp.pk.data(), ByteView(digest).first(31), text("HGNU-QB-g9"), sig));
  EXPECT_FALSE(slhdsa::verify(kp.pk.data(), digest, text("HGNU-QB-g9"), ByteView(sig).first(sig.size() - 1)));
  Bytes longer = sig;
  longer.push_back(0);
  EXPECT_FALSE(slhdsa::verify(kp.pk.data(), digest, text("HGNU-QB-g9"), longer));
  EXPECT_FALSE(slhdsa::verify(kp.pk.data(), digest, text("HGNU-QB-g9"), {}));
  Bytes ctx256(256, 'x');
  EXPECT_FALSE(slhdsa::verify(kp.pk.data(), digest, ctx256, sig));

  // A flip anywhere in the signature is caught: the randomiser, each FORS
  // tree and each hypertree layer.
  for (std::size_t at : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{1500}, std::size_t{2927},
                         std::size_t{2928}, std::size_t{4000}, std::size_t{6000}, std::size_t{7855}}) {
    Bytes bad = sig;
    bad[at] ^= 0x40;
    EXPECT_FALSE(slhdsa::verify(kp.pk.data(), digest, text("HGNU-QB-g9"), bad)) << "byte " << at;
  }
  auto pk = kp.pk;
  pk[31] ^= 1;  // PK.root
  EXPECT_FALSE(slhdsa::verify(pk.data(), digest, text("HGNU-QB-g9"), sig));
  pk = kp.pk;
  pk[0] ^= 1;  // PK.seed
  EXPECT_FALSE(slhdsa::verify(pk.data(), digest, text("HGNU-QB-g9"), sig));
}

TEST(SlhDsaDeathTest, RefusesToSignUnderAnOverlongContext) {
  auto kp = from_seed(Bytes(32, 1));
  Bytes ctx(256, 'x');
  Bytes sig(slhdsa::kSignatureBytes);
  std::array<std::uint8_t, 32> digest{};
  EXPECT_DEATH(slhdsa::sign(kp.sk.data(), digest, ctx, sig.data()), "");
}

}  // namespace
