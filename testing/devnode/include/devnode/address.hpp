#pragma once
// Addresses of the regtest chain: a lock as bech32m (limit 90) of the kind
// word and the payload as 5-bit words, under the network's prefix or an
// issued coin's "{ticker}-r" prefix.
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "core/lock.hpp"

namespace corvane::devnode {

inline constexpr std::string_view kRegtestHrp = "rcrvn";

// Kinds 1, 2, 3, 16 and 18 have an address form; any other gives nullopt.
std::optional<std::string> lock_to_address(const Lock& lock, std::string_view hrp = kRegtestHrp);

// The lock behind a regtest address (native or issued-coin prefix); the
// refusal texts are the address rules' own ("mixed case", "invalid checksum",
// "address is for network 'crvn', expected 'rcrvn'", ...).
Expected<Lock, std::string> address_to_lock(std::string_view address, std::string_view hrp = kRegtestHrp);

}  // namespace corvane::devnode
