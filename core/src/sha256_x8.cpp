#include "sha256_x8.hpp"

#include <cstddef>
#include <cstdlib>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvane::sha256x8 {

#if defined(__x86_64__)
namespace {

constexpr std::uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

#define X8_TARGET __attribute__((target("avx2"), always_inline)) inline
#define X8_ROTR(x, n) _mm256_or_si256(_mm256_srli_epi32((x), (n)), _mm256_slli_epi32((x), 32 - (n)))

// Chain values below the revealed ones are secret: the words that pass
// through memory on the way in and out are cleared.
inline void clear(void* p, std::size_t n) {
  __builtin_memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

X8_TARGET __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
X8_TARGET __m256i xor3(__m256i a, __m256i b, __m256i c) { return _mm256_xor_si256(_mm256_xor_si256(a, b), c); }

// 64 rounds over the message words w (one stream per lane) from the state s;
// s receives the compressed state (with the feed-forward).
X8_TARGET void compress(__m256i (&s)[8], __m256i (&w)[16]) {
  __m256i a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
#pragma GCC unroll 64
  for (int t = 0; t < 64; ++t) {
    if (t >= 16) {
      const __m256i w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
      const __m256i s0 = xor3(X8_ROTR(w15, 7), X8_ROTR(w15, 18), _mm256_srli_epi32(w15, 3));
      const __m256i s1 = xor3(X8_ROTR(w2, 17), X8_ROTR(w2, 19), _mm256_srli_epi32(w2, 10));
      w[t & 15] = add(add(w[t & 15], s0), add(w[(t - 7) & 15], s1));
    }
    const __m256i big1 = xor3(X8_ROTR(e, 6), X8_ROTR(e, 11), X8_ROTR(e, 25));
    const __m256i ch = _mm256_xor_si256(_mm256_and_si256(e, f), _mm256_andnot_si256(e, g));
    const __m256i t1 = add(add(add(h, big1), add(ch, _mm256_set1_epi32(static_cast<int>(kK[t])))), w[t & 15]);
    const __m256i big0 = xor3(X8_ROTR(a, 2), X8_ROTR(a, 13), X8_ROTR(a, 22));
    const __m256i maj = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_or_si256(a, b)));
    h = g;
    g = f;
    f = e;
    e = add(d, t1);
    d = c;
    c = b;
    b = a;
    a = add(t1, add(big0, maj));
  }
  s[0] = add(s[0], a), s[1] = add(s[1], b), s[2] = add(s[2], c), s[3] = add(s[3], d);
  s[4] = add(s[4], e), s[5] = add(s[5], f), s[6] = add(s[6], g), s[7] = add(s[7], h);
}

inline std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

inline void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

X8_TARGET __m256i lanes(const std::uint32_t (&v)[8]) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v)); }

X8_TARGET void midstate(const std::uint32_t mid[8], __m256i (&s)[8]) {
  for (int i = 0; i < 8; ++i) s[i] = _mm256_set1_epi32(static_cast<int>(mid[i]));
}

// Words 0..3 of the eight states, big-endian, to out[lane].
X8_TARGET void store_heads(const __m256i* s, std::uint8_t* const out[8]) {
  alignas(32) std::uint32_t words[4][8];
  for (int i = 0; i < 4; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(words[i]), s[i]);
  for (int l = 0; l < 8; ++l)
    for (int i = 0; i < 4; ++i) put_be32(out[l] + 4 * i, words[i][l]);
  clear(words, sizeof words);
}

}  // namespace

bool available() noexcept {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

__attribute__((target("avx2"))) void heads8(const std::uint32_t mid[8], const std::uint8_t* const blocks[8],
                                            std::uint8_t* const out[8]) noexcept {
  __m256i w[16];
  for (int i = 0; i < 16; ++i) {
    std::uint32_t v[8];
    for (int l = 0; l < 8; ++l) v[l] = be32(blocks[l] + 4 * i);
    w[i] = lanes(v);
    clear(v, sizeof v);
  }
  __m256i s[8];
  midstate(mid, s);
  compress(s, w);
  store_heads(s, out);
}

// One step's message words: 0..4 the address (its hash address high half
// zero), 5 = j << 16 | A >> 16, 6..8 the digest head moved by two bytes,
// 9 = D << 16 | 0x8000, 10..14 zero, 15 the length of a 102-byte message.
__attribute__((target("avx2"))) void chains8(const std::uint32_t mid[8], const std::uint8_t* const adrs[8],
                                             std::uint8_t* const x[8], const std::uint32_t first[8],
                                             std::uint32_t steps) noexcept {
  __m256i head[5], v[4];
  for (int i = 0; i < 5; ++i) {
    std::uint32_t t[8];
    for (int l = 0; l < 8; ++l) {
      std::uint8_t b[4] = {adrs[l][4 * i], adrs[l][4 * i + 1], adrs[l][4 * i + 2], adrs[l][4 * i + 3]};
      if (i == 4) b[2] = static_cast<std::uint8_t>(first[l] >> 24), b[3] = static_cast<std::uint8_t>(first[l] >> 16);
      t[l] = be32(b);
    }
    head[i] = lanes(t);
  }
  for (int i = 0; i < 4; ++i) {
    std::uint32_t t[8];
    for (int l = 0; l < 8; ++l) t[l] = be32(x[l] + 4 * i);
    v[i] = lanes(t);
    clear(t, sizeof t);
  }
  std::uint32_t j0[8];
  for (int l = 0; l < 8; ++l) j0[l] = (first[l] & 0xFFFF) << 16;
  __m256i j = lanes(j0);
  const __m256i one = _mm256_set1_epi32(1 << 16);
  for (std::uint32_t step = 0; step < steps; ++step) {
    __m256i w[16];
    for (int i = 0; i < 5; ++i) w[i] = head[i];
    w[5] = _mm256_or_si256(j, _mm256_srli_epi32(v[0], 16));
    for (int i = 0; i < 3; ++i)
      w[6 + i] = _mm256_or_si256(_mm256_slli_epi32(v[i], 16), _mm256_srli_epi32(v[i + 1], 16));
    w[9] = _mm256_or_si256(_mm256_slli_epi32(v[3], 16), _mm256_set1_epi32(0x8000));
    for (int i = 10; i < 15; ++i) w[i] = _mm256_setzero_si256();
    w[15] = _mm256_set1_epi32((64 + 22 + 16) * 8);
    __m256i s[8];
    midstate(mid, s);
    compress(s, w);
    for (int i = 0; i < 4; ++i) v[i] = s[i];
    j = _mm256_add_epi32(j, one);
  }
  store_heads(v, x);
}

#undef X8_ROTR
#undef X8_TARGET

#else

bool available() noexcept { return false; }
void heads8(const std::uint32_t*, const std::uint8_t* const*, std::uint8_t* const*) noexcept { std::abort(); }
void chains8(const std::uint32_t*, const std::uint8_t* const*, std::uint8_t* const*, const std::uint32_t*,
             std::uint32_t) noexcept {
  std::abort();
}

#endif

}  // namespace corvane::sha256x8
