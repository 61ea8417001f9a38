#pragma once
// Every signature the signer makes over a transaction input: all inputs of a
// commitment, the listed inputs of a funding spend, and the inputs of an
// on-chain spend under the keys the node names. Each signs the input's
// signature hash under one context. Signing is hedged, so signing the same
// input twice gives two different valid signatures. Callers decide first
// that the request keeps to the signing policy; nothing here keeps state.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "channels/commitment.hpp"
#include "channels/keys.hpp"
#include "channels/signer_error.hpp"
#include "channels/types.hpp"
#include "core/transaction.hpp"

namespace corvane {

inline constexpr std::string_view kInputSigningContext = "HGNU-QB-g9";

// A signature with the public key (wire form) that makes it.
struct KeySignature {
  Bytes public_key;
  Bytes signature;
};

// One signature per input, in input order.
std::vector<Bytes> sign_all_inputs(const BuiltCommitment& commitment, std::uint32_t network_magic,
                                   const SigningKey& key);

// The signer's own commitment (its role as broadcaster, the revocation hash
// from its shachain) signed with the channel's funding key: one signature for
// the funding input, and one for the reserve input when there is one.
SignerResult<std::vector<Bytes>> build_and_sign_holder_commitment(const SignerKeys& keys, std::uint32_t channel,
                                                                  const ChannelSetup& setup, Role role,
                                                                  const CommitmentState& state);

// The listed inputs, in list order, with the channel's funding key and the
// setup's magic. An index past the inputs, or spent outputs that are not one
// per input, refuses the whole request: "signer-input", "no input {index}".
SignerResult<std::vector<Bytes>> sign_funding_inputs(const SignerKeys& keys, std::uint32_t channel,
                                                     const ChannelSetup& setup, const Transaction& tx,
                                                     std::span<const TxOutput> spent,
                                                     std::span<const std::uint32_t> input_indices);

// For input i, one pair per KeyRef of key_lists[i], in list order; each
// input's hash is computed once. The first error ends the call. Callers
// provide one key list and one spent output per input; a key list past the
// inputs, or spent outputs that are not one per input, is refused with
// "signer-input" rather than signed.
SignerResult<std::vector<std::vector<KeySignature>>> sign_spend_inputs(const SignerKeys& keys, const Transaction& tx,
                                                                       std::span<const TxOutput> spent,
                                                                       std::uint32_t network_magic,
                                                                       std::span<const std::vector<KeyRef>> key_lists);

// The named key's public key and its signature over a signature hash.
SignerResult<KeySignature> sign_with_key_ref(const SignerKeys& keys, const KeyRef& ref, const Array32& signature_hash);

}  // namespace corvane
