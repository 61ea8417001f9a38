#pragma once
// The native half of the isolation frame's encryption: AES-256-GCM with a
// 12-byte nonce and the 16-byte tag after the ciphertext (as WebCrypto
// writes it). The command name is the additional data, so a sealed payload
// cannot be relabelled as another command.
#include <array>
#include <string>
#include <string_view>

#include "core/codec.hpp"
#include "core/expected.hpp"

namespace corvane::platform {

Expected<Bytes, std::string> isolation_open(const std::array<std::uint8_t, 32>& key, ByteView nonce,
                                            ByteView sealed, std::string_view command);
// The frame's side, for tests.
Bytes isolation_seal(const std::array<std::uint8_t, 32>& key, ByteView nonce, ByteView plain,
                     std::string_view command);

}  // namespace corvane::platform
