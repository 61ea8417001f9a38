#pragma once
// The frames of the signer link: every binary WebSocket message, either way,
// is one tag byte and the fields of that kind of frame. Payloads (requests,
// replies, sealed backups, approvals) are opaque bytes at this level.
#include <cstdint>
#include <string_view>
#include <variant>

#include "channels/signer_error.hpp"
#include "core/codec.hpp"

namespace corvane {

inline constexpr std::uint64_t kMaxFrameKeyBytes = 8192;      // keys and signatures
inline constexpr std::uint64_t kMaxFrameBodyBytes = 8388608;  // request and reply bodies
inline constexpr std::uint64_t kMaxSealedBackupBytes = 16777216;
inline constexpr std::uint64_t kMaxApprovalBytes = 1024;

// Signing context of both signatures over the authentication transcript.
inline constexpr std::string_view kLinkAuthContext = "LCUR-IZVLOW-YWMJ-z0";

namespace frame {

// Tag 1, node to signer.
struct Challenge {
  Array32 nonce{};
  Bytes node_key;
  Bytes node_signature;
  std::uint32_t bound_value = 0;
  friend bool operator==(const Challenge&, const Challenge&) = default;
};
// Tag 2, signer to node.
struct AuthReply {
  Bytes signer_key;
  Bytes signer_signature;
  friend bool operator==(const AuthReply&, const AuthReply&) = default;
};
// Tag 3, node to signer: one encoded SignerRequest.
struct Request {
  std::uint64_t id = 0;
  Bytes body;
  friend bool operator==(const Request&, const Request&) = default;
};
// Tag 4, signer to node: one encoded SignerResponse.
struct Reply {
  std::uint64_t id = 0;
  Bytes body;
  friend bool operator==(const Reply&, const Reply&) = default;
};
// Tag 5, signer to node.
struct Backup {
  std::uint64_t generation = 0;
  Bytes sealed;
  friend bool operator==(const Backup&, const Backup&) = default;
};
// Tag 6, node to signer.
struct RestoreBackup {
  std::uint64_t generation = 0;
  Bytes sealed;
  friend bool operator==(const RestoreBackup&, const RestoreBackup&) = default;
};
// Tag 7, node to signer.
struct ApprovalFrame {
  std::uint64_t id = 0;
  Bytes approval;
  Bytes signature;
  friend bool operator==(const ApprovalFrame&, const ApprovalFrame&) = default;
};

}  // namespace frame

// The alternative's index plus one is its tag.
using LinkFrame = std::variant<frame::Challenge, frame::AuthReply, frame::Request, frame::Reply, frame::Backup,
                               frame::RestoreBackup, frame::ApprovalFrame>;

inline std::uint8_t frame_tag(const LinkFrame& f) noexcept { return static_cast<std::uint8_t>(f.index() + 1); }

// One whole message to one frame; leftover bytes are refused.
DecodeResult<LinkFrame> decode_frame(ByteView message);

// Refuses, with a Rejected "signer-error", a frame whose byte string is over
// the limit the receiving side enforces, rather than send what it must drop.
SignerResult<Bytes> encode_frame(const LinkFrame& frame);

// The 32-byte digest both sides sign when the link authenticates.
Array32 auth_transcript(const Array32& nonce, const Array32& node_id, std::uint32_t bound_value);

}  // namespace corvane
