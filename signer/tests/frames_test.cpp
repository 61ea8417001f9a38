/*
 * Pins the byte layout and the refusals of signer link frames, and the digest of the auth
 * transcript. One table of hand-written frames drives both the two-way golden test and the
 * trailing-byte test, so a new kind added to that table is covered by both. Size limits are
 * checked from two sides: raw bytes built by hand go to the decoder, and oversized frame values go
 * to the encoder. Error texts are compared exactly, so rewording one breaks these tests. The tests
 * share no mutable state and can run in any order.
 */
#include "signer/frames.hpp"

#include <gtest/gtest.h>

#include "vectors.hpp"

using namespace corvane;
using corvane::testing::hex_bytes;

namespace {

// Parentheses select the count-and-value constructor; braces would be read as a list of two bytes.
Bytes rep(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

Array32 arr(std::uint8_t b) {
  Array32 a;
  a.fill(b);
  return a;
}

// Turns a decode result into text that can be compared. If the message decodes after all, the
// marker is returned, so the comparison fails with a readable value and error() is not called on a
// success.
std::string err(ByteView message) {
  auto r = decode_frame(message);
  return r ? std::string("<decoded>") : r.error().message();
}

// Hand-assembled bytes for one small frame of each kind.
struct Golden {
  const char* name;
  LinkFrame frame;
  std::string hex;
};

// Integers travel little-endian: request id 0x0102030405060708 is written 0807060504030201, and
// its eight distinct bytes would expose a swapped order. Variable fields carry a length first, so
// {0xaa, 0xbb} becomes 02aabb and an empty backup body is the single byte 00.
std::vector<Golden> goldens() {
  return {
      {"challenge", frame::Challenge{arr(0x11), {0xaa, 0xbb}, {0xcc}, 0x01020304},
       "01" + std::string(64, '1') + "02aabb" + "01cc" + "04030201"},
      {"auth_reply", frame::AuthReply{{0xaa}, {0xbb, 0xcc}}, "0201aa02bbcc"},
      {"request", frame::Request{0x0102030405060708ull, {0x0a, 0x0b}},
       "03080706050403020102"
       "0a0b"},
      {"reply_ok", frame::Reply{7, {0x08}}, "0407000000000000000108"},
      {"backup_empty", frame::Backup{1, {}}, "05010000000000000000"},
      {"restore_backup", frame::RestoreBackup{~0ull, {0xee}}, "06ffffffffffffffff01ee"},
      {"approval", frame::ApprovalFrame{2, {0xa1, 0xa2}, {0x51}}, "07020000000000000002a1a20151"},
  };
}

TEST(LinkFrame, GoldenBytesBothWays) {
  for (const auto& g : goldens()) {
    SCOPED_TRACE(g.name);
    auto enc = encode_frame(g.frame);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(enc) << enc.error();
    EXPECT_EQ(to_hex(*enc), g.hex);
    auto dec = decode_frame(hex_bytes(g.hex));
    ASSERT_TRUE(dec) << dec.error();
    EXPECT_EQ(*dec, g.frame);
    // The tag reported for a decoded frame must be the first byte on the wire.
    EXPECT_EQ(frame_tag(*dec), hex_bytes(g.hex)[0]);
  }
}

TEST(LinkFrame, TrailingByteRefusedForEveryKind) {
  for (const auto& g : goldens()) {
    SCOPED_TRACE(g.name);
    // The golden frame is already complete, so the extra zero byte belongs to no field and must
    // not be silently ignored.
    Bytes b = hex_bytes(g.hex + "00");
    EXPECT_EQ(err(b), "trailing bytes in signer frame");
  }
}

TEST(LinkFrame, DecodeRefusals) {
  // Offsets count from the tag byte. A body length sits at offset 9 (1 tag + 8 id bytes), and the
  // challenge's last integer at 35 (1 + 32 nonce + 2 empty lengths). In the first non-minimal case
  // fd0500 spells 5 in three bytes and five body bytes do follow, so only the spelling of the
  // length can cause the refusal.
  struct Case {
    const char* name;
    std::string hex;
    const char* error;
  } cases[] = {
      {"empty", "", "truncated: need 1 bytes at offset 0"},
      {"tag 0", "00", "unknown signer frame 0"},
      {"tag 8", "08", "unknown signer frame 8"},
      {"tag 255", "ff0000", "unknown signer frame 255"},
      {"short id", "0301", "truncated: need 8 bytes at offset 1"},
      {"missing body length", "030100000000000000", "truncated: need 1 bytes at offset 9"},
      {"body shorter than its length", "03010000000000000003aabb", "truncated: need 3 bytes at offset 10"},
      {"non-minimal body length",
       "040700000000000000fd0500"
       "0102030405",
       "non-minimal varint"},
      {"non-minimal 5-byte length",
       "02fe"
       "ffff0000",
       "non-minimal varint"},
      {"challenge short nonce", "01" + std::string(62, '0'), "truncated: need 32 bytes at offset 1"},
      {"challenge missing bound value",
       "01" + std::string(64, '0') +
           "0000"
           "010203",
       "truncated: need 4 bytes at offset 35"},
      {"approval signature missing", "07020000000000000001aa", "truncated: need 1 bytes at offset 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(err(hex_bytes(c.hex)), c.error);
  }
}

// Each limited field at its limit decodes; a length one above is refused on
// the length alone, before any of the bytes it announces is looked at.
TEST(LinkFrame, LimitEdges) {
  // Builds prefix, varint length n, then n filler bytes if asked for, then the suffix. Without
  // fill the message stops right after the length.
  auto with_len = [](std::string prefix_hex, std::uint64_t n, bool fill, std::string suffix_hex = "") {
    Bytes out = hex_bytes(prefix_hex);
    write_varint(n, out);
    if (fill) out.resize(out.size() + n, 0x5a);
    Bytes tail = hex_bytes(suffix_hex);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  const std::string id = "0900000000000000";
  struct Case {
    const char* name;
    // Tag and the fields before the limited one, ending just where its length belongs. For the
    // auth reply signature, 0200 is the tag and an empty key.
    std::string prefix;
    std::uint64_t limit;
    std::string suffix;  // fields after the limited one
  } cases[] = {
      {"request body", "03" + id, kMaxFrameBodyBytes, ""},
      {"reply body", "04" + id, kMaxFrameBodyBytes, ""},
      {"backup", "05" + id, kMaxSealedBackupBytes, ""},
      {"restore backup", "06" + id, kMaxSealedBackupBytes, ""},
      {"approval", "07" + id, kMaxApprovalBytes, "00"},
      {"approval signature", "07" + id + "00", kMaxFrameKeyBytes, ""},
      {"challenge node key", "01" + std::string(64, '0'), kMaxFrameKeyBytes,
       "00"
       "00000000"},
      {"challenge signature", "01" + std::string(64, '0') + "00", kMaxFrameKeyBytes, "00000000"},
      {"auth reply key", "02", kMaxFrameKeyBytes, "00"},
      {"auth reply signature", "0200", kMaxFrameKeyBytes, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto at = decode_frame(with_len(c.prefix, c.limit, true, c.suffix));
    ASSERT_TRUE(at) << at.error();
    // No body follows this length. A decoder that looked for the bytes first would answer
    // "truncated", so the limit message proves the order of the checks.
    auto over = decode_frame(with_len(c.prefix, c.limit + 1, false));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(),
              "varint " + std::to_string(c.limit + 1) + " exceeds limit " + std::to_string(c.limit));
  }
}

TEST(LinkFrame, EncoderRefusesWhatThePeerMustDrop) {
  struct Case {
    const char* name;
    LinkFrame at_limit;
    LinkFrame over;
    // Written out as literal numbers, unlike the decoder's limit test, which computes its text
    // from the constants. Changing a limit constant therefore fails here, for example when 8388608
    // (8 * 1024 * 1024) no longer matches.
    const char* error;
  } cases[] = {
      {"reply", frame::Reply{1, rep(1, kMaxFrameBodyBytes)}, frame::Reply{1, rep(1, kMaxFrameBodyBytes + 1)},
       "reply body length 8388609 exceeds limit 8388608"},
      {"request", frame::Request{1, rep(1, kMaxFrameBodyBytes)}, frame::Request{1, rep(1, kMaxFrameBodyBytes + 1)},
       "request body length 8388609 exceeds limit 8388608"},
      {"backup", frame::Backup{1, rep(1, kMaxSealedBackupBytes)}, frame::Backup{1, rep(1, kMaxSealedBackupBytes + 1)},
       "sealed backup length 16777217 exceeds limit 16777216"},
      {"restore", frame::RestoreBackup{1, rep(1, kMaxSealedBackupBytes)},
       frame::RestoreBackup{1, rep(1, kMaxSealedBackupBytes + 1)},
       "sealed backup length 16777217 exceeds limit 16777216"},
      {"auth key", frame::AuthReply{rep(1, 8192), {}}, frame::AuthReply{rep(1, 8193), {}},
       "auth reply signer key length 8193 exceeds limit 8192"},
      {"auth signature", frame::AuthReply{{}, rep(1, 8192)}, frame::AuthReply{{}, rep(1, 8193)},
       "auth reply signature length 8193 exceeds limit 8192"},
      {"challenge key", frame::Challenge{{}, rep(1, 8192), {}, 0}, frame::Challenge{{}, rep(1, 8193), {}, 0},
       "challenge node key length 8193 exceeds limit 8192"},
      {"challenge signature", frame::Challenge{{}, {}, rep(1, 8192), 0}, frame::Challenge{{}, {}, rep(1, 8193), 0},
       "challenge node signature length 8193 exceeds limit 8192"},
      {"approval", frame::ApprovalFrame{1, rep(1, 1024), {}}, frame::ApprovalFrame{1, rep(1, 1025), {}},
       "approval length 1025 exceeds limit 1024"},
      {"approval signature", frame::ApprovalFrame{1, {}, rep(1, 8192)}, frame::ApprovalFrame{1, {}, rep(1, 8193)},
       "approval signature length 8193 exceeds limit 8192"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = encode_frame(c.at_limit);
    ASSERT_TRUE(ok) << ok.error();
    // A frame exactly at the limit must also decode, which shows that encoder and decoder agree on
    // the largest size.
    auto back = decode_frame(*ok);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.at_limit);
    auto bad = encode_frame(c.over);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), SignerError::rejected("signer-error", c.error));
  }
}

TEST(AuthTranscript, GoldenDigestAndInputs) {
  Array32 nonce;
  // Bytes 00 to 1f all differ, so reordering the nonce would change the digest.
  for (std::size_t i = 0; i < 32; ++i) nonce[i] = static_cast<std::uint8_t>(i);
  const Array32 node = arr(0xaa);
  // SHA3-256 of 0x18 "CRVN/altkrmh/gcowjb/qveo" "MSZM-JVXQQX-e5" nonce node 04030201.
  EXPECT_EQ(to_hex(auth_transcript(nonce, node, 0x01020304)),
            "66024da193ff343ed0dfad4d5d884d0fba0a288f3e0a63878e7a426b76afc951");
  const Array32 base = auth_transcript(nonce, node, 0x01020304);
  // From here each check alters a single input and keeps the other two, so an input dropped from
  // the hash would show up as an equal digest.
  EXPECT_NE(auth_transcript(nonce, node, 0x01020305), base);
  EXPECT_NE(auth_transcript(arr(0), node, 0x01020304), base);
  EXPECT_NE(auth_transcript(nonce, arr(0xab), 0x01020304), base);
}

}  // namespace
