// Keys, signing and verification through the scheme dispatch, checked against
// the shared vectors.
#include <gtest/gtest.h>

#include <string>

#include "core/hash.hpp"
#include "core/keys.hpp"
#include "vectors.hpp"

using namespace corvane;
using corvane::testing::hex_bytes;

namespace {

std::array<std::uint8_t, 32> seed_of(const std::string& hex) {
  const Bytes b = hex_bytes(hex);
  std::array<std::uint8_t, 32> s{};
  std::copy(b.begin(), b.end(), s.begin());
  return s;
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

PublicKey key_of(int scheme, const std::string& seed_hex) {
  return public_key_from_seed(SigningKey(static_cast<SignatureScheme>(scheme), seed_of(seed_hex)));
}

const nlohmann::json& vectors() {
  static const nlohmann::json file = corvane::testing::load_vectors("keys.json");
  return file;
}

TEST(KeysVectors, PublicKeysFromSeeds) {
  int seen = 0;
  for (const auto& c : vectors()["cases"]) {
    if (c["op"] != "public_key") continue;
    SCOPED_TRACE(c["name"].get<std::string>());
    const PublicKey pk = key_of(c["scheme"], c["seed"]);
    EXPECT_EQ(static_cast<int>(pk.scheme), c["scheme"].get<int>());
    EXPECT_EQ(to_hex(sha3_256(pk.raw)), c["public_key_sha3"].get<std::string>());
    EXPECT_EQ(to_hex(key_id(pk)), c["key_id"].get<std::string>());
    EXPECT_EQ(to_hex(public_key_hash(pk)), c["key_hash"].get<std::string>());
    if (c.contains("public_key")) {
      EXPECT_EQ(to_hex(pk.raw), c["public_key"].get<std::string>());
    }
    ++seen;
  }
  EXPECT_GE(seen, 8);
}

TEST(KeysVectors, Verification) {
  int seen = 0;
  for (const auto& c : vectors()["cases"]) {
    if (c["op"] != "verify") continue;
    SCOPED_TRACE(c["name"].get<std::string>());
    const PublicKey pk = key_of(c["scheme"], c["seed"]);
    const Bytes sig = hex_bytes(c["signature"]), msg = hex_bytes(c["message"]);
    EXPECT_EQ(verify_signature(pk, sig, msg, as_text(hex_bytes(c["context"]))), c["valid"].get<bool>());
    ++seen;
  }
  EXPECT_GE(seen, 30);
}

TEST(KeysVectors, TaggedHashes) {
  for (const auto& c : vectors()["cases"]) {
    if (c["op"] != "tagged_hash") continue;
    SCOPED_TRACE(c["name"].get<std::string>());
    const Bytes data = hex_bytes(c["data"]);
    EXPECT_EQ(to_hex(tagged_hash(c["tag"].get<std::string>(), data)), c["hash"].get<std::string>());
    TaggedHasher h(c["tag"].get<std::string>());
    for (std::size_t i = 0; i < data.size(); i += 50)
      h.update(ByteView(data).subspan(i, std::min<std::size_t>(50, data.size() - i)));
    EXPECT_EQ(to_hex(h.finish()), c["hash"].get<std::string>());
  }
}

class MlDsaSign : public ::testing::TestWithParam<SignatureScheme> {};

TEST_P(MlDsaSign, HedgedSignaturesDifferAndBothVerify) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(0x11);
  const SigningKey key(GetParam(), seed);
  const PublicKey pk = public_key_from_seed(key);
  Array32 msg{};
  msg[31] = 1;
  const Bytes a = sign(key, msg, "HGNU-QB-g9");
  const Bytes b = sign(key, msg, "HGNU-QB-g9");
  EXPECT_EQ(a.size(), scheme_info(GetParam()).signature_bytes);
  EXPECT_NE(a, b);
  EXPECT_TRUE(verify_signature(pk, a, msg, "HGNU-QB-g9"));
  EXPECT_TRUE(verify_signature(pk, b, msg, "HGNU-QB-g9"));
  EXPECT_FALSE(verify_signature(pk, a, msg, "BNHR-NLTFOD-j7"));
  EXPECT_FALSE(verify_signature(pk, a, msg, ""));
  EXPECT_FALSE(verify_signature(pk, a, msg, std::string(256, 'x')));
  EXPECT_FALSE(verify_signature(pk, ByteView(a).first(a.size() - 1), msg, "HGNU-QB-g9"));
  Bytes longer = a;
  longer.push_back(0);
  EXPECT_FALSE(verify_signature(pk, longer, msg, "HGNU-QB-g9"));
  // A key whose raw bytes do not match its scheme's length answers false.
  PublicKey cut{pk.scheme, Bytes(pk.raw.begin(), pk.raw.end() - 1)};
  EXPECT_FALSE(verify_signature(cut, a, msg, "HGNU-QB-g9"));
}

INSTANTIATE_TEST_SUITE_P(Schemes, MlDsaSign, ::testing::Values(SignatureScheme::ML_DSA_65, SignatureScheme::ML_DSA_87));

TEST(VerifySignature, MalformedKeysAndUnknownBytesAnswerFalse) {
  const Array32 msg{};
  PublicKey fn{SignatureScheme::FN_DSA_512, Bytes(897, 0x5a)};
  fn.raw[0] = 0x08;
  EXPECT_FALSE(verify_signature(fn, Bytes(666, 1), msg, "HGNU-QB-g9"));
  EXPECT_FALSE(verify_signature({SignatureScheme::SLH_DSA_SHA2_128S, Bytes(32, 3)}, Bytes(7856, 1), msg, ""));
  EXPECT_FALSE(verify_signature({static_cast<SignatureScheme>(7), Bytes(32, 3)}, Bytes(3309, 1), msg, ""));
}

TEST(SignDeathTest, ContextOver255BytesIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::array<std::uint8_t, 32> seed{};
  const SigningKey key(SignatureScheme::ML_DSA_65, seed);
  EXPECT_DEATH(sign(key, Array32{}, std::string(256, 'x')), "signing context longer than 255 bytes");
}

}  // namespace

namespace {

// The dispatch reaches every scheme: public keys equal the scheme's own
// vectors, signatures made through sign() verify through verify_signature()
// and are refused under another context.
TEST(SignDispatch, EverySchemeThroughTheSameEntryPoints) {
  struct Source {
    SignatureScheme scheme;
    const char* file;
  } sources[] = {
      {SignatureScheme::FN_DSA_512, "fndsa.json"},
      {SignatureScheme::SLH_DSA_SHA2_128S, "slhdsa.json"},
  };
  for (const auto& src : sources) {
    SCOPED_TRACE(src.file);
    int checked = 0;
    const auto file = corvane::testing::load_vectors(src.file);
    for (const auto& c : file["cases"]) {
      if (c["op"] != "keygen" || checked == 2) continue;
      const SigningKey key(src.scheme, seed_of(c["seed"]));
      const PublicKey pk = public_key_from_seed(key);
      EXPECT_EQ(to_hex(pk.raw), c["public_key"].get<std::string>());
      const Array32 msg = tagged_hash("sighash", Bytes{1, 2, 3});
      const Bytes sig = sign(key, msg, "HGNU-QB-g9");
      EXPECT_EQ(sig.size(), scheme_info(src.scheme).signature_bytes);
      EXPECT_TRUE(verify_signature(pk, sig, msg, "HGNU-QB-g9"));
      EXPECT_FALSE(verify_signature(pk, sig, msg, "BNHR-NLTFOD-j7"));
      ++checked;
    }
    EXPECT_EQ(checked, 2);
  }
}

TEST(SignDispatch, SlhDsaSignaturesAreDeterministic) {
  const SigningKey key(SignatureScheme::SLH_DSA_SHA2_128S, seed_of(std::string(64, '7')));
  const Array32 msg{};
  EXPECT_EQ(sign(key, msg, "HGNU-QB-g9"), sign(key, msg, "HGNU-QB-g9"));
}

}  // namespace
