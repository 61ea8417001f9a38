#pragma once
// The body of a Request frame: one tag byte, then the fields of that request
// in a fixed order. Every count and length is held to its limit as it is read
// and no list is sized from a declared count.
#include <cstdint>
#include <variant>
#include <vector>

#include "channels/signer_error.hpp"
#include "channels/types.hpp"
#include "core/codec.hpp"
#include "core/transaction.hpp"

namespace corvane {

inline constexpr std::uint64_t kMaxInputIndices = 10000;
inline constexpr std::uint64_t kMaxKeyLists = 10000;
inline constexpr std::uint64_t kMaxKeysPerInput = 16;

enum class FundingSpendKind : std::uint8_t { MutualClose = 0, Splice = 1 };

namespace request {

// Tag 1.
struct GetChannelPublicKeys {
  std::uint32_t channel = 0;
  friend bool operator==(const GetChannelPublicKeys&, const GetChannelPublicKeys&) = default;
};
// Tag 2.
struct GetCommitmentPoint {
  std::uint32_t channel = 0;
  std::uint64_t number = 0;
  friend bool operator==(const GetCommitmentPoint&, const GetCommitmentPoint&) = default;
};
// Tag 3.
struct RevokeHolderCommitment {
  std::uint32_t channel = 0;
  std::uint64_t number = 0;
  friend bool operator==(const RevokeHolderCommitment&, const RevokeHolderCommitment&) = default;
};
// Tag 4.
struct CheckHolderSecret {
  std::uint32_t channel = 0;
  std::uint64_t number = 0;
  Array32 secret{};
  friend bool operator==(const CheckHolderSecret&, const CheckHolderSecret&) = default;
};
// Tag 5.
struct SignCounterpartyCommitment {
  std::uint32_t channel = 0;
  ChannelSetup setup;
  Role role = Role::Side0;
  CommitmentState state;
  Array32 revocation_hash{};
  friend bool operator==(const SignCounterpartyCommitment&, const SignCounterpartyCommitment&) = default;
};
// Tag 6.
struct SignHolderCommitment {
  std::uint32_t channel = 0;
  ChannelSetup setup;
  Role role = Role::Side0;
  CommitmentState state;
  friend bool operator==(const SignHolderCommitment&, const SignHolderCommitment&) = default;
};
// Tag 7.
struct SignFundingSpend {
  std::uint32_t channel = 0;
  ChannelSetup setup;
  FundingSpendKind spend_kind = FundingSpendKind::MutualClose;
  Transaction transaction;
  std::vector<TxOutput> spent_outputs;
  std::vector<std::uint32_t> input_indices;
  friend bool operator==(const SignFundingSpend&, const SignFundingSpend&) = default;
};
// Tag 8.
struct SignGossip {
  std::uint32_t channel = 0;
  Array32 digest{};
  friend bool operator==(const SignGossip&, const SignGossip&) = default;
};
// Tag 9.
struct ValidateCommitmentSignatures {
  std::uint32_t channel = 0;
  ChannelSetup setup;
  Role role = Role::Side0;
  CommitmentState state;
  std::vector<Bytes> signatures;
  friend bool operator==(const ValidateCommitmentSignatures&, const ValidateCommitmentSignatures&) = default;
};
// Tag 10.
struct ValidateCounterpartyRevocation {
  std::uint32_t channel = 0;
  std::uint64_t number = 0;
  Array32 secret{};
  friend bool operator==(const ValidateCounterpartyRevocation&, const ValidateCounterpartyRevocation&) = default;
};
// Tag 11.
struct GetWalletLock {
  std::uint32_t chain = 0;
  std::uint32_t index = 0;
  friend bool operator==(const GetWalletLock&, const GetWalletLock&) = default;
};
// Tag 12.
struct GetPublicKey {
  KeyRef key_ref;
  friend bool operator==(const GetPublicKey&, const GetPublicKey&) = default;
};
// Tag 13.
struct SignOnchainSpend {
  Transaction transaction;
  std::vector<TxOutput> spent_outputs;
  std::uint32_t network_magic = 0;
  std::vector<std::vector<KeyRef>> key_lists;  // one list per input to sign
  friend bool operator==(const SignOnchainSpend&, const SignOnchainSpend&) = default;
};

}  // namespace request

// The alternative's index plus one is its tag.
using SignerRequest =
    std::variant<request::GetChannelPublicKeys, request::GetCommitmentPoint, request::RevokeHolderCommitment,
                 request::CheckHolderSecret, request::SignCounterpartyCommitment, request::SignHolderCommitment,
                 request::SignFundingSpend, request::SignGossip, request::ValidateCommitmentSignatures,
                 request::ValidateCounterpartyRevocation, request::GetWalletLock, request::GetPublicKey,
                 request::SignOnchainSpend>;

inline std::uint8_t request_tag(const SignerRequest& r) noexcept { return static_cast<std::uint8_t>(r.index() + 1); }

// One whole body; fails with a Decode error ("unknown signer request {}",
// "bad funding spend", "trailing bytes in signer request", or a nested
// decoder's message).
SignerResult<SignerRequest> decode_request(ByteView body);

// The node's side of the exchange, for tools and tests. Refuses, with a
// Rejected "signer-error", a request the decoder would refuse for a count,
// length or key slot, or one whose body would not fit in a Request frame.
SignerResult<Bytes> encode_request(const SignerRequest& request);

}  // namespace corvane
