/*
 * Answers one encoded signer request with one encoded reply, plus a sealed backup when saving the
 * records yields one. The body is decoded, its reply sized, the request run against the signer's
 * validator and keys, and the records saved before the reply is encoded, so no result leaves while
 * its record is unsaved. A failure at any of these steps becomes a Rejected response, so the
 * caller still gets a reply. handle_request then queues the reply first and the backup second.
 */
#include "signer/dispatch.hpp"

#include <string>
#include <type_traits>
#include <variant>

#include "channels/commitment_requests.hpp"
#include "channels/keys.hpp"
#include "channels/revocation.hpp"
#include "channels/spends.hpp"
#include "core/hd.hpp"
#include "core/keys.hpp"
#include "core/lock.hpp"
#include "signer/request.hpp"

namespace corvane::signer {
namespace {

using Answer = SignerResult<SignerResponse>;

std::uint64_t var_size(std::uint64_t n) { return varint_size(n) + n; }

// Channel and wallet keys are all of one scheme.
const SchemeInfo& signing_scheme() { return scheme_info(SignatureScheme::ML_DSA_65); }

// What the reply of a signing request will take, worked out from the request
// alone so that an answer too large for one reply costs no signing. Requests
// with at most two signatures need no estimate.
std::optional<std::uint64_t> reply_size(const SignerRequest& request) {
  // Each signature is counted with its length prefix: at ML-DSA-65's 3309 bytes, n of them take n
  // * (varint_size(3309) + 3309).
  const std::uint64_t sig = var_size(signing_scheme().signature_bytes);
  if (const auto* r = std::get_if<request::SignFundingSpend>(&request)) {
    const std::uint64_t n = r->input_indices.size();
    return 1 + varint_size(n) + n * sig;
  }
  if (const auto* r = std::get_if<request::SignOnchainSpend>(&request)) {
    // An encoded key is one byte longer than the raw key, so at ML-DSA-65's 1952 bytes a pair is a
    // string of 1953 bytes and one of 3309, each with its length.
    const std::uint64_t pair = var_size(1 + signing_scheme().public_key_bytes) + sig;
    std::uint64_t size = 1 + varint_size(r->key_lists.size());
    // An empty list still costs the varint of its zero count.
    for (const auto& list : r->key_lists) size += varint_size(list.size()) + list.size() * pair;
    return size;
  }
  // No value makes answer() skip the size test.
  return std::nullopt;
}

// Keeps the grouping and order of the pairs it is given, one outer list for each input. A single
// key that does not decode fails the whole answer, so no partial list is returned.
SignerResult<SignerResponse> key_signatures(std::vector<std::vector<KeySignature>> inputs) {
  response::KeySignatures out;
  out.inputs.reserve(inputs.size());
  for (auto& pairs : inputs) {
    auto& list = out.inputs.emplace_back();
    list.reserve(pairs.size());
    for (auto& p : pairs) {
      CORVANE_TRY(PublicKey key, decode_public_key(p.public_key));
      list.push_back(response::KeySignature{std::move(key), std::move(p.signature)});
    }
  }
  return SignerResponse(std::move(out));
}

// Picks the handler by the request's type at compile time. CORVANE_TRY and CORVANE_CHECK return
// from the lambda at the first error, and std::visit passes that error on to answer(), which turns
// it into a rejection.
Answer run(Signer& signer, const SignerRequest& request) {
  Validator& v = signer.validator();
  const SignerKeys& keys = v.keys();
  return std::visit(
      [&](const auto& r) -> Answer {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, request::GetChannelPublicKeys>) {
          CORVANE_TRY(ChannelPublicKeys pub, channel_public_keys(keys, r.channel));
          return SignerResponse(response::Keys{std::move(pub)});
        } else if constexpr (std::is_same_v<T, request::GetCommitmentPoint>) {
          CORVANE_TRY(const ChannelKeys ck, channel_keys(keys, r.channel));
          return SignerResponse(response::Point{commitment_point(ck.shachain_seed, r.number)});
        } else if constexpr (std::is_same_v<T, request::RevokeHolderCommitment>) {
          CORVANE_TRY(Array32 secret, revoke_holder_commitment(v, r.channel, r.number));
          SignerResponse out(response::Bytes{Bytes(secret.begin(), secret.end())});
          // The response has its own copy by now; wiping before that copy would send the wiped
          // bytes.
          secure_wipe(secret.data(), secret.size());
          return out;
        } else if constexpr (std::is_same_v<T, request::CheckHolderSecret>) {
          CORVANE_TRY(const bool known, check_holder_secret(v, r.channel, r.number, r.secret));
          return SignerResponse(response::Flag{known});
        } else if constexpr (std::is_same_v<T, request::SignCounterpartyCommitment>) {
          CORVANE_TRY(auto sigs,
                      sign_counterparty_commitment(v, r.channel, r.setup, r.role, r.state, r.revocation_hash));
          return SignerResponse(response::Signatures{std::move(sigs)});
        } else if constexpr (std::is_same_v<T, request::SignHolderCommitment>) {
          CORVANE_TRY(auto sigs, sign_holder_commitment(v, r.channel, r.setup, r.role, r.state));
          return SignerResponse(response::Signatures{std::move(sigs)});
        } else if constexpr (std::is_same_v<T, request::SignFundingSpend>) {
          // Whatever is not Splice is signed as a mutual close.
          const FundingSpend kind =
              r.spend_kind == FundingSpendKind::Splice ? FundingSpend::Splice : FundingSpend::MutualClose;
          CORVANE_TRY(auto sigs,
                      sign_funding_spend(v, r.channel, r.setup, kind, r.transaction, r.spent_outputs, r.input_indices));
          return SignerResponse(response::Signatures{std::move(sigs)});
        } else if constexpr (std::is_same_v<T, request::SignGossip>) {
          CORVANE_TRY(const ChannelKeys ck, channel_keys(keys, r.channel));
          return SignerResponse(response::Bytes{sign(ck.funding_key(), r.digest, kGossipContext)});
        } else if constexpr (std::is_same_v<T, request::ValidateCommitmentSignatures>) {
          CORVANE_CHECK(validate_commitment_signatures(v, r.channel, r.setup, r.role, r.state, r.signatures));
          return SignerResponse(response::Ok{});
        } else if constexpr (std::is_same_v<T, request::ValidateCounterpartyRevocation>) {
          CORVANE_CHECK(validate_counterparty_revocation(v, r.channel, r.number, r.secret));
          return SignerResponse(response::Ok{});
        } else if constexpr (std::is_same_v<T, request::GetWalletLock>) {
          CORVANE_TRY(const SigningKey key, derive_wallet_key(keys.wallet_root(), r.chain, r.index));
          return SignerResponse(response::WalletLock{pubkey_hash_lock(public_key_from_seed(key))});
        } else if constexpr (std::is_same_v<T, request::GetPublicKey>) {
          CORVANE_TRY(Bytes wire, resolve_key_ref(keys, r.key_ref));
          return SignerResponse(response::Bytes{std::move(wire)});
        } else {
          // The last branch takes what is left, so a request type added without a branch of its
          // own stops the build here and is not handled as an on-chain spend.
          static_assert(std::is_same_v<T, request::SignOnchainSpend>);
          CORVANE_TRY(auto inputs, sign_onchain_spend(v, r.transaction, r.spent_outputs, r.network_magic, r.key_lists,
                                                      signer.now()));
          return key_signatures(std::move(inputs));
        }
      },
      request);
}

SignerResponse answer(Signer& signer, ByteView body) {
  auto request = decode_request(body);
  if (!request)
    return response::Rejected{"signer-error", "undecodable request: " + signer_error_to_string(request.error())};
  // A size equal to kMaxFrameBodyBytes still passes, the same bound that encode_frame sets for a
  // reply body.
  if (const auto size = reply_size(*request); size && *size > kMaxFrameBodyBytes)
    return response::Rejected{"signer-error", "the answer would take " + std::to_string(*size) +
                                                  " bytes, more than the " + std::to_string(kMaxFrameBodyBytes) +
                                                  " of one reply"};
  auto result = run(signer, *request);
  if (!result) return rejection_of(result.error());
  return std::move(*result);
}

}  // namespace

// Protocol violations and rejections keep their own code and message. Decode errors and data loss
// share one general code and are told apart by their text alone.
response::Rejected rejection_of(const SignerError& error) {
  switch (error.kind()) {
    case SignerError::Kind::ProtocolViolation:
    case SignerError::Kind::Rejected:
      return {error.code(), error.message()};
    case SignerError::Kind::Decode:
    case SignerError::Kind::DataLoss:
      break;
  }
  return {"signer-error", signer_error_to_string(error)};
}

DispatchResult dispatch_request(Signer& signer, ByteView body) {
  SignerResponse response = answer(signer, body);
  DispatchResult result;
  // Runs after rejections too. If the save fails, the finished response, perhaps with signatures
  // or a revocation secret in it, is replaced and never leaves; otherwise a restart could forget a
  // step the node already relies on.
  auto saved = save_records(signer);
  if (!saved) {
    response = response::Rejected{"signer-error", "the signer could not save its records"};
  } else {
    // A save can succeed without giving a backup, which is why handle_request tests for one.
    result.backup = std::move(*saved);
  }
  auto encoded = encode_response(response);
  // Only a signing answer can be too large, and those were sized before
  // they were made; this keeps the one-reply promise all the same.
  if (!encoded) encoded = encode_response(rejection_of(encoded.error()));
  result.reply = std::move(*encoded);
  return result;
}

// No backup goes out when the reply could not be queued. On a served link `send` gives false when
// the frame breaks its limit or the queue no longer takes frames.
void handle_request(const std::shared_ptr<Signer>& signer, const FrameSender& send, std::uint64_t id, ByteView body) {
  DispatchResult result = dispatch_request(*signer, body);
  if (!send(frame::Reply{id, std::move(result.reply)})) return;
  if (result.backup) send(frame::Backup{result.backup->generation, std::move(result.backup->sealed)});
}

}  // namespace corvane::signer
