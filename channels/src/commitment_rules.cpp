#include "channels/commitment_rules.hpp"

#include <algorithm>
#include <string>

#include "channels/commitment.hpp"

namespace corvane {
namespace {

using namespace commitment_rule;
using Check = Expected<void, SignerError>;

std::size_t side(Role r) noexcept { return static_cast<std::size_t>(r); }
std::string dec(std::uint64_t v) { return std::to_string(v); }

// --- the checks, one per rule, in the order they are tested ---

Check check_channel_keys(const Validator::Locked& locked, std::uint32_t channel, const ChannelSetup& setup, Role role) {
  CORVANE_TRY(const ChannelPublicKeys own, channel_public_keys(locked.validator().keys(), channel));
  if (!(setup.keys[side(role)] == own)) return refuse(kChannelKeys);
  return {};
}

Check check_commitment_value(const ChannelSetup& setup, const CommitmentState& state) {
  Uint128 total = Uint128{state.balances[0]} + state.balances[1];
  for (const Htlc& h : state.htlcs) total += h.amount;
  // The value of a native-coin channel also pays both anchors; a value below
  // that leaves a negative share, which no total matches.
  const bool native = setup.asset == NATIVE_ASSET;
  if (native && setup.value < kReserveAmount)
    return refuse(kCommitmentValue, {to_decimal(total), "-" + dec(kReserveAmount - setup.value)});
  const std::uint64_t expected = native ? setup.value - kReserveAmount : setup.value;
  if (total != expected) return refuse(kCommitmentValue, {to_decimal(total), dec(expected)});
  return {};
}

Check check_htlc_count(const CommitmentState& state) {
  if (state.htlcs.size() > kMaxHtlcs) return refuse(kHtlcCount, {dec(kMaxHtlcs)});
  return {};
}

Check check_opening_state(const ChannelSetup& setup, const CommitmentState& state) {
  if (state.number != 0 || !state.htlcs.empty() || state.balances[1] != setup.side1_opening_balance)
    return refuse(kChannelInitial);
  // The value rule has already held the total to the channel's value.
  const Uint128 total = Uint128{state.balances[0]} + state.balances[1];
  if (Uint128{state.balances[0]} != total - setup.side1_opening_balance) return refuse(kChannelInitial);
  return {};
}

Check check_funding_max(const ValidatorConfig& config, const ChannelSetup& setup) {
  if (setup.value > config.funding_max) return refuse(kFundingMax, {dec(setup.value)});
  return {};
}

Check check_channel_limit(const ValidatorState& state) {
  if (state.channels.size() >= kMaxChannels) return refuse(kChannelLimit, {dec(state.channels.size())});
  return {};
}

Check check_channel_role(const ChannelRecord& stored, Role role) {
  if (stored.role != role) return refuse(kChannelRole);
  return {};
}

Check check_channel_closing(const ChannelRecord& stored) {
  if (stored.closing) return refuse(kChannelClosing);
  return {};
}

Check check_channel_setup(const ChannelRecord& stored, const ChannelSetup& setup) {
  if (auto field = changed_setup_field(stored.setup, setup, /*splice=*/true))
    return refuse(kChannelSetup, {std::string(*field)});
  return {};
}

// A payment approval not yet used by this request that covers the HTLC.
std::optional<std::size_t> matching_approval(const ValidatorState& state, const Htlc& htlc,
                                             const std::vector<std::size_t>& used) {
  for (std::size_t i = 0; i < state.payment_approvals.size(); ++i) {
    const PaymentApproval& a = state.payment_approvals[i];
    if (a.payment_hash != htlc.payment_hash || a.max_amount < htlc.amount) continue;
    if (std::find(used.begin(), used.end(), i) != used.end()) continue;
    return i;
  }
  return std::nullopt;
}

// Another channel carries an incoming HTLC of this hash worth at least as much.
bool has_incoming_htlc(const ValidatorState& state, std::uint32_t channel, const Htlc& htlc) {
  for (const auto& [index, record] : state.channels) {
    if (index == channel) continue;
    for (const Htlc& in : record.state.htlcs) {
      if (in.offerer != record.role && in.payment_hash == htlc.payment_hash && in.amount >= htlc.amount) return true;
    }
  }
  return false;
}

Check check_payment_approved(const Validator::Locked& locked, std::uint32_t channel, const Htlc& htlc,
                             BalanceChange& change) {
  const ValidatorConfig& config = locked.validator().config();
  const ValidatorState& state = locked.state();
  if (config.skip_payment_approvals) return {};
  if (auto index = matching_approval(state, htlc, change.used_approvals)) {
    change.used_approvals.push_back(*index);
    return {};
  }
  // The forwarded set only grows, so it stops taking hashes where the
  // records could no longer read it back.
  if (config.allow_forwarding && !state.forwarded_hashes.contains(htlc.payment_hash) &&
      state.forwarded_hashes.size() + change.forwarded.size() < kRecordListLimit &&
      has_incoming_htlc(state, channel, htlc)) {
    change.forwarded.push_back(htlc.payment_hash);
    return {};
  }
  return refuse(kPaymentUnapproved, {dec(htlc.amount)});
}

Check check_balance_fall(const Validator::Locked& locked, const ChannelRecord& stored, const CommitmentState& prev,
                         const ChannelSetup& setup, Role role, const CommitmentState& state, Uint128 offered,
                         BalanceChange& change) {
  const Uint128 before = prev.balances[side(role)];
  const Uint128 after = Uint128{state.balances[side(role)]} + offered;
  if (before <= after) return {};
  // At most the balance before, so it fits in 64 bits.
  const auto fall = static_cast<std::uint64_t>(before - after);
  const ValidatorConfig& config = locked.validator().config();
  const ValidatorState& st = locked.state();
  const bool splice = !(setup.funding_outpoint == stored.setup.funding_outpoint);
  bool covered = config.skip_spend_approvals;
  if (!covered) {
    const auto it = st.approved_amounts.find(setup.asset);
    covered = it != st.approved_amounts.end() && fall <= it->second;
  }
  if (!splice || !covered) return refuse(kBalance, {dec(fall)});
  change.spend_consumed = config.skip_spend_approvals ? 0 : fall;
  return {};
}

}  // namespace

bool commitment_state_eq(const CommitmentState& a, const CommitmentState& b) {
  return a.number == b.number && a.balances == b.balances && a.htlcs == b.htlcs;
}

std::optional<std::string_view> changed_setup_field(const ChannelSetup& stored, const ChannelSetup& request,
                                                    bool splice) {
  if (stored.network_magic != request.network_magic) return "network magic";
  if (stored.asset != request.asset) return "asset";
  if (stored.reserve_outpoint != request.reserve_outpoint) return "reserve outpoint";
  if (!(stored.keys[0] == request.keys[0]) || !(stored.keys[1] == request.keys[1])) return "keys";
  if (stored.delays != request.delays) return "delays";
  if (splice) return std::nullopt;
  if (!(stored.funding_outpoint == request.funding_outpoint)) return "funding outpoint";
  if (stored.value != request.value) return "value";
  if (stored.side1_opening_balance != request.side1_opening_balance) return "opening balance";
  return std::nullopt;
}

SignerResult<CommitmentUpdate> check_commitment_rules(const Validator::Locked& locked, std::uint32_t channel,
                                                      const ChannelSetup& setup, Role role,
                                                      const CommitmentState& state) {
  const ValidatorState& st = locked.state();
  CORVANE_CHECK(check_channel_keys(locked, channel, setup, role));
  CORVANE_CHECK(check_commitment_value(setup, state));
  CORVANE_CHECK(check_htlc_count(state));

  CommitmentUpdate update;
  const auto found = st.channels.find(channel);
  if (found == st.channels.end()) {
    CORVANE_CHECK(check_opening_state(setup, state));
    CORVANE_CHECK(check_funding_max(locked.validator().config(), setup));
    CORVANE_CHECK(check_channel_limit(st));
    update.record.role = role;
    update.record.setup = setup;
    update.record.state = CommitmentState{0, state.balances, {}};
    return update;
  }

  const ChannelRecord& stored = found->second;
  CORVANE_CHECK(check_channel_role(stored, role));
  CORVANE_CHECK(check_channel_closing(stored));
  CORVANE_CHECK(check_channel_setup(stored, setup));

  const std::uint64_t n = state.number;
  const std::uint64_t s = stored.state.number;
  if (n < s) return refuse(kCommitmentOld, {dec(n), dec(s)});
  update.record = stored;
  update.record.setup = setup;
  if (n == s) {
    if (commitment_state_eq(state, stored.state)) return update;
    if (!stored.previous_state || stored.previous_state->number + 1 != n) return refuse(kCommitmentRetrySame, {dec(n)});
    CORVANE_TRY(BalanceChange change,
                check_balance_change(locked, channel, stored, *stored.previous_state, setup, role, state));
    update.record.state = state;
    update.used_approvals = std::move(change.used_approvals);
    update.spend_consumed = change.spend_consumed;
    update.forwarded = std::move(change.forwarded);
    return update;
  }
  if (n == s + 1) {
    const auto& hashes = stored.counterparty_revocation_hashes;
    if (!hashes.empty() && hashes.begin()->first + 1 < n) return refuse(kPreviousRevoked, {dec(hashes.begin()->first)});
    CORVANE_TRY(BalanceChange change, check_balance_change(locked, channel, stored, stored.state, setup, role, state));
    update.record.previous_state = stored.state;
    update.record.state = state;
    update.used_approvals = std::move(change.used_approvals);
    update.spend_consumed = change.spend_consumed;
    update.forwarded = std::move(change.forwarded);
    return update;
  }
  return refuse(kCommitmentSkip, {dec(n), dec(s)});
}

SignerResult<BalanceChange> check_balance_change(const Validator::Locked& locked, std::uint32_t channel,
                                                 const ChannelRecord& stored, const CommitmentState& prev,
                                                 const ChannelSetup& setup, Role role, const CommitmentState& state) {
  // An HTLC the signer offered before is carried over only when it comes
  // back unchanged in every field; each earlier HTLC carries over once.
  std::vector<const Htlc*> earlier;
  for (const Htlc& h : prev.htlcs)
    if (h.offerer == role) earlier.push_back(&h);

  BalanceChange change;
  Uint128 offered = 0;
  for (const Htlc& h : state.htlcs) {
    if (h.offerer != role) continue;
    const auto carried = std::find_if(earlier.begin(), earlier.end(), [&](const Htlc* e) { return e && *e == h; });
    if (carried != earlier.end()) {
      *carried = nullptr;
      continue;
    }
    CORVANE_CHECK(check_payment_approved(locked, channel, h, change));
    offered += h.amount;
  }
  CORVANE_CHECK(check_balance_fall(locked, stored, prev, setup, role, state, offered, change));
  return change;
}

void update_channel_record(Validator::Locked& locked, std::uint32_t channel, CommitmentUpdate update) {
  ValidatorState& st = locked.state();
  const Array32 asset = update.record.setup.asset;
  st.channels.insert_or_assign(channel, std::move(update.record));
  std::vector<std::string> keys{channel_record_key(channel)};
  if (!update.used_approvals.empty() || !update.forwarded.empty() || update.spend_consumed != 0) {
    std::sort(update.used_approvals.begin(), update.used_approvals.end());
    for (auto it = update.used_approvals.rbegin(); it != update.used_approvals.rend(); ++it)
      st.payment_approvals.erase(st.payment_approvals.begin() + static_cast<std::ptrdiff_t>(*it));
    if (update.spend_consumed > 0) locked.allowance_entry(asset) -= update.spend_consumed;
    st.forwarded_hashes.insert(update.forwarded.begin(), update.forwarded.end());
    keys.emplace_back(kApprovalsRecordKey);
  }
  locked.touch_records(keys);
}

}  // namespace corvane
