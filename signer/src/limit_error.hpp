#pragma once
// The refusal of an encoder whose output would break the peer's limit.
#include <cstdint>
#include <string>
#include <string_view>

#include "channels/signer_error.hpp"

namespace corvane {

inline Unexpected<SignerError> over_limit(std::string_view what, std::uint64_t size, std::uint64_t limit) {
  return Unexpected(SignerError::rejected(
      "signer-error", std::string(what) + " " + std::to_string(size) + " exceeds limit " + std::to_string(limit)));
}

}  // namespace corvane
