/*
 * Checks which on-chain and channel-funding spends the validator signs, which it refuses, and what
 * state each outcome leaves behind. Tables hold the requests: each row gets a fresh fixture, has
 * its starting state planted, and is signed once. A refusal must match its exact error and leave
 * the snapshot and the sink untouched, while a success must yield signatures that verify and write
 * only the expected entry. Separate scenarios cover what one call cannot show: the allowance spent
 * over time, a closing channel refusing commitments, and a splice that becomes signable only after
 * the peer's signatures on the new funding have been validated.
 */
#include "channels/spends.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "channels/commitment_requests.hpp"
#include "channels/records.hpp"
#include "core/policy.hpp"
#include "core/sighash.hpp"
#include "validator_fixture.hpp"

// Table rows leave trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace corvane;
using namespace corvane::testing;

namespace {

// Configured through own_config as the signer's own lock, so outputs paying it count as value
// coming home. kForeign is not configured and counts as value leaving.
const Lock kOwn{LockKind::burn(), {1, 2, 3}};
const Lock kForeign{LockKind::burn(), {9}};
// The four distinct leading bytes make the short form in refusal messages recognisable: this asset
// is reported as 0a1b2c3d.
const Array32 kAsset = [] {
  Array32 a = filled(0x55);
  a[0] = 0x0a, a[1] = 0x1b, a[2] = 0x2c, a[3] = 0x3d;
  return a;
}();
// Sorts before kAsset because 0x02 is less than 0x0a, which fixes the asset named first when both
// lack approval.
const Array32 kLowAsset = filled(0x02);

ValidatorConfig own_config() {
  ValidatorConfig c = ValidatorFixture::quick_config();
  c.own_locks = {kOwn};
  return c;
}

TxOutput output(std::uint64_t amount, const Lock& lock, const Array32& asset = NATIVE_ASSET) {
  return TxOutput{asset, amount, lock};
}

// The input count is separate from any list of spent outputs, so a row can build a transaction
// whose shape disagrees with its request. Each input spends output 0 of a different made-up
// transaction id, 0x30 repeated, then 0x31 and so on, so small counts have no duplicate outpoints.
Transaction transaction(std::size_t inputs, std::vector<TxOutput> outputs) {
  TransactionBody body;
  for (std::size_t i = 0; i < inputs; ++i)
    body.inputs.push_back(TxInput{OutPoint{filled(static_cast<std::uint8_t>(0x30 + i)), 0}});
  body.outputs = std::move(outputs);
  return Transaction(std::move(body));
}

KeyRef wallet(std::uint32_t index) { return KeyRef{KeyRef::WalletKey{0, index}}; }
// The refusal texts below print these two numbers: kFundingSlot of kTestChannel reads "key 0 of
// channel 3".
KeyRef channel_key(std::uint32_t channel, std::uint8_t slot) { return KeyRef{KeyRef::ChannelKey{channel, slot}}; }

struct OnchainSpend {
  std::vector<TxOutput> spent;
  std::vector<TxOutput> outputs;
  // One list per input, naming the keys to sign it with. An empty list marks an input somebody
  // else signs; its value is left out of the outflow.
  std::vector<std::vector<KeyRef>> key_lists;
  std::optional<std::size_t> inputs;  // default: one per spent output
};

// Rows are positional aggregates, so the field order here must match the initialisers below. A row
// with a refusal needs no after-values, because the whole snapshot is then compared with the one
// taken before the call.
struct OnchainRow {
  const char* name;
  OnchainSpend spend;
  std::map<Array32, std::uint64_t> approved;
  std::optional<SignerError> refusal;
  std::map<Array32, std::uint64_t> approved_after;  // when signed
  bool skip_spend_approvals = false;
  // Plants channel records once the fixture exists; the approved amounts are set afterwards.
  std::function<void(ValidatorFixture&)> before = {};
  std::uint64_t allowance_used_after = 0;  // when signed
};

// A multiple of 900, so it falls exactly on the start of a 15-minute allowance slot. The budget
// test relies on this: kNow and kNow + 600 share a slot, while kNow + 1,200 lands in the next.
constexpr std::uint64_t kNow = 1'800'000'000;

TEST(SignOnchainSpend, Table) {
  const std::vector<KeyRef> one{wallet(0)};
  // The outflow of an asset is the value of the inputs we hold keys for minus the outputs to our
  // own locks, so fees and foreign outputs weigh the same. The native asset has an allowance of
  // 10,000,000; only the excess needs approval. Spending 10,005,000 with 7 paid to a foreign lock
  // still leaves an excess of 5,000, which an approval of 5,000 covers and one of 4,999 does not.
  const OnchainRow rows[] = {
      {"change home and a fee within the allowance",
       {{output(50'000'000, kForeign)}, {output(40'000'001, kOwn)}, {one}},
       {},
       std::nullopt,
       {},
       false,
       {},
       9'999'999},
      {"one unit past the allowance, nothing approved",
       {{output(10'000'001, kForeign)}, {}, {one}},
       {},
       rejected("policy-onchain-spend-unapproved", "1 of CRVN would leave our addresses without approval")},
      {"the excess consumes the approval down to zero",
       {{output(10'005'000, kForeign)}, {output(7, kForeign)}, {one}},
       {{NATIVE_ASSET, 5'000}},
       std::nullopt,
       {{NATIVE_ASSET, 0}},
       false,
       {},
       10'000'000},
      {"an approval smaller than the excess",
       {{output(10'005'000, kForeign)}, {}, {one}},
       {{NATIVE_ASSET, 4'999}},
       rejected("policy-onchain-spend-unapproved", "5000 of CRVN would leave our addresses without approval")},
      {"an issued asset has no allowance",
       {{output(1, kForeign, kAsset)}, {}, {one}},
       {{NATIVE_ASSET, 100}},
       rejected("policy-onchain-spend-unapproved", "1 of 0a1b2c3d would leave our addresses without approval")},
      {"the lower asset id is named first",
       {{output(3, kForeign, kAsset), output(4, kForeign, kLowAsset)}, {}, {one, one}},
       {},
       rejected("policy-onchain-spend-unapproved", "4 of 02020202 would leave our addresses without approval")},
      {"value paid home by another party's input offsets the outflow",
       {{output(10'000'100, kForeign), output(999, kForeign)}, {output(100, kOwn)}, {one, {}}},
       {},
       std::nullopt,
       {},
       false,
       {},
       10'000'000},
      {"an input with an empty key list adds nothing",
       {{output(10'000'000, kForeign), output(99'000'000, kForeign)}, {}, {one, {}}},
       {},
       std::nullopt,
       {},
       false,
       {},
       10'000'000},
      {"key lists fewer than the inputs",
       {{output(1, kForeign), output(1, kForeign), output(1, kForeign)}, {}, {one, one}},
       {},
       rejected("signer-input", "one key list and one spent output per input")},
      {"the approval test comes before the shape test",
       {{output(20'000'000, kForeign)}, {}, {one, one}},
       {},
       rejected("policy-onchain-spend-unapproved", "10000000 of CRVN would leave our addresses without approval")},
      {"spent outputs fewer than the inputs",
       {{output(1, kForeign)}, {}, {one, one}, 2},
       {},
       rejected("signer-input", "one key list and one spent output per input")},
      {"skipping spend approvals lets everything pass and consumes nothing",
       {{output(90'000'000, kForeign, kAsset)}, {}, {one}},
       {{kAsset, 5}},
       std::nullopt,
       {{kAsset, 5}},
       true},
      {"an underivable wallet key consumes nothing",
       {{output(10'000'005, kForeign)}, {}, {{wallet(0x80000000u)}}},
       {{NATIVE_ASSET, 5}},
       SignerError::decode("index must be < 2^31 (all derivation is hardened)")},
      {"a channel's funding key never signs an on-chain spend",
       {{output(1, kForeign)}, {}, {{channel_key(kTestChannel, kFundingSlot)}}},
       {},
       rejected("policy-onchain-spend-key", "key 0 of channel 3 does not sign on-chain spends"),
       {},
       false,
       [](ValidatorFixture& f) {
         // Closing opens up the channel's other keys, so setting it here shows that the funding
         // key stays refused even then.
         ChannelRecord r = f.record_at(2);
         r.closing = true;
         f.put(r);
       }},
      {"another key of an open channel does not either",
       {{output(1, kForeign)}, {}, {{channel_key(kTestChannel, kPaymentSlot)}}},
       {},
       rejected("policy-onchain-spend-key", "key 1 of channel 3 does not sign on-chain spends"),
       {},
       false,
       [](ValidatorFixture& f) { f.put(f.record_at(2)); }},
      {"nor a key of a channel the signer has no record of",
       {{output(1, kForeign)}, {}, {{channel_key(9, kDelayedSlot)}}},
       {},
       rejected("policy-onchain-spend-key", "key 2 of channel 9 does not sign on-chain spends")},
      {"a closing channel's other keys sweep its outputs",
       {{output(1, kForeign), output(1, kForeign)}, {}, {{channel_key(kTestChannel, kDelayedSlot)}, {wallet(1)}}},
       {},
       std::nullopt,
       {},
       false,
       [](ValidatorFixture& f) {
         // The same closing state as in the funding-key row, but with the delayed key, which may
         // now sign. The two inputs of 1 pay nothing home, so 2 of the allowance is used.
         ChannelRecord r = f.record_at(2);
         r.closing = true;
         f.put(r);
       },
       2},
  };
  for (const OnchainRow& row : rows) {
    SCOPED_TRACE(row.name);
    ValidatorConfig config = own_config();
    // With the skip set, 90,000,000 of an issued asset leaves although only 5 is approved, and
    // neither the approval nor the allowance moves.
    config.skip_spend_approvals = row.skip_spend_approvals;
    ValidatorFixture f(config);
    if (row.before) row.before(f);
    {
      // Approvals are written straight into the state, which leaves the "approvals" version at 0,
      // so the version check at the end counts only what signing wrote. The block ends the locked
      // access before the validator is used again.
      auto locked = f.validator.lock();
      locked.state().approved_amounts = row.approved;
    }
    const ValidatorState before = f.snapshot();
    const OnchainSpend& s = row.spend;
    // Normally one input per spent output. The row with an explicit count of 2 has a single spent
    // output and must fail the shape check.
    const Transaction tx = transaction(s.inputs.value_or(s.spent.size()), s.outputs);
    auto result = sign_onchain_spend(f.validator, tx, s.spent, kTestMagic, s.key_lists, kNow);
    if (row.refusal) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *row.refusal);
      // This also covers failures that come after the policy check. The underivable wallet key has
      // an excess of 5 matched by an approval of 5, so policy lets it pass, yet neither the
      // approval nor the allowance may be consumed.
      EXPECT_EQ(f.snapshot(), before);
      EXPECT_TRUE(f.sink_calls.empty());
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    // The result mirrors the key lists, so an input with an empty key list still has its own,
    // empty, entry and later inputs keep their index.
    ASSERT_EQ(result->size(), s.key_lists.size());
    for (std::size_t i = 0; i < s.key_lists.size(); ++i) {
      ASSERT_EQ((*result)[i].size(), s.key_lists[i].size());
      for (std::size_t k = 0; k < s.key_lists[i].size(); ++k) {
        const auto& pair = (*result)[i][k];
        // Keys come back in the order they were requested, each paired with its own signature.
        EXPECT_EQ(pair.public_key, *resolve_key_ref(f.validator.keys(), s.key_lists[i][k]));
        // The hash depends on the input index and on all the spent outputs, so it is computed per
        // input; a signature made for another input would not verify.
        const auto hash = signature_hash(tx, static_cast<std::uint32_t>(i), s.spent, kTestMagic);
        EXPECT_TRUE(verify_signature(*decode_public_key(pair.public_key), pair.signature, *hash, kInputSigningContext));
      }
    }
    const ValidatorState after = f.snapshot();
    EXPECT_EQ(after.approved_amounts, row.approved_after);
    EXPECT_EQ(f.validator.lock().allowance_used(kNow), row.allowance_used_after);
    // Approvals and allowance use are stored under one entry. A spend that changes both, such as
    // the 10,005,000 one, must therefore still make a single write and raise the version once.
    const bool changed = row.approved_after != row.approved || row.allowance_used_after > 0;
    EXPECT_EQ(f.touched(),
              changed ? std::vector<std::vector<std::string>>{{"approvals"}} : std::vector<std::vector<std::string>>{});
    EXPECT_EQ(f.version("approvals"), changed ? 1u : 0u);
  }
}

TEST(SignOnchainSpend, WalletChangeWithinTheLookaheadIsOwn) {
  // own_config is not used here because the point is recognising derived wallet locks instead of
  // configured ones.
  ValidatorConfig config;  // the signer's own lookahead of 20
  ValidatorFixture f(config);
  // Builds the lock of a wallet key on chain 1, unlike the input keys from wallet(), which are on
  // chain 0.
  auto own = [&](std::uint32_t index) {
    return pubkey_hash_lock(public_key_from_seed(*derive_wallet_key(f.validator.keys().wallet_root(), 1, index)));
  };
  const std::vector<TxOutput> spent{output(30'000'000, kForeign)};
  const std::vector<std::vector<KeyRef>> keys{{wallet(0)}};
  // Index 19 is the last one inside a lookahead of 20 counted from 0. Its 20,000,000 counts as
  // coming home, so the outflow is 10,000,000, exactly the allowance.
  EXPECT_TRUE(
      sign_onchain_spend(f.validator, transaction(1, {output(20'000'000, own(19))}), spent, kTestMagic, keys, kNow));
  auto beyond =
      sign_onchain_spend(f.validator, transaction(1, {output(20'000'000, own(20))}), spent, kTestMagic, keys, kNow);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().code(), "policy-onchain-spend-unapproved");
}

// A node that asks for one small spend after another gets the allowance
// once per 24 hours, not once per spend; approved amounts still cover what
// goes beyond it.
TEST(SignOnchainSpend, TheAllowanceIsABudgetOverTwentyFourHours) {
  ValidatorFixture f(own_config());
  const std::vector<std::vector<KeyRef>> keys{{wallet(0)}};
  // Spends one input entirely to a foreign lock, so the outflow equals the amount, with no change
  // and no fee.
  auto spend_at = [&](std::uint64_t amount, std::uint64_t now) {
    const std::vector<TxOutput> spent{output(amount, kForeign)};
    return sign_onchain_spend(f.validator, transaction(1, {output(amount, kForeign)}), spent, kTestMagic, keys, now);
  };
  // Stamped at kNow, kNow + 600 and kNow + 1,200, these give 6,000,000 in the first slot and
  // 3,000,000 in the second.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(spend_at(3'000'000, kNow + 600 * static_cast<std::uint64_t>(i)));
  const std::uint64_t last = kNow + 1'200;
  EXPECT_EQ(f.validator.lock().allowance_used(last), 9'000'000u);

  // With 9,000,000 used only 1,000,000 remains, so another 3,000,000 is 2,000,000 too much. The
  // refused request must not use up that last 1,000,000 either.
  const ValidatorState before = f.snapshot();
  auto fourth = spend_at(3'000'000, last);
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error(),
            rejected("policy-onchain-spend-unapproved",
                     "2000000 of CRVN would leave our addresses without approval: 9000000 of the allowance of "
                     "10000000 for 24 hours is spent"));
  EXPECT_EQ(f.snapshot(), before);

  // An approval covers the excess; the rest of the allowance goes with it.
  {
    auto locked = f.validator.lock();
    ASSERT_TRUE(locked.add_spend_approval(NATIVE_ASSET, 2'000'000));
  }
  // Takes the remaining 1,000,000 of allowance and 2,000,000 of approval, leaving both exhausted,
  // so even a spend of 1 is refused next.
  ASSERT_TRUE(spend_at(3'000'000, last));
  EXPECT_EQ(f.snapshot().approved_amounts.at(NATIVE_ASSET), 0u);
  EXPECT_EQ(f.validator.lock().allowance_used(last), 10'000'000u);
  EXPECT_EQ(spend_at(1, last).error().code(), "policy-onchain-spend-unapproved");

  // The first two spends share a 15-minute slot and count until 24 hours
  // after the later of them.
  EXPECT_EQ(spend_at(1, kNow + 600 + kAllowanceWindowSecs - 1).error().code(), "policy-onchain-spend-unapproved");
  // The first slot's 6,000,000 lapses at exactly this second, while the 4,000,000 stamped at kNow
  // + 1,200 still counts. A spend of 6,000,000 therefore fits exactly and brings the total back to
  // 10,000,000.
  ASSERT_TRUE(spend_at(6'000'000, kNow + 600 + kAllowanceWindowSecs));
  EXPECT_EQ(f.validator.lock().allowance_used(kNow + 600 + kAllowanceWindowSecs), 10'000'000u);
  EXPECT_EQ(f.validator.lock().allowance_used(last + 2 * kAllowanceWindowSecs), 0u);
}

TEST(AllowanceUse, SlotsMergeExpireAndStayFew) {
  ValidatorFixture f;
  auto locked = f.validator.lock();
  // Rounds down to a slot boundary so that the next three uses hit the first second of a slot, its
  // last second, and the first second of the following slot.
  const std::uint64_t slot_start = kNow - kNow % kAllowanceSlotSecs;
  locked.use_allowance(5, slot_start);
  locked.use_allowance(7, slot_start + kAllowanceSlotSecs - 1);
  locked.use_allowance(11, slot_start + kAllowanceSlotSecs);
  // Uses in one slot merge into 5 + 7 = 12 under the later time. Keeping the later stamp means no
  // part of the sum expires early; the earlier use merely counts a little longer.
  EXPECT_EQ(locked.state().allowance_use, (std::vector<AllowanceUse>{{slot_start + kAllowanceSlotSecs - 1, 12},
                                                                     {slot_start + kAllowanceSlotSecs, 11}}));
  const std::uint64_t first_ends = slot_start + kAllowanceSlotSecs - 1 + kAllowanceWindowSecs;
  // The window's end is exclusive: one second before it all 23 count, and at the end itself the
  // merged 12 drop out, leaving 11.
  EXPECT_EQ(locked.allowance_used(first_ends - 1), 23u);
  EXPECT_EQ(locked.allowance_used(first_ends), 11u);
  // A clock that went back still counts what was stamped later.
  EXPECT_EQ(locked.allowance_used(slot_start - 10 * kAllowanceWindowSecs), 23u);
  // Recording a use also discards expired entries: the 12 goes, the 11 has one second left, and
  // the new 1 gets its own slot, which makes two entries.
  locked.use_allowance(1, first_ends);
  EXPECT_EQ(locked.state().allowance_use.size(), 2u);

  // A clock that keeps going back leaves every earlier stamp counting, so
  // none makes room: spends beyond the slot limit join the latest slot.
  const std::uint64_t spends = 2 * kMaxAllowanceSlots;
  // Times run downwards in steps of 10,000 seconds, more than a slot, so no two uses would share a
  // slot on their own. The first is also the furthest ahead, which expires the 11 and the 1 left
  // from above.
  for (std::uint64_t i = 0; i < spends; ++i) locked.use_allowance(1, kNow + 10'000 * (spends - i));
  EXPECT_EQ(locked.state().allowance_use.size(), kMaxAllowanceSlots);
  // The limit bounds the number of entries, not the amounts: each unit spent is still counted
  // after the merging.
  EXPECT_EQ(locked.allowance_used(kNow), spends);
}

// --- funding spends ---

struct FundingFixture : ValidatorFixture {
  explicit FundingFixture(Role r = Role::Side0) : ValidatorFixture(own_config(), r) {
    // Derived from both sides' funding keys, in side order, so it is the same lock whichever role
    // the fixture plays.
    lock = *policy_lock(funding_policy(setup().keys[0].funding_key, setup().keys[1].funding_key));
  }
  // The funding output as spent by input 0.
  TxOutput funding(const ChannelSetup& s) const { return TxOutput{s.asset, s.value, lock}; }
  Lock lock;
};

struct FundingRow {
  const char* name;
  Role role = Role::Side0;
  FundingSpend kind = FundingSpend::MutualClose;
  // May be left empty, in which case nothing is stored and the channel is unknown to the signer.
  std::function<void(FundingFixture&, ChannelRecord&)> record;  // the stored record
  // Changes the request: the transaction's outputs, spent outputs, indices.
  std::function<void(FundingFixture&, ChannelSetup&, std::vector<TxOutput>&, std::vector<TxOutput>&,
                     std::vector<std::uint32_t>&)>
      request;
  // When unset, the request must be signed and the stored record must end up closing.
  std::optional<SignerError> refusal;
};

// Side 0 holds 600,000 of the opening split; side 1 holds 400,000.
constexpr std::uint64_t kSide0Balance = kTestValue - 20'000 - kTestSide1Opening;

TEST(SignFundingSpend, MutualCloseTable) {
  auto at = [](FundingFixture& f, ChannelRecord& r) { r = f.record_at(4); };
  auto none = [](FundingFixture&, ChannelSetup&, std::vector<TxOutput>&, std::vector<TxOutput>&,
                 std::vector<std::uint32_t>&) {};
  // The returned function outlives these arguments, so it captures them by copy. The extra output
  // of 5 goes to a foreign lock and must not count towards our balance.
  auto pays = [](std::uint64_t amount, Array32 asset = NATIVE_ASSET) {
    return [=](FundingFixture&, ChannelSetup&, std::vector<TxOutput>& outs, std::vector<TxOutput>&,
               std::vector<std::uint32_t>&) {
      outs = {output(amount, kOwn, asset), output(5, kForeign)};
    };
  };
  // Each row that aims at an input, index or key fault also pays us at least our balance, so an
  // underpaid close cannot be what causes the refusal.
  const FundingRow rows[] = {
      {"side 0 is paid its balance and both anchors", Role::Side0, FundingSpend::MutualClose, at,
       pays(kSide0Balance + 20'000), std::nullopt},
      {"side 0 paid one unit less", Role::Side0, FundingSpend::MutualClose, at, pays(kSide0Balance + 19'999),
       rejected("policy-mutual-value-matches-commitment",
                "the close pays our addresses 619999, our balance is 620000")},
      {"side 1 is paid its balance", Role::Side1, FundingSpend::MutualClose, at, pays(kTestSide1Opening), std::nullopt},
      {"side 1 paid one unit less", Role::Side1, FundingSpend::MutualClose, at, pays(kTestSide1Opening - 1),
       rejected("policy-mutual-value-matches-commitment",
                "the close pays our addresses 399999, our balance is 400000")},
      {"paying more is fine", Role::Side1, FundingSpend::MutualClose, at, pays(kTestValue), std::nullopt},
      {"outputs in another asset do not count", Role::Side1, FundingSpend::MutualClose, at,
       pays(kTestSide1Opening, kAsset),
       rejected("policy-mutual-value-matches-commitment", "the close pays our addresses 0, our balance is 400000")},
      {"a request naming another asset is counted in the channel's", Role::Side1, FundingSpend::MutualClose, at,
       [](FundingFixture&, ChannelSetup& s, std::vector<TxOutput>& outs, std::vector<TxOutput>&,
          std::vector<std::uint32_t>&) {
         // The spent output was built from the setup before this change and stays in the channel's
         // asset. The 400,000 is paid in the asset the request names, yet it counts as 0, so the
         // request cannot choose the asset its outputs are counted in.
         s.asset = kAsset;
         outs = {output(kTestSide1Opening, kOwn, kAsset)};
       },
       rejected("policy-mutual-value-matches-commitment", "the close pays our addresses 0, our balance is 400000")},
      {"pending HTLCs, whatever the outputs", Role::Side0, FundingSpend::MutualClose,
       [](FundingFixture& f, ChannelRecord& r) {
         r = f.record_at(4);
         r.state.htlcs.push_back(Htlc{1, Role::Side1, 10, filled(0x01), 100});
         // Moves the HTLC's 10 out of side 1's balance, so that the record's total still adds up.
         r.state.balances[1] -= 10;
       },
       pays(kTestValue), rejected("policy-mutual-no-pending-htlcs", "HTLCs are still pending")},
      {"no record of the channel",
       Role::Side0,
       FundingSpend::MutualClose,
       {},
       pays(kTestValue),
       rejected("policy-funding-unknown-channel", "no record of this channel")},
      {"an input with another lock", Role::Side0, FundingSpend::MutualClose, at,
       [](FundingFixture&, ChannelSetup&, std::vector<TxOutput>& outs, std::vector<TxOutput>& spent,
          std::vector<std::uint32_t>&) {
         outs = {output(kTestValue, kOwn)};
         spent[0].lock = kOwn;
       },
       rejected("policy-funding-input", "an input is not this channel's funding")},
      {"a funding input in another asset than the channel's", Role::Side0, FundingSpend::MutualClose, at,
       [](FundingFixture&, ChannelSetup&, std::vector<TxOutput>& outs, std::vector<TxOutput>& spent,
          std::vector<std::uint32_t>&) {
         outs = {output(kTestValue, kOwn)};
         spent[0].asset = kAsset;
       },
       rejected("policy-funding-input", "an input is not this channel's funding")},
      {"an index equal to the number of spent outputs", Role::Side0, FundingSpend::MutualClose, at,
       [](FundingFixture&, ChannelSetup&, std::vector<TxOutput>& outs, std::vector<TxOutput>&,
          std::vector<std::uint32_t>& idx) {
         outs = {output(kTestValue, kOwn)};
         // There is one spent output, so index 0 is valid and index 1 is the first out of range.
         // One bad index refuses the whole request.
         idx = {0, 1};
       },
       rejected("policy-funding-input", "an input is not this channel's funding")},
      {"the same funding key on both sides", Role::Side0, FundingSpend::MutualClose, at,
       [](FundingFixture&, ChannelSetup& s, std::vector<TxOutput>& outs, std::vector<TxOutput>&,
          std::vector<std::uint32_t>&) {
         outs = {output(kTestValue, kOwn)};
         s.keys[1].funding_key = s.keys[0].funding_key;
       },
       rejected("policy-funding-keys", "the two funding keys are equal")},
      {"an empty index list still closes", Role::Side1, FundingSpend::MutualClose, at,
       [](FundingFixture&, ChannelSetup&, std::vector<TxOutput>& outs, std::vector<TxOutput>&,
          std::vector<std::uint32_t>& idx) {
         outs = {output(kTestSide1Opening, kOwn)};
         // Nothing is left to sign, so the result is empty, but the channel must still be marked
         // closing and saved like any other close.
         idx.clear();
       },
       std::nullopt},
      {"a splice before any countersigned commitment", Role::Side0, FundingSpend::Splice, at, none,
       rejected("policy-splice-not-countersigned", "the peer has not signed our commitment on the new funding")},
  };
  for (const FundingRow& row : rows) {
    SCOPED_TRACE(row.name);
    FundingFixture f(row.role);
    if (row.record) {
      ChannelRecord r;
      row.record(f, r);
      f.put(r);
    }
    ChannelSetup s = f.setup();
    std::vector<TxOutput> outs;
    // Built before the request function runs, so a row that alters the setup does not silently
    // alter the spent output with it.
    std::vector<TxOutput> spent{f.funding(s)};
    std::vector<std::uint32_t> indices{0};
    // Called without a check, so a row must supply this function; those with nothing to change
    // pass none.
    row.request(f, s, outs, spent, indices);
    const Transaction tx = transaction(1, outs);
    const ValidatorState before = f.snapshot();
    auto result = sign_funding_spend(f.validator, kTestChannel, s, row.kind, tx, spent, indices);
    if (row.refusal) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *row.refusal);
      EXPECT_EQ(f.snapshot(), before);
      EXPECT_TRUE(f.sink_calls.empty());
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->size(), indices.size());
    const PublicKey ours = channel_public_keys(f.validator.keys(), kTestChannel)->funding_key;
    for (std::size_t i = 0; i < indices.size(); ++i) {
      const auto hash = signature_hash(tx, indices[i], spent, kTestMagic);
      EXPECT_TRUE(verify_signature(ours, (*result)[i], *hash, kInputSigningContext));
    }
    EXPECT_TRUE(f.stored().closing);
    // Exactly one write, naming only this channel's entry: the closing mark is saved along with
    // the signatures.
    EXPECT_EQ(f.touched(), (std::vector<std::vector<std::string>>{{"chan/3"}}));
  }
}

// Once the signer has signed a close, a newer commitment would compete with it for the same
// funding. The next state in order, 5 after 4, is therefore refused because of the closing mark.
TEST(SignFundingSpend, ClosingRefusesEveryLaterCommitment) {
  FundingFixture f(Role::Side1);
  f.put(f.record_at(4));
  const ChannelSetup s = f.setup();
  ASSERT_TRUE(sign_funding_spend(f.validator, kTestChannel, s, FundingSpend::MutualClose,
                                 transaction(1, {output(kTestSide1Opening, kOwn)}), std::vector{f.funding(s)},
                                 std::vector<std::uint32_t>{0}));
  auto next =
      sign_counterparty_commitment(f.validator, kTestChannel, s, Role::Side1, ValidatorFixture::state(5), filled(0x99));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), rejected("policy-channel-closing", "the channel is closing"));
}

// A splice: the old funding is spent into a new funding output of the
// channel's lock; the signer signs it only once the peer has countersigned
// our commitment on exactly that output.
struct SpliceFixture : FundingFixture {
  // With the 1,020,000 test value this gives 1,520,000. The added 500,000 goes to side 0, whose
  // balance becomes 1,100,000.
  static constexpr std::uint64_t kNewValue = kTestValue + 500'000;

  // The order matters: make_splice reads the old funding outpoint, and the new setup needs the id
  // of the finished splice. Googletest's ASSERT macros cannot be used in a constructor, so a
  // failure here is recorded without stopping the test.
  SpliceFixture() {
    old_setup = setup();
    // The opening state, countersigned on the old funding.
    const CommitmentState opening = state(0);
    EXPECT_TRUE(validate_commitment_signatures(validator, kTestChannel, old_setup, role, opening,
                                               peer_signatures(old_setup, opening)));
    splice = make_splice(kNewValue, lock);
    new_setup = old_setup;
    new_setup.funding_outpoint = OutPoint{compute_txid(splice), 0};
    new_setup.value = kNewValue;
    new_state = state(1, kSide0Balance + 500'000, kTestSide1Opening);
  }

  Transaction make_splice(std::uint64_t value, const Lock& new_lock, const Array32& asset = NATIVE_ASSET) const {
    TransactionBody body;
    // The old funding must stay at input 0, since sign() asks for that index only. The second
    // input brings 500,003, which covers the added 500,000 and the foreign output of 3.
    body.inputs = {TxInput{old_setup.funding_outpoint}, TxInput{OutPoint{filled(0x61), 0}}};
    body.outputs = {TxOutput{asset, value, new_lock}, output(3, kForeign)};
    return Transaction(std::move(body));
  }

  SignerResult<std::vector<Bytes>> sign(const Transaction& tx) {
    // The setup passed to the signer describes the new funding, while the output being spent is
    // still the old one, so the two must not be swapped.
    const std::vector<TxOutput> spent{funding(old_setup), output(500'003, kOwn)};
    return sign_funding_spend(validator, kTestChannel, new_setup, FundingSpend::Splice, tx, spent,
                              std::vector<std::uint32_t>{0});
  }

  void countersign_new_funding() {
    ASSERT_TRUE(validate_commitment_signatures(validator, kTestChannel, new_setup, role, new_state,
                                               peer_signatures(new_setup, new_state)));
  }

  ChannelSetup old_setup, new_setup;
  CommitmentState new_state;
  Transaction splice;
};

TEST(SignFundingSpend, SpliceNeedsTheNewFundingCountersigned) {
  SpliceFixture f;
  // Having signed only the peer's commitment on the new funding is not
  // enough: the stored setup already names the new funding, but the peer has
  // not signed ours on it.
  ASSERT_TRUE(sign_counterparty_commitment(f.validator, kTestChannel, f.new_setup, f.role, f.new_state, filled(0x42)));
  // Proves the premise of the next check: the record already names the new funding, so the refusal
  // has to come from the missing peer signatures.
  ASSERT_EQ(f.stored().setup.funding_outpoint, f.new_setup.funding_outpoint);
  auto early = f.sign(f.splice);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code(), "policy-splice-not-countersigned");

  f.countersign_new_funding();
  // Outpoint and value are stored together, and this pair is what a splice must match.
  ASSERT_EQ(f.stored().countersigned_funding,
            (ChannelRecord::Funding{f.new_setup.funding_outpoint, SpliceFixture::kNewValue}));
  const ValidatorState before = f.snapshot();
  // The setup steps above have already written to the sink, so the count is compared instead of
  // expecting it to be empty.
  const std::size_t calls = f.sink_calls.size();
  auto signed_splice = f.sign(f.splice);
  ASSERT_TRUE(signed_splice) << signed_splice.error();
  ASSERT_EQ(signed_splice->size(), 1u);
  // Signing a splice changes no record.
  EXPECT_EQ(f.snapshot(), before);
  EXPECT_EQ(f.sink_calls.size(), calls);
}

TEST(SignFundingSpend, SpliceMustCreateTheCountersignedOutput) {
  SpliceFixture f;
  f.countersign_new_funding();
  // Shows that the unmodified splice is accepted in this state, so each refusal below comes from
  // what its case changes.
  ASSERT_TRUE(f.sign(f.splice));
  struct Case {
    const char* name;
    Transaction tx;
  };
  // The first three cases alter output 0 in one respect each, which changes the transaction id
  // too. The last keeps the right asset, value and lock at index 0 but has different inputs, so
  // only its id, and hence the outpoint, is wrong.
  const Case cases[] = {
      {"another value", f.make_splice(SpliceFixture::kNewValue - 1, f.lock)},
      {"another lock", f.make_splice(SpliceFixture::kNewValue, kOwn)},
      {"another asset", f.make_splice(SpliceFixture::kNewValue, f.lock, kAsset)},
      {"another transaction", transaction(1, {TxOutput{NATIVE_ASSET, SpliceFixture::kNewValue, f.lock}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = f.sign(c.tx);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              rejected("policy-splice-not-countersigned", "the peer has not signed our commitment on the new funding"));
  }
}

TEST(ChannelRecordBytes, CountersignedFundingRoundTrips) {
  ValidatorFixture f;
  ChannelRecord r = f.record_at(3);
  r.holder_countersigned = ValidatorFixture::state(3);
  r.countersigned_funding = ChannelRecord::Funding{OutPoint{filled(0x5a), 7}, 123'456};
  const Bytes bytes = encode_channel_record(r);
  auto back = decode_channel_record(bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
  // A record that ends at its closing byte has no countersigned funding.
  auto older = decode_channel_record(ByteView(bytes).first(bytes.size() - 45));
  ASSERT_TRUE(older) << older.error();
  EXPECT_FALSE(older->countersigned_funding);
}

}  // namespace
