#pragma once
// The former big-integer FN-DSA key generator, for agreement tests only.
#include <cstdint>

#include "core/fndsa.hpp"

namespace corvane::fndsa::reference {

void keygen(const std::uint8_t gen_seed[32], KeyPair& out) noexcept;

}  // namespace corvane::fndsa::reference
