#pragma once
// Commitment transactions: the transaction that one side of a channel (the
// broadcaster) can publish alone to close it, rebuilt byte for byte from the
// channel's setup, the side, the state and the broadcaster's revocation hash.
// The node never sends one: both sides build the same bytes from the same
// values, so every field, output and order here is fixed.
#include <cstdint>
#include <string_view>
#include <vector>

#include "channels/signer_error.hpp"
#include "channels/types.hpp"
#include "core/policy.hpp"
#include "core/transaction.hpp"

namespace corvane {

inline constexpr std::uint32_t kCommitmentVersion = 3;
inline constexpr std::uint64_t kAnchorAmount = 10'000;
inline constexpr std::uint32_t kAnchorDelay = 16;
// What the reserve input of a channel in another asset brings: both anchors.
inline constexpr std::uint64_t kReserveAmount = 2 * kAnchorAmount;

enum class CommitmentOutputKind : std::uint8_t {
  ToBroadcaster,
  ToOther,
  BroadcasterAnchor,
  OtherAnchor,
  OfferedHtlc,
  ReceivedHtlc,
};
std::string_view commitment_output_name(CommitmentOutputKind kind) noexcept;

struct BuiltCommitment {
  Transaction transaction;
  // One per input, in input order: what each input's signature hash needs.
  std::vector<TxOutput> spent_outputs;
};

// multi(2, [side 0, side 1]), side 0 first whoever broadcasts. Locks the
// funding output and the reserve output.
Policy funding_policy(const PublicKey& side0_funding_key, const PublicKey& side1_funding_key);

// The trees of the six output kinds, children in exactly this order (the
// order is part of the lock). H is the broadcaster's revocation hash, D the
// broadcaster's delay.
//   to-broadcaster: or(and(key(other revocation), sha3(H)), and(key(own delayed), older(D)))
Policy to_broadcaster_policy(const PublicKey& other_revocation_key, const Array32& revocation_hash,
                             const PublicKey& own_delayed_key, std::uint32_t delay);
//   to-other: and(key(other payment), older(1))
Policy to_other_policy(const PublicKey& other_payment_key);
//   either anchor: or(key(anchor), older(16))
Policy anchor_policy(const PublicKey& anchor_key);
//   offered: or(and(key(other revocation), sha3(H)),
//               or(and(key(other payment), sha3(payment hash)),
//                  and(key(own payment), and(after(expiry), older(D)))))
Policy offered_htlc_policy(const PublicKey& other_revocation_key, const Array32& revocation_hash,
                           const PublicKey& other_payment_key, const Array32& payment_hash,
                           const PublicKey& own_payment_key, std::uint32_t expiry, std::uint32_t delay);
//   received: or(and(key(other revocation), sha3(H)),
//                or(and(key(own payment), and(sha3(payment hash), older(D))),
//                   and(key(other payment), after(expiry))))
Policy received_htlc_policy(const PublicKey& other_revocation_key, const Array32& revocation_hash,
                            const PublicKey& own_payment_key, const Array32& payment_hash, std::uint32_t delay,
                            const PublicKey& other_payment_key, std::uint32_t expiry);

// Asset, then amount, then lock wire form, each compared as unsigned bytes
// (a proper prefix first). Equal outputs are identical bytes.
bool compare_outputs(const TxOutput& x, const TxOutput& y);

// The broadcaster's commitment at `state`. Reads nothing but its arguments:
// equal arguments give identical bytes. A setup or state whose trees the
// policy rules refuse is a Rejected error, never a built transaction:
//   "policy-commitment-delay"   the broadcaster's delay is 0 or above 65,535
//   "policy-commitment-expiry"  an HTLC with an output has expiry 0
//   "policy-commitment-keys"    one output's tree names a key twice
//   "policy-funding-keys"       the two funding keys are equal
SignerResult<BuiltCommitment> build_commitment(const ChannelSetup& setup, Role broadcaster,
                                               const CommitmentState& state, const Array32& revocation_hash);

}  // namespace corvane
