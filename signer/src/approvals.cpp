#include "signer/approvals.hpp"

#include <algorithm>
#include <string>

#include "core/keys.hpp"
#include "signer/records_file.hpp"

namespace corvane::signer {
namespace {

response::Rejected refusal(std::string_view code, std::string message) {
  return response::Rejected{std::string(code), std::move(message)};
}

// Records the approval under its nonce; false when the nonce was taken.
SignerResult<bool> record_approval(Signer& signer, const Approval& a, std::uint64_t now) {
  Validator::Locked locked = signer.validator().lock();
  CORVANE_TRY(const bool fresh, locked.use_approval_nonce(a.nonce, a.expires_at, now));
  if (!fresh) return false;
  // From here the nonce counts as used, whether or not the approval fits.
  auto added = a.kind == ApprovalKind::Payment ? locked.add_payment_approval(a.subject, a.amount)
                                               : locked.add_spend_approval(a.subject, a.amount);
  if (!added) {
    locked.touch_records({std::string(kNoncesRecordKey)});
    return Unexpected(std::move(added).error());
  }
  locked.touch_records({std::string(kApprovalsRecordKey), std::string(kNoncesRecordKey)});
  return true;
}

}  // namespace

Bytes encode_approval(const Approval& a) {
  Bytes out;
  out.reserve(kApprovalBytes);
  write_u8(1, out);
  write_u8(static_cast<std::uint8_t>(a.kind), out);
  write_array32(a.subject, out);
  write_u64(a.amount, out);
  write_u64(a.expires_at, out);
  write_raw(a.nonce, out);
  return out;
}

SignerResult<Approval> decode_approval(ByteView bytes) {
  Reader rd(bytes);
  Approval a;
  CORVANE_TRY(const std::uint8_t version, rd.read_u8());
  if (version != 1) return signer_decode_error("unknown approval version");
  CORVANE_TRY(const std::uint8_t kind, rd.read_u8());
  if (kind != 1 && kind != 2) return signer_decode_error("unknown approval kind");
  a.kind = static_cast<ApprovalKind>(kind);
  CORVANE_TRY(a.subject, rd.read_array32());
  CORVANE_TRY(a.amount, rd.read_u64());
  CORVANE_TRY(a.expires_at, rd.read_u64());
  CORVANE_TRY(const ByteView nonce, rd.read_bytes(a.nonce.size()));
  std::copy(nonce.begin(), nonce.end(), a.nonce.begin());
  if (!rd.at_end()) return signer_decode_error("trailing bytes in approval");
  return a;
}

response::Rejected approval_rejection(const SignerError& error) {
  if (error.kind() == SignerError::Kind::Rejected) return refusal(error.code(), error.message());
  return refusal("approval-invalid", signer_error_to_string(error));
}

SignerResponse process_approval(Signer& signer, ByteView approval, ByteView signature) {
  const std::uint64_t now = signer.now();
  if (!verify_signature(signer.approval_key(), signature, approval, kApprovalContext))
    return refusal("approval-signature", "the approval is not signed with the merchant's key");
  auto decoded = decode_approval(approval);
  if (!decoded) return approval_rejection(decoded.error());
  const Approval& a = *decoded;
  if (a.expires_at <= now) return refusal("approval-expired", "the approval has expired");
  if (a.expires_at - now > kMaxApprovalLifetimeSecs)
    return refusal("approval-too-long", "approvals live at most " + std::to_string(kMaxApprovalLifetimeSecs) + " s");

  auto recorded = record_approval(signer, a, now);
  // The nonce is used even when the approval itself was refused, so the
  // records are saved either way.
  auto saved = save_records(signer);
  if (recorded && !*recorded) return refusal("approval-replayed", "this approval was used already");
  if (!saved) return refusal("signer-error", std::move(saved).error());
  if (!recorded) return approval_rejection(recorded.error());
  return response::Ok{};
}

void handle_approval(const std::shared_ptr<Signer>& signer, const FrameSender& send, std::uint64_t id,
                     ByteView approval, ByteView signature) {
  const SignerResponse reply = process_approval(*signer, approval, signature);
  auto body = encode_response(reply);
  // The replies of approvals are small; an encoder refusal still gets a reply.
  if (!body) body = encode_response(approval_rejection(body.error()));
  send(frame::Reply{id, std::move(*body)});
}

}  // namespace corvane::signer
