#pragma once
// The rules that decide whether a channel may move to a new commitment state.
// Signing the peer's commitment and accepting the peer's signatures on ours
// both run them; one sequence of states per channel serves both, since a
// state number stands for the same channel state on either side. The rules
// read the locked state and change nothing: the caller signs or verifies,
// then commits the outcome with update_channel_record.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "channels/policy_rule.hpp"
#include "channels/types.hpp"
#include "channels/validator.hpp"

namespace corvane {

// The rules in the order check_commitment_rules tests them; the first that
// fails decides. N is the new state's number, S the stored state's.
namespace commitment_rule {
// The signer's side of the setup carries the channel's derived keys.
inline constexpr PolicyRule kChannelKeys{"policy-channel-keys", "the channel does not use this signer's keys"};
// Balances and HTLCs add up, exactly, to the value less both anchors (native
// coin) or to the value (other assets).
inline constexpr PolicyRule kCommitmentValue{"policy-commitment-value",
                                             "the commitment distributes {} of a channel worth {}"};
// The records hold at most this many HTLCs per state.
inline constexpr PolicyRule kHtlcCount{"policy-commitment-htlc-count", "a commitment holds at most {} HTLCs"};
// A new channel: number 0, no HTLCs, the opening split.
inline constexpr PolicyRule kChannelInitial{"policy-channel-initial", "a new channel must start at its opening state"};
// A new channel: value at most funding_max.
inline constexpr PolicyRule kFundingMax{"policy-funding-max", "channel of {} is above the limit"};
// A new channel: room for its record.
inline constexpr PolicyRule kChannelLimit{"policy-channel-limit", "the signer holds {} channels already"};
// A known channel keeps its role,
inline constexpr PolicyRule kChannelRole{"policy-channel-role", "the channel's role changed"};
// takes no commitment once a mutual close is signed,
inline constexpr PolicyRule kChannelClosing{"policy-channel-closing", "the channel is closing"};
// and keeps the setup it was created with, except what a splice changes.
inline constexpr PolicyRule kChannelSetup{"policy-channel-setup", "the channel's {} changed"};
// N < S.
inline constexpr PolicyRule kCommitmentOld{"policy-commitment-old", "state {} is older than {}"};
// N = S with other content, without the state before it to compare with.
inline constexpr PolicyRule kCommitmentRetrySame{"policy-commitment-retry-same",
                                                 "a different state {} than the one already signed"};
// N = S + 1 while the peer still holds an unrevoked commitment below S.
inline constexpr PolicyRule kPreviousRevoked{"policy-commitment-previous-revoked",
                                             "the peer has not revoked its commitment {}"};
// N > S + 1.
inline constexpr PolicyRule kCommitmentSkip{"policy-commitment-skip", "state {} after {}"};
// A new HTLC offered by the signer's side without approval or forwarding.
inline constexpr PolicyRule kPaymentUnapproved{"policy-commitment-payment-unapproved",
                                               "a payment out of {} that the device did not approve"};
// The signer's balance falls beyond its new HTLCs, on the same funding or
// beyond the approved amount.
inline constexpr PolicyRule kBalance{"policy-commitment-balance", "our balance would fall by {} without approval"};
}  // namespace commitment_rule

// What an accepted state change leaves to commit.
struct CommitmentUpdate {
  ChannelRecord record;                     // the channel's complete new record
  std::vector<std::size_t> used_approvals;  // indexes into payment_approvals, in match order
  std::uint64_t spend_consumed = 0;         // taken from approved_amounts for the setup's asset
  std::vector<Array32> forwarded;           // payment hashes accepted by forwarding
};

struct BalanceChange {
  std::vector<std::size_t> used_approvals;
  std::uint64_t spend_consumed = 0;
  std::vector<Array32> forwarded;
};

// Same number, balances and HTLCs, position by position in every field.
bool commitment_state_eq(const CommitmentState& a, const CommitmentState& b);

// The first field in which `request` departs from the stored setup, as a
// message names it; nullopt when none does. With `splice` the funding
// outpoint, the value and the opening balance may change.
std::optional<std::string_view> changed_setup_field(const ChannelSetup& stored, const ChannelSetup& request,
                                                    bool splice);

// A refusal or the update a state change would make. Called with the lock.
SignerResult<CommitmentUpdate> check_commitment_rules(const Validator::Locked& locked, std::uint32_t channel,
                                                      const ChannelSetup& setup, Role role,
                                                      const CommitmentState& state);

// The approval and balance rules of a state change from `prev`.
SignerResult<BalanceChange> check_balance_change(const Validator::Locked& locked, std::uint32_t channel,
                                                 const ChannelRecord& stored, const CommitmentState& prev,
                                                 const ChannelSetup& setup, Role role, const CommitmentState& state);

// Stores the record, spends what it used up and announces the changed
// records. Cannot fail.
void update_channel_record(Validator::Locked& locked, std::uint32_t channel, CommitmentUpdate update);

}  // namespace corvane
