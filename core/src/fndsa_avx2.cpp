// The transform modulo q with AVX2: sixteen 16-bit lanes, signed Montgomery
// products (R = 2^16) and a Barrett step after every layer, so each lane
// stays in (-q, q). The results are reduced to [0, q) at the end and are
// the same numbers as the portable code's. Compiled for AVX2 by function
// attribute and called only where the processor has it.
#include "fndsa_internal.hpp"

#if CORVANE_FNDSA_AVX2
#include <immintrin.h>

#include <array>

namespace corvane::fndsa::detail {
namespace {

#define CORVANE_AVX2 __attribute__((target("avx2")))

constexpr std::uint32_t pow_q(std::uint32_t b, std::uint32_t e) {
  std::uint32_t r = 1;
  while (e) {
    if (e & 1) r = r * b % kQ;
    b = b * b % kQ;
    e >>= 1;
  }
  return r;
}
// q^-1 mod 2^16.
constexpr std::uint16_t kQinv = [] {
  std::uint32_t x = kQ;
  for (int i = 0; i < 4; ++i) x *= 2 - kQ * x;
  return static_cast<std::uint16_t>(x);
}();
static_assert(static_cast<std::uint16_t>(kQinv * kQ) == 1);
constexpr std::uint32_t kR = (1u << 16) % kQ;

// A constant c for montmul: c*R mod q, and that times q^-1 mod 2^16.
struct MontConst {
  std::int16_t c, cq;
};
constexpr MontConst mont_const(std::uint32_t x) {
  const std::uint32_t cm = x * kR % kQ;
  return {static_cast<std::int16_t>(cm), static_cast<std::int16_t>(static_cast<std::uint16_t>(cm * kQinv))};
}

// a * c / R mod q for |a * c| < q * 2^15; the result lies in (-q, q).
CORVANE_AVX2 inline __m256i montmul_c(__m256i a, __m256i c, __m256i cq) noexcept {
  const __m256i hi = _mm256_mulhi_epi16(a, c);
  const __m256i m = _mm256_mullo_epi16(a, cq);
  return _mm256_sub_epi16(hi, _mm256_mulhi_epi16(m, _mm256_set1_epi16(static_cast<short>(kQ))));
}
CORVANE_AVX2 inline __m256i montmul(__m256i a, __m256i b) noexcept {
  const __m256i hi = _mm256_mulhi_epi16(a, b);
  const __m256i m = _mm256_mullo_epi16(_mm256_mullo_epi16(a, b), _mm256_set1_epi16(static_cast<short>(kQinv)));
  return _mm256_sub_epi16(hi, _mm256_mulhi_epi16(m, _mm256_set1_epi16(static_cast<short>(kQ))));
}
// Any 16-bit value to (-q, q): a - round(a / q) * q with 2^28 / q = 21844.
CORVANE_AVX2 inline __m256i barrett(__m256i a) noexcept {
  __m256i t = _mm256_mulhi_epi16(a, _mm256_set1_epi16(21844));
  t = _mm256_srai_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(1 << 11)), 12);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(static_cast<short>(kQ))));
}
// (-q, q) to [0, q).
CORVANE_AVX2 inline __m256i normalise(__m256i a) noexcept {
  return _mm256_add_epi16(a, _mm256_and_si256(_mm256_srai_epi16(a, 15), _mm256_set1_epi16(static_cast<short>(kQ))));
}

// For the layers whose butterflies pair lanes of one 32-value block, the
// block (a = values 0..15, b = 16..31) is rearranged into X (the upper value
// of each pair) and Y (the lower one), so that lane i of X pairs with lane i
// of Y, and then put back.
template <unsigned Len>
CORVANE_AVX2 inline void split_xy(__m256i a, __m256i b, __m256i& x, __m256i& y) noexcept {
  if constexpr (Len == 8) {
    x = _mm256_permute2x128_si256(a, b, 0x20);
    y = _mm256_permute2x128_si256(a, b, 0x31);
  } else if constexpr (Len == 4) {
    x = _mm256_unpacklo_epi64(a, b);
    y = _mm256_unpackhi_epi64(a, b);
  } else if constexpr (Len == 2) {
    a = _mm256_shuffle_epi32(a, 0xD8);
    b = _mm256_shuffle_epi32(b, 0xD8);
    x = _mm256_unpacklo_epi64(a, b);
    y = _mm256_unpackhi_epi64(a, b);
  } else {
    // Even values to the low half of each 128-bit lane, odd to the high half.
    const __m256i sh = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, 0, 1, 4, 5, 8, 9, 12, 13,
                                        2, 3, 6, 7, 10, 11, 14, 15);
    a = _mm256_shuffle_epi8(a, sh);
    b = _mm256_shuffle_epi8(b, sh);
    x = _mm256_unpacklo_epi64(a, b);
    y = _mm256_unpackhi_epi64(a, b);
  }
}
template <unsigned Len>
CORVANE_AVX2 inline void join_xy(__m256i x, __m256i y, __m256i& a, __m256i& b) noexcept {
  if constexpr (Len == 8) {
    a = _mm256_permute2x128_si256(x, y, 0x20);
    b = _mm256_permute2x128_si256(x, y, 0x31);
  } else if constexpr (Len == 4) {
    a = _mm256_unpacklo_epi64(x, y);
    b = _mm256_unpackhi_epi64(x, y);
  } else if constexpr (Len == 2) {
    a = _mm256_shuffle_epi32(_mm256_unpacklo_epi64(x, y), 0xD8);
    b = _mm256_shuffle_epi32(_mm256_unpackhi_epi64(x, y), 0xD8);
  } else {
    const __m256i un = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3, 10, 11,
                                        4, 5, 12, 13, 6, 7, 14, 15);
    a = _mm256_shuffle_epi8(_mm256_unpacklo_epi64(x, y), un);
    b = _mm256_shuffle_epi8(_mm256_unpackhi_epi64(x, y), un);
  }
}

// Twiddles, Montgomery form. For the wide layers one per block of
// butterflies, broadcast; for the four narrow ones a vector per 32-value
// block, lane by lane in the X order, found by sending the values' own
// indices through split_xy.
struct Tables {
  MontConst fwd[kN], inv[kN];
  alignas(32) std::int16_t fwd_lane[4][kN / 32][2][16];
  alignas(32) std::int16_t inv_lane[4][kN / 32][2][16];
  MontConst ninv, r2;

  CORVANE_AVX2 Tables() noexcept {
    for (std::size_t k = 0; k < kN; ++k) {
      fwd[k] = mont_const(zeta(k));
      inv[k] = mont_const(kQ - zeta(k));
    }
    ninv = mont_const(pow_q(kN, kQ - 2));
    r2 = mont_const(kR);
    for (unsigned li = 0; li < 4; ++li) {
      const unsigned len = 8u >> li;
      for (std::size_t blk = 0; blk < kN / 32; ++blk) {
        alignas(32) std::int16_t idx[32], xi[16];
        for (unsigned i = 0; i < 32; ++i) idx[i] = static_cast<std::int16_t>(blk * 32 + i);
        const __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(idx));
        const __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(idx + 16));
        __m256i x, y;
        switch (len) {
          case 8:
            split_xy<8>(a, b, x, y);
            break;
          case 4:
            split_xy<4>(a, b, x, y);
            break;
          case 2:
            split_xy<2>(a, b, x, y);
            break;
          default:
            split_xy<1>(a, b, x, y);
            break;
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(xi), x);
        for (unsigned l = 0; l < 16; ++l) {
          const std::size_t j = static_cast<std::size_t>(xi[l]);
          const std::size_t b2 = j / (2 * len);
          const MontConst f = fwd[kN / (2 * len) + b2];
          const MontConst v = inv[kN / len - 1 - b2];
          fwd_lane[li][blk][0][l] = f.c;
          fwd_lane[li][blk][1][l] = f.cq;
          inv_lane[li][blk][0][l] = v.c;
          inv_lane[li][blk][1][l] = v.cq;
        }
      }
    }
  }
  static constexpr std::uint32_t zeta(std::size_t k) {
    // psi^bitrev9(k), psi a primitive 1024th root: the portable code's table.
    unsigned r = 0;
    for (unsigned i = 0; i < kLogN; ++i) r |= ((static_cast<unsigned>(k) >> i) & 1u) << (kLogN - 1 - i);
    return pow_q(psi(), r);
  }
  static constexpr std::uint32_t psi() {
    for (std::uint32_t g = 2;; ++g)
      if (pow_q(g, (kQ - 1) / 2) != 1 && pow_q(g, (kQ - 1) / 3) != 1) return pow_q(g, 12);
  }
};

const Tables& tables() noexcept {
  static const Tables t;
  return t;
}

CORVANE_AVX2 inline __m256i load(const std::uint16_t* p) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
CORVANE_AVX2 inline void store(std::uint16_t* p, __m256i v) noexcept {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

template <unsigned Len>
CORVANE_AVX2 inline void fwd_narrow(std::uint16_t* a, const Tables& t) noexcept {
  constexpr unsigned li = Len == 8 ? 0 : Len == 4 ? 1 : Len == 2 ? 2 : 3;
  for (std::size_t blk = 0; blk < kN / 32; ++blk) {
    __m256i x, y;
    split_xy<Len>(load(a + 32 * blk), load(a + 32 * blk + 16), x, y);
    const __m256i z = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.fwd_lane[li][blk][0]));
    const __m256i zq = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.fwd_lane[li][blk][1]));
    const __m256i m = montmul_c(y, z, zq);
    const __m256i nx = barrett(_mm256_add_epi16(x, m)), ny = barrett(_mm256_sub_epi16(x, m));
    __m256i p, q;
    join_xy<Len>(nx, ny, p, q);
    store(a + 32 * blk, p);
    store(a + 32 * blk + 16, q);
  }
}

template <unsigned Len>
CORVANE_AVX2 inline void inv_narrow(std::uint16_t* a, const Tables& t) noexcept {
  constexpr unsigned li = Len == 8 ? 0 : Len == 4 ? 1 : Len == 2 ? 2 : 3;
  for (std::size_t blk = 0; blk < kN / 32; ++blk) {
    __m256i x, y;
    split_xy<Len>(load(a + 32 * blk), load(a + 32 * blk + 16), x, y);
    const __m256i z = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.inv_lane[li][blk][0]));
    const __m256i zq = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.inv_lane[li][blk][1]));
    const __m256i nx = barrett(_mm256_add_epi16(x, y));
    const __m256i ny = montmul_c(_mm256_sub_epi16(x, y), z, zq);
    __m256i p, q;
    join_xy<Len>(nx, ny, p, q);
    store(a + 32 * blk, p);
    store(a + 32 * blk + 16, q);
  }
}

}  // namespace

CORVANE_AVX2 void ntt_avx2(std::uint16_t a[kN]) noexcept {
  const Tables& t = tables();
  std::size_t k = 0;
  for (std::size_t len = kN / 2; len >= 16; len >>= 1) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const MontConst zc = t.fwd[++k];
      const __m256i z = _mm256_set1_epi16(zc.c), zq = _mm256_set1_epi16(zc.cq);
      for (std::size_t j = start; j < start + len; j += 16) {
        const __m256i x = load(a + j);
        const __m256i m = montmul_c(load(a + j + len), z, zq);
        store(a + j, barrett(_mm256_add_epi16(x, m)));
        store(a + j + len, barrett(_mm256_sub_epi16(x, m)));
      }
    }
  }
  fwd_narrow<8>(a, t);
  fwd_narrow<4>(a, t);
  fwd_narrow<2>(a, t);
  fwd_narrow<1>(a, t);
  for (std::size_t j = 0; j < kN; j += 16) store(a + j, normalise(load(a + j)));
}

CORVANE_AVX2 void intt_avx2(std::uint16_t a[kN]) noexcept {
  const Tables& t = tables();
  inv_narrow<1>(a, t);
  inv_narrow<2>(a, t);
  inv_narrow<4>(a, t);
  inv_narrow<8>(a, t);
  for (std::size_t len = 16; len < kN; len <<= 1) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const MontConst zc = t.inv[kN / len - 1 - start / (2 * len)];
      const __m256i z = _mm256_set1_epi16(zc.c), zq = _mm256_set1_epi16(zc.cq);
      for (std::size_t j = start; j < start + len; j += 16) {
        const __m256i x = load(a + j), y = load(a + j + len);
        store(a + j, barrett(_mm256_add_epi16(x, y)));
        store(a + j + len, montmul_c(_mm256_sub_epi16(x, y), z, zq));
      }
    }
  }
  const __m256i c = _mm256_set1_epi16(t.ninv.c), cq = _mm256_set1_epi16(t.ninv.cq);
  for (std::size_t j = 0; j < kN; j += 16) store(a + j, normalise(montmul_c(load(a + j), c, cq)));
}

CORVANE_AVX2 void mul_pointwise_avx2(std::uint16_t a[kN], const std::uint16_t b[kN]) noexcept {
  const Tables& t = tables();
  const __m256i c = _mm256_set1_epi16(t.r2.c), cq = _mm256_set1_epi16(t.r2.cq);
  for (std::size_t j = 0; j < kN; j += 16) store(a + j, normalise(montmul_c(montmul(load(a + j), load(b + j)), c, cq)));
}

}  // namespace corvane::fndsa::detail

#endif
