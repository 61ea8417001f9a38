#pragma once
// The body of a Reply frame: one tag byte, then the fields of that response.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "channels/signer_error.hpp"
#include "channels/types.hpp"
#include "core/codec.hpp"
#include "core/keys.hpp"
#include "core/lock.hpp"

namespace corvane {

namespace response {

// Tag 1: answers GetChannelPublicKeys.
struct Keys {
  ChannelPublicKeys keys;
  friend bool operator==(const Keys&, const Keys&) = default;
};
// Tag 2: answers GetCommitmentPoint.
struct Point {
  Array32 point{};
  friend bool operator==(const Point&, const Point&) = default;
};
// Tag 3: answers CheckHolderSecret.
struct Flag {
  bool value = false;
  friend bool operator==(const Flag&, const Flag&) = default;
};
// Tag 4: answers the commitment and funding-spend signing requests.
struct Signatures {
  std::vector<corvane::Bytes> signatures;
  friend bool operator==(const Signatures&, const Signatures&) = default;
};
// Tag 5: a released secret, a gossip signature or a public key's wire form.
struct Bytes {
  corvane::Bytes bytes;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};
// Tag 6: answers GetWalletLock.
struct WalletLock {
  Lock lock;
  friend bool operator==(const WalletLock&, const WalletLock&) = default;
};
struct KeySignature {
  PublicKey key;
  corvane::Bytes signature;
  friend bool operator==(const KeySignature&, const KeySignature&) = default;
};
// Tag 7: answers SignOnchainSpend, one list of pairs per input.
struct KeySignatures {
  std::vector<std::vector<KeySignature>> inputs;
  friend bool operator==(const KeySignatures&, const KeySignatures&) = default;
};
// Tag 8: answers the validation requests and approvals.
struct Ok {
  friend bool operator==(const Ok&, const Ok&) = default;
};
// Tag 9: any refusal.
struct Rejected {
  std::string code;
  std::string message;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};

}  // namespace response

// The alternative's index plus one is its tag.
using SignerResponse =
    std::variant<response::Keys, response::Point, response::Flag, response::Signatures, response::Bytes,
                 response::WalletLock, response::KeySignatures, response::Ok, response::Rejected>;

inline std::uint8_t response_tag(const SignerResponse& r) noexcept { return static_cast<std::uint8_t>(r.index() + 1); }

// Refuses, with a Rejected "signer-error", a response whose bytes would not
// fit in the body of a Reply frame; its size is worked out before anything
// is written, so an oversized answer costs no second copy.
SignerResult<Bytes> encode_response(const SignerResponse& response);

// The node's side of the exchange, for tools and tests: one whole body, with
// keys and locks checked as their decoders check them.
SignerResult<SignerResponse> decode_response(ByteView body);

}  // namespace corvane
