#include "channels/types.hpp"

#include <gtest/gtest.h>

#include "vectors.hpp"

using namespace corvane;
using corvane::testing::hex_bytes;

namespace {

// A 32-byte SLH-DSA key keeps fixtures short: its length-prefixed wire form is
// 21 10 followed by the key.
PublicKey slh(std::uint8_t fill) { return PublicKey{SignatureScheme::SLH_DSA_SHA2_128S, Bytes(32, fill)}; }
std::string slh_hex(std::uint8_t fill) { return "2110" + to_hex(Bytes(32, fill)); }

ChannelPublicKeys keys(std::uint8_t base) {
  return {slh(base), slh(base + 1), slh(base + 2), slh(base + 3), slh(base + 4)};
}
std::string keys_hex(std::uint8_t base) {
  std::string s;
  for (int i = 0; i < 5; ++i) s += slh_hex(static_cast<std::uint8_t>(base + i));
  return s;
}

Array32 arr(std::uint8_t b) {
  Array32 a;
  a.fill(b);
  return a;
}

template <class F>
std::string fails(std::string hex, F decode) {
  Bytes b = hex_bytes(hex);
  Reader rd(b);
  auto r = decode(rd);
  if (r) return "<decoded>";
  EXPECT_EQ(r.error().kind(), SignerError::Kind::Decode);
  return r.error().message();
}

const std::string kOutpointHex = std::string(64, 'c') + "05000000";

std::string setup_hex(const std::string& reserve) {
  return "0a0b0c0d"                                              // network magic 0x0d0c0b0a
         + std::string(64, '0')                                  // native asset
         + "40420f0000000000"                                    // value 1,000,000
         + kOutpointHex                                          // funding outpoint
         + reserve                                               // flag and optional outpoint
         + keys_hex(0x10) + keys_hex(0x20) + "a086010000000000"  // side 1 opening balance 100,000
         +
         "90000000"
         "06000000";  // delays 144 and 6
}

ChannelSetup setup(std::optional<OutPoint> reserve) {
  ChannelSetup s;
  s.network_magic = 0x0d0c0b0a;
  s.value = 1000000;
  s.funding_outpoint = {arr(0xcc), 5};
  s.reserve_outpoint = reserve;
  s.keys = {keys(0x10), keys(0x20)};
  s.side1_opening_balance = 100000;
  s.delays = {144, 6};
  return s;
}

TEST(ChannelSetup, GoldenBytesWithAndWithoutReserve) {
  struct Case {
    std::string hex;
    ChannelSetup value;
  } cases[] = {
      {setup_hex("00"), setup(std::nullopt)},
      {setup_hex("01" + std::string(64, 'd') + "01000000"), setup(OutPoint{arr(0xdd), 1})},
  };
  for (const auto& c : cases) {
    Bytes b = hex_bytes(c.hex);
    Reader rd(b);
    auto r = decode_channel_setup(rd);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.value);
    EXPECT_TRUE(rd.at_end());
    Bytes out;
    encode_channel_setup(out, c.value);
    EXPECT_EQ(to_hex(out), c.hex);
  }
}

TEST(ChannelSetup, Refusals) {
  auto dec = [](Reader& rd) { return decode_channel_setup(rd); };
  // The flag is judged before anything after it, so nothing needs to follow.
  EXPECT_EQ(fails(setup_hex("02").substr(0, 2 * (4 + 32 + 8 + 36 + 1)), dec), "bad reserve flag");
  // Flag 1 reads a 36-byte outpoint where flag 0 reads the first key's length.
  const std::string before_flag = setup_hex("00").substr(0, 2 * 80);
  EXPECT_EQ(fails(before_flag + "01", dec), "truncated: need 32 bytes at offset 81");
  EXPECT_EQ(fails(before_flag + "00", dec), "truncated: need 1 bytes at offset 81");
  // A key length over the limit is refused before its bytes are wanted.
  std::string head = setup_hex("00").substr(0, 2 * (4 + 32 + 8 + 36 + 1));
  EXPECT_EQ(fails(head + "fd0120", dec), "varint 8193 exceeds limit 8192");
  // At the limit the length passes and the key itself is judged.
  std::string at_limit = head + "fd0020" + "01" + std::string(2 * 8191, '0');
  EXPECT_EQ(fails(at_limit, dec), "ML_DSA_65 public key must be 1952 bytes");
  EXPECT_EQ(fails(head + "2111" + std::string(64, '0'), dec), "unknown signature scheme 0x11");
  EXPECT_EQ(fails(head + "fd2100" + std::string(66, '0'), dec), "non-minimal varint");
}

TEST(ChannelSetup, EndingWhereTheSetupBeginsReportsThatPosition) {
  Bytes b = hex_bytes("0102030405");
  Reader rd(b);
  ASSERT_TRUE(rd.read_bytes(5));
  auto r = decode_channel_setup(rd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SignerError::decode("truncated: need 4 bytes at offset 5"));
}

TEST(ChannelPublicKeys, RoundTripAndPosition) {
  // One ML-DSA-65 key among the small ones: its length needs the 3-byte form.
  ChannelPublicKeys k = keys(1);
  k.revocation_key = PublicKey{SignatureScheme::ML_DSA_65, Bytes(1952, 7)};
  Bytes out;
  encode_channel_public_keys(out, k);
  ASSERT_EQ(out.size(), 4 * 34 + 3 + 1953u);
  EXPECT_EQ(to_hex(ByteView(out).subspan(3 * 34, 4)), "fda10701");
  out.push_back(0x99);
  Reader rd(out);
  auto r = decode_channel_public_keys(rd);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, k);
  EXPECT_EQ(rd.remaining(), 1u);
}

TEST(Role, OnlyZeroAndOne) {
  EXPECT_EQ(*decode_role(0), Role::Side0);
  EXPECT_EQ(*decode_role(1), Role::Side1);
  for (std::uint8_t b : {2, 255}) {
    auto r = decode_role(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SignerError::decode("bad role " + std::to_string(b)));
  }
}

const std::string kHtlcHex =
    "0300000000000000"      // id 3
    "01"                    // offered by side 1
    "e803000000000000"      // amount 1,000
    + std::string(64, 'e')  // payment hash
    + "10270000";           // expiry 10,000
const Htlc kHtlc{3, Role::Side1, 1000, arr(0xee), 10000};

TEST(CommitmentState, GoldenBytes) {
  const std::string hex =
      "2a00000000000000"
      "6400000000000000"
      "c800000000000000"
      "02" +
      kHtlcHex + kHtlcHex;
  CommitmentState s{42, {100, 200}, {kHtlc, kHtlc}};
  Bytes out;
  encode_commitment_state(out, s);
  EXPECT_EQ(to_hex(out), hex);
  Bytes b = hex_bytes(hex);
  Reader rd(b);
  auto r = decode_commitment_state(rd);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, s);
  EXPECT_TRUE(rd.at_end());
}

TEST(CommitmentState, HtlcCountEdges) {
  const std::string head = std::string(48, '0');
  auto dec = [](Reader& rd) { return decode_commitment_state(rd); };
  Bytes none = hex_bytes(head + "00");
  Reader rd(none);
  auto empty = decode_commitment_state(rd);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->htlcs.empty());

  std::string sixty = head + "3c";
  for (int i = 0; i < 60; ++i) sixty += kHtlcHex;
  Bytes b = hex_bytes(sixty);
  Reader rd60(b);
  auto full = decode_commitment_state(rd60);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->htlcs.size(), 60u);

  // Refused on the count, with no HTLC bytes present at all.
  EXPECT_EQ(fails(head + "3d", dec), "varint 61 exceeds limit 60");
  EXPECT_EQ(fails(head + "fd3c00", dec), "non-minimal varint");
  // A count of 60 over one HTLC stops at the second.
  EXPECT_EQ(fails(head + "3c" + kHtlcHex, dec), "truncated: need 8 bytes at offset 78");
}

TEST(Htlc, OffererJudgedBeforeAmountIsRead) {
  auto dec = [](Reader& rd) { return decode_htlc(rd); };
  EXPECT_EQ(fails("0300000000000000"
                  "02",
                  dec),
            "bad role 2");
  EXPECT_EQ(fails("0300000000000000"
                  "01",
                  dec),
            "truncated: need 8 bytes at offset 9");
}

TEST(KeyRef, Forms) {
  struct Case {
    std::string hex;
    KeyRef ref;
  } ok[] = {
      {"00"
       "07000000"
       "04",
       KeyRef{KeyRef::ChannelKey{7, 4}}},
      {"00"
       "ffffffff"
       "00",
       KeyRef{KeyRef::ChannelKey{0xffffffff, 0}}},
      {"01"
       "01000000"
       "13000000",
       KeyRef{KeyRef::WalletKey{1, 19}}},
      {"01"
       "00000080"
       "ffffffff",
       KeyRef{KeyRef::WalletKey{0x80000000, 0xffffffff}}},
  };
  for (const auto& c : ok) {
    Bytes b = hex_bytes(c.hex);
    Reader rd(b);
    auto r = decode_key_ref(rd);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.ref);
    EXPECT_TRUE(rd.at_end());
    Bytes out;
    encode_key_ref(out, c.ref);
    EXPECT_EQ(to_hex(out), c.hex);
  }
  auto dec = [](Reader& rd) { return decode_key_ref(rd); };
  EXPECT_EQ(fails("02", dec), "bad key ref");  // nothing after the tag is wanted
  EXPECT_EQ(fails("ff", dec), "bad key ref");
  EXPECT_EQ(fails("00"
                  "07000000"
                  "05",
                  dec),
            "bad channel key");
  EXPECT_EQ(fails("00"
                  "070000",
                  dec),
            "truncated: need 4 bytes at offset 1");
  EXPECT_EQ(fails("01"
                  "00000000"
                  "00",
                  dec),
            "truncated: need 4 bytes at offset 5");
}

TEST(Lists, GivenCountsStopAtTheFirstBadOrMissingElement) {
  Bytes b = hex_bytes(
      "000100000002"
      "02");
  Reader rd(b);
  auto refs = decode_key_ref_list(rd, 3);
  ASSERT_FALSE(refs);
  EXPECT_EQ(refs.error().message(), "bad key ref");

  Bytes u = hex_bytes(
      "01000000"
      "02000000"
      "0300");
  Reader ru(u);
  auto two = decode_u32_list(ru, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<std::uint32_t>{1, 2}));
  // A declared count of 2^64 - 1 costs only the elements that are present.
  auto huge = decode_u32_list(ru, ~0ull);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "truncated: need 4 bytes at offset 8");
}

TEST(SignatureList, LimitsAndShortBodies) {
  auto dec = [](Reader& rd) { return decode_signature_list(rd); };
  Bytes b = hex_bytes(
      "03"
      "0111"
      "00"
      "022233");
  Reader rd(b);
  auto sigs = decode_signature_list(rd);
  ASSERT_TRUE(sigs) << sigs.error();
  EXPECT_EQ(*sigs, (std::vector<Bytes>{{0x11}, {}, {0x22, 0x33}}));

  EXPECT_EQ(fails("fd1127", dec), "varint 10001 exceeds limit 10000");
  // 10,000 declared, three present: the fourth is missing.
  EXPECT_EQ(fails("fd1027"
                  "0111"
                  "00"
                  "022233",
                  dec),
            "truncated: need 1 bytes at offset 9");
  EXPECT_EQ(fails("01"
                  "fe01001000",
                  dec),
            "varint 1048577 exceeds limit 1048576");

  Bytes count_limit = hex_bytes("fd1027");
  count_limit.resize(count_limit.size() + 10000, 0);  // 10,000 empty signatures
  Reader rl(count_limit);
  auto many = decode_signature_list(rl);
  ASSERT_TRUE(many) << many.error();
  EXPECT_EQ(many->size(), 10000u);

  Bytes big = hex_bytes(
      "01"
      "fe00001000");
  big.resize(big.size() + 1048576, 0xab);
  Reader rb(big);
  auto one = decode_signature_list(rb);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ((*one)[0].size(), 1048576u);
}

TEST(FixedWidth, HashNonceMagicOutpoint) {
  Bytes b = hex_bytes(std::string(64, 'a') + "000102030405060708090a0b0c0d0e0f" + "d9b4bef9" + kOutpointHex);
  Reader rd(b);
  EXPECT_EQ(*read_hash32(rd), arr(0xaa));
  auto n = read_nonce16(rd);
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)[15], 0x0f);
  EXPECT_EQ(*read_magic(rd), 0xf9beb4d9u);
  auto o = decode_outpoint(rd);
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, (OutPoint{arr(0xcc), 5}));
  EXPECT_TRUE(rd.at_end());
  auto missing = read_nonce16(rd);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "truncated: need 16 bytes at offset 88");
}

}  // namespace
