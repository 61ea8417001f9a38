// The NTRU equation f*G - g*F = q, solved over a residue number system.
//
// Big integers are held as little-endian words of 31 bits (two's complement
// where signed); products of polynomials go through number-theoretic
// transforms modulo word-sized primes and come back by the Chinese remainder
// theorem. The tower of field norms is walked down to the resultants, the
// Bezout relation of those is found with a constant-time binary GCD, and each
// level is lifted back and Babai-reduced against (f, g) in rounds of a fixed,
// public schedule, so neither the control flow nor any memory address depends
// on the secret polynomials.
//
// The reduction follows the reference generator's schedule exactly, so that
// it rejects the candidates that one rejects (a quotient of more than 31
// bits at some level, a solution outside [-127, 127]) and keeps the same
// (F, G) for the others: the key for a seed is the network's key. The words
// that hold the numbers come from public tables too; whether a key's
// numbers really fit is checked, exactly, and a key that does not fit (so
// rare that it is never seen in practice) is solved again in words sized
// from the key itself, with the same result.
#include <algorithm>
#include <cmath>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "core/secure.hpp"
#include "fndsa_internal.hpp"

#if CORVANE_FNDSA_AVX2
#include <immintrin.h>
#define CORVANE_NTRU_AVX2 __attribute__((target("avx2")))
#endif

namespace corvane::fndsa::detail {
namespace {

constexpr unsigned kDepths = kLogN + 1;  // depth d holds degree 512 >> d
constexpr std::uint32_t kMask31 = 0x7FFFFFFF;

// ---- word-sized primes p = 1 mod 1024, just below 2^31 ----

struct Prime {
  std::uint32_t p, p0i;  // p0i = -1/p mod 2^32
  std::uint32_t r2;      // 2^64 mod p
  std::uint32_t r31m;    // 2^31 * 2^32 mod p (Montgomery form of 2^31)
  std::uint32_t one_m;   // 2^32 mod p (Montgomery form of 1)
  std::uint32_t psi;     // a primitive 1024th root of unity
  std::uint32_t s_m;     // 1 / (product of the earlier primes) mod p, Montgomery form
};

constexpr std::size_t kPrimes = 400;

std::uint32_t mulmod_slow(std::uint64_t a, std::uint64_t b, std::uint32_t p) {
  return static_cast<std::uint32_t>(a * b % p);
}
std::uint32_t powmod_slow(std::uint32_t b, std::uint64_t e, std::uint32_t p) {
  std::uint32_t r = 1;
  while (e) {
    if (e & 1) r = mulmod_slow(r, b, p);
    b = mulmod_slow(b, b, p);
    e >>= 1;
  }
  return r;
}
bool is_prime(std::uint32_t n) {
  std::uint32_t d = n - 1;
  unsigned s = 0;
  while ((d & 1) == 0) {
    d >>= 1;
    ++s;
  }
  for (std::uint32_t a : {2u, 7u, 61u}) {
    std::uint32_t x = powmod_slow(a, d, n);
    if (x == 1 || x == n - 1) continue;
    bool composite = true;
    for (unsigned r = 1; r < s && composite; ++r) {
      x = mulmod_slow(x, x, n);
      if (x == n - 1) composite = false;
    }
    if (composite) return false;
  }
  return true;
}

inline std::uint32_t mmul(std::uint32_t a, std::uint32_t b, const Prime& P) noexcept {
  const std::uint64_t z = std::uint64_t{a} * b;
  const std::uint32_t m = static_cast<std::uint32_t>(z) * P.p0i;
  std::uint32_t t = static_cast<std::uint32_t>((z + std::uint64_t{m} * P.p) >> 32);
  t -= P.p;
  t += P.p & (0u - (t >> 31));
  return t;
}
inline std::uint32_t madd(std::uint32_t a, std::uint32_t b, const Prime& P) noexcept {
  std::uint32_t t = a + b - P.p;
  t += P.p & (0u - (t >> 31));
  return t;
}
inline std::uint32_t msub(std::uint32_t a, std::uint32_t b, const Prime& P) noexcept {
  std::uint32_t t = a - b;
  t += P.p & (0u - (t >> 31));
  return t;
}

// The same constants a field to an array, for eight primes to a vector; the
// tail repeats the last prime so that whole vectors can be read at the end.
struct PrimeLanes {
  std::uint32_t p[kPrimes + 8], p0i[kPrimes + 8], r31m[kPrimes + 8];
};

struct PrimeTable {
  Prime pr[kPrimes];
  PrimeLanes lanes;
  PrimeTable() {
    std::size_t k = 0;
    for (std::uint32_t c = (1u << 31) - 1024 + 1; k < kPrimes; c -= 1024) {
      if (!is_prime(c)) continue;
      Prime& P = pr[k];
      P.p = c;
      std::uint32_t inv = c;
      for (int i = 0; i < 5; ++i) inv *= 2 - c * inv;
      P.p0i = 0u - inv;
      const std::uint32_t r = static_cast<std::uint32_t>((std::uint64_t{1} << 32) % c);
      P.one_m = r;
      P.r2 = mulmod_slow(r, r, c);
      P.r31m = mulmod_slow(r, 1u << 31, c);
      for (std::uint32_t g = 2;; ++g) {
        if (powmod_slow(g, (c - 1) / 2, c) == 1) continue;
        P.psi = powmod_slow(g, (c - 1) / 1024, c);
        break;
      }
      std::uint32_t prod = 1;
      for (std::size_t j = 0; j < k; ++j) prod = mulmod_slow(prod, pr[j].p % c, c);
      P.s_m = mulmod_slow(powmod_slow(prod, c - 2, c), r, c);
      ++k;
    }
    for (std::size_t i = 0; i < kPrimes + 8; ++i) {
      const Prime& P = pr[std::min(i, kPrimes - 1)];
      lanes.p[i] = P.p;
      lanes.p0i[i] = P.p0i;
      lanes.r31m[i] = P.r31m;
    }
  }
};

const PrimeTable& prime_table() noexcept {
  static const PrimeTable t;
  return t;
}
const Prime* primes() noexcept { return prime_table().pr; }

#if CORVANE_FNDSA_AVX2
// Eight Montgomery products a*b/2^32 mod p_i, one prime a lane, the same
// numbers as mmul: even and odd lanes through separate 32x32->64 products.
CORVANE_NTRU_AVX2 inline __m256i mmul8(__m256i a, __m256i b, __m256i p, __m256i p0i) noexcept {
  const __m256i ze = _mm256_mul_epu32(a, b);
  const __m256i zo = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
  const __m256i me = _mm256_mul_epu32(ze, p0i);
  const __m256i mo = _mm256_mul_epu32(zo, _mm256_srli_epi64(p0i, 32));
  const __m256i te = _mm256_add_epi64(ze, _mm256_mul_epu32(me, p));
  const __m256i to = _mm256_add_epi64(zo, _mm256_mul_epu32(mo, _mm256_srli_epi64(p, 32)));
  const __m256i t = _mm256_blend_epi32(_mm256_srli_epi64(te, 32), to, 0xAA);
  return _mm256_min_epu32(t, _mm256_sub_epi32(t, p));
}
// x mod p for x < 2p: whichever of x and x - p is smaller unsigned.
CORVANE_NTRU_AVX2 inline __m256i reduce8(__m256i x, __m256i p) noexcept {
  return _mm256_min_epu32(x, _mm256_sub_epi32(x, p));
}
#endif

// ---- transforms modulo one prime ----

constexpr std::array<std::uint16_t, kN> make_bitrev9() {
  std::array<std::uint16_t, kN> t{};
  for (unsigned k = 0; k < kN; ++k) {
    unsigned r = 0;
    for (unsigned b = 0; b < kLogN; ++b) r |= ((k >> b) & 1u) << (kLogN - 1 - b);
    t[k] = static_cast<std::uint16_t>(r);
  }
  return t;
}
constexpr std::array<std::uint16_t, kN> kBitrev9 = make_bitrev9();

// Twiddles for degree 2^logn in bit-reversed order, Montgomery form. The
// first half of each table is the table of half the degree.
struct Twiddles {
  std::uint32_t fwd[kN], inv[kN];
  std::uint32_t ninv_m[kLogN + 1];  // 1/2^k, Montgomery form

  void build(const Prime& P, unsigned logn) noexcept {
    const std::size_t n = std::size_t{1} << logn;
    std::uint32_t pw[kN + 1];
    // psi^(512/n) is a primitive 2n-th root.
    std::uint32_t root = P.psi;
    for (unsigned i = logn; i < kLogN; ++i) root = mmul(root, mmul(root, P.r2, P), P);
    const std::uint32_t root_m = mmul(root, P.r2, P);
    pw[0] = P.one_m;
    for (std::size_t i = 1; i <= n; ++i) pw[i] = mmul(pw[i - 1], root_m, P);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t r = std::size_t{kBitrev9[k]} >> (kLogN - logn);
      fwd[k] = pw[r];
      inv[k] = r == 0 ? P.one_m : P.p - pw[n - r];
    }
    // 1/2 = (p + 1) / 2.
    std::uint32_t half_m = mmul((P.p + 1) / 2, P.r2, P);
    ninv_m[0] = P.one_m;
    for (unsigned k = 1; k <= kLogN; ++k) ninv_m[k] = mmul(ninv_m[k - 1], half_m, P);
  }
};

// The tables of the first primes, built once: they serve every degree, and
// the transforms of the upper levels use nothing else.
constexpr std::size_t kTwCached = 16;
struct TwiddleCache {
  Twiddles t[kTwCached];
  TwiddleCache() noexcept {
    for (std::size_t j = 0; j < kTwCached; ++j) t[j].build(primes()[j], kLogN);
  }
};
const Twiddles& twiddles(std::size_t j, unsigned logn, Twiddles& scratch) noexcept {
  static const TwiddleCache c;
  if (j < kTwCached) return c.t[j];
  scratch.build(primes()[j], logn);
  return scratch;
}

#if CORVANE_FNDSA_AVX2
// The transforms with eight butterflies to a vector: layers of eight or more
// apart as they are, the last three (four, two and one apart) on sixteen
// values at a time, rearranged so that each butterfly's two ends sit in the
// same lane of two vectors. The same numbers as the portable code: every
// step is exact arithmetic modulo p, reduced to [0, p).
struct Lanes8 {
  __m256i p, p0i;
};

CORVANE_NTRU_AVX2 inline void bfly_fwd(__m256i& x, __m256i& y, __m256i z, const Lanes8& L) noexcept {
  const __m256i t = mmul8(y, z, L.p, L.p0i);
  const __m256i d = _mm256_sub_epi32(x, t);
  y = _mm256_min_epu32(d, _mm256_add_epi32(d, L.p));
  x = reduce8(_mm256_add_epi32(x, t), L.p);
}
CORVANE_NTRU_AVX2 inline void bfly_inv(__m256i& x, __m256i& y, __m256i z, const Lanes8& L) noexcept {
  const __m256i d = _mm256_sub_epi32(x, y);
  const __m256i s = reduce8(_mm256_add_epi32(x, y), L.p);
  y = mmul8(_mm256_min_epu32(d, _mm256_add_epi32(d, L.p)), z, L.p, L.p0i);
  x = s;
}
CORVANE_NTRU_AVX2 inline __m256i tw8(const std::uint32_t* t, std::size_t i0, std::size_t i1, std::size_t i2,
                                     std::size_t i3, std::size_t i4, std::size_t i5, std::size_t i6,
                                     std::size_t i7) noexcept {
  return _mm256_setr_epi32(static_cast<int>(t[i0]), static_cast<int>(t[i1]), static_cast<int>(t[i2]),
                           static_cast<int>(t[i3]), static_cast<int>(t[i4]), static_cast<int>(t[i5]),
                           static_cast<int>(t[i6]), static_cast<int>(t[i7]));
}
// Sixteen values as two vectors: (0..3, 8..11) and (4..7, 12..15) pair the
// values four apart; (0,1,8,9,4,5,12,13) and (2,3,10,11,6,7,14,15) two
// apart; the even and the odd ones one apart. The twiddle of block b of
// m in a layer is t[m + b].
CORVANE_NTRU_AVX2 void ntt_tail_fwd(std::uint32_t* a, std::size_t n, const std::uint32_t* t, const Lanes8& L) noexcept {
  for (std::size_t g = 0; g < n / 16; ++g) {
    __m256i A = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 16 * g));
    __m256i B = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 16 * g + 8));
    {
      const std::size_t m = n / 8, b = 2 * g;
      __m256i X = _mm256_permute2x128_si256(A, B, 0x20), Y = _mm256_permute2x128_si256(A, B, 0x31);
      bfly_fwd(X, Y, tw8(t, m + b, m + b, m + b, m + b, m + b + 1, m + b + 1, m + b + 1, m + b + 1), L);
      A = _mm256_permute2x128_si256(X, Y, 0x20);
      B = _mm256_permute2x128_si256(X, Y, 0x31);
    }
    {
      const std::size_t m = n / 4, b = 4 * g;
      __m256i X = _mm256_unpacklo_epi64(A, B), Y = _mm256_unpackhi_epi64(A, B);
      bfly_fwd(X, Y, tw8(t, m + b, m + b, m + b + 2, m + b + 2, m + b + 1, m + b + 1, m + b + 3, m + b + 3), L);
      A = _mm256_unpacklo_epi64(X, Y);
      B = _mm256_unpackhi_epi64(X, Y);
    }
    {
      const std::size_t m = n / 2, b = 8 * g;
      __m256i X = _mm256_blend_epi32(A, _mm256_slli_epi64(B, 32), 0xAA);
      __m256i Y = _mm256_blend_epi32(_mm256_srli_epi64(A, 32), B, 0xAA);
      bfly_fwd(X, Y, tw8(t, m + b, m + b + 4, m + b + 1, m + b + 5, m + b + 2, m + b + 6, m + b + 3, m + b + 7), L);
      A = _mm256_blend_epi32(X, _mm256_slli_epi64(Y, 32), 0xAA);
      B = _mm256_blend_epi32(_mm256_srli_epi64(X, 32), Y, 0xAA);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + 16 * g), A);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + 16 * g + 8), B);
  }
}
CORVANE_NTRU_AVX2 void ntt_tail_inv(std::uint32_t* a, std::size_t n, const std::uint32_t* t, const Lanes8& L) noexcept {
  for (std::size_t g = 0; g < n / 16; ++g) {
    __m256i A = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 16 * g));
    __m256i B = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 16 * g + 8));
    {
      const std::size_t m = n / 2, b = 8 * g;
      __m256i X = _mm256_blend_epi32(A, _mm256_slli_epi64(B, 32), 0xAA);
      __m256i Y = _mm256_blend_epi32(_mm256_srli_epi64(A, 32), B, 0xAA);
      bfly_inv(X, Y, tw8(t, m + b, m + b + 4, m + b + 1, m + b + 5, m + b + 2, m + b + 6, m + b + 3, m + b + 7), L);
      A = _mm256_blend_epi32(X, _mm256_slli_epi64(Y, 32), 0xAA);
      B = _mm256_blend_epi32(_mm256_srli_epi64(X, 32), Y, 0xAA);
    }
    {
      const std::size_t m = n / 4, b = 4 * g;
      __m256i X = _mm256_unpacklo_epi64(A, B), Y = _mm256_unpackhi_epi64(A, B);
      bfly_inv(X, Y, tw8(t, m + b, m + b, m + b + 2, m + b + 2, m + b + 1, m + b + 1, m + b + 3, m + b + 3), L);
      A = _mm256_unpacklo_epi64(X, Y);
      B = _mm256_unpackhi_epi64(X, Y);
    }
    {
      const std::size_t m = n / 8, b = 2 * g;
      __m256i X = _mm256_permute2x128_si256(A, B, 0x20), Y = _mm256_permute2x128_si256(A, B, 0x31);
      bfly_inv(X, Y, tw8(t, m + b, m + b, m + b, m + b, m + b + 1, m + b + 1, m + b + 1, m + b + 1), L);
      A = _mm256_permute2x128_si256(X, Y, 0x20);
      B = _mm256_permute2x128_si256(X, Y, 0x31);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + 16 * g), A);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + 16 * g + 8), B);
  }
}

// n >= 16.
CORVANE_NTRU_AVX2 void ntt_p_avx2(std::uint32_t* a, unsigned logn, const Twiddles& tw, const Prime& P) noexcept {
  const std::size_t n = std::size_t{1} << logn;
  const Lanes8 L{_mm256_set1_epi32(static_cast<int>(P.p)), _mm256_set1_epi32(static_cast<int>(P.p0i))};
  std::size_t k = 0;
  for (std::size_t len = n / 2; len >= 8; len >>= 1) {
    for (std::size_t start = 0; start < n; start += 2 * len) {
      const __m256i z = _mm256_set1_epi32(static_cast<int>(tw.fwd[++k]));
      for (std::size_t j = start; j < start + len; j += 8) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j));
        __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j + len));
        bfly_fwd(x, y, z, L);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + j), x);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + j + len), y);
      }
    }
  }
  ntt_tail_fwd(a, n, tw.fwd, L);
}

CORVANE_NTRU_AVX2 void intt_p_avx2(std::uint32_t* a, unsigned logn, const Twiddles& tw, const Prime& P) noexcept {
  const std::size_t n = std::size_t{1} << logn;
  const Lanes8 L{_mm256_set1_epi32(static_cast<int>(P.p)), _mm256_set1_epi32(static_cast<int>(P.p0i))};
  ntt_tail_inv(a, n, tw.inv, L);
  for (std::size_t len = 8; len < n; len <<= 1) {
    for (std::size_t start = 0; start < n; start += 2 * len) {
      const __m256i z = _mm256_set1_epi32(static_cast<int>(tw.inv[n / (2 * len) + start / (2 * len)]));
      for (std::size_t j = start; j < start + len; j += 8) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j));
        __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j + len));
        bfly_inv(x, y, z, L);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + j), x);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + j + len), y);
      }
    }
  }
  const __m256i ni = _mm256_set1_epi32(static_cast<int>(tw.ninv_m[logn]));
  for (std::size_t j = 0; j < n; j += 8) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + j), mmul8(x, ni, L.p, L.p0i));
  }
}
#endif

void ntt_p(std::uint32_t* a, unsigned logn, const Twiddles& tw, const Prime& P) noexcept {
  const std::size_t n = std::size_t{1} << logn;
#if CORVANE_FNDSA_AVX2
  if (n >= 16 && use_avx2()) return ntt_p_avx2(a, logn, tw, P);
#endif
  std::size_t k = 0;
  for (std::size_t len = n / 2; len > 0; len >>= 1) {
    for (std::size_t start = 0; start < n; start += 2 * len) {
      const std::uint32_t z = tw.fwd[++k];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint32_t t = mmul(a[j + len], z, P), x = a[j];
        a[j + len] = msub(x, t, P);
        a[j] = madd(x, t, P);
      }
    }
  }
}

void intt_p(std::uint32_t* a, unsigned logn, const Twiddles& tw, const Prime& P) noexcept {
  const std::size_t n = std::size_t{1} << logn;
#if CORVANE_FNDSA_AVX2
  if (n >= 16 && use_avx2()) return intt_p_avx2(a, logn, tw, P);
#endif
  for (std::size_t len = 1; len < n; len <<= 1) {
    for (std::size_t start = 0; start < n; start += 2 * len) {
      const std::uint32_t z = tw.inv[n / (2 * len) + start / (2 * len)];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint32_t x = a[j], y = a[j + len];
        a[j] = madd(x, y, P);
        a[j + len] = mmul(msub(x, y, P), z, P);
      }
    }
  }
  for (std::size_t j = 0; j < n; ++j) a[j] = mmul(a[j], tw.ninv_m[logn], P);
}

// ---- big integers ----

// dst[j*n + u] = src[u*len .. +len) mod p_j for j < np: a signed integer of
// `len` words to residues, eight primes to a pass so that their Horner
// chains overlap. The top word, read as signed, starts the chain.
void to_rns(std::uint32_t* dst, const std::uint32_t* src, std::size_t n, std::size_t len, std::size_t np) noexcept;
void to_rns_portable(std::uint32_t* dst, const std::uint32_t* src, std::size_t n, std::size_t len,
                     std::size_t np) noexcept {
  const Prime* pr = primes();
  constexpr std::size_t B = 8;
  for (std::size_t u = 0; u < n; ++u) {
    const std::uint32_t* x = src + u * len;
    const std::uint32_t top = x[len - 1], neg = 0u - (top >> 30);
    for (std::size_t j0 = 0; j0 < np; j0 += B) {
      const std::size_t nb = std::min(B, np - j0);
      std::uint32_t r[B];
      for (std::size_t b = 0; b < nb; ++b) {
        const std::uint32_t p = pr[j0 + b].p;
        // top - 2^31 when negative, + p: in [p - 2^30, p); else top mod p.
        std::uint32_t t = top + ((p - 0x80000000u) & neg);
        const std::uint32_t s2 = t - p;
        t = s2 + (p & (0u - (s2 >> 31)));
        r[b] = t;
      }
      for (std::size_t w = len - 1; w-- > 0;) {
        const std::uint32_t xw = x[w];
        for (std::size_t b = 0; b < nb; ++b) {
          const Prime& P = pr[j0 + b];
          std::uint32_t t = xw - P.p;
          t += P.p & (0u - (t >> 31));
          r[b] = madd(mmul(r[b], P.r31m, P), t, P);
        }
      }
      for (std::size_t b = 0; b < nb; ++b) dst[(j0 + b) * n + u] = r[b];
    }
  }
}

#if CORVANE_FNDSA_AVX2
// to_rns with eight primes to a vector, three vectors at a time so that
// their Horner chains (each step a Montgomery product on the one before)
// overlap.
CORVANE_NTRU_AVX2 void to_rns_avx2(std::uint32_t* dst, const std::uint32_t* src, std::size_t n, std::size_t len,
                                   std::size_t np) noexcept {
  const PrimeLanes& L = prime_table().lanes;
  constexpr std::size_t B = 3;
  alignas(32) std::uint32_t r[8 * B];
  for (std::size_t u = 0; u < n; ++u) {
    const std::uint32_t* x = src + u * len;
    const std::uint32_t top = x[len - 1];
    const __m256i neg = _mm256_set1_epi32(static_cast<int>(0u - (top >> 30)));
    const __m256i vtop = _mm256_set1_epi32(static_cast<int>(top));
    for (std::size_t j0 = 0; j0 < np; j0 += 8 * B) {
      // Lanes past np compute on other primes (or the padding at the end
      // of the tables) and are not stored.
      __m256i p[B], p0i[B], r31[B], acc[B];
      for (std::size_t b = 0; b < B; ++b) {
        const std::size_t jb = std::min(j0 + 8 * b, kPrimes);
        p[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(L.p + jb));
        p0i[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(L.p0i + jb));
        r31[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(L.r31m + jb));
        const __m256i bias = _mm256_and_si256(_mm256_sub_epi32(p[b], _mm256_set1_epi32(INT32_MIN)), neg);
        acc[b] = reduce8(_mm256_add_epi32(vtop, bias), p[b]);
      }
      for (std::size_t w = len - 1; w-- > 0;) {
        const __m256i xw = _mm256_set1_epi32(static_cast<int>(x[w]));
        for (std::size_t b = 0; b < B; ++b)
          acc[b] = reduce8(_mm256_add_epi32(mmul8(acc[b], r31[b], p[b], p0i[b]), reduce8(xw, p[b])), p[b]);
      }
      for (std::size_t b = 0; b < B; ++b) _mm256_store_si256(reinterpret_cast<__m256i*>(r + 8 * b), acc[b]);
      const std::size_t nb = std::min<std::size_t>(8 * B, np - j0);
      for (std::size_t b = 0; b < nb; ++b) dst[(j0 + b) * n + u] = r[b];
    }
  }
  wipe(r, sizeof r);
}
#endif

#if CORVANE_FNDSA_AVX2
// to_rns for few primes and many coefficients: eight coefficients to a
// vector, one prime at a time, their words gathered. n a multiple of 8.
CORVANE_NTRU_AVX2 void to_rns_wide_avx2(std::uint32_t* dst, const std::uint32_t* src, std::size_t n, std::size_t len,
                                        std::size_t np) noexcept {
  const Prime* pr = primes();
  const int l = static_cast<int>(len);
  const __m256i idx = _mm256_setr_epi32(0, l, 2 * l, 3 * l, 4 * l, 5 * l, 6 * l, 7 * l);
  for (std::size_t u0 = 0; u0 < n; u0 += 8) {
    const int* x = reinterpret_cast<const int*>(src + u0 * len);
    const __m256i top = _mm256_i32gather_epi32(x + len - 1, idx, 4);
    const __m256i neg = _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_srli_epi32(top, 30));
    for (std::size_t j = 0; j < np; ++j) {
      const Prime& P = pr[j];
      const __m256i p = _mm256_set1_epi32(static_cast<int>(P.p));
      const __m256i p0i = _mm256_set1_epi32(static_cast<int>(P.p0i));
      const __m256i r31 = _mm256_set1_epi32(static_cast<int>(P.r31m));
      const __m256i bias = _mm256_and_si256(_mm256_set1_epi32(static_cast<int>(P.p - 0x80000000u)), neg);
      __m256i acc = reduce8(_mm256_add_epi32(top, bias), p);
      for (std::size_t w = len - 1; w-- > 0;) {
        const __m256i xw = reduce8(_mm256_i32gather_epi32(x + w, idx, 4), p);
        acc = reduce8(_mm256_add_epi32(mmul8(acc, r31, p, p0i), xw), p);
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + j * n + u0), acc);
    }
  }
}
#endif

void to_rns(std::uint32_t* dst, const std::uint32_t* src, std::size_t n, std::size_t len, std::size_t np) noexcept {
#if CORVANE_FNDSA_AVX2
  if (use_avx2()) {
    if (np <= 8 && n % 8 == 0) return to_rns_wide_avx2(dst, src, n, len, np);
    return to_rns_avx2(dst, src, n, len, np);
  }
#endif
  to_rns_portable(dst, src, n, len, np);
}

// Residues rns[j*n + u] (j < k) to signed integers out[u*k .. +k).
void crt_slow(std::uint32_t* out, const std::uint32_t* rns, std::size_t n, std::size_t k,
              std::uint32_t* prod) noexcept {
  const Prime* pr = primes();
  for (std::size_t u = 0; u < n; ++u) {
    std::memset(out + u * k, 0, k * sizeof *out);
    out[u * k] = rns[u];
  }
  prod[0] = pr[0].p;
  for (std::size_t i = 1; i < k; ++i) {
    const Prime& P = pr[i];
    for (std::size_t u = 0; u < n; ++u) {
      std::uint32_t* x = out + u * k;
      // x < product of the first i primes, non-negative here.
      std::uint32_t r = 0;
      for (std::size_t w = i; w-- > 0;) {
        r = mmul(r, P.r31m, P);
        std::uint32_t t = x[w] - P.p;
        t += P.p & (0u - (t >> 31));
        r = madd(r, t, P);
      }
      const std::uint32_t t = mmul(msub(rns[i * n + u], r, P), P.s_m, P);
      std::uint64_t c = 0;
      for (std::size_t w = 0; w < i; ++w) {
        const std::uint64_t z = std::uint64_t{x[w]} + std::uint64_t{t} * prod[w] + c;
        x[w] = static_cast<std::uint32_t>(z) & kMask31;
        c = z >> 31;
      }
      x[i] = static_cast<std::uint32_t>(c);
    }
    std::uint64_t c = 0;
    for (std::size_t w = 0; w < i; ++w) {
      const std::uint64_t z = std::uint64_t{prod[w]} * P.p + c;
      prod[w] = static_cast<std::uint32_t>(z) & kMask31;
      c = z >> 31;
    }
    prod[i] = static_cast<std::uint32_t>(c);
  }
  // Centre: values above prod/2 stand for value - prod. prod is odd, so
  // x > prod/2 exactly when 2x - prod > 0, i.e. x - (prod+1)/2 >= 0.
  for (std::size_t u = 0; u < n; ++u) {
    std::uint32_t* x = out + u * k;
    // 2x - prod - 1 >= 0, from the borrow of the subtraction word by word.
    std::uint32_t b2 = 1, top = 0;
    for (std::size_t w = 0; w < k; ++w) {
      const std::uint32_t xw = ((x[w] << 1) | top) & kMask31;
      top = x[w] >> 30;
      b2 = (xw - prod[w] - b2) >> 31;
    }
    // 2x has one more bit (top); the subtraction is non-negative when top or no borrow.
    const std::uint32_t ge = top | (b2 ^ 1u);
    const std::uint32_t m = 0u - ge;
    std::uint32_t br = 0;
    for (std::size_t w = 0; w < k; ++w) {
      const std::uint32_t d = x[w] - (prod[w] & m) - br;
      br = d >> 31;
      x[w] = d & kMask31;
    }
  }
}

// For the rebuild of up to kCrtMax residues: 1/p_j mod p_i (Montgomery form
// modulo p_i) for j < i, and the products of the first k primes.
constexpr std::size_t kCrtMax = 176;

struct CrtTable {
  // Eight more than used, so that whole vectors may be read past the end.
  std::uint32_t p[kCrtMax + 8], p0i[kCrtMax + 8];
  std::vector<std::uint32_t> inv;   // row j from row_at[j]: i = j+1 .. kCrtMax-1
  std::vector<std::uint32_t> prod;  // product of the first k primes from prod_at[k], k words
  std::size_t row_at[kCrtMax], prod_at[kCrtMax + 1];
  // The products again, each padded with zeros to a whole number of
  // four-word blocks, from pad_at[k].
  std::vector<std::uint32_t> prod_pad;
  std::size_t pad_at[kCrtMax + 1];

  CrtTable() {
    const Prime* pr = primes();
    for (std::size_t i = 0; i < kCrtMax + 8; ++i) {
      p[i] = pr[i].p;
      p0i[i] = pr[i].p0i;
    }
    std::size_t at = 0;
    for (std::size_t j = 0; j < kCrtMax; ++j) {
      row_at[j] = at;
      at += kCrtMax - 1 - j;
    }
    inv.resize(at + 8);
    for (std::size_t j = 0; j < kCrtMax; ++j) {
      for (std::size_t i = j + 1; i < kCrtMax; ++i) {
        const Prime& P = pr[i];
        // (p_j mod p_i)^(p_i - 2), kept in Montgomery form throughout.
        const std::uint32_t b = mmul(pr[j].p % P.p, P.r2, P);
        std::uint32_t r = P.one_m, e = P.p - 2, bb = b;
        while (e) {
          if (e & 1) r = mmul(r, bb, P);
          bb = mmul(bb, bb, P);
          e >>= 1;
        }
        inv[row_at[j] + (i - j - 1)] = r;
      }
    }
    at = 0;
    for (std::size_t k = 0; k <= kCrtMax; ++k) {
      prod_at[k] = at;
      at += k;
    }
    prod.resize(at);
    for (std::size_t k = 1; k <= kCrtMax; ++k) {
      std::uint32_t* cur = &prod[prod_at[k]];
      if (k == 1) {
        cur[0] = p[0];
        continue;
      }
      const std::uint32_t* prev = &prod[prod_at[k - 1]];
      std::uint64_t c = 0;
      for (std::size_t w = 0; w + 1 < k; ++w) {
        const std::uint64_t z = std::uint64_t{prev[w]} * p[k - 1] + c;
        cur[w] = static_cast<std::uint32_t>(z) & kMask31;
        c = z >> 31;
      }
      cur[k - 1] = static_cast<std::uint32_t>(c);
    }
    at = 0;
    for (std::size_t k = 0; k <= kCrtMax; ++k) {
      pad_at[k] = at;
      at += (k + 3) & ~std::size_t{3};
    }
    prod_pad.assign(at, 0);
    for (std::size_t k = 1; k <= kCrtMax; ++k) std::memcpy(&prod_pad[pad_at[k]], &prod[prod_at[k]], k * 4);
  }
};

const CrtTable& crt_table() {
  static const CrtTable t;
  return t;
}

inline std::uint32_t mmul_p(std::uint32_t a, std::uint32_t b, std::uint32_t p, std::uint32_t p0i) noexcept {
  const std::uint64_t z = std::uint64_t{a} * b;
  const std::uint32_t m = static_cast<std::uint32_t>(z) * p0i;
  std::uint32_t t = static_cast<std::uint32_t>((z + std::uint64_t{m} * p) >> 32);
  t -= p;
  t += p & (0u - (t >> 31));
  return t;
}

void crt_centre(std::uint32_t* x, const std::uint32_t* pk, std::size_t k) noexcept {
  // x > prod/2 becomes x - prod: prod is odd, so that is 2x - prod - 1 >= 0,
  // from the borrow of the subtraction word by word.
  std::uint32_t b2 = 1, top = 0;
  for (std::size_t w = 0; w < k; ++w) {
    const std::uint32_t xw = ((x[w] << 1) | top) & kMask31;
    top = x[w] >> 30;
    b2 = (xw - pk[w] - b2) >> 31;
  }
  const std::uint32_t m = 0u - (top | (b2 ^ 1u));
  std::uint32_t br = 0;
  for (std::size_t w = 0; w < k; ++w) {
    const std::uint32_t dd = x[w] - (pk[w] & m) - br;
    br = dd >> 31;
    x[w] = dd & kMask31;
  }
}

#if CORVANE_FNDSA_AVX2
// crt with eight primes to a vector for Garner's digits, and the rebuild
// as the sum of digit_i * (p_0 ... p_(i-1)), four words to a vector: the
// products of each block of words gathered over all digits in carry-save
// form (low 31 bits and the rest apart), then the carries settled once.
CORVANE_NTRU_AVX2 void crt_avx2(std::uint32_t* out, const std::uint32_t* rns, std::size_t n, std::size_t k) noexcept {
  const CrtTable& T = crt_table();
  alignas(32) std::uint32_t t[kCrtMax + 8];
  alignas(32) std::uint64_t lo[kCrtMax + 4], hi[kCrtMax + 8];
  std::memset(t + k, 0, 8 * sizeof *t);
  const std::uint32_t* pk = &T.prod[T.prod_at[k]];
  const __m256i mask = _mm256_set1_epi64x(kMask31);
  for (std::size_t u = 0; u < n; ++u) {
    for (std::size_t i = 0; i < k; ++i) t[i] = rns[i * n + u];
    for (std::size_t j = 0; j + 1 < k; ++j) {
      const __m256i vj = _mm256_set1_epi32(static_cast<int>(t[j]));
      const std::uint32_t* c = &T.inv[T.row_at[j]] - (j + 1);
      for (std::size_t i = j + 1; i < k; i += 8) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(T.p + i));
        const __m256i p0i = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(T.p0i + i));
        const __m256i ti = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + i));
        const __m256i ci = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i));
        // v_j < p_j < 2 p_i: one subtraction brings it below p_i.
        const __m256i v = reduce8(vj, p);
        const __m256i d = _mm256_sub_epi32(ti, v);
        const __m256i dm = _mm256_min_epu32(d, _mm256_add_epi32(d, p));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + i), mmul8(dm, ci, p, p0i));
      }
    }
    hi[0] = 0;
    for (std::size_t w0 = 0; w0 < k; w0 += 4) {
      __m256i alo = _mm256_setzero_si256(), ahi = _mm256_setzero_si256();
      if (w0 == 0) alo = _mm256_set_epi64x(0, 0, 0, t[0]);
      for (std::size_t i = std::max<std::size_t>(1, w0 + 1); i < k; ++i) {
        const __m128i pw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&T.prod_pad[T.pad_at[i] + w0]));
        const __m256i z = _mm256_mul_epu32(_mm256_cvtepu32_epi64(pw), _mm256_set1_epi64x(t[i]));
        alo = _mm256_add_epi64(alo, _mm256_and_si256(z, mask));
        ahi = _mm256_add_epi64(ahi, _mm256_srli_epi64(z, 31));
      }
      _mm256_store_si256(reinterpret_cast<__m256i*>(lo + w0), alo);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(hi + w0 + 1), ahi);
    }
    std::uint32_t* x = out + u * k;
    std::uint64_t c = 0;
    for (std::size_t w = 0; w < k; ++w) {
      const std::uint64_t z = lo[w] + hi[w] + c;
      x[w] = static_cast<std::uint32_t>(z) & kMask31;
      c = z >> 31;
    }
    crt_centre(x, pk, k);
  }
  wipe(t, (k + 8) * sizeof *t);
  wipe(lo, (k + 4) * sizeof *lo);
  wipe(hi, (k + 8) * sizeof *hi);
}
#endif

#if CORVANE_FNDSA_AVX2
// crt for few primes and many coefficients: eight coefficients to a vector,
// each lane a whole rebuild of its own (the rebuild and the centring in
// 64-bit lanes, four at a time). k <= kWideMax, n a multiple of 8.
// The number of primes a template argument, so that the loops over them
// unroll and the vectors stay in registers.
constexpr std::size_t kWideMax = 16;
template <std::size_t k>
CORVANE_NTRU_AVX2 void crt_wide_avx2(std::uint32_t* out, const std::uint32_t* rns, std::size_t n) noexcept {
  const CrtTable& T = crt_table();
  const std::uint32_t* pk = &T.prod[T.prod_at[k]];
  const __m256i mask = _mm256_set1_epi64x(kMask31);
  const __m256i one = _mm256_set1_epi64x(1);
  __m256i t[k], lo[k + 1], hi[k + 1];
  alignas(32) std::uint64_t col[4];
  for (std::size_t u0 = 0; u0 < n; u0 += 8) {
    for (std::size_t i = 0; i < k; ++i) t[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rns + i * n + u0));
    for (std::size_t j = 0; j + 1 < k; ++j) {
      const std::uint32_t* c = &T.inv[T.row_at[j]] - (j + 1);
      for (std::size_t i = j + 1; i < k; ++i) {
        const __m256i p = _mm256_set1_epi32(static_cast<int>(T.p[i]));
        const __m256i p0i = _mm256_set1_epi32(static_cast<int>(T.p0i[i]));
        const __m256i v = reduce8(t[j], p);
        const __m256i d = _mm256_sub_epi32(t[i], v);
        const __m256i dm = _mm256_min_epu32(d, _mm256_add_epi32(d, p));
        t[i] = mmul8(dm, _mm256_set1_epi32(static_cast<int>(c[i])), p, p0i);
      }
    }
    for (int half = 0; half < 2; ++half) {
      for (std::size_t w = 0; w <= k; ++w) lo[w] = hi[w] = _mm256_setzero_si256();
      for (std::size_t i = 0; i < k; ++i) {
        const __m256i ti =
            _mm256_cvtepu32_epi64(half ? _mm256_extracti128_si256(t[i], 1) : _mm256_castsi256_si128(t[i]));
        if (i == 0) {
          lo[0] = ti;
          continue;
        }
        const std::uint32_t* P = &T.prod[T.prod_at[i]];
        for (std::size_t w = 0; w < i; ++w) {
          const __m256i z = _mm256_mul_epu32(ti, _mm256_set1_epi64x(P[w]));
          lo[w] = _mm256_add_epi64(lo[w], _mm256_and_si256(z, mask));
          hi[w + 1] = _mm256_add_epi64(hi[w + 1], _mm256_srli_epi64(z, 31));
        }
      }
      // Settle the carries, then centre as crt_centre does, lane by lane.
      __m256i c = _mm256_setzero_si256();
      for (std::size_t w = 0; w < k; ++w) {
        const __m256i z = _mm256_add_epi64(_mm256_add_epi64(lo[w], hi[w]), c);
        lo[w] = _mm256_and_si256(z, mask);
        c = _mm256_srli_epi64(z, 31);
      }
      __m256i b2 = one, top = _mm256_setzero_si256();
      for (std::size_t w = 0; w < k; ++w) {
        const __m256i xw = _mm256_and_si256(_mm256_or_si256(_mm256_slli_epi64(lo[w], 1), top), mask);
        top = _mm256_srli_epi64(lo[w], 30);
        const __m256i pw = _mm256_set1_epi64x(pk[w]);
        b2 = _mm256_srli_epi64(_mm256_sub_epi64(_mm256_sub_epi64(xw, pw), b2), 63);
      }
      const __m256i m = _mm256_sub_epi64(_mm256_setzero_si256(), _mm256_or_si256(top, _mm256_xor_si256(b2, one)));
      __m256i br = _mm256_setzero_si256();
      for (std::size_t w = 0; w < k; ++w) {
        const __m256i pw = _mm256_and_si256(_mm256_set1_epi64x(pk[w]), m);
        const __m256i dd = _mm256_sub_epi64(_mm256_sub_epi64(lo[w], pw), br);
        br = _mm256_srli_epi64(dd, 63);
        _mm256_store_si256(reinterpret_cast<__m256i*>(col), _mm256_and_si256(dd, mask));
        for (std::size_t l = 0; l < 4; ++l)
          out[(u0 + 4 * static_cast<std::size_t>(half) + l) * k + w] = static_cast<std::uint32_t>(col[l]);
      }
    }
  }
  wipe(t, sizeof t);
  wipe(lo, sizeof lo);
  wipe(hi, sizeof hi);
  wipe(col, sizeof col);
}
#endif

// Residues rns[j*n + u] (j < k) to signed integers out[u*k .. +k), centred.
// Garner's mixed-radix digits first (the work for each digit independent
// across the primes still to come), then the Horner rebuild. `prod` is
// scratch for the rare sizes beyond the table.
void crt(std::uint32_t* out, const std::uint32_t* rns, std::size_t n, std::size_t k, std::uint32_t* prod) noexcept {
  if (k > kCrtMax) return crt_slow(out, rns, n, k, prod);
#if CORVANE_FNDSA_AVX2
  if (use_avx2()) {
    if (k <= kWideMax && n % 8 == 0) {
      switch (k) {
        case 1:
          return crt_wide_avx2<1>(out, rns, n);
        case 2:
          return crt_wide_avx2<2>(out, rns, n);
        case 3:
          return crt_wide_avx2<3>(out, rns, n);
        case 4:
          return crt_wide_avx2<4>(out, rns, n);
        case 5:
          return crt_wide_avx2<5>(out, rns, n);
        case 6:
          return crt_wide_avx2<6>(out, rns, n);
        case 7:
          return crt_wide_avx2<7>(out, rns, n);
        case 8:
          return crt_wide_avx2<8>(out, rns, n);
        case 9:
          return crt_wide_avx2<9>(out, rns, n);
        case 10:
          return crt_wide_avx2<10>(out, rns, n);
        case 11:
          return crt_wide_avx2<11>(out, rns, n);
        case 12:
          return crt_wide_avx2<12>(out, rns, n);
        case 13:
          return crt_wide_avx2<13>(out, rns, n);
        case 14:
          return crt_wide_avx2<14>(out, rns, n);
        case 15:
          return crt_wide_avx2<15>(out, rns, n);
        default:
          return crt_wide_avx2<16>(out, rns, n);
      }
    }
    return crt_avx2(out, rns, n, k);
  }
#endif
  const CrtTable& T = crt_table();
  std::uint32_t t[kCrtMax];
  const std::uint32_t* pk = &T.prod[T.prod_at[k]];
  for (std::size_t u = 0; u < n; ++u) {
    for (std::size_t i = 0; i < k; ++i) t[i] = rns[i * n + u];
    for (std::size_t j = 0; j + 1 < k; ++j) {
      const std::uint32_t vj = t[j];
      const std::uint32_t* c = &T.inv[T.row_at[j]] - (j + 1);
      for (std::size_t i = j + 1; i < k; ++i) {
        const std::uint32_t pi = T.p[i];
        // v_j < p_j < 2 p_i: one subtraction brings it below p_i.
        std::uint32_t v = vj - pi;
        v += pi & (0u - (v >> 31));
        std::uint32_t d = t[i] - v;
        d += pi & (0u - (d >> 31));
        t[i] = mmul_p(d, c[i], pi, T.p0i[i]);
      }
    }
    std::uint32_t* x = out + u * k;
    std::memset(x, 0, k * sizeof *x);
    x[0] = t[k - 1];
    for (std::size_t i = k - 1, len = 1; i-- > 0; ++len) {
      std::uint64_t c = t[i];
      const std::uint64_t pi = T.p[i];
      for (std::size_t w = 0; w < len; ++w) {
        const std::uint64_t z = std::uint64_t{x[w]} * pi + c;
        x[w] = static_cast<std::uint32_t>(z) & kMask31;
        c = z >> 31;
      }
      x[len] = static_cast<std::uint32_t>(c);
    }
    crt_centre(x, pk, k);
  }
  wipe(t, k * sizeof *t);
}

// F -= P * 2^s and G -= Q * 2^s over `len` words; P and Q are signed
// integers of `plen` words. The two borrow chains run side by side: each
// word depends on the one below, so one chain alone would leave the
// processor waiting. F and G stand for unsigned(F) + 2^(31 len) * EF (and
// the same for G): where P * 2^s fits in len signed words, EF and EG are
// kept so, from the sign of P and the borrow out of the top word.
void sub_shifted2(std::uint32_t* F, std::uint32_t* G, std::size_t len, const std::uint32_t* P, const std::uint32_t* Q,
                  std::size_t plen, unsigned s, std::int64_t& EF, std::int64_t& EG) noexcept {
  const std::size_t sch = s / 31;
  const unsigned scl = s % 31;
  if (sch >= len) return;
  F += sch;
  G += sch;
  const std::size_t n = len - sch, m = std::min(plen, n);
  const std::uint32_t sp = (0u - (P[plen - 1] >> 30)) & kMask31;
  const std::uint32_t sq = (0u - (Q[plen - 1] >> 30)) & kMask31;
  std::uint32_t bp = 0, bq = 0;
  std::size_t i = 0;
  auto step = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint32_t wf = F[i] - x - bp, wg = G[i] - y - bq;
    bp = wf >> 31;
    bq = wg >> 31;
    F[i] = wf & kMask31;
    G[i] = wg & kMask31;
  };
  if (scl == 0) {
    for (; i < m; ++i) step(P[i], Q[i]);
  } else {
    std::uint32_t pp = 0, pq = 0;
    for (; i < m; ++i) {
      step(((P[i] << scl) | (pp >> (31 - scl))) & kMask31, ((Q[i] << scl) | (pq >> (31 - scl))) & kMask31);
      pp = P[i];
      pq = Q[i];
    }
    // The word that takes the top bits of P and Q with their sign.
    if (i < n) {
      step(((sp << scl) | (pp >> (31 - scl))) & kMask31, ((sq << scl) | (pq >> (31 - scl))) & kMask31);
      ++i;
    }
  }
  // Above P and Q only their signs: all-ones or zero words, shifted or not.
  for (; i < n; ++i) step(sp, sq);
  EF += static_cast<std::int64_t>(sp >> 30) - static_cast<std::int64_t>(bp);
  EG += static_cast<std::int64_t>(sq >> 30) - static_cast<std::int64_t>(bq);
}

// out (len + 1 words) = k * x, x signed of len words.
void mul_small(std::uint32_t* out, const std::uint32_t* x, std::size_t len, std::int32_t k) noexcept {
  std::int64_t c = 0;
  for (std::size_t i = 0; i < len; ++i) {
    std::int64_t w = x[i];
    if (i + 1 == len) w -= static_cast<std::int64_t>(x[i] & 0x40000000u) << 1;
    const std::int64_t z = std::int64_t{k} * w + c;
    out[i] = static_cast<std::uint32_t>(z) & kMask31;
    c = z >> 31;
  }
  out[len] = static_cast<std::uint32_t>(c) & kMask31;
}

// Carry-save sums of k * x, x signed of len words: lo[i] gathers the low 31
// bits of k * x_i and hi[i + 1] the rest, so that sums of many products
// carry no chain from word to word; csa_settle then adds them up.
inline void csa_mul_small(std::int64_t* lo, std::int64_t* hi, const std::uint32_t* x, std::size_t len,
                          std::int64_t k) noexcept {
  for (std::size_t i = 0; i + 1 < len; ++i) {
    const std::int64_t z = k * std::int64_t{x[i]};
    lo[i] += z & kMask31;
    hi[i + 1] += z >> 31;
  }
  const std::int64_t top =
      static_cast<std::int64_t>(x[len - 1]) - (static_cast<std::int64_t>(x[len - 1] & 0x40000000u) << 1);
  const std::int64_t z = k * top;
  lo[len - 1] += z & kMask31;
  hi[len] += z >> 31;
}
// out (len words) = the sums lo + hi, modulo 2^(31 len).
inline void csa_settle(std::uint32_t* out, const std::int64_t* lo, const std::int64_t* hi, std::size_t len) noexcept {
  std::int64_t c = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const std::int64_t z = lo[i] + hi[i] + c;
    out[i] = static_cast<std::uint32_t>(z) & kMask31;
    c = z >> 31;
  }
}

#if CORVANE_FNDSA_AVX2
// Coefficient `at` of k*f and of k*g in Z[x]/(x^n + 1), f and g of n signed
// integers of ws words, into pf and pg (ws + 2 words): csa_mul_small's sums
// four words to a vector. The top word of each coefficient is read as
// unsigned, as the others, and the difference (k * 2^31 where it is
// negative) taken off the carries; the arithmetic shift of the carries is a
// logical one of the product plus 2^62, less 2^31 for each product. lo and
// hi hold ws + 8 values.
CORVANE_NTRU_AVX2 void mul_row_avx2(std::uint32_t* pf, std::uint32_t* pg, const std::uint32_t* f,
                                    const std::uint32_t* g, const std::int32_t* k, std::size_t n, std::size_t ws,
                                    std::size_t at, std::int64_t* lo_f, std::int64_t* hi_f, std::int64_t* lo_g,
                                    std::int64_t* hi_g) noexcept {
  const __m256i mask = _mm256_set1_epi64x(kMask31);
  const __m256i bias = _mm256_set1_epi64x(std::int64_t{1} << 62);
  const __m256i unbias = _mm256_set1_epi64x(static_cast<std::int64_t>(n) << 31);
  hi_f[0] = hi_g[0] = 0;
  for (std::size_t i0 = 0; i0 < ws; i0 += 4) {
    const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
    const __m128i live = _mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int>(ws - i0)), lanes);
    __m256i lf = _mm256_setzero_si256(), hf = lf, lg = lf, hg = lf;
    for (std::size_t u = 0; u < n; ++u) {
      const std::size_t v = (at - u) & (n - 1);
      const std::int64_t kk = u <= at ? k[u] : -std::int64_t{k[u]};
      const __m256i kv = _mm256_set1_epi64x(kk);
      const __m256i xf = _mm256_cvtepu32_epi64(_mm_maskload_epi32(reinterpret_cast<const int*>(f + v * ws + i0), live));
      const __m256i xg = _mm256_cvtepu32_epi64(_mm_maskload_epi32(reinterpret_cast<const int*>(g + v * ws + i0), live));
      const __m256i zf = _mm256_mul_epi32(xf, kv), zg = _mm256_mul_epi32(xg, kv);
      lf = _mm256_add_epi64(lf, _mm256_and_si256(zf, mask));
      lg = _mm256_add_epi64(lg, _mm256_and_si256(zg, mask));
      hf = _mm256_add_epi64(hf, _mm256_srli_epi64(_mm256_add_epi64(zf, bias), 31));
      hg = _mm256_add_epi64(hg, _mm256_srli_epi64(_mm256_add_epi64(zg, bias), 31));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lo_f + i0), lf);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lo_g + i0), lg);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(hi_f + i0 + 1), _mm256_sub_epi64(hf, unbias));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(hi_g + i0 + 1), _mm256_sub_epi64(hg, unbias));
  }
  std::int64_t cf = 0, cg = 0;
  for (std::size_t u = 0; u < n; ++u) {
    const std::size_t v = (at - u) & (n - 1);
    const std::int64_t kk = u <= at ? k[u] : -std::int64_t{k[u]};
    cf += kk & -static_cast<std::int64_t>((f[v * ws + ws - 1] >> 30) & 1u);
    cg += kk & -static_cast<std::int64_t>((g[v * ws + ws - 1] >> 30) & 1u);
  }
  // Words ws and ws + 1 of the sums: no low parts, and what lies above.
  lo_f[ws] = lo_f[ws + 1] = lo_g[ws] = lo_g[ws + 1] = 0;
  hi_f[ws] -= cf;
  hi_g[ws] -= cg;
  hi_f[ws + 1] = hi_g[ws + 1] = 0;
  csa_settle(pf, lo_f, hi_f, ws + 2);
  csa_settle(pg, lo_g, hi_g, ws + 2);
}
#endif

// out[u] = the integer at w + u * stride, of `len` words standing for
// unsigned(words) + 2^(31 len) * E[u] (see sub_shifted2; without E, the
// words are a signed integer), rounded once to the nearest double, ties to
// even: the value the reference generator takes of it. Without a branch or
// an address that depends on the value: every word is visited, and the top
// three words from the highest nonzero one down are picked by masks.
void big_to_fp(double* out, const std::uint32_t* w, std::size_t stride, std::size_t n, std::size_t len,
               const std::int64_t* E) noexcept {
  __extension__ typedef unsigned __int128 u128;
  auto mask_if = [](std::uint64_t c) { return 0 - c; };  // c in {0, 1}
  auto nonzero = [](std::uint64_t v) { return (v | (0 - v)) >> 63; };
  for (std::size_t u = 0; u < n; ++u) {
    const std::uint32_t* x = w + u * stride;
    const std::uint32_t neg =
        E ? static_cast<std::uint32_t>(static_cast<std::uint64_t>(E[u]) >> 63) : (x[len - 1] >> 30) & 1u;
    const std::uint32_t flip = kMask31 & (0u - neg);
    // The magnitude's words (-v = ~v + 1), twice: first for the index of
    // the highest nonzero word, then to pick it and the two below it.
    std::uint64_t top = 0;
    std::uint32_t carry = neg;
    for (std::size_t i = 0; i < len; ++i) {
      const std::uint32_t z = (x[i] ^ flip) + carry;
      carry = z >> 31;
      top ^= (top ^ i) & mask_if(nonzero(z & kMask31));
    }
    std::uint64_t t2 = 0, t1 = 0, t0 = 0, below = 0;
    carry = neg;
    for (std::size_t i = 0; i < len; ++i) {
      const std::uint32_t z = (x[i] ^ flip) + carry;
      carry = z >> 31;
      const std::uint64_t m = z & kMask31;
      t2 |= m & mask_if(1 ^ nonzero(i ^ top));
      t1 |= m & mask_if(1 ^ nonzero((i + 1) ^ top));
      t0 |= m & mask_if(1 ^ nonzero((i + 2) ^ top));
      below |= m & mask_if(static_cast<std::uint64_t>(i + 2 < top));
    }
    // The three words as one integer of at most 93 bits; its top 63 bits,
    // with every bit below them folded into the last, convert with one
    // rounding (the 10 bits past the double's 53 and the sticky bit make
    // it the rounding of the whole value).
    const u128 X = (u128{t2} << 62) | (u128{t1} << 31) | t0;
    const std::uint64_t hi = static_cast<std::uint64_t>(X >> 64), lo = static_cast<std::uint64_t>(X);
    const std::uint64_t hz = nonzero(hi);
    // (The ORed 1 keeps the count defined; it changes it only where the
    // other half is chosen, or where the value is 0 and gives 0 anyway.)
    const int bits = static_cast<int>((hz * static_cast<std::uint64_t>(128 - __builtin_clzll(hi | 1))) |
                                      ((1 - hz) * static_cast<std::uint64_t>(64 - __builtin_clzll(lo | 1))));
    const int shift = std::max(0, bits - 63);
    const u128 dropped = X & ((u128{1} << shift) - 1);
    const std::uint64_t M =
        static_cast<std::uint64_t>(X >> shift) |
        nonzero(static_cast<std::uint64_t>(dropped) | static_cast<std::uint64_t>(dropped >> 64) | below);
    // The lowest of the three words is word top - 2, which may lie below
    // word 0 (then it and `below` are 0): scale by 2^(31 (top - 2) + shift).
    // Past the largest double it is infinite, as the reference's would be.
    const int e = 31 * (static_cast<int>(top) - 2) + shift;
    const double scale = std::bit_cast<double>(static_cast<std::uint64_t>(std::min(1023 + e, 2047)) << 52);
    // M < 2^63: the signed conversion, one instruction (the unsigned one branches).
    const double mag = static_cast<double>(static_cast<std::int64_t>(M)) * scale;
    out[u] = std::bit_cast<double>(std::bit_cast<std::uint64_t>(mag) | (std::uint64_t{neg} << 63));
  }
}

// The nearest integer, ties towards plus infinity (as the reference
// generator rounds its quotients), for |x| < 2^52; without a branch: the
// floor from the sign of x - trunc(x) (exact), and the fraction compared
// with 1/2 as the bits of two non-negative doubles.
inline double round_up_half(double x) noexcept {
  double t = static_cast<double>(static_cast<std::int64_t>(x));
  t -= static_cast<double>(std::bit_cast<std::uint64_t>(x - t) >> 63);
  const std::uint64_t frac = std::bit_cast<std::uint64_t>(x - t);
  return t + static_cast<double>((frac - std::bit_cast<std::uint64_t>(0.5) + (std::uint64_t{1} << 63)) >> 63);
}

// 1 if the signed integer of `len` words equals its low `keep` words sign-extended.
std::uint32_t fits(const std::uint32_t* x, std::size_t len, std::size_t keep) noexcept {
  const std::uint32_t sext = (0u - (x[keep - 1] >> 30)) & kMask31;
  std::uint32_t diff = 0;
  for (std::size_t i = keep; i < len; ++i) diff |= x[i] ^ sext;
  return 1u ^ ((diff | (0u - diff)) >> 31);
}

// For x of `len` words standing for unsigned(x) + 2^(31 len) * E: 1 if the
// words from `keep` up are all the sign E gives (all-ones for -1, zeros for
// 0) and E is one of those two, so that the low `keep` words and E stand for
// the same value.
std::uint32_t fold_to(const std::uint32_t* x, std::size_t len, std::size_t keep, std::int64_t E) noexcept {
  const std::uint32_t pat = kMask31 & (0u - static_cast<std::uint32_t>(static_cast<std::uint64_t>(E) >> 63));
  const std::uint64_t off = (static_cast<std::uint64_t>(E) + 1) >> 1;  // 0 for E = 0 or -1
  std::uint32_t diff = static_cast<std::uint32_t>(off | (off >> 32));
  for (std::size_t i = keep; i < len; ++i) diff |= x[i] ^ pat;
  return 1u ^ ((diff | (0u - diff)) >> 31);
}
// 1 if such an x is a signed integer of `keep` words: E the sign of the
// top word, and the words above `keep` its extension.
std::uint32_t fits_e(const std::uint32_t* x, std::size_t len, std::size_t keep, std::int64_t E) noexcept {
  const std::int64_t want = -static_cast<std::int64_t>(x[len - 1] >> 30);
  const std::uint64_t d = static_cast<std::uint64_t>(E ^ want);
  const std::uint32_t same = 1u ^ static_cast<std::uint32_t>((d | (0 - d)) >> 63);
  return same & fits(x, len, keep);
}

inline std::uint64_t ct_lt64(std::uint64_t a, std::uint64_t b) noexcept {
  return 0 - (((~a & b) | (~(a ^ b) & (a - b))) >> 63);
}

// out_j = (fa_j*a + fb_j*b) / 2^31, j = 0, 1, for non-negative a, b; the
// divisions are exact. Writes the magnitudes and returns the signs (bit j
// set if out_j is negative). Both in one pass, their carry chains side by side.
std::uint32_t lin_shift2(std::uint32_t* out0, std::uint32_t* out1, const std::uint32_t* a, const std::uint32_t* b,
                         const std::int64_t fa[2], const std::int64_t fb[2], std::size_t len) noexcept {
  std::uint32_t* out[2] = {out0, out1};
  std::int64_t c[2] = {0, 0};
  for (std::size_t i = 0; i < len; ++i) {
    const std::int64_t ai = a[i], bi = b[i];
    for (int j = 0; j < 2; ++j) {
      const std::int64_t z = fa[j] * ai + fb[j] * bi + c[j];
      if (i > 0) out[j][i - 1] = static_cast<std::uint32_t>(z) & kMask31;
      c[j] = z >> 31;
    }
  }
  std::uint32_t neg[2], cc[2], m[2];
  for (int j = 0; j < 2; ++j) {
    out[j][len - 1] = static_cast<std::uint32_t>(c[j]) & kMask31;
    neg[j] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(c[j]) >> 63);
    cc[j] = neg[j];
    m[j] = (0u - neg[j]) & kMask31;
  }
  // Negate in place when negative.
  for (std::size_t i = 0; i < len; ++i) {
    for (int j = 0; j < 2; ++j) {
      const std::uint32_t w = (out[j][i] ^ m[j]) + cc[j];
      out[j][i] = w & kMask31;
      cc[j] = w >> 31;
    }
  }
  return neg[0] | (neg[1] << 1);
}

// out_j = (fa_j*a + fb_j*b) / 2^31 mod m, j = 0, 1, for a, b in [0, m), m odd,
// minv = -1/m mod 2^31: both updates of a round in one pass over a, b and m,
// their carry chains side by side. Each has two carries, in 64 bits:
// fa*a + fb*b (|fa| + |fb| <= 2^31, as lin_shift2 relies on) and t*m, their
// low words summed with a carry.
void lin_mod2(std::uint32_t* out0, std::uint32_t* out1, const std::uint32_t* a, const std::uint32_t* b,
              const std::int64_t fa[2], const std::int64_t fb[2], const std::uint32_t* m, std::uint32_t minv,
              std::size_t len) noexcept {
  std::uint32_t* out[2] = {out0, out1};
  std::uint32_t t[2];
  std::int64_t c1[2] = {0, 0};
  std::uint64_t c2[2] = {0, 0};
  for (int j = 0; j < 2; ++j) {
    const std::uint32_t z0 = static_cast<std::uint32_t>(fa[j] * std::int64_t{a[0]} + fb[j] * std::int64_t{b[0]});
    t[j] = (z0 * minv) & kMask31;
  }
  for (std::size_t i = 0; i < len; ++i) {
    const std::int64_t ai = a[i], bi = b[i];
    const std::uint64_t mi = m[i];
    for (int j = 0; j < 2; ++j) {
      const std::int64_t z1 = fa[j] * ai + fb[j] * bi + c1[j];
      const std::uint64_t z2 = std::uint64_t{t[j]} * mi + c2[j];
      const std::uint64_t lo = (static_cast<std::uint64_t>(z1) & kMask31) + (z2 & kMask31);
      if (i > 0) out[j][i - 1] = static_cast<std::uint32_t>(lo) & kMask31;
      c1[j] = z1 >> 31;
      c2[j] = (z2 >> 31) + (lo >> 31);
    }
  }
  std::uint32_t neg[2], cc[2] = {0, 0}, br[2] = {0, 0}, mk[2];
  for (int j = 0; j < 2; ++j) {
    const std::int64_t c = c1[j] + static_cast<std::int64_t>(c2[j]);
    out[j][len - 1] = static_cast<std::uint32_t>(c) & kMask31;
    neg[j] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(c) >> 63);
    mk[j] = 0u - neg[j];
  }
  // The value is in (-m, 2m): add m if negative, else subtract m if >= m.
  for (std::size_t i = 0; i < len; ++i) {
    for (int j = 0; j < 2; ++j) {
      const std::uint32_t w = out[j][i] + (m[i] & mk[j]) + cc[j];
      out[j][i] = w & kMask31;
      cc[j] = w >> 31;
      br[j] = (out[j][i] - m[i] - br[j]) >> 31;
    }
  }
  for (int j = 0; j < 2; ++j) {
    mk[j] = 0u - ((neg[j] ^ 1u) & (br[j] ^ 1u));
    br[j] = 0;
  }
  for (std::size_t i = 0; i < len; ++i) {
    for (int j = 0; j < 2; ++j) {
      const std::uint32_t w = out[j][i] - (m[i] & mk[j]) - br[j];
      br[j] = w >> 31;
      out[j][i] = w & kMask31;
    }
  }
}

// x*u - y*v = 1 with u in [0, y), v in [0, x), for odd positive x and y of
// len >= 3 words, in constant time. Returns 1 on success, 0 if gcd(x, y) != 1;
// `converged` is cleared if the fixed iteration count was not enough.
// With v null, only u is kept (v follows from it: see v_from_u).
std::uint32_t bezout(std::uint32_t* u, std::uint32_t* v, const std::uint32_t* x, const std::uint32_t* y,
                     std::size_t len, std::uint32_t* tmp, std::uint32_t& converged) noexcept {
  std::uint32_t *a = tmp, *b = a + len, *u0 = b + len, *v0 = u0 + len, *ta = v0 + len, *tb = ta + len;
  std::uint32_t* u1 = u;
  std::uint32_t* v1 = v;
  std::memcpy(a, x, len * 4);
  std::memcpy(b, y, len * 4);
  std::memset(u0, 0, len * 4);
  std::memset(v0, 0, len * 4);
  std::memset(u1, 0, len * 4);
  u0[0] = 1;
  if (v1 != nullptr) {
    std::memcpy(v1, x, len * 4);
    v1[0] -= 1;  // x is odd: no borrow
  }
  auto inv31 = [](std::uint32_t m0) {
    std::uint32_t i = m0;
    for (int k = 0; k < 5; ++k) i *= 2 - m0 * i;
    return (0u - i) & kMask31;
  };
  const std::uint32_t xinv = inv31(x[0]), yinv = inv31(y[0]);
  // Each round removes at least 30 bits from len(a) + len(b).
  const std::size_t rounds = (62 * len + 29) / 30 + 1;
  for (std::size_t r = 0; r < rounds; ++r) {
    std::uint32_t ah = 0, am = 0, al = 0, bh = 0, bm = 0, bl = 0, jt = 0, c = ~0u;
    for (std::size_t j = len; j-- > 0;) {
      const std::uint32_t aw = a[j], bw = b[j];
      const std::uint32_t a1 = j >= 1 ? a[j - 1] : 0, b1 = j >= 1 ? b[j - 1] : 0;
      const std::uint32_t a2 = j >= 2 ? a[j - 2] : 0, b2 = j >= 2 ? b[j - 2] : 0;
      ah ^= (ah ^ aw) & c;
      am ^= (am ^ a1) & c;
      al ^= (al ^ a2) & c;
      bh ^= (bh ^ bw) & c;
      bm ^= (bm ^ b1) & c;
      bl ^= (bl ^ b2) & c;
      jt ^= (jt ^ static_cast<std::uint32_t>(j)) & c;
      const std::uint32_t nz = aw | bw;
      c &= static_cast<std::uint32_t>((std::uint64_t{nz} + 0xFFFFFFFFu) >> 32) - 1u;
    }
    const std::uint32_t hb = ah | bh;
    const std::uint32_t exact = ((jt - 2) >> 31) | ((1u ^ (((jt ^ 2u) | (0u - (jt ^ 2u))) >> 31)) & ((hb - 4) >> 31));
    const std::uint64_t em = 0 - std::uint64_t{exact};
    const unsigned bc = 32u - static_cast<unsigned>(std::countl_zero(hb | 1u));
    auto approx = [&](const std::uint32_t* z, std::uint32_t h, std::uint32_t mm, std::uint32_t l) {
      const std::uint64_t lo64 = std::uint64_t{z[0]} | (std::uint64_t{z[1]} << 31) | (std::uint64_t{z[2] & 3u} << 62);
      const std::uint64_t w = (std::uint64_t{h} << 33) | (std::uint64_t{mm} << 2) | (l >> 29);
      const std::uint64_t win = ((w >> bc) << 31) | z[0];
      return (lo64 & em) | (win & ~em);
    };
    std::uint64_t xa = approx(a, ah, am, al), xb = approx(b, bh, bm, bl);
    std::uint64_t f0 = 1, g0 = 0, f1 = 0, g1 = 1;
    for (int i = 0; i < 31; ++i) {
      const std::uint64_t odd = 0 - (xa & 1);
      const std::uint64_t sw = odd & ct_lt64(xa, xb);
      std::uint64_t t = (xa ^ xb) & sw;
      xa ^= t;
      xb ^= t;
      t = (f0 ^ f1) & sw;
      f0 ^= t;
      f1 ^= t;
      t = (g0 ^ g1) & sw;
      g0 ^= t;
      g1 ^= t;
      xa -= xb & odd;
      f0 -= f1 & odd;
      g0 -= g1 & odd;
      xa >>= 1;
      f1 <<= 1;
      g1 <<= 1;
    }
    std::int64_t sf0 = static_cast<std::int64_t>(f0), sg0 = static_cast<std::int64_t>(g0);
    std::int64_t sf1 = static_cast<std::int64_t>(f1), sg1 = static_cast<std::int64_t>(g1);
    const std::int64_t ga[2] = {sf0, sf1}, gb[2] = {sg0, sg1};
    const std::uint32_t nn = lin_shift2(ta, tb, a, b, ga, gb, len);
    const std::uint32_t na = nn & 1u, nb = nn >> 1;
    std::memcpy(a, ta, len * 4);
    std::memcpy(b, tb, len * 4);
    const std::int64_t ma = -static_cast<std::int64_t>(na), mb = -static_cast<std::int64_t>(nb);
    sf0 = (sf0 ^ ma) - ma;
    sg0 = (sg0 ^ ma) - ma;
    sf1 = (sf1 ^ mb) - mb;
    sg1 = (sg1 ^ mb) - mb;
    const std::int64_t fa[2] = {sf0, sf1}, fb[2] = {sg0, sg1};
    lin_mod2(ta, tb, u0, u1, fa, fb, y, yinv, len);
    std::memcpy(u0, ta, len * 4);
    std::memcpy(u1, tb, len * 4);
    if (v == nullptr) continue;
    lin_mod2(ta, tb, v0, v1, fa, fb, x, xinv, len);
    std::memcpy(v0, ta, len * 4);
    std::memcpy(v1, tb, len * 4);
  }
  std::uint32_t az = 0, b1 = b[0] ^ 1u;
  for (std::size_t i = 0; i < len; ++i) az |= a[i];
  for (std::size_t i = 1; i < len; ++i) b1 |= b[i];
  converged &= 1u ^ ((az | (0u - az)) >> 31);
  wipe(tmp, 6 * len * 4);
  return 1u ^ ((b1 | (0u - b1)) >> 31);
}

// v = (x u - 1) / y for x u - y v = 1, all of len words, through residues
// modulo len primes (enough for v < x): v = (x u - 1) / y modulo each. Half
// the work of carrying v through the GCD. Returns 0, and leaves v alone, in
// the freak case that y is 0 modulo one of the primes.
std::uint32_t v_from_u(std::uint32_t* v, const std::uint32_t* u, const std::uint32_t* x, const std::uint32_t* y,
                       std::size_t len) noexcept {
  const Prime* pr = primes();
  std::vector<std::uint32_t> r(4 * len), prod(len);
  std::uint32_t *rx = r.data(), *ru = rx + len, *ry = ru + len, *rv = ry + len;
  to_rns(rx, x, 1, len, len);
  to_rns(ru, u, 1, len, len);
  to_rns(ry, y, 1, len, len);
  std::uint32_t zero = 0;
  for (std::size_t j = 0; j < len; ++j) {
    const Prime& P = pr[j];
    zero |= static_cast<std::uint32_t>(ry[j] == 0);
    // y^(p-2) in Montgomery form; the exponent is public.
    const std::uint32_t ym = mmul(ry[j], P.r2, P);
    std::uint32_t inv = P.one_m, b = ym;
    for (std::uint32_t e = P.p - 2; e != 0; e >>= 1) {
      if (e & 1) inv = mmul(inv, b, P);
      b = mmul(b, b, P);
    }
    const std::uint32_t xu = mmul(mmul(rx[j], ru[j], P), P.r2, P);
    rv[j] = mmul(msub(xu, 1, P), inv, P);
  }
  if (declassify(zero != 0)) {
    wipe(r.data(), r.size() * 4);
    return 0;
  }
  crt(v, rv, 1, len, prod.data());
  wipe(r.data(), r.size() * 4);
  wipe(prod.data(), prod.size() * 4);
  return 1;
}

// ---- the schedule ----

// Where the words are kept: the storage of each depth. It changes nothing
// in the result (every value is exact, and the reduction reads its values
// the same way whatever words hold them); it only has to hold the numbers.
struct Schedule {
  std::size_t wfg[kDepths];  // words of f and g at each depth
  std::size_t wFG[kDepths];  // words of the reduced F and G
  bool fold;                 // F and G shed words as the rounds shrink them
};

// Words enough, with a margin, for what key generation meets: over 2,000
// keys the largest coefficient of f or g had 4-5, 11-12, 24-26, 49-53,
// 98-108, 196-212, 390-415, 776-814, 1548-1605 and 3095-3209 bits at depths
// 0 to 9. A key that does not fit is solved again in words sized from its
// own bounds.
constexpr Schedule kSchedule = {
    {1, 1, 2, 2, 5, 8, 15, 28, 56, 111},
    {2, 2, 3, 3, 6, 9, 16, 29, 57, 112},
    true,
};

// The reduction of the reference generator, which the key for a seed
// depends on: which candidates it rejects (a quotient outside 31 bits) and
// which (F, G) it keeps follow from these public numbers alone. At depth d
// it reads f and g at the scale of their top ten words of kSmall[d] and F
// and G at that of their top ten words of FGlen, FGlen starting at kLarge[d]
// words; the quotient starts at 31 kLarge[d] - (kBitAvg[d] - 6 kBitStd[d])
// bits and comes down 25 bits a round, down to 0.
constexpr std::size_t kSmall[kDepths] = {1, 1, 2, 2, 4, 7, 14, 27, 53, 106};
constexpr std::size_t kLarge[kDepths - 1] = {2, 2, 5, 7, 12, 21, 40, 78, 157};
constexpr int kBitAvg[kDepths - 1] = {4, 11, 24, 50, 102, 202, 401, 794, 1577};
constexpr int kBitStd[kDepths - 1] = {0, 1, 1, 1, 1, 2, 4, 5, 8};
constexpr int kScaleStep = 25;

// Upper bounds on the bits of the coefficients of f and g at each depth,
// from the magnitudes of f and g at the roots of x^512 + 1: at depth d a
// coefficient is at most the largest product over one fibre of 2^d roots.
void norm_bounds(const std::int8_t f[kN], const std::int8_t g[kN], int bits[kDepths]) noexcept {
  double rf[kN];
  Cx ff[kN / 2], tmp[kN];
  double m[2][kN];
  for (int which = 0; which < 2; ++which) {
    const std::int8_t* p = which ? g : f;
    for (std::size_t u = 0; u < kN; ++u) rf[u] = p[u];
    fft(rf, ff, kLogN, tmp);
    for (std::size_t j = 0; j < kN / 2; ++j) {
      // A margin for the transform's rounding, and no zero to take apart.
      const double v = norm2(ff[j]) * (1.0 + 0x1p-30) + 1e-5;
      m[which][j] = v;
      m[which][kN - 1 - j] = v;
    }
  }
  for (unsigned d = 0; d < kDepths; ++d) {
    const std::size_t nd = kN >> d;
    int best = 0;
    for (int which = 0; which < 2; ++which) {
      for (std::size_t r = 0; r < nd; ++r) {
        double mant = 1.0;
        int ex = 0;
        for (std::size_t j = r; j < kN; j += nd) {
          mant *= m[which][j];
          std::uint64_t b = std::bit_cast<std::uint64_t>(mant);
          ex += static_cast<int>((b >> 52) & 0x7FF) - 1023;
          b = (b & ~(std::uint64_t{0x7FF} << 52)) | (std::uint64_t{1023} << 52);
          mant = std::bit_cast<double>(b);
        }
        // |coefficient| <= sqrt(prod) < 2^((ex + 1) / 2).
        const int bnd = (ex + 1 + 1) / 2 + 1;
        best ^= (best ^ bnd) & -static_cast<int>(bnd > best);
      }
    }
    bits[d] = best;
  }
  wipe(rf, sizeof rf);
  wipe(ff, sizeof ff);
  wipe(tmp, sizeof tmp);
  wipe(m, sizeof m);
}

// Whether a value of `bits` bits, sign included, is held by w words and by
// the residues modulo w primes (each above 2^31 - 2^25).
constexpr bool words_hold(int bits, std::size_t w) {
  return bits + 1 <= static_cast<int>(31 * w) - static_cast<int>(w / 32) - 1;
}

template <class T>
struct Wiping {
  using value_type = T;
  Wiping() noexcept = default;
  template <class U>
  Wiping(const Wiping<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const Wiping<U>&) const noexcept {
    return true;
  }
};
using Words = std::vector<std::uint32_t, Wiping<std::uint32_t>>;

enum class Outcome { accepted, rejected, retry };

// Depths at and above this one (larger degrees) reduce through transforms;
// the deeper, smaller ones by schoolbook products on the words.
constexpr unsigned kTransformDepth = 5;

class Solver {
 public:
  Solver(const Schedule& s, const std::int8_t* f, const std::int8_t* g) : s_(s), f8_(f), g8_(g) {}

  Outcome run(std::int8_t* Fout, std::int8_t* Gout);

 private:
  void norms();
  std::uint32_t lift_and_reduce(unsigned d, std::uint32_t& rejected);
  std::uint32_t final_top(std::int8_t* Fout, std::int8_t* Gout, bool& rejected);

  const Schedule& s_;
  const std::int8_t *f8_, *g8_;
  Words fd_[kDepths], gd_[kDepths];
  Words F_, G_;  // the current level's solution, wFG words a coefficient
  Twiddles tw_;
};

void Solver::norms() {
  const Prime* pr = primes();
  const std::size_t w0 = s_.wfg[0];
  fd_[0].resize(kN * w0);
  gd_[0].resize(kN * w0);
  for (std::size_t u = 0; u < kN; ++u) {
    for (std::size_t i = 0; i < w0; ++i) {
      fd_[0][u * w0 + i] = static_cast<std::uint32_t>(f8_[u] >> (i == 0 ? 0 : 7)) & kMask31;
      gd_[0][u * w0 + i] = static_cast<std::uint32_t>(g8_[u] >> (i == 0 ? 0 : 7)) & kMask31;
    }
  }
  Words rf, rg, a(kN), b(kN), prod;
  for (unsigned d = 0; d + 1 < kDepths; ++d) {
    const unsigned logn = kLogN - d;
    const std::size_t n = std::size_t{1} << logn, hn = n / 2;
    const std::size_t ws = s_.wfg[d], W = s_.wfg[d + 1];
    rf.assign(W * hn, 0);
    rg.assign(W * hn, 0);
    Words res_f(W * n), res_g(W * n);
    to_rns(res_f.data(), fd_[d].data(), n, ws, W);
    to_rns(res_g.data(), gd_[d].data(), n, ws, W);
    for (std::size_t j = 0; j < W; ++j) {
      const Prime& P = pr[j];
      const Twiddles& tw = twiddles(j, logn, tw_);
      for (int which = 0; which < 2; ++which) {
        std::memcpy(a.data(), (which ? res_g : res_f).data() + j * n, n * 4);
        ntt_p(a.data(), logn, tw, P);
        for (std::size_t i = 0; i < hn; ++i) b[i] = mmul(mmul(a[2 * i], a[2 * i + 1], P), P.r2, P);
        intt_p(b.data(), logn - 1, tw, P);
        std::memcpy((which ? rg : rf).data() + j * hn, b.data(), hn * 4);
      }
    }
    fd_[d + 1].assign(hn * W, 0);
    gd_[d + 1].assign(hn * W, 0);
    prod.assign(W, 0);
    crt(fd_[d + 1].data(), rf.data(), hn, W, prod.data());
    crt(gd_[d + 1].data(), rg.data(), hn, W, prod.data());
  }
}

std::uint32_t Solver::lift_and_reduce(unsigned d, std::uint32_t& rejected) {
  const Prime* pr = primes();
  const unsigned logn = kLogN - d;
  const std::size_t n = std::size_t{1} << logn, hn = n / 2;
  const std::size_t wp = s_.wFG[d + 1], ws = s_.wfg[d], wF = s_.wFG[d];
  const std::size_t llen = wp + ws + 1, tlen = ws + 2, bw = llen + ws + 3;
  const bool transform = d <= kTransformDepth;
  std::uint32_t ok = 1;

  // F = F'(x^2) g(-x), G = G'(x^2) f(-x), through the transform modulo
  // enough primes to hold the unreduced values.
  Words rF(llen * n), rG(llen * n), a(n), b(n), c(hn), e(hn);
  Words tf, tg;  // f and g transformed, Montgomery form, for the reduction
  if (transform) {
    tf.resize(tlen * n);
    tg.resize(tlen * n);
  }
  {
    Words res(llen * n);
    to_rns(res.data(), fd_[d].data(), n, ws, llen);
    std::memcpy(rF.data(), res.data(), llen * n * 4);
    to_rns(res.data(), gd_[d].data(), n, ws, llen);
    std::memcpy(rG.data(), res.data(), llen * n * 4);
  }
  Words resF(llen * hn), resG(llen * hn);
  to_rns(resF.data(), F_.data(), hn, wp, llen);
  to_rns(resG.data(), G_.data(), hn, wp, llen);
  for (std::size_t j = 0; j < llen; ++j) {
    const Prime& P = pr[j];
    const Twiddles& tw = twiddles(j, logn, tw_);
    std::memcpy(a.data(), &rF[j * n], n * 4);
    std::memcpy(b.data(), &rG[j * n], n * 4);
    std::memcpy(c.data(), &resF[j * hn], hn * 4);
    std::memcpy(e.data(), &resG[j * hn], hn * 4);
    ntt_p(a.data(), logn, tw, P);
    ntt_p(b.data(), logn, tw, P);
    ntt_p(c.data(), logn - 1, tw, P);
    ntt_p(e.data(), logn - 1, tw, P);
    std::uint32_t* oF = &rF[j * n];
    std::uint32_t* oG = &rG[j * n];
    for (std::size_t i = 0; i < hn; ++i) {
      const std::uint32_t cm = mmul(c[i], P.r2, P), em = mmul(e[i], P.r2, P);
      oF[2 * i] = mmul(b[2 * i + 1], cm, P);
      oF[2 * i + 1] = mmul(b[2 * i], cm, P);
      oG[2 * i] = mmul(a[2 * i + 1], em, P);
      oG[2 * i + 1] = mmul(a[2 * i], em, P);
    }
    intt_p(oF, logn, tw, P);
    intt_p(oG, logn, tw, P);
    if (transform && j < tlen) {
      for (std::size_t u = 0; u < n; ++u) {
        tf[j * n + u] = mmul(a[u], P.r2, P);
        tg[j * n + u] = mmul(b[u], P.r2, P);
      }
    }
  }
  Words Fb(n * bw), Gb(n * bw), prod(std::max(llen, tlen));
  {
    Words t(n * llen);
    for (int which = 0; which < 2; ++which) {
      crt(t.data(), (which ? rG : rF).data(), n, llen, prod.data());
      Words& dst = which ? Gb : Fb;
      for (std::size_t u = 0; u < n; ++u) {
        std::memcpy(&dst[u * bw], &t[u * llen], llen * 4);
        const std::uint32_t sext = (0u - (t[u * llen + llen - 1] >> 30)) & kMask31;
        for (std::size_t i = llen; i < bw; ++i) dst[u * bw + i] = sext;
      }
    }
  }

  // Babai reduction in rounds: each takes k = round((F f* + G g*) / (f f* +
  // g g*) / 2^scale_k) from the top words and subtracts k*2^scale_k*(f, g),
  // on the reference generator's schedule (kSmall, kLarge, kBitAvg, ...).
  // A k outside 31 bits rejects the candidate, as there.
  const std::size_t hnf = hn_of(logn);
  std::vector<double> rf(n), rg(n), rt(n), rt2(n);
  std::vector<Cx> ff(hnf), fg(hnf), fF(hnf), fG(hnf);
  std::vector<double> inv(hnf);
  // f and g at the scale of the top ten of their kSmall[d] words; the words
  // kept above those are only sign, and reading them changes nothing.
  const std::size_t off_fg = kSmall[d] > 10 ? kSmall[d] - 10 : 0;
  const int scale_fg = static_cast<int>(31 * off_fg);
  big_to_fp(rf.data(), &fd_[d][off_fg], ws, n, ws - off_fg, nullptr);
  big_to_fp(rg.data(), &gd_[d][off_fg], ws, n, ws - off_fg, nullptr);
  // Through the reference generator's FFT and its operations in its order:
  // where (f, g) is badly conditioned the last bits of the quotient decide.
  fft_ref(rf.data(), ff.data(), logn);
  fft_ref(rg.data(), fg.data(), logn);
  for (std::size_t j = 0; j < hnf; ++j) {
    ff[j] = conj(ff[j]);
    fg[j] = conj(fg[j]);
    const Cx x = ff[j], y = fg[j];
    inv[j] = 1.0 / (x.re * x.re + x.im * x.im + y.re * y.re + y.im * y.im);
  }
  // F and G are kept over their lowest L words, and what lies above in EF,
  // EG (see sub_shifted2): L comes down as the values shrink, each time
  // checking that the words it leaves were only sign.
  std::size_t L = bw;
  std::vector<std::int64_t> EF(n), EG(n);
  for (std::size_t u = 0; u < n; ++u) {
    EF[u] = -static_cast<std::int64_t>(Fb[u * bw + bw - 1] >> 30);
    EG[u] = -static_cast<std::int64_t>(Gb[u * bw + bw - 1] >> 30);
  }
  std::size_t FGlen = kLarge[d];
  int maxbl_FG = static_cast<int>(31 * FGlen);
  const int fg_max = kBitAvg[d] + 6 * kBitStd[d];
  int scale_k = maxbl_FG - (kBitAvg[d] - 6 * kBitStd[d]);
  std::uint32_t in_range = 1;
  std::vector<std::int32_t> k(n);
  Words kr(n), pa(n), pb(n), Pf(n * tlen), Pg(n * tlen), pf(ws + 2), pg(ws + 2);
  std::vector<std::int64_t> lof(ws + 8), hif(ws + 8), log_(ws + 8), hig(ws + 8);
  for (;;) {
    // F and G at the scale of the top ten of their FGlen words: all the
    // words from there up, and EF, EG above them, so that a value larger
    // than FGlen words is read as what it is.
    const std::size_t off_FG = FGlen > 10 ? FGlen - 10 : 0;
    const int scale_FG = static_cast<int>(31 * off_FG);
    big_to_fp(rt.data(), &Fb[off_FG], bw, n, L - off_FG, EF.data());
    big_to_fp(rt2.data(), &Gb[off_FG], bw, n, L - off_FG, EG.data());
    fft_ref(rt.data(), fF.data(), logn);
    fft_ref(rt2.data(), fG.data(), logn);
    for (std::size_t j = 0; j < hnf; ++j) fF[j] = scale(fG[j] * fg[j] + fF[j] * ff[j], inv[j]);
    ifft_ref(fF.data(), rt.data(), logn);
    const int dc = scale_k - scale_FG + scale_fg;
    const int e2 = std::clamp(-dc, -1000, 1000);
    const double pt = std::bit_cast<double>(static_cast<std::uint64_t>(1023 + e2) << 52);
    for (std::size_t u = 0; u < n; ++u) {
      const double z = rt[u] * pt;
      const std::uint32_t in =
          static_cast<std::uint32_t>(z > -2147483647.0) & static_cast<std::uint32_t>(z < 2147483647.0);
      in_range &= in;
      const double zs = std::bit_cast<double>(std::bit_cast<std::uint64_t>(z) & (0 - static_cast<std::uint64_t>(in)));
      k[u] = static_cast<std::int32_t>(round_up_half(zs));
    }
    const unsigned sk = static_cast<unsigned>(scale_k);
    {
      // Words enough for P * 2^sk (P of plen words) and for the top words read above.
      const std::size_t plen = transform ? tlen : ws + 2;
      const std::size_t Lr = std::min(bw, std::max({sk / 31 + plen + 1, FGlen, wF}));
      if (s_.fold && Lr < L) {
        for (std::size_t u = 0; u < n; ++u)
          ok &= fold_to(&Fb[u * bw], L, Lr, EF[u]) & fold_to(&Gb[u * bw], L, Lr, EG[u]);
        L = Lr;
      }
    }
    if (transform) {
      for (std::size_t j = 0; j < tlen; ++j) {
        const Prime& P = pr[j];
        const Twiddles& tw = twiddles(j, logn, tw_);
        for (std::size_t u = 0; u < n; ++u) {
          const std::uint32_t ku = static_cast<std::uint32_t>(k[u]);
          kr[u] = ku + (P.p & (0u - (ku >> 31)));
        }
        ntt_p(kr.data(), logn, tw, P);
        for (std::size_t u = 0; u < n; ++u) {
          pa[u] = mmul(kr[u], tf[j * n + u], P);
          pb[u] = mmul(kr[u], tg[j * n + u], P);
        }
        intt_p(pa.data(), logn, tw, P);
        intt_p(pb.data(), logn, tw, P);
        std::memcpy(&rF[j * n], pa.data(), n * 4);
        std::memcpy(&rG[j * n], pb.data(), n * 4);
      }
      crt(Pf.data(), rF.data(), n, tlen, prod.data());
      crt(Pg.data(), rG.data(), n, tlen, prod.data());
      for (std::size_t u = 0; u < n; ++u) {
        sub_shifted2(&Fb[u * bw], &Gb[u * bw], L, &Pf[u * tlen], &Pg[u * tlen], tlen, sk, EF[u], EG[u]);
      }
    } else {
      // Each coefficient of k*f gathered in a short accumulator, then
      // subtracted once: n <= 8 here, so ws + 2 words hold the sum.
      for (std::size_t at = 0; at < n; ++at) {
#if CORVANE_FNDSA_AVX2
        if (use_avx2()) {
          mul_row_avx2(pf.data(), pg.data(), fd_[d].data(), gd_[d].data(), k.data(), n, ws, at, lof.data(), hif.data(),
                       log_.data(), hig.data());
          sub_shifted2(&Fb[at * bw], &Gb[at * bw], L, pf.data(), pg.data(), ws + 2, sk, EF[at], EG[at]);
          continue;
        }
#endif
        std::fill(lof.begin(), lof.end(), 0);
        std::fill(hif.begin(), hif.end(), 0);
        std::fill(log_.begin(), log_.end(), 0);
        std::fill(hig.begin(), hig.end(), 0);
        for (std::size_t u = 0; u < n; ++u) {
          // x^u * x^v wraps to -x^(u+v-n).
          const std::size_t v = (at - u) & (n - 1);
          const std::int64_t kk = u <= at ? k[u] : -std::int64_t{k[u]};
          csa_mul_small(lof.data(), hif.data(), &fd_[d][v * ws], ws, kk);
          csa_mul_small(log_.data(), hig.data(), &gd_[d][v * ws], ws, kk);
        }
        csa_settle(pf.data(), lof.data(), hif.data(), ws + 2);
        csa_settle(pg.data(), log_.data(), hig.data(), ws + 2);
        sub_shifted2(&Fb[at * bw], &Gb[at * bw], L, pf.data(), pg.data(), ws + 2, sk, EF[at], EG[at]);
      }
    }
    const int nm = scale_k + fg_max + 10;
    if (nm < maxbl_FG) maxbl_FG = nm;
    if (FGlen > 1 && static_cast<int>(31 * FGlen) >= maxbl_FG + 31) --FGlen;
    if (scale_k <= 0) break;
    scale_k = std::max(0, scale_k - kScaleStep);
  }
  rejected |= declassify(in_range) ^ 1u;
  F_.assign(n * wF, 0);
  G_.assign(n * wF, 0);
  for (std::size_t u = 0; u < n; ++u) {
    ok &= fits_e(&Fb[u * bw], L, wF, EF[u]) & fits_e(&Gb[u * bw], L, wF, EG[u]);
    std::memcpy(&F_[u * wF], &Fb[u * bw], wF * 4);
    std::memcpy(&G_[u * wF], &Gb[u * bw], wF * 4);
  }
  wipe(rf.data(), n * sizeof(double));
  wipe(rg.data(), n * sizeof(double));
  wipe(rt.data(), n * sizeof(double));
  wipe(rt2.data(), n * sizeof(double));
  wipe(ff.data(), hnf * sizeof(Cx));
  wipe(fg.data(), hnf * sizeof(Cx));
  wipe(fF.data(), hnf * sizeof(Cx));
  wipe(fG.data(), hnf * sizeof(Cx));
  wipe(inv.data(), hnf * sizeof(double));
  wipe(k.data(), n * sizeof(std::int32_t));
  for (auto* v : {&lof, &hif, &log_, &hig}) wipe(v->data(), v->size() * sizeof(std::int64_t));
  return ok;
}

Outcome Solver::run(std::int8_t* Fout, std::int8_t* Gout) {
  for (unsigned d = 0; d + 1 < kDepths; ++d)
    if (s_.wFG[d + 1] + s_.wfg[d] + 1 > kPrimes || s_.wfg[d + 1] > kPrimes) return Outcome::retry;
  if (s_.wFG[kLogN] < s_.wfg[kLogN] + 1) return Outcome::retry;
  norms();
  // The deepest level: the two resultants.
  const std::size_t w9 = s_.wfg[kLogN];
  Words u(w9), v(w9), tmp(6 * w9);
  std::uint32_t converged = 1;
  const std::uint32_t* x = fd_[kLogN].data();
  const std::uint32_t* y = gd_[kLogN].data();
  const std::uint32_t coprime = bezout(u.data(), nullptr, x, y, w9, tmp.data(), converged);
  if (!declassify(converged)) return Outcome::retry;
  if (!declassify(coprime)) return Outcome::rejected;
  if (!v_from_u(v.data(), u.data(), x, y, w9)) bezout(u.data(), v.data(), x, y, w9, tmp.data(), converged);
  // f u - g v = 1, so F = q v and G = q u.
  const std::size_t w = s_.wFG[kLogN];
  F_.assign(w, 0);
  G_.assign(w, 0);
  mul_small(F_.data(), v.data(), w9, static_cast<std::int32_t>(kQ));
  mul_small(G_.data(), u.data(), w9, static_cast<std::int32_t>(kQ));
  // Level by level: a level whose numbers did not fit its words is done
  // again in wider ones before its verdict counts, since only exact values
  // give the reference's.
  for (unsigned d = kLogN; d-- > 0;) {
    std::uint32_t rejected = 0;
    if (!declassify(lift_and_reduce(d, rejected))) return Outcome::retry;
    if (declassify(rejected)) return Outcome::rejected;
  }
  bool rejected = false;
  if (!final_top(Fout, Gout, rejected)) return Outcome::retry;
  return rejected ? Outcome::rejected : Outcome::accepted;
}

// The reduced solution at the top: it must fit in [-127, 127], and it is
// checked against the NTRU equation.
std::uint32_t Solver::final_top(std::int8_t* Fout, std::int8_t* Gout, bool& rejected) {
  const std::size_t w = s_.wFG[0];
  std::vector<std::int64_t> F(kN), G(kN);
  if (w > 2) return 0;
  for (std::size_t u = 0; u < kN; ++u) {
    auto val = [&](const Words& X) {
      std::int64_t r = 0;
      for (std::size_t i = w; i-- > 0;) {
        std::int64_t wd = X[u * w + i];
        if (i + 1 == w) wd -= static_cast<std::int64_t>(X[u * w + i] & 0x40000000u) << 1;
        r = r * 2147483648 + wd;  // w <= 2 keeps this in range
      }
      return r;
    };
    F[u] = val(F_);
    G[u] = val(G_);
  }
  std::uint32_t small = 1;
  for (std::size_t u = 0; u < kN; ++u) {
    small &= static_cast<std::uint32_t>(F[u] >= -127) & static_cast<std::uint32_t>(F[u] <= 127) &
             static_cast<std::uint32_t>(G[u] >= -127) & static_cast<std::uint32_t>(G[u] <= 127);
    Fout[u] = static_cast<std::int8_t>(F[u]);
    Gout[u] = static_cast<std::int8_t>(G[u]);
  }
  std::uint32_t result = 1;
  if (!declassify(small)) {
    rejected = true;
  } else {
    // f G - g F = q, checked modulo one prime: the coefficients are far below it.
    const Prime& P = primes()[0];
    tw_.build(P, kLogN);
    std::uint32_t a[kN], b[kN], c[kN], e[kN];
    auto lift = [&](std::int64_t x) {
      const std::uint32_t t = static_cast<std::uint32_t>(x);
      return t + (P.p & (0u - (t >> 31)));
    };
    for (std::size_t u = 0; u < kN; ++u) {
      a[u] = lift(f8_[u]);
      b[u] = lift(g8_[u]);
      c[u] = lift(F[u]);
      e[u] = lift(G[u]);
    }
    ntt_p(a, kLogN, tw_, P);
    ntt_p(b, kLogN, tw_, P);
    ntt_p(c, kLogN, tw_, P);
    ntt_p(e, kLogN, tw_, P);
    for (std::size_t u = 0; u < kN; ++u) a[u] = mmul(msub(mmul(a[u], e[u], P), mmul(b[u], c[u], P), P), P.r2, P);
    intt_p(a, kLogN, tw_, P);
    std::uint32_t bad = a[0] ^ kQ;
    for (std::size_t u = 1; u < kN; ++u) bad |= a[u];
    result = declassify(bad == 0) ? 1 : 0;
    wipe(a, sizeof a);
    wipe(b, sizeof b);
    wipe(c, sizeof c);
    wipe(e, sizeof e);
  }
  wipe(F.data(), kN * 8);
  wipe(G.data(), kN * 8);
  return result;
}

}  // namespace

bool solve_ntru(const std::int8_t f[kN], const std::int8_t g[kN], std::int8_t F[kN], std::int8_t G[kN]) noexcept {
  int bits[kDepths];
  norm_bounds(f, g, bits);
  unsigned fit = 1;
  for (unsigned d = 0; d < kDepths; ++d) fit &= words_hold(bits[d], kSchedule.wfg[d]) ? 1u : 0u;
  if (declassify(fit)) {
    Solver s(kSchedule, f, g);
    const Outcome o = s.run(F, G);
    if (o != Outcome::retry) return o == Outcome::accepted;
  }
  return solve_ntru_wide(f, g, F, G);
}

bool solve_ntru_wide(const std::int8_t f[kN], const std::int8_t g[kN], std::int8_t F[kN], std::int8_t G[kN]) noexcept {
  // Words sized from the key's own bounds, and for F and G whatever the
  // reduction may leave: each round takes off at most 2^31 (f, g) 2^scale_k,
  // so they stay within 31 kLarge[d] bits and a few words more. Nothing is
  // folded away on the way. Rare, and only here does the time taken depend
  // on the key.
  int bits[kDepths];
  norm_bounds(f, g, bits);
  Schedule wide{};
  for (unsigned d = 0; d < kDepths; ++d) {
    std::size_t w = 1;
    while (!words_hold(bits[d], w)) ++w;
    wide.wfg[d] = std::max(w + 1, kSchedule.wfg[d]);
    wide.wFG[d] = std::max({w + 3, kSchedule.wFG[d], d + 1 < kDepths ? kLarge[d] + 6 : 0});
  }
  wide.wFG[0] = 2;  // beyond 62 bits F is far outside [-127, 127]: rejected
  wide.fold = false;
  Solver s(wide, f, g);
  return s.run(F, G) == Outcome::accepted;
}

}  // namespace corvane::fndsa::detail
