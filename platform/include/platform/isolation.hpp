#pragma once
// The native half of the isolation frame's encryption: AES-256-GCM with a
// 12-byte nonce and the 16-byte tag after the ciphertext (as WebCrypto
// writes it). The additional data is the payload type, a NUL and the command
// name, so a sealed payload can be neither relabelled as another command nor
// read as the other kind of body (JSON arguments or raw bytes).
#include <array>
#include <string>
#include <string_view>

#include "core/codec.hpp"
#include "core/expected.hpp"

namespace corvane::platform {

Expected<Bytes, std::string> isolation_open(const std::array<std::uint8_t, 32>& key, ByteView nonce, ByteView sealed,
                                            std::string_view command, std::string_view payload_type);
// The frame's side, for tests.
Bytes isolation_seal(const std::array<std::uint8_t, 32>& key, ByteView nonce, ByteView plain, std::string_view command,
                     std::string_view payload_type);

// The additional data of one sealed call.
std::string isolation_aad(std::string_view command, std::string_view payload_type);

}  // namespace corvane::platform
