/*
 * Produces signatures for commitments, funding inputs and on-chain spends. Each path derives its
 * keys from the signer's keys, computes one signature hash per input and signs it under the same
 * input context. These functions apply no spending rules and change no validator state; the
 * callers in spends.cpp decide first whether a spend is allowed.
 */
#include "channels/signing.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/sighash.hpp"

namespace corvane {
namespace {

Unexpected<SignerError> no_input(std::uint64_t index) {
  return Unexpected(SignerError::rejected("signer-input", "no input " + std::to_string(index)));
}

}  // namespace

std::vector<Bytes> sign_all_inputs(const BuiltCommitment& commitment, std::uint32_t network_magic,
                                   const SigningKey& key) {
  const Transaction& tx = commitment.transaction;
  std::vector<Bytes> signatures;
  signatures.reserve(tx.inputs().size());
  for (std::size_t i = 0; i < tx.inputs().size(); ++i) {
    auto hash = signature_hash(tx, static_cast<std::uint32_t>(i), commitment.spent_outputs, network_magic);
    if (!hash) {
      // A built commitment holds one spent output per input by construction.
      std::fprintf(stderr, "internal error: commitment without its spent outputs: %s\n", hash.error().c_str());
      std::abort();
    }
    signatures.push_back(sign(key, *hash, kInputSigningContext));
  }
  return signatures;
}

// The revocation hash comes from the channel's own seed at state.number, the same seed and
// numbering from which revocation.cpp later derives the secret. Passing a wrong number would tie
// the commitment to a different secret.
SignerResult<std::vector<Bytes>> build_and_sign_holder_commitment(const SignerKeys& keys, std::uint32_t channel,
                                                                  const ChannelSetup& setup, Role role,
                                                                  const CommitmentState& state) {
  CORVANE_TRY(const ChannelKeys channel_secrets, channel_keys(keys, channel));
  const Array32 revocation_hash = commitment_point(channel_secrets.shachain_seed, state.number);
  CORVANE_TRY(const BuiltCommitment commitment, build_commitment(setup, role, state, revocation_hash));
  return sign_all_inputs(commitment, setup.network_magic, channel_secrets.funding_key());
}

SignerResult<std::vector<Bytes>> sign_funding_inputs(const SignerKeys& keys, std::uint32_t channel,
                                                     const ChannelSetup& setup, const Transaction& tx,
                                                     std::span<const TxOutput> spent,
                                                     std::span<const std::uint32_t> input_indices) {
  CORVANE_TRY(const ChannelKeys channel_secrets, channel_keys(keys, channel));
  // Every index is checked before the first signature, so a refused request
  // costs no signing.
  for (std::uint32_t index : input_indices) {
    // The size comparison sits inside the loop, so an empty index list skips it and yields an
    // empty result. With two inputs and two spent outputs, index 1 passes and index 2 is refused
    // as "no input 2".
    if (index >= tx.inputs().size() || spent.size() != tx.inputs().size()) return no_input(index);
  }
  std::vector<Bytes> signatures;
  signatures.reserve(input_indices.size());
  for (std::uint32_t index : input_indices) {
    auto hash = signature_hash(tx, index, spent, setup.network_magic);
    if (!hash) return no_input(index);
    signatures.push_back(sign(channel_secrets.funding_key(), *hash, kInputSigningContext));
  }
  return signatures;
}

SignerResult<std::vector<std::vector<KeySignature>>> sign_spend_inputs(const SignerKeys& keys, const Transaction& tx,
                                                                       std::span<const TxOutput> spent,
                                                                       std::uint32_t network_magic,
                                                                       std::span<const std::vector<KeyRef>> key_lists) {
  std::vector<std::vector<KeySignature>> result;
  result.reserve(key_lists.size());
  // The position in key_lists is the input index, and the result keeps that shape: an input with
  // an empty list gets an empty entry, though its hash must still compute. One failing key drops
  // the whole result.
  for (std::size_t i = 0; i < key_lists.size(); ++i) {
    auto hash = signature_hash(tx, static_cast<std::uint32_t>(i), spent, network_magic);
    if (!hash) return no_input(i);
    std::vector<KeySignature> pairs;
    pairs.reserve(key_lists[i].size());
    for (const KeyRef& ref : key_lists[i]) {
      CORVANE_TRY(KeySignature pair, sign_with_key_ref(keys, ref, *hash));
      pairs.push_back(std::move(pair));
    }
    result.push_back(std::move(pairs));
  }
  return result;
}

// Returns the encoded public key next to the signature, so the pair can be matched to its key
// without knowing the reference.
SignerResult<KeySignature> sign_with_key_ref(const SignerKeys& keys, const KeyRef& ref, const Array32& signature_hash) {
  CORVANE_TRY(const SigningKey key, signing_key_for_ref(keys, ref));
  return KeySignature{encode_public_key(public_key_from_seed(key)), sign(key, signature_hash, kInputSigningContext)};
}

}  // namespace corvane
