#include "signer/request.hpp"

#include <string>

#include "limit_error.hpp"
#include "signer/frames.hpp"

namespace corvane {
namespace {

SignerResult<Role> read_role(Reader& rd) {
  CORVANE_TRY(std::uint8_t b, rd.read_u8());
  return decode_role(b);
}

SignerResult<SignerRequest> read_request(Reader& rd, std::uint8_t tag) {
  using namespace request;
  switch (tag) {
    case 1: {
      GetChannelPublicKeys r;
      CORVANE_TRY(r.channel, rd.read_u32());
      return SignerRequest(r);
    }
    case 2: {
      GetCommitmentPoint r;
      CORVANE_TRY(r.channel, rd.read_u32());
      CORVANE_TRY(r.number, rd.read_u64());
      return SignerRequest(r);
    }
    case 3: {
      RevokeHolderCommitment r;
      CORVANE_TRY(r.channel, rd.read_u32());
      CORVANE_TRY(r.number, rd.read_u64());
      return SignerRequest(r);
    }
    case 4: {
      CheckHolderSecret r;
      CORVANE_TRY(r.channel, rd.read_u32());
      CORVANE_TRY(r.number, rd.read_u64());
      CORVANE_TRY(r.secret, read_hash32(rd));
      return SignerRequest(r);
    }
    case 5: {
      SignCounterpartyCommitment r;
      CORVANE_TRY(r.channel, rd.read_u32());
      CORVANE_TRY(r.setup, decode_channel_setup(rd));
      CORVANE_TRY(r.role, read_role(rd));
      CORVANE_TRY(r.state, decode_commitment_state(rd));
      CORVANE_TRY(r.revocation_hash, read_hash32(rd));
      return SignerRequest(std::move(r));
    }
    case 6: {
      SignHolderCommitment r;
      CORVANE_TRY(r.channel, rd.read_u32());
      CORVANE_TRY(r.setup, decode_channel_setup(rd));
      CORVANE_TRY(r.role, read_role(rd));
      CORVANE_TRY(r.state, decode_commitment_state(rd));
      return SignerRequest(std::move(r));
    }
    case 7: {
      SignFundingSpend r;
      CORVANE_TRY(r.channel, rd.read_u32());
      CORVANE_TRY(r.setup, decode_channel_setup(rd));
      CORVANE_TRY(std::uint8_t kind, rd.read_u8());
      if (kind > 1) return signer_decode_error("bad funding spend");
      r.spend_kind = static_cast<FundingSpendKind>(kind);
      CORVANE_TRY(r.transaction, decode_embedded_transaction(rd));
      CORVANE_TRY(r.spent_outputs, decode_spent_outputs(rd));
      CORVANE_TRY(std::uint64_t count, rd.read_varint(kMaxInputIndices));
      CORVANE_TRY(r.input_indices, decode_u32_list(rd, count));
      return SignerRequest(std::move(r));
    }
    case 8: {
      SignGossip r;
      CORVANE_TRY(r.channel, rd.read_u32());
      CORVANE_TRY(r.digest, read_hash32(rd));
      return SignerRequest(r);
    }
    case 9: {
      ValidateCommitmentSignatures r;
      CORVANE_TRY(r.channel, rd.read_u32());
      CORVANE_TRY(r.setup, decode_channel_setup(rd));
      CORVANE_TRY(r.role, read_role(rd));
      CORVANE_TRY(r.state, decode_commitment_state(rd));
      CORVANE_TRY(r.signatures, decode_signature_list(rd));
      return SignerRequest(std::move(r));
    }
    case 10: {
      ValidateCounterpartyRevocation r;
      CORVANE_TRY(r.channel, rd.read_u32());
      CORVANE_TRY(r.number, rd.read_u64());
      CORVANE_TRY(r.secret, read_hash32(rd));
      return SignerRequest(r);
    }
    case 11: {
      GetWalletLock r;
      CORVANE_TRY(r.chain, rd.read_u32());
      CORVANE_TRY(r.index, rd.read_u32());
      return SignerRequest(r);
    }
    case 12: {
      GetPublicKey r;
      CORVANE_TRY(r.key_ref, decode_key_ref(rd));
      return SignerRequest(r);
    }
    case 13: {
      SignOnchainSpend r;
      CORVANE_TRY(r.transaction, decode_embedded_transaction(rd));
      CORVANE_TRY(r.spent_outputs, decode_spent_outputs(rd));
      CORVANE_TRY(r.network_magic, read_magic(rd));
      CORVANE_TRY(std::uint64_t lists, rd.read_varint(kMaxKeyLists));
      for (std::uint64_t i = 0; i < lists; ++i) {
        CORVANE_TRY(std::uint64_t count, rd.read_varint(kMaxKeysPerInput));
        CORVANE_TRY(std::vector<KeyRef> refs, decode_key_ref_list(rd, count));
        r.key_lists.push_back(std::move(refs));
      }
      return SignerRequest(std::move(r));
    }
    default:
      return signer_decode_error("unknown signer request " + std::to_string(tag));
  }
}

// Encoding: each helper refuses what the decoder above would refuse.
using Check = Expected<void, SignerError>;

Check count_within(const char* what, std::size_t n, std::uint64_t limit) {
  if (n > limit) return over_limit(what, n, limit);
  return {};
}

Check put_state(Bytes& out, const CommitmentState& s) {
  CORVANE_CHECK(count_within("htlc count", s.htlcs.size(), kMaxHtlcs));
  encode_commitment_state(out, s);
  return {};
}

Check put_key_ref(Bytes& out, const KeyRef& k) {
  if (const auto* c = std::get_if<KeyRef::ChannelKey>(&k.ref); c && c->slot > 4)
    return over_limit("channel key slot", c->slot, 4);
  encode_key_ref(out, k);
  return {};
}

Check put_transaction(Bytes& out, const Transaction& tx) {
  auto full = encode_transaction_full(tx);
  if (!full) return Unexpected(SignerError::rejected("signer-error", full.error()));
  CORVANE_CHECK(count_within("transaction length", full->size(), kMaxEmbeddedTransactionBytes));
  write_var_bytes(*full, out);
  return {};
}

Check put_spent_outputs(Bytes& out, const std::vector<TxOutput>& outputs) {
  CORVANE_CHECK(count_within("spent output count", outputs.size(), kMaxSpentOutputs));
  write_varint(outputs.size(), out);
  for (const auto& o : outputs) encode_tx_output(o, out);
  return {};
}

Check put_signatures(Bytes& out, const std::vector<Bytes>& sigs) {
  CORVANE_CHECK(count_within("signature count", sigs.size(), kMaxSignatures));
  write_varint(sigs.size(), out);
  for (const auto& s : sigs) {
    CORVANE_CHECK(count_within("signature length", s.size(), kMaxSignatureBytes));
    write_var_bytes(s, out);
  }
  return {};
}

void put_head(Bytes& out, std::uint32_t channel, const ChannelSetup& setup, Role role) {
  write_u32(channel, out);
  encode_channel_setup(out, setup);
  write_u8(static_cast<std::uint8_t>(role), out);
}

Check put_fields(Bytes& out, const SignerRequest& req) {
  using namespace request;
  return std::visit(
      [&out](const auto& r) -> Check {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, GetChannelPublicKeys>) {
          write_u32(r.channel, out);
        } else if constexpr (std::is_same_v<T, GetCommitmentPoint> || std::is_same_v<T, RevokeHolderCommitment>) {
          write_u32(r.channel, out);
          write_u64(r.number, out);
        } else if constexpr (std::is_same_v<T, CheckHolderSecret> ||
                             std::is_same_v<T, ValidateCounterpartyRevocation>) {
          write_u32(r.channel, out);
          write_u64(r.number, out);
          write_array32(r.secret, out);
        } else if constexpr (std::is_same_v<T, SignCounterpartyCommitment>) {
          put_head(out, r.channel, r.setup, r.role);
          CORVANE_CHECK(put_state(out, r.state));
          write_array32(r.revocation_hash, out);
        } else if constexpr (std::is_same_v<T, SignHolderCommitment>) {
          put_head(out, r.channel, r.setup, r.role);
          CORVANE_CHECK(put_state(out, r.state));
        } else if constexpr (std::is_same_v<T, SignFundingSpend>) {
          write_u32(r.channel, out);
          encode_channel_setup(out, r.setup);
          write_u8(static_cast<std::uint8_t>(r.spend_kind), out);
          CORVANE_CHECK(put_transaction(out, r.transaction));
          CORVANE_CHECK(put_spent_outputs(out, r.spent_outputs));
          CORVANE_CHECK(count_within("input index count", r.input_indices.size(), kMaxInputIndices));
          write_varint(r.input_indices.size(), out);
          for (std::uint32_t i : r.input_indices) write_u32(i, out);
        } else if constexpr (std::is_same_v<T, SignGossip>) {
          write_u32(r.channel, out);
          write_array32(r.digest, out);
        } else if constexpr (std::is_same_v<T, ValidateCommitmentSignatures>) {
          put_head(out, r.channel, r.setup, r.role);
          CORVANE_CHECK(put_state(out, r.state));
          CORVANE_CHECK(put_signatures(out, r.signatures));
        } else if constexpr (std::is_same_v<T, GetWalletLock>) {
          write_u32(r.chain, out);
          write_u32(r.index, out);
        } else if constexpr (std::is_same_v<T, GetPublicKey>) {
          CORVANE_CHECK(put_key_ref(out, r.key_ref));
        } else {
          static_assert(std::is_same_v<T, SignOnchainSpend>);
          CORVANE_CHECK(put_transaction(out, r.transaction));
          CORVANE_CHECK(put_spent_outputs(out, r.spent_outputs));
          write_u32(r.network_magic, out);
          CORVANE_CHECK(count_within("key list count", r.key_lists.size(), kMaxKeyLists));
          write_varint(r.key_lists.size(), out);
          for (const auto& list : r.key_lists) {
            CORVANE_CHECK(count_within("key count", list.size(), kMaxKeysPerInput));
            write_varint(list.size(), out);
            for (const auto& k : list) CORVANE_CHECK(put_key_ref(out, k));
          }
        }
        return {};
      },
      req);
}

}  // namespace

SignerResult<SignerRequest> decode_request(ByteView body) {
  Reader rd(body);
  CORVANE_TRY(std::uint8_t tag, rd.read_u8());
  CORVANE_TRY(SignerRequest r, read_request(rd, tag));
  if (!rd.at_end()) return signer_decode_error("trailing bytes in signer request");
  return r;
}

SignerResult<Bytes> encode_request(const SignerRequest& request) {
  Bytes out;
  out.reserve(256);
  write_u8(request_tag(request), out);
  CORVANE_CHECK(put_fields(out, request));
  if (out.size() > kMaxFrameBodyBytes) return over_limit("request body length", out.size(), kMaxFrameBodyBytes);
  return out;
}

}  // namespace corvane
