#pragma once
// SHA-256 compression on two independent states at once with the processor's
// SHA extensions. One compression is a single long dependency chain of
// sha256rnds2 instructions; two interleaved chains keep the unit busy during
// each other's latency, which is where hash-based signatures spend their time.
#include <cstdint>

namespace corvane::sha256x2 {

// True when the processor has the SHA extensions (and SSSE3 and SSE4.1).
bool available() noexcept;

// h0 = compress(h0, b0) and h1 = compress(h1, b1), each h as the eight words
// A..H of the standard, each b one 64-byte block. Only when available().
void compress2(std::uint32_t h0[8], const std::uint8_t* b0, std::uint32_t h1[8], const std::uint8_t* b1) noexcept;

// The hash chains of SLH-DSA's SHA-2 instances, with the 16-byte value kept
// in registers between steps. One step of a chain compresses, from the
// midstate `mid` (PK.seed's block), the block adrs[0..22] || x || padding for
// a 102-byte message, where bytes 18..21 of adrs hold the hash address
// (`first`, then one more per step), and x becomes the first 16 bytes of the
// digest. Two chains run `steps` steps side by side.
void chains2(const std::uint32_t mid[8], const std::uint8_t* adrs0, std::uint8_t* x0, std::uint32_t first0,
             const std::uint8_t* adrs1, std::uint8_t* x1, std::uint32_t first1, std::uint32_t steps) noexcept;
void chain1(const std::uint32_t mid[8], const std::uint8_t* adrs, std::uint8_t* x, std::uint32_t first,
            std::uint32_t steps) noexcept;

}  // namespace corvane::sha256x2
