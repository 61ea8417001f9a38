#pragma once
// The three operations on commitment transactions: signing the peer's
// commitment at a new state, accepting the peer's signatures on ours, and
// signing ours for broadcast. The first two move the channel's state
// sequence forward under the commitment rules; the third only reads it and
// records the lowest commitment signed for broadcast, which may then never
// be revoked.
#include <cstdint>
#include <vector>

#include "channels/policy_rule.hpp"
#include "channels/types.hpp"
#include "channels/validator.hpp"

namespace corvane {

namespace commitment_request_rule {
// The peer's commitment N was signed already, with another revocation hash.
inline constexpr PolicyRule kRetrySame{"policy-commitment-retry-same",
                                       "the same commitment with another revocation hash"};
// Wrong count, order or content of the peer's signatures on our commitment.
inline constexpr PolicyRule kSigs{"policy-commitment-sigs", "the peer's signatures do not match our commitment"};
// Broadcast signing needs a channel on record,
inline constexpr PolicyRule kHolderUnknown{"policy-commitment-holder-unknown", "no record of this channel"};
// its role and its setup as stored (the commitment is built from those),
inline constexpr PolicyRule kHolderRole{"policy-channel-role", "the channel's role changed"};
inline constexpr PolicyRule kHolderSetup{"policy-channel-setup", "the channel's {} changed"};
// and the latest countersigned state, not yet revoked.
inline constexpr PolicyRule kHolderNotRevoked{"policy-commitment-holder-not-revoked",
                                              "commitment {} is not our latest unrevoked one"};
}  // namespace commitment_request_rule

// The funding key's signatures of the peer's commitment at `state`, built
// with the peer as broadcaster and the peer's revocation hash: one per input.
SignerResult<std::vector<Bytes>> sign_counterparty_commitment(Validator& validator, std::uint32_t channel,
                                                              const ChannelSetup& setup, Role role,
                                                              const CommitmentState& state,
                                                              const Array32& revocation_hash);

// Checks the peer's signatures (one per input, in input order) over our
// commitment at `state`, then accepts the state and records it as
// countersigned. The signatures are checked before the rules, without the
// state lock.
SignerResult<void> validate_commitment_signatures(Validator& validator, std::uint32_t channel,
                                                  const ChannelSetup& setup, Role role, const CommitmentState& state,
                                                  std::span<const Bytes> signatures);

// Our commitment at the latest countersigned, unrevoked state, signed for
// broadcast. It is built from the channel's stored setup and role; a request
// that sends another setup or role is refused.
SignerResult<std::vector<Bytes>> sign_holder_commitment(Validator& validator, std::uint32_t channel,
                                                        const ChannelSetup& setup, Role role,
                                                        const CommitmentState& state);

}  // namespace corvane
