#pragma once
// Z85: the ZeroMQ base-85 text form (RFC 32). Four bytes become five
// characters, so the 16-byte invoke key is 20 characters of header-safe text.
#include <optional>
#include <string>
#include <string_view>

#include "core/codec.hpp"

namespace corvane::platform {

// The input length must be a multiple of 4; nullopt otherwise.
std::optional<std::string> z85_encode(ByteView bytes);
// The text length must be a multiple of 5 and every character in the
// alphabet; nullopt otherwise.
std::optional<Bytes> z85_decode(std::string_view text);

}  // namespace corvane::platform
