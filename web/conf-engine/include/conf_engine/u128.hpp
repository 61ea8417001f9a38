#pragma once
// Unsigned 128-bit arithmetic on pairs of 64-bit words. The module carries no
// compiler runtime, so nothing here may lower to a 128-bit library call.
#include <stddef.h>
#include <stdint.h>

namespace corvane::conf {

struct U128 {
  uint64_t lo;
  uint64_t hi;
};

constexpr U128 u128(uint64_t hi, uint64_t lo) { return U128{lo, hi}; }

constexpr U128 mul64(uint64_t a, uint64_t b) {
#if defined(__SIZEOF_INT128__) && !defined(__wasm__)
  // Natively one multiply instruction; the wasm build takes the halves below.
  __extension__ typedef unsigned __int128 Wide;
  const Wide p = static_cast<Wide>(a) * b;
  return U128{static_cast<uint64_t>(p), static_cast<uint64_t>(p >> 64)};
#else
  uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
  uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
  return U128{(mid << 32) | (p00 & 0xFFFFFFFFu), p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32)};
#endif
}

constexpr uint64_t mulhi64(uint64_t a, uint64_t b) { return mul64(a, b).hi; }

constexpr U128 add(U128 a, U128 b) {
  uint64_t lo = a.lo + b.lo;
  return U128{lo, a.hi + b.hi + (lo < a.lo ? 1u : 0u)};
}

constexpr U128 sub(U128 a, U128 b) { return U128{a.lo - b.lo, a.hi - b.hi - (a.lo < b.lo ? 1u : 0u)}; }

// Without short-circuits, so that comparing secret values takes no branch.
constexpr bool less(U128 a, U128 b) { return (a.hi < b.hi) | ((a.hi == b.hi) & (a.lo < b.lo)); }
constexpr bool is_zero(U128 a) { return (a.lo | a.hi) == 0; }

constexpr U128 shl(U128 a, unsigned n) {
  if (n == 0) return a;
  if (n >= 128) return U128{0, 0};
  if (n >= 64) return U128{0, a.lo << (n - 64)};
  return U128{a.lo << n, (a.hi << n) | (a.lo >> (64 - n))};
}

constexpr U128 shr(U128 a, unsigned n) {
  if (n == 0) return a;
  if (n >= 128) return U128{0, 0};
  if (n >= 64) return U128{a.hi >> (n - 64), 0};
  return U128{(a.lo >> n) | (a.hi << (64 - n)), a.hi >> n};
}

constexpr unsigned bit_length(uint64_t x) {
  unsigned n = 0;
  while (x != 0) {
    ++n;
    x >>= 1;
  }
  return n;
}

constexpr unsigned bit_length(U128 x) { return x.hi != 0 ? 64 + bit_length(x.hi) : bit_length(x.lo); }

// Quotient of n / d (d non-zero) by shift and subtract; *rem gets the rest.
constexpr U128 divmod(U128 n, U128 d, U128* rem) {
  U128 q{0, 0}, r{0, 0};
  for (unsigned i = bit_length(n); i-- > 0;) {
    r = shl(r, 1);
    r.lo |= shr(n, i).lo & 1u;
    q = shl(q, 1);
    if (!less(r, d)) {
      r = sub(r, d);
      q.lo |= 1u;
    }
  }
  if (rem != nullptr) *rem = r;
  return q;
}

// floor(sqrt(x)), digit by digit.
constexpr uint64_t isqrt(uint64_t x) {
  uint64_t r = 0, bit = uint64_t{1} << 62;
  while (bit > x) bit >>= 2;
  while (bit != 0) {
    if (x >= r + bit) {
      x -= r + bit;
      r = (r >> 1) + bit;
    } else {
      r >>= 1;
    }
    bit >>= 2;
  }
  return r;
}

constexpr uint64_t ceil_sqrt(uint64_t x) {
  uint64_t r = isqrt(x);
  return r * r < x ? r + 1 : r;
}

}  // namespace corvane::conf
