/*
 * Pins the byte format of signer requests by holding the decoder and the encoder to the same table
 * of values and hex strings. goldens() supplies one request for each tag from 1 to 13; one test
 * converts them in both directions and another adds a byte that must be refused. The other tests
 * cover the edges: malformed or oversized input, counts exactly at their limit, and values the
 * encoder has to turn down. Errors are mostly compared by their exact text, so rewording one, or
 * detecting it at another point, breaks a test.
 */
#include "signer/request.hpp"

#include <gtest/gtest.h>

#include "vectors.hpp"
#include "wire_fixtures.hpp"

using namespace corvane;
using namespace wire_fixtures;
using corvane::testing::hex_bytes;

namespace {

// Reduces a decode to a string, so a table row can compare it with the expected message. A decode
// that succeeds gives "<decoded>", which matches no expected message and so fails the row instead
// of reading an error that is not there. The kind of the error is checked here for every refusal.
std::string decode_err(const std::string& hex) {
  auto r = decode_request(hex_bytes(hex));
  if (r) return "<decoded>";
  EXPECT_EQ(r.error().kind(), SignerError::Kind::Decode);
  return r.error().message();
}

struct Golden {
  const char* name;
  SignerRequest request;
  std::string hex;
};

// Each hex string is the tag byte followed by the fields in order. Fixed 32-byte values carry no
// length, while lists start with a count: the two signatures {0xaa} and {} become 02, then 01aa,
// then 00.
std::vector<Golden> goldens() {
  using namespace request;
  // Integers are written with the least significant byte first, four bytes for a channel and eight
  // for a number. The same order turns 0xd9b4bef9 in the last entry into f9beb4d9.
  const std::string ch = "07000000";           // channel 7
  const std::string num = "0900000000000000";  // number 9
  return {
      {"get channel public keys", GetChannelPublicKeys{7}, "01" + ch},
      {"get commitment point", GetCommitmentPoint{7, 9}, "02" + ch + num},
      {"revoke holder commitment", RevokeHolderCommitment{7, 9}, "03" + ch + num},
      {"check holder secret", CheckHolderSecret{7, 9, arr(0x5e)}, "04" + ch + num + hex_of(0x5e, 32)},
      {"sign counterparty commitment", SignCounterpartyCommitment{7, setup(), Role::Side1, state(), arr(0x4a)},
       "05" + ch + kSetupHex + "01" + kStateHex + hex_of(0x4a, 32)},
      {"sign holder commitment", SignHolderCommitment{7, setup(), Role::Side0, state()},
       "06" + ch + kSetupHex + "00" + kStateHex},
      {"sign funding spend (splice)", SignFundingSpend{7, setup(), FundingSpendKind::Splice, tx(), {spent()}, {0, 3}},
       "07" + ch + kSetupHex + "01" + kEmbeddedTxHex + kSpentHex +
           "02"
           "00000000"
           "03000000"},
      {"sign gossip", SignGossip{7, arr(0xd1)}, "08" + ch + hex_of(0xd1, 32)},
      {"validate commitment signatures", ValidateCommitmentSignatures{7, setup(), Role::Side1, state(), {{0xaa}, {}}},
       "09" + ch + kSetupHex + "01" + kStateHex +
           "02"
           "01aa"
           "00"},
      {"validate counterparty revocation", ValidateCounterpartyRevocation{7, 9, arr(0x5f)},
       "0a" + ch + num + hex_of(0x5f, 32)},
      {"get wallet lock", GetWalletLock{1, 19},
       "0b"
       "01000000"
       "13000000"},
      {"get public key", GetPublicKey{KeyRef{KeyRef::ChannelKey{7, 3}}},
       "0c"
       "00" +
           ch + "03"},
      {"sign onchain spend",
       SignOnchainSpend{
           tx(), {spent()}, 0xd9b4bef9, {{KeyRef{KeyRef::WalletKey{0, 2}}, KeyRef{KeyRef::ChannelKey{7, 0}}}, {}}},
       "0d" + kEmbeddedTxHex + kSpentHex +
           "f9beb4d9"
           "02"
           "02"
           "01"
           "00000000"
           "02000000"
           "00" +
           ch +
           "00"
           "00"},
  };
}

TEST(SignerRequest, GoldenBytesBothWays) {
  for (const auto& g : goldens()) {
    SCOPED_TRACE(g.name);
    auto dec = decode_request(hex_bytes(g.hex));
    ASSERT_TRUE(dec) << dec.error();
    EXPECT_EQ(*dec, g.request);
    // The tag worked out from the decoded value has to equal the first byte on the wire, so the
    // order of the variant and the wire tags cannot drift apart.
    EXPECT_EQ(request_tag(*dec), hex_bytes(g.hex)[0]);
    auto enc = encode_request(g.request);
    ASSERT_TRUE(enc) << enc.error();
    EXPECT_EQ(to_hex(*enc), g.hex);
  }
}

TEST(SignerRequest, TrailingByteRefusedForEveryKind) {
  for (const auto& g : goldens()) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(decode_err(g.hex + "00"), "trailing bytes in signer request");
  }
}

TEST(SignerRequest, DecodeRefusals) {
  const std::string ch = "07000000";
  // Three eight-byte values, 5, 700 and 300, that come before the HTLC count in a commitment
  // state. The byte appended after them is therefore the count: 3d is 61, one over the limit, and
  // 01 lets a single HTLC begin so that its offerer can be wrong.
  const std::string state_head =
      "0500000000000000"
      "bc02000000000000"
      "2c01000000000000";
  // A count or length is checked before its elements are read: fe01004000 announces 4,194,305
  // bytes with none following, and the error is the limit, not a truncation. Offsets count from
  // the tag byte. In the row with 10,000 spent outputs, 1 tag byte, 101 for the embedded
  // transaction, 3 for the count and 42 for the one output present put the next read at 147.
  struct Case {
    const char* name;
    std::string hex;
    std::string error;
  } cases[] = {
      {"empty", "", "truncated: need 1 bytes at offset 0"},
      {"tag 0", "00", "unknown signer request 0"},
      {"tag 14", "0e07000000", "unknown signer request 14"},
      {"short channel", "010700", "truncated: need 4 bytes at offset 1"},
      {"bad role", "06" + ch + kSetupHex + "02" + kStateHex, "bad role 2"},
      {"bad htlc offerer",
       "06" + ch + kSetupHex + "00" + state_head +
           "01"
           "0100000000000000"
           "02",
       "bad role 2"},
      {"61 htlcs", "06" + ch + kSetupHex + "00" + state_head + "3d", "varint 61 exceeds limit 60"},
      {"funding spend kind 2", "07" + ch + kSetupHex + "02" + kEmbeddedTxHex, "bad funding spend"},
      {"embedded transaction with a byte to spare",
       "07" + ch + kSetupHex +
           "00"
           "65" +
           kTxHex + "00",
       "1 trailing bytes"},
      {"embedded transaction over 4 MiB",
       "0d"
       "fe01004000",
       "varint 4194305 exceeds limit 4194304"},
      {"embedded transaction, non-minimal length",
       "0d"
       "fd6400" +
           kTxHex,
       "non-minimal varint"},
      {"10,001 spent outputs", "0d" + kEmbeddedTxHex + "fd1127", "varint 10001 exceeds limit 10000"},
      {"spent outputs stop at the first missing", "0d" + kEmbeddedTxHex + "fd1027" + kSpentHex.substr(2),
       "truncated: need 32 bytes at offset 147"},
      {"10,001 input indices", "07" + ch + kSetupHex + "00" + kEmbeddedTxHex + kSpentHex + "fd1127",
       "varint 10001 exceeds limit 10000"},
      {"10,001 key lists",
       "0d" + kEmbeddedTxHex + kSpentHex +
           "f9beb4d9"
           "fd1127",
       "varint 10001 exceeds limit 10000"},
      {"17 keys for one input",
       "0d" + kEmbeddedTxHex + kSpentHex +
           "f9beb4d9"
           "01"
           "11",
       "varint 17 exceeds limit 16"},
      {"bad key ref",
       "0c"
       "02",
       "bad key ref"},
      {"bad channel key slot",
       "0c"
       "00" +
           ch + "05",
       "bad channel key"},
      {"10,001 signatures", "09" + ch + kSetupHex + "01" + kStateHex + "fd1127", "varint 10001 exceeds limit 10000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_err(c.hex), c.error);
  }
}

TEST(SignerRequest, CountLimitsAcceptTheLimitItself) {
  // 10,000 input indices.
  Bytes funding = hex_bytes(
      "07"
      "07000000" +
      kSetupHex + "00" + kEmbeddedTxHex + kSpentHex + "fd1027");
  // Appends 40,000 raw bytes, four for each announced index, so every index reads as 0x01010101.
  // The indices are the last field, so the body ends exactly where the decoder stops.
  funding.resize(funding.size() + 4 * 10000, 0x01);
  auto f = decode_request(funding);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(std::get<request::SignFundingSpend>(*f).input_indices.size(), 10000u);

  // 16 key references for one input.
  std::string spend = "0d" + kEmbeddedTxHex + kSpentHex +
                      "f9beb4d9"
                      "01"
                      "10";
  // Each reference takes nine bytes: the wallet key tag 01, then 0 and 5 as four-byte integers.
  // The count before them, 10 in hex, is 16.
  for (int i = 0; i < 16; ++i)
    spend +=
        "01"
        "00000000"
        "05000000";
  auto s = decode_request(hex_bytes(spend));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(std::get<request::SignOnchainSpend>(*s).key_lists.at(0).size(), 16u);
}

// The encoder reports these as Rejected with the code "signer-error", whereas the decoder uses the
// Decode kind, so a caller can tell a value that cannot be sent from bytes that cannot be read.
TEST(SignerRequest, EncoderRefusesWhatTheDecoderMustRefuse) {
  using namespace request;
  CommitmentState crowded = state();
  // Copies the first HTLC into the new places, so only the count is wrong. The fixture state must
  // hold at least one HTLC for this.
  crowded.htlcs.resize(61, crowded.htlcs[0]);
  Transaction unsigned_tx = tx();
  // Leaves a transaction with inputs but no witnesses. The two counts must agree before it can be
  // serialized, so the encoder has to pass that failure on.
  unsigned_tx.witnesses.clear();
  std::vector<KeyRef> seventeen(17, KeyRef{KeyRef::WalletKey{0, 0}});
  struct Case {
    const char* name;
    SignerRequest request;
    const char* error;
  } cases[] = {
      {"61 htlcs", SignHolderCommitment{1, setup(), Role::Side0, crowded}, "htlc count 61 exceeds limit 60"},
      {"channel key slot 5", GetPublicKey{KeyRef{KeyRef::ChannelKey{1, 5}}}, "channel key slot 5 exceeds limit 4"},
      {"17 keys", SignOnchainSpend{tx(), {}, 0, {seventeen}}, "key count 17 exceeds limit 16"},
      {"10,001 input indices",
       SignFundingSpend{1, setup(), FundingSpendKind::MutualClose, tx(), {}, std::vector<std::uint32_t>(10001)},
       "input index count 10001 exceeds limit 10000"},
      {"10,001 spent outputs", SignOnchainSpend{tx(), std::vector<TxOutput>(10001), 0, {}},
       "spent output count 10001 exceeds limit 10000"},
      {"signature over 1 MiB", ValidateCommitmentSignatures{1, setup(), Role::Side0, state(), {Bytes(1048577)}},
       "signature length 1048577 exceeds limit 1048576"},
      {"transaction without its witnesses", SignOnchainSpend{unsigned_tx, {}, 0, {}},
       "witness count must equal input count to serialize"},
      {"body over 8 MiB",
       ValidateCommitmentSignatures{1, setup(), Role::Side0, state(), std::vector<Bytes>(8, Bytes(1048576))}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = encode_request(c.request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SignerError::Kind::Rejected);
    EXPECT_EQ(r.error().code(), "signer-error");
    // Only the body over 8 MiB has no fixed text. Its eight signatures are each exactly at their
    // own limit of 1,048,576 bytes and add up to 8,388,608, so the fields around them push the
    // body over. The reported length depends on the size of the fixtures, hence the check of just
    // the start and the end of the message.
    if (c.error) {
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      EXPECT_TRUE(r.error().message().starts_with("request body length ")) << r.error().message();
      EXPECT_TRUE(r.error().message().ends_with(" exceeds limit 8388608")) << r.error().message();
    }
  }
}

}  // namespace
