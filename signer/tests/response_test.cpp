/*
 * Pins the byte format of signer responses and the largest reply that may be encoded. A table of
 * values and hex strings is encoded, compared, decoded again and then tried with a byte too many.
 * A second table feeds malformed replies to the decoder, and the last test works at the 8 MiB
 * boundary, where the reported length has to be exact to the byte.
 */
#include "signer/response.hpp"

#include <gtest/gtest.h>

#include "vectors.hpp"
#include "wire_fixtures.hpp"

using namespace corvane;
using namespace wire_fixtures;
using corvane::testing::hex_bytes;

namespace {

struct Golden {
  const char* name;
  SignerResponse response;
  std::string hex;
};

std::vector<Golden> goldens() {
  using namespace response;
  // The lock data is 33 bytes, 01 and then 32 bytes of 0x3c, which is why the wallet lock entry
  // below has the length 21 in hex after its kind byte.
  Lock wallet{LockKind::pubkey_hash(), hex_bytes("01" + hex_of(0x3c, 32))};
  return {
      {"keys", Keys{keys(0x10)}, "01" + keys_hex(0x10)},
      {"point", Point{arr(0x9a)}, "02" + hex_of(0x9a, 32)},
      {"flag true", Flag{true}, "0301"},
      {"flag false", Flag{false}, "0300"},
      {"signatures", Signatures{{{0xaa, 0xbb}, {}}},
       "04"
       "02"
       "02aabb"
       "00"},
      {"no signatures", Signatures{}, "0400"},
      {"bytes", response::Bytes{{0x01, 0x02, 0x03}}, "0503010203"},
      {"wallet lock", WalletLock{wallet},
       "06"
       "01"
       "21"
       "01" +
           hex_of(0x3c, 32)},
      {"key signatures", KeySignatures{{{KeySignature{slh(0x42), {0xcd}}}, {}}},
       "07"
       "02"
       "01" +
           slh_hex(0x42) +
           "01cd"
           "00"},
      {"ok", Ok{}, "08"},
      {"rejected", Rejected{"signer-error", "x"},
       "09"
       "0c"
       "7369676e65722d6572726f72"
       "01"
       "78"},
  };
}

TEST(SignerResponse, GoldenBytesBothWays) {
  for (const auto& g : goldens()) {
    SCOPED_TRACE(g.name);
    auto enc = encode_response(g.response);
    ASSERT_TRUE(enc) << enc.error();
    EXPECT_EQ(to_hex(*enc), g.hex);
    auto dec = decode_response(*enc);
    ASSERT_TRUE(dec) << dec.error();
    EXPECT_EQ(*dec, g.response);
    // The bytes entry matters here: its payload has a length of its own, so an added byte is left
    // over and refused instead of becoming part of the payload.
    auto extra = decode_response(hex_bytes(g.hex + "00"));
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error(), SignerError::decode("trailing bytes in signer response"));
  }
}

TEST(SignerResponse, DecodeRefusals) {
  // Rows are cut off right after the fault where possible. In 0904 the tag and the length take
  // offsets 0 and 1, so the four missing bytes are reported at offset 2. In the key signature row,
  // 21 is the key length of 33 and 11 is the scheme byte that is refused.
  struct Case {
    std::string hex;
    const char* error;
  } cases[] = {
      {"", "truncated: need 1 bytes at offset 0"},
      {"00", "unknown signer response 0"},
      {"0a", "unknown signer response 10"},
      {"0302", "bad flag 2"},
      {"0904", "truncated: need 4 bytes at offset 2"},
      {"0901ff00", "invalid utf-8"},
      {"0604"
       "00",
       "unknown lock kind 4"},
      {"07"
       "01"
       "01"
       "2111" +
           hex_of(0, 32) + "00",
       "unknown signature scheme 0x11"},
      {"05fd0300"
       "010203",
       "non-minimal varint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto r = decode_response(hex_bytes(c.hex));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SignerError::decode(c.error));
  }
}

// A reply body may be 8 MiB; the tag and the 5-byte length leave 8,388,602
// bytes for the payload of a Bytes response.
TEST(SignerResponse, EncoderRefusesAReplyTheFrameCannotCarry) {
  auto fits = encode_response(response::Bytes{Bytes(8388602, 0x11)});
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->size(), 8388608u);

  // One byte more: 1 for the tag, 5 for the length and 8,388,603 of payload make 8,388,609.
  auto over = encode_response(response::Bytes{Bytes(8388603, 0x11)});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), SignerError::rejected("signer-error", "response length 8388609 exceeds limit 8388608"));

  // The size of a nested list is worked out exactly too: 2 inputs of 2 pairs
  // of an SLH key (34 bytes) and a 2 MiB signature (5 + 2,097,152 bytes).
  response::KeySignatures many;
  // One pair takes 34 + 5 + 2,097,152 = 2,097,191 bytes. Two pairs and their count byte make
  // 4,194,383 for an input; two inputs, their count byte and the tag make 8,388,768.
  many.inputs.assign(2, std::vector<response::KeySignature>(2, {slh(1), Bytes(2097152)}));
  auto big = encode_response(many);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "response length 8388768 exceeds limit 8388608");
}

}  // namespace
