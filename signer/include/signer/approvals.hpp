#pragma once
// Merchant approvals: 66 bytes the owner signs in the wallet with the
// approval key (m/9000'/2'/1') and the node relays, each letting one payment
// or an amount of one asset pass the signing policy.
//   version u8 (1) | kind u8 (1 payment, 2 spend) | payment hash or asset 32
//   | max amount or amount u64 | expires at u64 (Unix seconds) | nonce 16
// The signature covers these bytes exactly as they travel, so it is checked
// before they are decoded. An approval is taken once: its nonce stays in the
// signer's records until the approval has expired.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "channels/signer_error.hpp"
#include "channels/validator.hpp"
#include "core/codec.hpp"
#include "signer/frames.hpp"
#include "signer/response.hpp"
#include "signer/signer.hpp"

namespace corvane::signer {

inline constexpr std::string_view kApprovalContext = "UDAG-JYDORU-INJSMQFV-k7";
inline constexpr std::size_t kApprovalBytes = 66;
inline constexpr std::uint64_t kMaxApprovalLifetimeSecs = 3600;

enum class ApprovalKind : std::uint8_t { Payment = 1, Spend = 2 };

struct Approval {
  ApprovalKind kind = ApprovalKind::Payment;
  Array32 subject{};         // the payment hash, or the asset id
  std::uint64_t amount = 0;  // the largest HTLC, or the amount that may leave
  std::uint64_t expires_at = 0;
  ApprovalNonce nonce{};
  friend bool operator==(const Approval&, const Approval&) = default;
};

Bytes encode_approval(const Approval& approval);
// "unknown approval version", "unknown approval kind", the reader's
// truncation, or "trailing bytes in approval".
SignerResult<Approval> decode_approval(ByteView bytes);

// The code and message of a refused approval: a Rejected error's own, else
// "approval-invalid" with the error's display text.
response::Rejected approval_rejection(const SignerError& error);

// Checks, records and saves one relayed approval; the reply to send.
SignerResponse process_approval(Signer& signer, ByteView approval, ByteView signature);

// Takes the next frame for the link's writer; false once the link is gone,
// and the frame is dropped.
using FrameSender = std::function<bool(LinkFrame)>;

// The blocking job of one ApprovalFrame: exactly one Reply with its id. An
// approval never sends a Backup; the next change's backup carries it.
void handle_approval(const std::shared_ptr<Signer>& signer, const FrameSender& send, std::uint64_t id,
                     ByteView approval, ByteView signature);

}  // namespace corvane::signer
