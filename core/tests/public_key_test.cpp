#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "core/keys.hpp"

using namespace corvane;

namespace {

Bytes wire(std::uint8_t scheme, std::size_t raw_len) {
  Bytes b(1 + raw_len, 0x5a);
  b[0] = scheme;
  return b;
}

TEST(PublicKey, DecodeRefusals) {
  struct Case {
    Bytes input;
    const char* error;
  } cases[] = {
      {{}, "empty public key"},
      {{0x01}, "ML_DSA_65 public key must be 1952 bytes"},
      {wire(0, 32), "unknown signature scheme 0x00"},
      {wire(4, 32), "unknown signature scheme 0x04"},
      {wire(15, 32), "unknown signature scheme 0x0f"},
      {wire(17, 32), "unknown signature scheme 0x11"},
      {wire(255, 32), "unknown signature scheme 0xff"},
      {wire(16, 33), "SLH_DSA_SHA2_128S public key must be 32 bytes"},
      {wire(2, 2591), "ML_DSA_87 public key must be 2592 bytes"},
      {wire(3, 898), "FN_DSA_512 public key must be 897 bytes"},
  };
  for (const auto& c : cases) {
    auto r = decode_public_key(c.input);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(PublicKey, RoundTripEveryScheme) {
  for (auto [scheme, len] : {std::pair{1, 1952}, {2, 2592}, {3, 897}, {16, 32}}) {
    Bytes w = wire(static_cast<std::uint8_t>(scheme), static_cast<std::size_t>(len));
    auto k = decode_public_key(w);
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(static_cast<int>(k->scheme), scheme);
    EXPECT_EQ(encode_public_key(*k), w);
  }
}

TEST(PublicKey, IdentifiersSeparateSchemesAndTags) {
  PublicKey a{SignatureScheme::SLH_DSA_SHA2_128S, Bytes(32, 7)};
  Bytes w = wire(1, 1952);
  PublicKey b = *decode_public_key(w);
  EXPECT_NE(key_id(a), public_key_hash(a));
  EXPECT_EQ(key_id(a), sha3_256(encode_public_key(a)));
  EXPECT_NE(key_id(a), key_id(b));
}

TEST(TaggedHash, PrefixAndSeparation) {
  // "corvane/invoice" becomes the 20-byte tag "CRVN/corvane/invoice": prefix 0x14.
  Bytes manual = {0x14};
  for (char ch : std::string("CRVN/corvane/invoice")) manual.push_back(static_cast<std::uint8_t>(ch));
  manual.push_back(0xab);
  EXPECT_EQ(tagged_hash("corvane/invoice", Bytes{0xab}), sha3_256(manual));
  EXPECT_NE(tagged_hash("txid", {}), tagged_hash("sighash", {}));
  std::string full = "CRVN/txid";
  EXPECT_NE(tagged_hash("txid", {}),
            sha3_256(ByteView(reinterpret_cast<const std::uint8_t*>(full.data()), full.size())));
  EXPECT_EQ(TaggedHasher("txid").update(Bytes{1}).update(Bytes{2, 3}).finish(), tagged_hash("txid", Bytes{1, 2, 3}));
}

}  // namespace
