/*
 * Decides whether the signer may sign a spend, then signs it. On-chain spends are weighed by what
 * leaves the wallet per asset, against a native allowance over 24 hours and the approved amounts.
 * Funding spends are either a splice, which must match a funding the peer has countersigned, or a
 * mutual close, which must pay the signer its balance. Both entry points keep the validator's lock
 * from the first check to the last state change, so the amounts they compare cannot move in
 * between.
 */
#include "channels/spends.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "channels/commitment.hpp"
#include "core/policy.hpp"

namespace corvane {
namespace {

using namespace spend_rule;
// The __extension__ mark keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ typedef __int128 Int128;

std::string dec(std::uint64_t v) { return std::to_string(v); }

// Channel keys may sign an on-chain spend only when they no longer guard
// anything the channel needs: never the funding key, the others once the
// channel is closing. Wallet keys always may.
Expected<void, SignerError> check_spend_keys(const ValidatorState& state,
                                             std::span<const std::vector<KeyRef>> key_lists) {
  for (const auto& list : key_lists) {
    for (const KeyRef& ref : list) {
      const auto* c = std::get_if<KeyRef::ChannelKey>(&ref.ref);
      if (!c) continue;
      const auto found = state.channels.find(c->channel);
      // An unknown channel counts as not closing, so a reference to its keys is refused.
      const bool closing = found != state.channels.end() && found->second.closing;
      if (c->slot == kFundingSlot || !closing) return refuse(kOnchainKey, {dec(c->slot), dec(c->channel)});
    }
  }
  return {};
}

SignerResult<Lock> funding_lock_of(const ChannelSetup& setup) {
  const PublicKey& k0 = setup.keys[0].funding_key;
  const PublicKey& k1 = setup.keys[1].funding_key;
  if (k0 == k1) return refuse(kFundingKeys);
  auto lock = policy_lock(funding_policy(k0, k1));
  if (!lock)
    return Unexpected(
        SignerError::rejected(std::string(kFundingKeys.id), "the funding policy is refused: " + lock.error()));
  return std::move(*lock);
}

// The splice creates exactly the funding output whose commitment the peer
// has countersigned: same transaction, position, asset, value and lock.
bool creates_countersigned_funding(const ChannelRecord& record, const Transaction& tx, const Lock& funding_lock) {
  if (!record.holder_countersigned || !record.countersigned_funding) return false;
  const ChannelRecord::Funding& funding = *record.countersigned_funding;
  // The transaction id is compared first; the position is then checked against the output count
  // before it is used as an index.
  if (compute_txid(tx) != funding.outpoint.txid) return false;
  if (funding.outpoint.vout >= tx.outputs().size()) return false;
  const TxOutput& out = tx.outputs()[funding.outpoint.vout];
  return out.asset == record.setup.asset && out.amount == funding.value && out.lock == funding_lock;
}

}  // namespace

// Gives a short label for refusal messages: the first four bytes as eight hex digits. Different
// assets can share it, so it must not serve as a key.
std::string asset_label(const Array32& asset) {
  if (asset == NATIVE_ASSET) return "CRVN";
  return to_hex(ByteView(asset.data(), 4));
}

SignerResult<std::vector<std::vector<KeySignature>>> sign_onchain_spend(
    Validator& validator, const Transaction& transaction, std::span<const TxOutput> spent_outputs,
    std::uint32_t network_magic, std::span<const std::vector<KeyRef>> key_lists, std::uint64_t now) {
  Validator::Locked locked = validator.lock();
  const ValidatorConfig& config = validator.config();
  CORVANE_CHECK(check_spend_keys(locked.state(), key_lists));

  std::map<Array32, Int128> net_outflow;
  for (std::size_t i = 0; i < key_lists.size(); ++i) {
    // An input without keys to sign with adds nothing to the outflow. Positions beyond the spent
    // outputs are skipped here and refused by the shape check below.
    if (key_lists[i].empty() || i >= spent_outputs.size()) continue;
    net_outflow[spent_outputs[i].asset] += spent_outputs[i].amount;
  }
  for (const TxOutput& out : transaction.outputs()) {
    // Outputs to known locks count as coming back, so a total can fall below zero. Spending 100
    // and returning 70 leaves an outflow of 30.
    if (validator.is_known_lock(out.lock)) net_outflow[out.asset] -= out.amount;
  }

  // What is left of the native allowance in the last 24 hours.
  const std::uint64_t used = std::min(locked.allowance_used(now), config.unapproved_native_allowance);
  const std::uint64_t left = config.unapproved_native_allowance - used;
  std::uint64_t allowance_taken = 0;
  std::vector<std::pair<Array32, std::uint64_t>> consume;
  for (const auto& [asset, outflow] : net_outflow) {
    const bool native = asset == NATIVE_ASSET;
    const Int128 allowance = native ? left : 0;
    if (config.skip_spend_approvals) continue;
    // The allowance is used up before approvals. With 50 left, 40 approved and an outflow of 80,
    // the excess is 30: the spend passes, taking 50 from the allowance and 30 from the approval.
    // An outflow of 95 leaves an excess of 45 and is refused.
    if (outflow <= allowance) {
      if (native && outflow > 0) allowance_taken = static_cast<std::uint64_t>(outflow);
      continue;
    }
    const Int128 excess = outflow - allowance;
    const auto it = locked.state().approved_amounts.find(asset);
    const std::uint64_t approved = it == locked.state().approved_amounts.end() ? 0 : it->second;
    // The inputs are at most 10,000 amounts of 64 bits, so the excess fits
    // in 128 bits; one above the approved amount never fits in 64.
    if (excess > approved) {
      const std::string excess_text = to_decimal(static_cast<Uint128>(excess));
      if (native && used > 0)
        return refuse(kOnchainAllowanceSpent,
                      {excess_text, asset_label(asset), dec(used), dec(config.unapproved_native_allowance)});
      return refuse(kOnchainUnapproved, {excess_text, asset_label(asset)});
    }
    if (native) allowance_taken = left;
    consume.emplace_back(asset, static_cast<std::uint64_t>(excess));
  }

  if (transaction.inputs().size() != spent_outputs.size() || transaction.inputs().size() != key_lists.size())
    return refuse(kOnchainShape);

  // Signing comes before the deductions, so a signing failure uses up neither approvals nor
  // allowance.
  CORVANE_TRY(auto signatures,
              sign_spend_inputs(validator.keys(), transaction, spent_outputs, network_magic, key_lists));
  if (!consume.empty() || allowance_taken > 0) {
    // The excess is at least 1 and at most the approved amount read under this same lock, and each
    // asset occurs once in the map.
    for (const auto& [asset, excess] : consume) locked.allowance_entry(asset) -= excess;
    if (allowance_taken > 0) locked.use_allowance(allowance_taken, now);
    locked.touch_records({std::string(kApprovalsRecordKey)});
  }
  return signatures;
}

SignerResult<std::vector<Bytes>> sign_funding_spend(Validator& validator, std::uint32_t channel,
                                                    const ChannelSetup& setup, FundingSpend kind,
                                                    const Transaction& transaction,
                                                    std::span<const TxOutput> spent_outputs,
                                                    std::span<const std::uint32_t> input_indices) {
  Validator::Locked locked = validator.lock();
  const auto found = locked.state().channels.find(channel);
  if (found == locked.state().channels.end()) return refuse(kFundingUnknown);
  ChannelRecord record = found->second;

  CORVANE_TRY(const Lock funding_lock, funding_lock_of(setup));
  // The payment to the signer and the funding's asset are the stored
  // channel's: the request's setup could name any asset.
  const Array32& asset = record.setup.asset;
  for (std::uint32_t index : input_indices) {
    if (index >= spent_outputs.size() || !(spent_outputs[index].lock == funding_lock) ||
        spent_outputs[index].asset != asset)
      return refuse(kFundingInput);
  }

  if (kind == FundingSpend::Splice) {
    // The expected lock is built from the stored setup, not from the one in the request. A splice
    // leaves the record as it is.
    CORVANE_TRY(const Lock stored_lock, funding_lock_of(record.setup));
    if (!creates_countersigned_funding(record, transaction, stored_lock)) return refuse(kSpliceNotCountersigned);
    return sign_funding_inputs(validator.keys(), channel, setup, transaction, spent_outputs, input_indices);
  }

  // The balances do not settle pending HTLCs, so a mutual close must wait until none are left.
  if (!record.state.htlcs.empty()) return refuse(kMutualPendingHtlcs);
  const std::size_t own_side = static_cast<std::size_t>(record.role);
  // 128-bit sums keep the reserve and the added outputs from overflowing. For a non-native asset
  // with a balance of 700, outputs of 500 and 200 to known locks pass, while 500 and 199 are
  // refused.
  Uint128 expected = record.state.balances[own_side];
  if (record.role == Role::Side0 && asset == NATIVE_ASSET) expected += kReserveAmount;
  Uint128 paid = 0;
  for (const TxOutput& out : transaction.outputs()) {
    if (out.asset == asset && validator.is_known_lock(out.lock)) paid += out.amount;
  }
  if (paid < expected) return refuse(kMutualValue, {to_decimal(paid), to_decimal(expected)});
  CORVANE_TRY(std::vector<Bytes> signatures,
              sign_funding_inputs(validator.keys(), channel, setup, transaction, spent_outputs, input_indices));
  // Set only once the signatures exist. From then on check_spend_keys accepts the channel's keys
  // other than the funding key.
  record.closing = true;
  locked.state().channels.insert_or_assign(channel, std::move(record));
  locked.touch_records({channel_record_key(channel)});
  return signatures;
}

}  // namespace corvane
