#include "sha256_x2.hpp"

#include <cstdlib>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace corvane::sha256x2 {

#if defined(__x86_64__)
namespace {

alignas(16) constexpr std::uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline

// The eight words A..H into the instructions' (ABEF, CDGH) pair and back.
SHA_TARGET void load_state(const std::uint32_t h[8], __m128i& abef, __m128i& cdgh) {
  const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);
  abef = _mm_alignr_epi8(dcba, efgh, 8);
  cdgh = _mm_blend_epi16(efgh, dcba, 0xF0);
}

SHA_TARGET void store_state(std::uint32_t h[8], __m128i abef, __m128i cdgh) {
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}

SHA_TARGET __m128i load_words(const std::uint8_t* p) {
  const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), swap);
}

// Four rounds; w holds the schedule words 4i..4i+3.
SHA_TARGET void rounds4(__m128i& abef, __m128i& cdgh, __m128i w, int i) {
  const __m128i wk = _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i*>(kK + 4 * i)));
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

// Schedule words 4i..4i+3 from the four groups before them (w[i % 4] holds
// group i - 4 on entry).
SHA_TARGET void schedule(__m128i (&w)[4], int i) {
  const __m128i t =
      _mm_add_epi32(_mm_sha256msg1_epu32(w[i & 3], w[(i + 1) & 3]), _mm_alignr_epi8(w[(i + 3) & 3], w[(i + 2) & 3], 4));
  w[i & 3] = _mm_sha256msg2_epu32(t, w[(i + 3) & 3]);
}

// 64 rounds on the message groups g from the state (abef, cdgh); answers the
// first four digest words A, B, C, D in lanes 0..3.
SHA_TARGET __m128i digest_head(__m128i abef, __m128i cdgh, const __m128i (&g)[4]) {
  __m128i w[4] = {g[0], g[1], g[2], g[3]};
  __m128i x = abef, y = cdgh;
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) {
    if (i >= 4) schedule(w, i);
    rounds4(x, y, w[i & 3], i);
  }
  x = _mm_add_epi32(x, abef);
  y = _mm_add_epi32(y, cdgh);
  return _mm_shuffle_epi32(_mm_unpackhi_epi64(y, x), 0x1B);
}

// A chain's fixed message words: the address's first 18 bytes (and the upper
// half of the hash address, always zero here), the padding and the length.
struct ChainBlock {
  __m128i g0, w4, g3;
};

SHA_TARGET ChainBlock chain_block(const std::uint8_t* adrs, std::uint32_t first) {
  std::uint8_t head[20] = {};
  for (int i = 0; i < 18; ++i) head[i] = adrs[i];
  head[18] = static_cast<std::uint8_t>(first >> 24);
  head[19] = static_cast<std::uint8_t>(first >> 16);
  ChainBlock b;
  b.g0 = load_words(head);
  const std::uint32_t w4 = static_cast<std::uint32_t>(head[16]) << 24 | static_cast<std::uint32_t>(head[17]) << 16 |
                           static_cast<std::uint32_t>(head[18]) << 8 | head[19];
  b.w4 = _mm_cvtsi32_si128(static_cast<int>(w4));
  b.g3 = _mm_set_epi32((64 + 22 + 16) * 8, 0, 0, 0);
  return b;
}

// Groups 1 and 2 of the block for digest head v = (A, B, C, D) and hash
// address j: words 4..11 are w4, j<<16 | A>>16, A<<16 | B>>16, B<<16 | C>>16,
// C<<16 | D>>16, D<<16 | 0x8000, 0, 0.
SHA_TARGET void chain_groups(__m128i (&g)[4], const ChainBlock& b, __m128i v, std::uint32_t j) {
  const __m128i hi = _mm_srli_epi32(v, 16), lo = _mm_slli_epi32(v, 16);
  const __m128i fixed1 = _mm_or_si128(b.w4, _mm_set_epi32(0, 0, static_cast<int>((j & 0xFFFF) << 16), 0));
  g[1] = _mm_or_si128(_mm_or_si128(_mm_slli_si128(lo, 8), _mm_slli_si128(hi, 4)), fixed1);
  g[2] = _mm_or_si128(_mm_or_si128(_mm_srli_si128(lo, 8), _mm_srli_si128(hi, 12)), _mm_set_epi32(0, 0, 0x8000, 0));
}

SHA_TARGET __m128i load_head(const std::uint8_t* x) { return load_words(x); }

SHA_TARGET void store_head(std::uint8_t* x, __m128i v) {
  const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(x), _mm_shuffle_epi8(v, swap));
}

}  // namespace

__attribute__((target("sha,sse4.1,ssse3"))) void chains2(const std::uint32_t mid[8], const std::uint8_t* adrs0,
                                                         std::uint8_t* x0, std::uint32_t first0,
                                                         const std::uint8_t* adrs1, std::uint8_t* x1,
                                                         std::uint32_t first1, std::uint32_t steps) noexcept {
  __m128i abef, cdgh;
  load_state(mid, abef, cdgh);
  const ChainBlock b0 = chain_block(adrs0, first0), b1 = chain_block(adrs1, first1);
  __m128i v0 = load_head(x0), v1 = load_head(x1);
  __m128i g0[4] = {b0.g0, {}, {}, b0.g3}, g1[4] = {b1.g0, {}, {}, b1.g3};
  for (std::uint32_t s = 0; s < steps; ++s) {
    chain_groups(g0, b0, v0, first0 + s);
    chain_groups(g1, b1, v1, first1 + s);
    // Two independent calls the compiler interleaves once both are inlined.
    v0 = digest_head(abef, cdgh, g0);
    v1 = digest_head(abef, cdgh, g1);
  }
  store_head(x0, v0);
  store_head(x1, v1);
}

__attribute__((target("sha,sse4.1,ssse3"))) void chain1(const std::uint32_t mid[8], const std::uint8_t* adrs,
                                                        std::uint8_t* x, std::uint32_t first,
                                                        std::uint32_t steps) noexcept {
  __m128i abef, cdgh;
  load_state(mid, abef, cdgh);
  const ChainBlock b = chain_block(adrs, first);
  __m128i v = load_head(x);
  __m128i g[4] = {b.g0, {}, {}, b.g3};
  for (std::uint32_t s = 0; s < steps; ++s) {
    chain_groups(g, b, v, first + s);
    v = digest_head(abef, cdgh, g);
  }
  store_head(x, v);
}

bool available() noexcept {
  static const bool yes = [] {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && ((b >> 29) & 1);
  }();
  return yes;
}

__attribute__((target("sha,sse4.1,ssse3"))) void compress2(std::uint32_t h0[8], const std::uint8_t* b0,
                                                           std::uint32_t h1[8], const std::uint8_t* b1) noexcept {
  __m128i x0, y0, x1, y1;
  load_state(h0, x0, y0);
  load_state(h1, x1, y1);
  const __m128i sx0 = x0, sy0 = y0, sx1 = x1, sy1 = y1;
  __m128i w0[4], w1[4];
  for (int i = 0; i < 4; ++i) {
    w0[i] = load_words(b0 + 16 * i);
    w1[i] = load_words(b1 + 16 * i);
  }
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) {
    if (i >= 4) {
      schedule(w0, i);
      schedule(w1, i);
    }
    rounds4(x0, y0, w0[i & 3], i);
    rounds4(x1, y1, w1[i & 3], i);
  }
  store_state(h0, _mm_add_epi32(x0, sx0), _mm_add_epi32(y0, sy0));
  store_state(h1, _mm_add_epi32(x1, sx1), _mm_add_epi32(y1, sy1));
}

#undef SHA_TARGET

#else

bool available() noexcept { return false; }
void compress2(std::uint32_t*, const std::uint8_t*, std::uint32_t*, const std::uint8_t*) noexcept { std::abort(); }
void chains2(const std::uint32_t*, const std::uint8_t*, std::uint8_t*, std::uint32_t, const std::uint8_t*,
             std::uint8_t*, std::uint32_t, std::uint32_t) noexcept {
  std::abort();
}
void chain1(const std::uint32_t*, const std::uint8_t*, std::uint8_t*, std::uint32_t, std::uint32_t) noexcept {
  std::abort();
}

#endif

}  // namespace corvane::sha256x2
