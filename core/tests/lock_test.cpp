/*
 * Pins the wire form of locks: a kind byte, a length, then the payload. Hex goes through
 * decode_hex into decode_lock, and the outcome is either an exact refusal text or a lock that
 * encodes back to the same bytes. The remaining tests cover which kind bytes can exist and how a
 * public key becomes a lock.
 */
#include "core/lock.hpp"

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "vectors.hpp"

using namespace corvane;
using corvane::testing::hex_bytes;

namespace {

// The position is stored whether or not decoding succeeded, so a test can see how far a refused
// input was read.
DecodeResult<Lock> decode_hex(const std::string& hex, std::size_t* consumed = nullptr) {
  Bytes b = hex_bytes(hex);
  Reader r(b);
  auto out = decode_lock(r);
  if (consumed) *consumed = r.position();
  return out;
}

// Gives the hex of a 33-byte payload, the chosen first byte and then 32 bytes of 0xaa. It follows
// the length byte 0x21, which is 33.
std::string h33(std::uint8_t first) { return to_hex(Bytes{first}) + std::string(64, 'a'); }

// A length above the kind's limit is refused as a varint before the payload is looked at: 0x22 is
// 34, over 33. A length within the limit but wrong, such as 0x20, gets the payload message
// instead. A zero mask is refused for kind 02 but accepted for 03.
TEST(Lock, RefusalsAndAcceptances) {
  struct Case {
    std::string hex;
    std::string error;  // empty: decodes
  } cases[] = {
      {"00"
       "00",
       ""},
      {"00"
       "51" +
           std::string(162, '0'),
       "varint 81 exceeds limit 80"},
      {"01"
       "21" +
           h33(1),
       ""},
      {"01"
       "21" +
           h33(3),
       ""},  // FN-DSA-512 is a known scheme here
      {"01"
       "21" +
           h33(4),
       "unknown signature scheme 0x04"},
      {"01"
       "20" +
           std::string(64, 'a'),
       "pubkey-hash lock payload must be 33 bytes"},
      {"02"
       "21" +
           h33(0),
       "invalid scheme mask 0x00"},
      {"02"
       "21" +
           h33(4),
       ""},
      {"02"
       "21" +
           h33(0x10),
       "invalid scheme mask 0x10"},
      {"02"
       "05"
       "0100000000",
       "multisig lock payload must be 33 bytes"},
      {"03"
       "21" +
           h33(0),
       ""},
      {"03"
       "21" +
           h33(0x80),
       "invalid scheme mask 0x80"},
      {"03"
       "00",
       "policy lock payload must be 33 bytes"},
      {"03"
       "22" +
           h33(0) + "00",
       "varint 34 exceeds limit 33"},
      {"7f"
       "01"
       "ff",
       ""},
      {"10"
       "00",
       "reserved-kind payload must be 1..64 bytes"},
      {"10"
       "41",
       "varint 65 exceeds limit 64"},
      {"", "truncated: need 1 bytes at offset 0"},
      {"01"
       "21"
       "01",
       "truncated: need 33 bytes at offset 2"},
  };
  for (const auto& c : cases) {
    auto r = decode_hex(c.hex);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.hex << ": " << r.error().message();
      Bytes again;
      encode_lock(*r, again);
      EXPECT_EQ(to_hex(again), c.hex);
    } else {
      ASSERT_FALSE(r) << c.hex;
      EXPECT_EQ(r.error().message(), c.error) << c.hex;
    }
  }
}

TEST(Lock, UnknownKindsConsumeNoPayload) {
  // 4 and 15 are the ends of the gap between the defined and the reserved kinds, and 128 is the
  // first value above the reserved ones. The trailing 01ff would read as a length and payload, so
  // a position of 1 proves that neither was touched.
  for (int kind : {4, 15, 128, 200, 255}) {
    std::size_t used = 0;
    auto r = decode_hex(to_hex(Bytes{static_cast<std::uint8_t>(kind)}) + "01ff", &used);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unknown lock kind " + std::to_string(kind));
    EXPECT_EQ(used, 1u);
  }
}

TEST(Lock, KindIsClosed) {
  EXPECT_FALSE(LockKind::from_byte(4));
  EXPECT_FALSE(LockKind::from_byte(128));
  // A reserved kind cannot be made from the number of a defined one.
  EXPECT_FALSE(LockKind::reserved(3));
  EXPECT_EQ(LockKind::from_byte(16)->byte(), 16);
  EXPECT_TRUE(LockKind::from_byte(16)->is_reserved());
  EXPECT_FALSE(LockKind::policy().is_reserved());
}

TEST(Lock, PubkeyHashLockCommitsToWireForm) {
  PublicKey key{SignatureScheme::SLH_DSA_SHA2_128S, Bytes(32, 7)};
  Lock lock = pubkey_hash_lock(key);
  EXPECT_EQ(lock.kind, LockKind::pubkey_hash());
  ASSERT_EQ(lock.payload.size(), 33u);
  EXPECT_EQ(lock.payload[0], 16);
  // The hash covers the encoded key, not the raw 32 bytes. The length assertion above must come
  // first, because the comparison reads 32 bytes after the scheme byte.
  Array32 h = tagged_hash("pubkey", encode_public_key(key));
  EXPECT_TRUE(std::equal(h.begin(), h.end(), lock.payload.begin() + 1));
  Bytes enc;
  encode_lock(lock, enc);
  Reader r(enc);
  auto back = decode_lock(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, lock);
}

}  // namespace
