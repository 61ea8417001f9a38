#pragma once
// SHA-256 compression on eight independent states at once, one per 32-bit
// lane of AVX2 registers: the path for processors without SHA extensions.
#include <cstdint>

namespace corvane::sha256x8 {

// True when the processor has AVX2.
bool available() noexcept;

// out[i] = the first 16 bytes (big-endian) of compress(mid, blocks[i]), for
// eight 64-bit blocks. Only when available().
void heads8(const std::uint32_t mid[8], const std::uint8_t* const blocks[8], std::uint8_t* const out[8]) noexcept;

// Eight hash chains of SLH-DSA's SHA-2 instances, as sha256x2::chains2: chain
// i hashes adrs[i] (hash address from first[i] on) || x[i] for `steps` steps.
void chains8(const std::uint32_t mid[8], const std::uint8_t* const adrs[8], std::uint8_t* const x[8],
             const std::uint32_t first[8], std::uint32_t steps) noexcept;

}  // namespace corvane::sha256x8
