#pragma once
// Ring arithmetic of ML-DSA over Z_q[X]/(X^256 + 1), q = 8380417: Montgomery
// reduction, the number-theoretic transform, rounding and bit packing. Every
// routine here runs in time independent of the coefficient values.
#include <cstddef>
#include <cstdint>

namespace corvane::mldsa::detail {

inline constexpr int N = 256;
inline constexpr int32_t Q = 8380417;
inline constexpr int32_t QINV = 58728449;  // q^-1 mod 2^32
inline constexpr int D = 13;
inline constexpr int32_t GAMMA1 = 1 << 19;
inline constexpr int32_t GAMMA2 = (Q - 1) / 32;

struct alignas(32) Poly {
  int32_t c[N];
};

// a * 2^-32 mod q, for |a| < 2^31 * q; result in (-q, q).
inline int32_t montgomery_reduce(int64_t a) {
  const int32_t t = static_cast<int32_t>(static_cast<uint64_t>(a) * static_cast<uint32_t>(QINV));
  return static_cast<int32_t>((a - static_cast<int64_t>(t) * Q) >> 32);
}

// a mod q into [-6283008, 6283008], for a <= 2^31 - 2^22 - 1.
inline int32_t reduce32(int32_t a) {
  const int32_t t = (a + (1 << 22)) >> 23;
  return a - t * Q;
}

// Adds q when a is negative.
inline int32_t caddq(int32_t a) { return a + ((a >> 31) & Q); }

namespace zeta_table {

constexpr int64_t pow_mod(int64_t b, int64_t e) {
  int64_t r = 1;
  b %= Q;
  while (e > 0) {
    if (e & 1) r = r * b % Q;
    b = b * b % Q;
    e >>= 1;
  }
  return r;
}

constexpr int bit_reverse8(int x) {
  int r = 0;
  for (int i = 0; i < 8; ++i) r |= ((x >> i) & 1) << (7 - i);
  return r;
}

struct Table {
  int32_t z[N];
};

// 2^32 * 1753^brv(k) mod q, centred; 1753 is a primitive 512th root of unity.
constexpr Table make() {
  Table t{};
  const int64_t mont = (int64_t{1} << 32) % Q;
  for (int k = 0; k < N; ++k) {
    int64_t v = pow_mod(1753, bit_reverse8(k)) * mont % Q;
    if (v > Q / 2) v -= Q;
    t.z[k] = static_cast<int32_t>(v);
  }
  return t;
}

}  // namespace zeta_table

inline constexpr zeta_table::Table kZetas = zeta_table::make();
static_assert(kZetas.z[1] == 25847 && kZetas.z[255] == 1976782);

// Forward NTT in place; output in bit-reversed order, coefficients bounded by
// 9q in absolute value for inputs below q.
inline void ntt(Poly& p) {
  int32_t* a = p.c;
  int k = 0;
  for (int len = 128; len > 0; len >>= 1) {
    for (int start = 0; start < N; start += 2 * len) {
      const int64_t zeta = kZetas.z[++k];
      for (int j = start; j < start + len; ++j) {
        const int32_t t = montgomery_reduce(zeta * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

// Inverse NTT, multiplying by the Montgomery factor 2^32 on the way so that a
// preceding pointwise Montgomery product comes out in the normal domain.
// Inputs below q in absolute value; outputs below q as well.
inline void invntt_tomont(Poly& p) {
  int32_t* a = p.c;
  constexpr int64_t f = 41978;  // 2^64 / 256 mod q
  int k = N;
  for (int len = 1; len < N; len <<= 1) {
    for (int start = 0; start < N; start += 2 * len) {
      const int64_t zeta = -kZetas.z[--k];
      for (int j = start; j < start + len; ++j) {
        const int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = montgomery_reduce(zeta * (t - a[j + len]));
      }
    }
  }
  for (int j = 0; j < N; ++j) a[j] = montgomery_reduce(f * a[j]);
}

inline void poly_pointwise(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < N; ++i) r.c[i] = montgomery_reduce(static_cast<int64_t>(a.c[i]) * b.c[i]);
}

inline void poly_pointwise_acc(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < N; ++i) r.c[i] += montgomery_reduce(static_cast<int64_t>(a.c[i]) * b.c[i]);
}

inline void poly_add(Poly& r, const Poly& a) {
  for (int i = 0; i < N; ++i) r.c[i] += a.c[i];
}

inline void poly_sub(Poly& r, const Poly& a) {
  for (int i = 0; i < N; ++i) r.c[i] -= a.c[i];
}

inline void poly_reduce(Poly& r) {
  for (int i = 0; i < N; ++i) r.c[i] = reduce32(r.c[i]);
}

inline void poly_caddq(Poly& r) {
  for (int i = 0; i < N; ++i) r.c[i] = caddq(r.c[i]);
}

// 1 when some coefficient's centred absolute value is at least bound. The
// whole polynomial is always scanned, and the sign of no coefficient leaks.
// Expects reduced coefficients.
inline uint32_t poly_exceeds(const Poly& p, int32_t bound) {
  uint32_t bad = 0;
  for (int i = 0; i < N; ++i) {
    int32_t t = p.c[i] >> 31;
    t = p.c[i] - (t & 2 * p.c[i]);
    bad |= static_cast<uint32_t>(bound - 1 - t) >> 31;
  }
  return bad;
}

// t = t1 * 2^13 + t0 with t0 in (-2^12, 2^12]; input in [0, q).
inline void poly_power2round(Poly& t1, Poly& t0, const Poly& t) {
  for (int i = 0; i < N; ++i) {
    const int32_t a = t.c[i];
    const int32_t a1 = (a + (1 << (D - 1)) - 1) >> D;
    t0.c[i] = a - (a1 << D);
    t1.c[i] = a1;
  }
}

// a = a1 * 2*gamma2 + a0 with a0 centred (the standard's Decompose for
// gamma2 = (q-1)/32); input in [0, q).
inline int32_t decompose(int32_t& a0, int32_t a) {
  int32_t a1 = (a + 127) >> 7;
  a1 = (a1 * 1025 + (1 << 21)) >> 22;
  a1 &= 15;
  a0 = a - a1 * 2 * GAMMA2;
  a0 -= (((Q - 1) / 2 - a0) >> 31) & Q;
  return a1;
}

inline void poly_decompose(Poly& a1, Poly& a0, const Poly& a) {
  for (int i = 0; i < N; ++i) a1.c[i] = decompose(a0.c[i], a.c[i]);
}

// Hint bit per coefficient from the low part a0 (already corrected by ct0) and
// the high part a1; answers the number of set bits.
inline uint32_t poly_make_hint(Poly& h, const Poly& a0, const Poly& a1) {
  uint32_t count = 0;
  for (int i = 0; i < N; ++i) {
    const int32_t x = a0.c[i];
    const uint32_t above = static_cast<uint32_t>(GAMMA2 - x) >> 31;
    const uint32_t below = static_cast<uint32_t>(x + GAMMA2) >> 31;
    const int32_t y = x + GAMMA2;
    const uint32_t is_neg_g2 = (static_cast<uint32_t>(y | -y) >> 31) ^ 1u;
    const uint32_t a1_nonzero = static_cast<uint32_t>(a1.c[i] | -a1.c[i]) >> 31;
    const uint32_t bit = above | below | (is_neg_g2 & a1_nonzero);
    h.c[i] = static_cast<int32_t>(bit);
    count += bit;
  }
  return count;
}

// Verification only (public data).
inline void poly_use_hint(Poly& r, const Poly& h) {
  for (int i = 0; i < N; ++i) {
    int32_t a0;
    const int32_t a1 = decompose(a0, r.c[i]);
    if (h.c[i] == 0)
      r.c[i] = a1;
    else
      r.c[i] = a0 > 0 ? (a1 + 1) & 15 : (a1 - 1) & 15;
  }
}

// Little-endian bit packing of `bits`-bit fields, as the standard's
// SimpleBitPack. Values must already be in [0, 2^bits).
inline void pack_bits(uint8_t* out, const int32_t* v, int count, int bits) {
  uint64_t acc = 0;
  int have = 0;
  for (int i = 0; i < count; ++i) {
    acc |= static_cast<uint64_t>(static_cast<uint32_t>(v[i])) << have;
    have += bits;
    while (have >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      have -= 8;
    }
  }
}

inline void unpack_bits(int32_t* v, const uint8_t* in, int count, int bits) {
  uint64_t acc = 0;
  int have = 0;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  for (int i = 0; i < count; ++i) {
    while (have < bits) {
      acc |= static_cast<uint64_t>(*in++) << have;
      have += 8;
    }
    v[i] = static_cast<int32_t>(acc & mask);
    acc >>= bits;
    have -= bits;
  }
}

}  // namespace corvane::mldsa::detail
