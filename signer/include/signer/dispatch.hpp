#pragma once
// The work of one Request frame: decode the body, run it against the
// signer's Validator and keys, save the records when they changed, and answer
// with exactly one reply, refusals included.
#include <cstdint>
#include <memory>
#include <optional>

#include "channels/signer_error.hpp"
#include "core/codec.hpp"
#include "signer/approvals.hpp"
#include "signer/records_file.hpp"
#include "signer/response.hpp"
#include "signer/signer.hpp"

namespace corvane::signer {

inline constexpr std::string_view kGossipContext = "BNHR-NLTFOD-j7";

struct DispatchResult {
  Bytes reply;                         // an encoded SignerResponse
  std::optional<SealedBackup> backup;  // when this job wrote the records
};

// The Rejected response of an operation's error: the code and bare message
// of a refusal or protocol violation, else "signer-error" with the display
// text.
response::Rejected rejection_of(const SignerError& error);

// Never fails: every failure is a Rejected reply. A request whose answer
// would not fit in one reply is refused before anything is signed.
DispatchResult dispatch_request(Signer& signer, ByteView body);

// The blocking job of one Request frame: its Reply, then its Backup when it
// wrote one. Frames the link can no longer take are dropped.
void handle_request(const std::shared_ptr<Signer>& signer, const FrameSender& send, std::uint64_t id, ByteView body);

}  // namespace corvane::signer
