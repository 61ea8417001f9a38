#include "channels/records.hpp"

#include <algorithm>
#include <string>

namespace corvane {
namespace {

void encode_optional_state(Bytes& out, const std::optional<CommitmentState>& state) {
  write_u8(state ? 1 : 0, out);
  if (state) encode_commitment_state(out, *state);
}

SignerResult<std::optional<CommitmentState>> decode_optional_state(Reader& rd) {
  CORVANE_TRY(const std::uint8_t present, rd.read_u8());
  if (present == 0) return std::optional<CommitmentState>();
  CORVANE_TRY(CommitmentState state, decode_commitment_state(rd));
  return std::optional<CommitmentState>(std::move(state));
}

}  // namespace

Bytes encode_channel_record(const ChannelRecord& record) {
  Bytes out;
  write_u8(kChannelRecordVersion, out);
  write_u8(static_cast<std::uint8_t>(record.role), out);
  encode_channel_setup(out, record.setup);
  encode_commitment_state(out, record.state);
  encode_optional_state(out, record.previous_state);
  encode_optional_state(out, record.holder_countersigned);
  write_varint(record.counterparty_revocation_hashes.size(), out);
  for (const auto& [number, hash] : record.counterparty_revocation_hashes) {
    write_u64(number, out);
    write_array32(hash, out);
  }
  write_u64(record.next_holder_revocation, out);
  write_u8(record.holder_signed ? 1 : 0, out);
  if (record.holder_signed) write_u64(*record.holder_signed, out);
  write_u8(record.closing ? 1 : 0, out);
  write_u8(record.countersigned_funding ? 1 : 0, out);
  if (const auto& f = record.countersigned_funding) {
    encode_outpoint(out, f->outpoint);
    write_u64(f->value, out);
  }
  return out;
}

SignerResult<ChannelRecord> decode_channel_record(ByteView value) {
  Reader rd(value);
  ChannelRecord record;
  CORVANE_TRY(const std::uint8_t version, rd.read_u8());
  if (version != kChannelRecordVersion) return signer_decode_error("unknown signer record version");
  CORVANE_TRY(const std::uint8_t role, rd.read_u8());
  CORVANE_TRY(record.role, decode_role(role));
  CORVANE_TRY(record.setup, decode_channel_setup(rd));
  CORVANE_TRY(record.state, decode_commitment_state(rd));
  CORVANE_TRY(record.previous_state, decode_optional_state(rd));
  CORVANE_TRY(record.holder_countersigned, decode_optional_state(rd));
  CORVANE_TRY(const std::uint64_t count, rd.read_varint(kRecordListLimit));
  for (std::uint64_t i = 0; i < count; ++i) {
    CORVANE_TRY(const std::uint64_t number, rd.read_u64());
    CORVANE_TRY(const Array32 hash, rd.read_array32());
    record.counterparty_revocation_hashes.insert_or_assign(number, hash);
  }
  CORVANE_TRY(record.next_holder_revocation, rd.read_u64());
  CORVANE_TRY(const std::uint8_t signed_present, rd.read_u8());
  if (signed_present != 0) {
    CORVANE_TRY(const std::uint64_t holder_signed, rd.read_u64());
    record.holder_signed = holder_signed;
  }
  CORVANE_TRY(const std::uint8_t closing, rd.read_u8());
  record.closing = closing != 0;
  // Records written before the countersigned funding was kept end here; such
  // a channel signs no splice until the peer countersigns again.
  if (rd.at_end()) return record;
  CORVANE_TRY(const std::uint8_t funding_present, rd.read_u8());
  if (funding_present != 0) {
    ChannelRecord::Funding funding;
    CORVANE_TRY(funding.outpoint, decode_outpoint(rd));
    CORVANE_TRY(funding.value, rd.read_u64());
    record.countersigned_funding = funding;
  }
  return record;
}

Bytes encode_approvals_record(const ValidatorState& state) {
  Bytes out;
  write_varint(state.payment_approvals.size(), out);
  for (const PaymentApproval& a : state.payment_approvals) {
    write_array32(a.payment_hash, out);
    write_u64(a.max_amount, out);
  }
  write_varint(state.approved_amounts.size(), out);
  for (const auto& [asset, amount] : state.approved_amounts) {
    write_array32(asset, out);
    write_u64(amount, out);
  }
  write_varint(state.forwarded_hashes.size(), out);
  for (const Array32& hash : state.forwarded_hashes) write_array32(hash, out);
  // Left out while unused, so that records without it keep their form.
  if (!state.allowance_use.empty()) {
    write_u8(kAllowanceUseTag, out);
    write_varint(state.allowance_use.size(), out);
    for (const AllowanceUse& use : state.allowance_use) {
      write_u64(use.time, out);
      write_u64(use.amount, out);
    }
  }
  return out;
}

SignerResult<void> decode_approvals_record(ByteView value, ValidatorState& state) {
  Reader rd(value);
  CORVANE_TRY(const std::uint64_t approvals, rd.read_varint(kRecordListLimit));
  state.payment_approvals.clear();
  for (std::uint64_t i = 0; i < approvals; ++i) {
    PaymentApproval a;
    CORVANE_TRY(a.payment_hash, rd.read_array32());
    CORVANE_TRY(a.max_amount, rd.read_u64());
    state.payment_approvals.push_back(a);
  }
  state.approved_amounts.clear();
  CORVANE_TRY(const std::uint64_t assets, rd.read_varint(kRecordListLimit));
  for (std::uint64_t i = 0; i < assets; ++i) {
    CORVANE_TRY(const Array32 asset, rd.read_array32());
    CORVANE_TRY(const std::uint64_t amount, rd.read_u64());
    state.approved_amounts.insert_or_assign(asset, amount);
  }
  state.forwarded_hashes.clear();
  CORVANE_TRY(const std::uint64_t forwarded, rd.read_varint(kRecordListLimit));
  for (std::uint64_t i = 0; i < forwarded; ++i) {
    CORVANE_TRY(const Array32 hash, rd.read_array32());
    state.forwarded_hashes.insert(hash);
  }
  // Records written before the allowance was a budget end here: no use.
  state.allowance_use.clear();
  if (rd.at_end()) return {};
  CORVANE_TRY(const std::uint8_t tag, rd.read_u8());
  if (tag != kAllowanceUseTag) return {};
  CORVANE_TRY(const std::uint64_t uses, rd.read_varint(kRecordListLimit));
  for (std::uint64_t i = 0; i < uses; ++i) {
    AllowanceUse use;
    CORVANE_TRY(use.time, rd.read_u64());
    CORVANE_TRY(use.amount, rd.read_u64());
    state.allowance_use.push_back(use);
  }
  return {};
}

Bytes encode_nonces_record(const ValidatorState& state) {
  Bytes out;
  write_varint(state.used_nonces.size(), out);
  for (const auto& [nonce, expiry] : state.used_nonces) {
    write_raw(nonce, out);
    write_u64(expiry, out);
  }
  return out;
}

SignerResult<void> decode_nonces_record(ByteView value, ValidatorState& state) {
  Reader rd(value);
  CORVANE_TRY(const std::uint64_t count, rd.read_varint(kRecordListLimit));
  state.used_nonces.clear();
  for (std::uint64_t i = 0; i < count; ++i) {
    CORVANE_TRY(const ByteView bytes, rd.read_bytes(16));
    ApprovalNonce nonce;
    std::copy(bytes.begin(), bytes.end(), nonce.begin());
    CORVANE_TRY(const std::uint64_t expiry, rd.read_u64());
    state.used_nonces.insert_or_assign(nonce, expiry);
  }
  return {};
}

}  // namespace corvane
