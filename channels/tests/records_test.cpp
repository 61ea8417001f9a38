/*
 * Pins the byte form of the signer's two kinds of record, one per channel and one for approvals,
 * and checks how a validator loads, versions and announces them. A sample record and its
 * written-out hex are the reference; the loading tests cut or alter the encoded bytes to provoke
 * refusals. State enters a validator through load_records, which does not call the sink, or
 * through a lock, after which touch_records raises versions and hands the encoded records to the
 * sink. The last tests cover own locks and the limits on the approval lists.
 */
#include "channels/records.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "validator_fixture.hpp"
#include "vectors.hpp"

using namespace corvane;
using namespace corvane::testing;

namespace {

// 32-byte SLH-DSA keys keep the golden bytes short: each travels as 21 10
// followed by the key.
PublicKey slh(std::uint8_t fill) { return PublicKey{SignatureScheme::SLH_DSA_SHA2_128S, Bytes(32, fill)}; }
// The fills run from base to base + 4, so the sample's 0x10 to 0x14 and 0x20 to 0x24 are ten
// different keys and a swapped key or side changes the bytes.
ChannelPublicKeys slh_keys(std::uint8_t base) {
  return {slh(base), slh(base + 1), slh(base + 2), slh(base + 3), slh(base + 4)};
}
std::string slh_keys_hex(std::uint8_t base) {
  std::string s;
  for (int i = 0; i < 5; ++i) s += "2110" + to_hex(Bytes(32, static_cast<std::uint8_t>(base + i)));
  return s;
}
std::string rep(std::uint8_t b, std::size_t n = 32) { return to_hex(Bytes(n, b)); }

// The countersigned state and funding stay unset to give the absent form of an optional field,
// while previous_state and holder_signed give the present form. A new value here needs the
// matching change in kSetupHex or kSampleRecordHex.
ChannelRecord sample_record() {
  ChannelRecord r;
  r.role = Role::Side1;
  r.setup.network_magic = 0x0d0c0b0a;
  r.setup.value = 1'000'000;
  r.setup.funding_outpoint = OutPoint{filled(0xcc), 5};
  r.setup.keys = {slh_keys(0x10), slh_keys(0x20)};
  r.setup.side1_opening_balance = 100'000;
  r.setup.delays = {144, 6};
  r.state = CommitmentState{7, {1, 2}, {Htlc{9, Role::Side1, 3, filled(0xab), 500}}};
  r.previous_state = CommitmentState{6, {3, 0}, {}};
  r.counterparty_revocation_hashes = {{7, filled(0x77)}, {6, filled(0x66)}};
  r.next_holder_revocation = 5;
  r.holder_signed = 4;
  r.closing = true;
  return r;
}

// Integers are fixed-width and little-endian: the magic 0x0d0c0b0a becomes 0a0b0c0d, the value
// 1,000,000 is 0xf4240 and becomes 40420f plus five zero bytes, and 100,000 is 0x186a0 and becomes
// a08601 plus five zero bytes. The delays take four bytes each.
const std::string kSetupHex = "0a0b0c0d" + rep(0) + "40420f0000000000" + rep(0xcc) + "05000000" + "00" +
                              slh_keys_hex(0x10) + slh_keys_hex(0x20) + "a086010000000000" + "90000000" + "06000000";

// Must stay below kSetupHex, because globals of one source file are initialised in order of
// definition. An optional part is 01 followed by its value, or 00 alone; a list starts with its
// count.
const std::string kSampleRecordHex =
    "01"         // version
    "01"         // role: side 1
    + kSetupHex  //
    +
    "0700000000000000"
    "0100000000000000"
    "0200000000000000"
    "01"  // state 7, balances, 1 HTLC
    +
    "0900000000000000"
    "01"
    "0300000000000000" +
    rep(0xab) + "f4010000"  // id 9, side 1, 3, hash, 500
    +
    "01"
    "0600000000000000"
    "0300000000000000"
    "0000000000000000"
    "00"    // previous state 6
    + "00"  // no countersigned state
    +
    "02"
    "0600000000000000" +
    rep(0x66) + "0700000000000000" + rep(0x77)  // hashes, ascending
    + "0500000000000000"                        // next holder revocation
    +
    "01"
    "0400000000000000"  // holder signed 4
    + "01"              // closing
    + "00";             // no countersigned funding

// Both directions are held against the written-out hex, since an encoder and a decoder that
// changed together would still round-trip while records stored earlier became unreadable.
TEST(ChannelRecordBytes, Golden) {
  EXPECT_EQ(to_hex(encode_channel_record(sample_record())), kSampleRecordHex);
  auto back = decode_channel_record(hex_bytes(kSampleRecordHex));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, sample_record());
}

TEST(ChannelRecordBytes, LenientPresenceAndTrailingBytes) {
  // Presence bytes of 7 read as present and are written back as 1; bytes
  // after the closing byte are ignored; a repeated number keeps the last hash.
  std::string hex = kSampleRecordHex;
  const std::string prev_flag =
      "01"
      "0600000000000000";
  // Changes only the presence byte before previous state 6; the search includes the number because
  // 01 alone already matches the version byte.
  hex.replace(hex.find(prev_flag), 2, "07");
  const std::string hashes =
      "02"
      "0600000000000000" +
      rep(0x66) + "0700000000000000" + rep(0x77);
  // The replacement has the same length and still counts two entries, both numbered 6, so the
  // decoded map must shrink to one entry holding the second hash.
  hex.replace(hex.find(hashes), hashes.size(),
              "02"
              "0600000000000000" +
                  rep(0x11) + "0600000000000000" + rep(0x66));
  hex += "deadbeef";
  auto back = decode_channel_record(hex_bytes(hex));
  ASSERT_TRUE(back) << back.error();
  ChannelRecord expected = sample_record();
  expected.counterparty_revocation_hashes = {{6, filled(0x66)}};
  EXPECT_EQ(*back, expected);
  EXPECT_EQ(to_hex(encode_channel_record(*back)).substr(0, 4), "0101");
}

// Payment approvals are a sequence whose order survives the round trip, while the other two lists
// come out sorted however they were filled. An empty state is just three zero counts, with nothing
// written for the allowance.
TEST(ApprovalsRecordBytes, Golden) {
  ValidatorState st;
  st.payment_approvals = {{filled(0x02), 5}, {filled(0x01), 6}};
  st.approved_amounts = {{filled(0x44), 7}, {NATIVE_ASSET, 8}};
  st.forwarded_hashes = {filled(0x99), filled(0x11)};
  const std::string hex = "02" + rep(0x02) + "0500000000000000" + rep(0x01) + "0600000000000000"    // list order
                          + "02" + rep(0x00) + "0800000000000000" + rep(0x44) + "0700000000000000"  // by asset
                          + "02" + rep(0x11) + rep(0x99);                                           // ascending
  EXPECT_EQ(to_hex(encode_approvals_record(st)), hex);
  ValidatorState back;
  back.payment_approvals = {{filled(0xee), 1}};  // replaced, not appended to
  ASSERT_TRUE(decode_approvals_record(hex_bytes(hex + "ff"), back));
  EXPECT_EQ(back, st);
  EXPECT_EQ(to_hex(encode_approvals_record(ValidatorState{})), "000000");
}

// The allowance section is 01, a count, then pairs of eight-byte numbers, so 0x0102 with 30
// becomes 0201000000000000 and 1e00000000000000.
TEST(ApprovalsRecordBytes, TheAllowanceUseFollowsTheThirdList) {
  ValidatorState st;
  st.approved_amounts = {{NATIVE_ASSET, 8}};
  st.allowance_use = {{0x0102, 30}, {0x0a0b, 40}};
  const std::string three_lists =
      "00"
      "01" +
      rep(0x00) + "0800000000000000" + "00";
  const std::string hex = three_lists +
                          "01"
                          "02"
                          "0201000000000000"
                          "1e00000000000000"  // oldest first
                          "0b0a000000000000"
                          "2800000000000000";
  EXPECT_EQ(to_hex(encode_approvals_record(st)), hex);
  ValidatorState back;
  ASSERT_TRUE(decode_approvals_record(hex_bytes(hex + "ff"), back));
  EXPECT_EQ(back, st);
  // A record written before the allowance was counted reads as no use, and
  // replaces a use held before.
  ASSERT_TRUE(decode_approvals_record(hex_bytes(three_lists), back));
  EXPECT_TRUE(back.allowance_use.empty());
  EXPECT_EQ(back.approved_amounts, st.approved_amounts);
  // The three lists take 1 + (1 + 32 + 8) + 1 = 43 bytes, the 01 and the count 02 make 45, and the
  // first number ends at 53, where its partner is missing.
  auto cut = decode_approvals_record(hex_bytes(three_lists + "0102"
                                                             "0201000000000000"),
                                     back);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), SignerError::decode("truncated: need 8 bytes at offset 53"));
}

// A key parses only in the form channel_record_key writes, so one channel cannot be stored under
// both chan/7 and chan/007. The largest index is 2^32 - 1 = 4294967295; one more is refused
// instead of wrapping to 0.
TEST(ChannelRecordKey, CanonicalOnly) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"chan/0", 0u},
      {"chan/7", 7u},
      {"chan/4294967295", 4294967295u},
      {"chan/007", std::nullopt},
      {"chan/00", std::nullopt},
      {"chan/+7", std::nullopt},
      {"chan/", std::nullopt},
      {"chan/+", std::nullopt},
      {"chan/-1", std::nullopt},
      {"chan/4294967296", std::nullopt},
      {"chan/7a", std::nullopt},
      {"chan/ 7", std::nullopt},
      {"chan/99999999999", std::nullopt},
      {"chan7", std::nullopt},
  };
  for (const auto& [key, index] : cases) EXPECT_EQ(parse_channel_record_key(key), index) << key;
  EXPECT_EQ(channel_record_key(4294967295u), "chan/4294967295");
}

struct LoadFixture : ValidatorFixture {
  LoadFixture() {
    // A channel and an approval loaded before, which a failed load must keep.
    ChannelRecord r = sample_record();
    ValidatorState st;
    st.payment_approvals = {{filled(0x05), 50}};
    const std::vector<SignerRecord> start = {{"chan/1", 3, encode_channel_record(r)},
                                             {"approvals", 2, encode_approvals_record(st)}};
    EXPECT_TRUE(validator.load_records(start));
  }
};

// A load is all or nothing: the whole state, versions included, is compared before and after. In
// the last two cases the first record is valid, and applying it before decoding the second would
// add channel 8 or turn channel 1 into side 0 at version 9.
TEST(LoadRecords, RefusalsLeaveTheValidatorAsItWas) {
  const Bytes good = encode_channel_record(sample_record());
  auto with_byte = [&](std::size_t at, std::uint8_t b) {
    Bytes v = good;
    v[at] = b;
    return v;
  };
  // Counts back from the end to the count of revocation hashes: the count (1), two entries of 8 +
  // 32 bytes, next_holder_revocation (8), holder_signed with its presence byte (9), closing (1)
  // and the absent funding (1), 100 bytes in all. A change to the sample's tail or to the layout
  // moves this position.
  const std::size_t hashes_at = good.size() - (1 + 2 * 40 + 8 + 9 + 1 + 1);
  struct Case {
    const char* name;
    std::vector<SignerRecord> records;
    std::string message;
  };
  // In a count, fe introduces four bytes, so fea1860100 is 0x186a1 = 100,001, one past the limit.
  // fd introduces two, so fd0100 is 1 written longer than needed, and ff introduces eight, which
  // is why 00ff lacks 8 bytes at offset 2. One whole payment approval ends at 1 + 32 + 8 = 41.
  const Case cases[] = {
      {"leading zeros", {{"chan/007", 1, good}}, "bad record key chan/007"},
      {"a plus sign", {{"chan/+7", 1, good}}, "bad record key chan/+7"},
      {"no index", {{"chan/", 1, good}}, "bad record key chan/"},
      {"a sign alone", {{"chan/+", 1, good}}, "bad record key chan/+"},
      {"a negative index", {{"chan/-1", 1, good}}, "bad record key chan/-1"},
      {"an index past 32 bits", {{"chan/4294967296", 1, good}}, "bad record key chan/4294967296"},
      {"a letter", {{"chan/7a", 1, good}}, "bad record key chan/7a"},
      {"no slash", {{"chan", 1, good}}, "unknown record chan"},
      {"a capital letter", {{"Approvals", 1, {0, 0, 0}}}, "unknown record Approvals"},
      {"an unknown record version", {{"chan/7", 1, with_byte(0, 2)}}, "unknown signer record version"},
      {"a role of 2", {{"chan/7", 1, with_byte(1, 2)}}, "bad role 2"},
      {"an empty value", {{"chan/7", 1, {}}}, "truncated: need 1 bytes at offset 0"},
      {"a value cut inside the setup", {{"chan/7", 1, {1, 0}}}, "truncated: need 4 bytes at offset 2"},
      {"a map count over the limit",
       {{"chan/7", 1,
         [&] {
           // No entries follow the oversized count, so the expected message also shows that the
           // limit is checked before entries are read.
           Bytes v(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(hashes_at));
           write_varint(100'001, v);
           return v;
         }()}},
       "varint 100001 exceeds limit 100000"},
      {"an approvals count over the limit",
       {{"approvals", 1, hex_bytes("fea1860100")}},
       "varint 100001 exceeds limit 100000"},
      {"a forwarded count over the limit",
       {{"approvals", 1, hex_bytes("0000fea1860100")}},
       "varint 100001 exceeds limit 100000"},
      {"a non-minimal count", {{"approvals", 1, hex_bytes("fd0100")}}, "non-minimal varint"},
      {"an approvals record cut after its first list",
       {{"approvals", 1, hex_bytes("01" + rep(0x09) + "0100000000000000")}},
       "truncated: need 1 bytes at offset 41"},
      {"a bad second record after a good first one",
       {{"chan/8", 1, good}, {"chan/9", 1, with_byte(0, 0)}},
       "unknown signer record version"},
      {"a good channel then a bad approvals record",
       {{"chan/1", 9, with_byte(1, 0)}, {"approvals", 9, hex_bytes("00ff")}},
       "truncated: need 8 bytes at offset 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadFixture f;
    const ValidatorState before = f.snapshot();
    auto loaded = f.validator.load_records(c.records);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), SignerError::decode(c.message));
    EXPECT_EQ(signer_error_to_string(loaded.error()), "decode: " + c.message);
    EXPECT_EQ(f.snapshot(), before);
    EXPECT_TRUE(f.sink_calls.empty());
  }
}

TEST(LoadRecords, FillsTheStateAndContinuesVersions) {
  LoadFixture f;
  ChannelRecord seven = sample_record();
  seven.closing = false;
  ValidatorState approvals;
  approvals.approved_amounts = {{NATIVE_ASSET, 10}};
  ASSERT_TRUE(f.validator.load_records(std::vector<SignerRecord>{
      {"chan/7", 41, encode_channel_record(seven)}, {"approvals", 5, encode_approvals_record(approvals)}}));
  const ValidatorState st = f.snapshot();
  // Channel 1 of the earlier load stays; the approvals are replaced whole.
  ASSERT_EQ(st.channels.size(), 2u);
  EXPECT_EQ(st.channels.at(1), sample_record());
  EXPECT_EQ(st.channels.at(7), seven);
  EXPECT_TRUE(st.payment_approvals.empty());
  EXPECT_EQ(st.approved_amounts, approvals.approved_amounts);
  EXPECT_EQ(st.record_versions,
            (std::map<std::string, std::uint64_t, std::less<>>{{"chan/1", 3}, {"chan/7", 41}, {"approvals", 5}}));
  EXPECT_TRUE(f.sink_calls.empty());

  // One touch of two records arrives as a single sink call holding both in the order named, and
  // versions go on from the loaded ones: 41 to 42 and 5 to 6.
  auto locked = f.validator.lock();
  locked.touch_records({"chan/7", "approvals"});
  ASSERT_EQ(f.sink_calls.size(), 1u);
  EXPECT_EQ(f.sink_calls[0], (std::vector<SignerRecord>{{"chan/7", 42, encode_channel_record(seven)},
                                                        {"approvals", 6, encode_approvals_record(approvals)}}));
}

// Versions count touches, not differences in content: chan/3 does not change between its two
// touches and still ends at 2, while the approvals are touched once and end at 1.
TEST(ValidatorRecords, VersionsStartAtZeroAndEveryChangeBumpsThem) {
  ValidatorFixture f;
  auto locked = f.validator.lock();
  EXPECT_EQ(locked.channel_record("approvals"), (SignerRecord{"approvals", 0, {0, 0, 0}}));
  // Any other text than a "chan/" key names the approvals record.
  EXPECT_EQ(locked.channel_record("anything")->value, (Bytes{0, 0, 0}));
  EXPECT_EQ(locked.channel_record("chan/3"), std::nullopt);
  locked.state().channels[3] = ChannelRecord{};
  locked.touch_records({"chan/3"});
  locked.touch_records({"chan/3", "approvals"});
  EXPECT_EQ(f.touched(), (std::vector<std::vector<std::string>>{{"chan/3"}, {"chan/3", "approvals"}}));
  EXPECT_EQ(f.sink_calls[1][0].version, 2u);
  EXPECT_EQ(f.sink_calls[1][1].version, 1u);
}

TEST(ValidatorRecords, WithoutASinkNothingIsEncoded) {
  Validator v(ValidatorFixture::quick_config(), std::make_unique<SignerKeys>(master_of(1)));
  auto locked = v.lock();
  locked.touch_records({"approvals"});
  EXPECT_EQ(locked.channel_record("approvals")->version, 1u);
}

// One configured lock plus 20 wallet indexes on each of chains 0 and 1 gives 1 + 2 * 20 = 41.
// Index 19 is the last inside the lookahead and 20 the first outside it.
TEST(ValidatorRecords, OwnLocksAreTheConfiguredOnesAndTheLookahead) {
  ValidatorConfig config;
  const Lock extra{LockKind::burn(), {1, 2, 3}};
  config.own_locks = {extra};
  Validator v(config, std::make_unique<SignerKeys>(master_of(0x3c)));
  EXPECT_EQ(v.own_lock_count(), 41u);
  EXPECT_TRUE(v.is_known_lock(extra));
  for (std::uint32_t chain : {0u, 1u}) {
    for (std::uint32_t index : {0u, 19u, 20u}) {
      const Lock lock =
          pubkey_hash_lock(public_key_from_seed(*derive_wallet_key(v.keys().wallet_root(), chain, index)));
      EXPECT_EQ(v.is_known_lock(lock), index < 20) << chain << "/" << index;
    }
  }
  ValidatorConfig none = ValidatorFixture::quick_config();
  EXPECT_EQ(Validator(none, std::make_unique<SignerKeys>(master_of(0x3c))).own_lock_count(), 0u);
}

// The limit of 100,000 entries is the decoder's own count limit; a longer list could be written
// but not loaded again.
TEST(ValidatorApprovals, ListsStayWithinWhatTheRecordsReadBack) {
  ValidatorFixture f;
  auto locked = f.validator.lock();
  // Leaves one free place. The same hash and amount are then added twice, and the repeat counts as
  // a further entry instead of merging with the first.
  locked.state().payment_approvals.resize(kRecordListLimit - 1);
  EXPECT_TRUE(locked.add_payment_approval(filled(1), 5));
  auto full = locked.add_payment_approval(filled(1), 5);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), rejected("approval-limit", "100000 payment approvals are waiting already"));
  EXPECT_EQ(locked.state().payment_approvals.size(), kRecordListLimit);

  auto& amounts = locked.state().approved_amounts;
  // The counter overwrites the first four bytes of the asset to make each key new, and the loop
  // ends on the size of the map.
  for (std::uint32_t i = 0; amounts.size() < kRecordListLimit; ++i) {
    Array32 asset = filled(0x55);
    std::memcpy(asset.data(), &i, sizeof i);
    amounts[asset] = 1;
  }
  // A known asset can always be raised, up to 2^64 - 1.
  const Array32 known = amounts.begin()->first;
  // The entry holds 1, so a plain 64-bit sum with 2^64 - 1 would wrap to 0; the result must stay
  // at the maximum.
  EXPECT_TRUE(locked.add_spend_approval(known, UINT64_MAX));
  EXPECT_EQ(amounts[known], UINT64_MAX);
  auto refused = locked.add_spend_approval(filled(0xfe), 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), rejected("approval-limit", "100000 approved assets are waiting already"));
  // Assets used up make room.
  amounts.begin()->second = 0;
  std::next(amounts.begin())->second = 0;
  EXPECT_TRUE(locked.add_spend_approval(filled(0xfe), 1));
  // Both zeroed entries are dropped and one asset is added: 100,000 - 2 + 1 = 99,999.
  EXPECT_EQ(amounts.size(), kRecordListLimit - 1);
  EXPECT_EQ(amounts[filled(0xfe)], 1u);
}

}  // namespace
