#pragma once
// Spends the signer signs outside the commitment sequence: ordinary on-chain
// spends of its coins, and the cooperative spends of a channel's funding
// output (a mutual close or a splice). Both run under the state lock from the
// first check to the last change, and a refusal leaves every record as it was.
#include <cstdint>
#include <span>
#include <vector>

#include "channels/policy_rule.hpp"
#include "channels/signing.hpp"
#include "channels/types.hpp"
#include "channels/validator.hpp"
#include "core/transaction.hpp"

namespace corvane {

namespace spend_rule {
// Value beyond the allowance leaves the signer's addresses, not covered by
// the merchant's approvals: the excess, then the asset.
inline constexpr PolicyRule kOnchainUnapproved{"policy-onchain-spend-unapproved",
                                               "{} of {} would leave our addresses without approval"};
// The same once spends of the last 24 hours have used the native allowance:
// the excess, the asset, what was used and the allowance.
inline constexpr PolicyRule kOnchainAllowanceSpent{
    "policy-onchain-spend-unapproved",
    "{} of {} would leave our addresses without approval: {} of the allowance of {} for 24 hours is spent"};
inline constexpr PolicyRule kOnchainShape{"signer-input", "one key list and one spent output per input"};
// A channel's funding key signs only through the commitment and funding-spend
// rules, and its other keys only once the channel is closing: before that
// they guard outputs the channel still needs.
inline constexpr PolicyRule kOnchainKey{"policy-onchain-spend-key",
                                        "key {} of channel {} does not sign on-chain spends"};

inline constexpr PolicyRule kFundingUnknown{"policy-funding-unknown-channel", "no record of this channel"};
inline constexpr PolicyRule kFundingInput{"policy-funding-input", "an input is not this channel's funding"};
inline constexpr PolicyRule kFundingKeys{"policy-funding-keys", "the two funding keys are equal"};
inline constexpr PolicyRule kSpliceNotCountersigned{"policy-splice-not-countersigned",
                                                    "the peer has not signed our commitment on the new funding"};
inline constexpr PolicyRule kMutualPendingHtlcs{"policy-mutual-no-pending-htlcs", "HTLCs are still pending"};
inline constexpr PolicyRule kMutualValue{"policy-mutual-value-matches-commitment",
                                         "the close pays our addresses {}, our balance is {}"};
}  // namespace spend_rule

// "CRVN" for the native coin, else the first four bytes of the id in hex.
std::string asset_label(const Array32& asset);

// Signs input i with key_lists[i] once the value it takes from the signer's
// own addresses, asset by asset, is within what is left at `now` of the
// native allowance and the approved amounts; counts the native outflow that
// needed no approval against the allowance, consumes the approved part and
// touches "approvals" when it did either.
SignerResult<std::vector<std::vector<KeySignature>>> sign_onchain_spend(
    Validator& validator, const Transaction& transaction, std::span<const TxOutput> spent_outputs,
    std::uint32_t network_magic, std::span<const std::vector<KeyRef>> key_lists, std::uint64_t now);

enum class FundingSpend : std::uint8_t { MutualClose = 0, Splice = 1 };

// The channel's funding-key signatures of the listed inputs, each of which
// must spend the channel's funding output. A mutual close must pay the
// signer at least its balance and marks the channel closing; a splice must
// create the funding the peer has countersigned our commitment on.
SignerResult<std::vector<Bytes>> sign_funding_spend(Validator& validator, std::uint32_t channel,
                                                    const ChannelSetup& setup, FundingSpend kind,
                                                    const Transaction& transaction,
                                                    std::span<const TxOutput> spent_outputs,
                                                    std::span<const std::uint32_t> input_indices);

}  // namespace corvane
