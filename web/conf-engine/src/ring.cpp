/*
 * Arithmetic on polynomials modulo X^kN + 1 with coefficients mod q, made fast by splitting each
 * polynomial into 64 slots. A product goes through ntt, which turns coefficients into slots, then
 * slot_dot, which multiplies degree-3 residues slot by slot, then intt, which goes back. The
 * transforms and slot_dot read one shared table set that the first caller of tables() builds and
 * checks. An Elem does not record which form it is in, so callers must keep track.
 */
#include "conf_engine/ring.hpp"

namespace corvane::conf {
namespace {

// Weight of the high accumulator half when slot_dot folds its sums back mod q.
constexpr uint64_t kTwo32ModQ = (uint64_t{1} << 32) % kQ;

// Built from q alone on first use and kept for the life of the instance.
struct Tables {
  bool ready;
  uint32_t fwd[64], fwd_s[64];  // zeta^brv6(k) with its Shoup companion
  uint32_t inv[64], inv_s[64];  // zeta^-brv6(k)
  uint32_t ninv_s;
  uint8_t pos_slot[64];  // transform output position -> slot
  uint32_t root[64];     // zeta^(e_i), slot order
  uint32_t exp[64];      // e_i
};
Tables g_tables;

// Needs w < q, otherwise the quotient would not fit in 32 bits.
uint32_t shoup_companion(uint32_t w) { return static_cast<uint32_t>((uint64_t{w} << 32) / kQ); }

// a * w mod q for any a below 2^32, with ws = floor(w 2^32 / q).
inline uint32_t shoup_mul(uint32_t a, uint32_t w, uint32_t ws) {
  // The estimate is the true quotient or one less, so r stays below 2q and a single conditional
  // subtraction finishes the reduction.
  uint64_t est = (uint64_t{a} * ws) >> 32;
  uint64_t r = uint64_t{a} * w - est * kQ;
  return static_cast<uint32_t>(r >= kQ ? r - kQ : r);
}

// Reverses six bits, for example 6 (000110) becomes 24 (011000).
unsigned brv6(unsigned k) {
  unsigned r = 0;
  for (unsigned b = 0; b < 6; ++b) r |= ((k >> b) & 1u) << (5 - b);
  return r;
}

void ntt64(uint32_t* a, const Tables& t) {
  // k runs on across layers: 1 for len 32, 2 and 3 for len 16, up to 32..63 for len 1. Entry 0 is
  // not used.
  size_t k = 1;
  for (size_t len = 32; len >= 1; len >>= 1) {
    for (size_t start = 0; start < 64; start += 2 * len, ++k) {
      uint32_t w = t.fwd[k], ws = t.fwd_s[k];
      for (size_t j = start; j < start + len; ++j) {
        // Both words read before either is written: a store to a[j + len]
        // followed by a reload of a[j] stalls every butterfly.
        uint32_t x = a[j], v = shoup_mul(a[j + len], w, ws);
        a[j] = add_mod(x, v);
        a[j + len] = sub_mod(x, v);
      }
    }
  }
}

void intt64(uint32_t* a, const Tables& t) {
  for (size_t len = 1; len <= 32; len <<= 1) {
    // Picks the same twiddle block the forward pass used at this len, so each butterfly is undone
    // by its own inverse.
    size_t k = 32 / len;
    for (size_t start = 0; start < 64; start += 2 * len, ++k) {
      uint32_t w = t.inv[k], ws = t.inv_s[k];
      for (size_t j = start; j < start + len; ++j) {
        uint32_t x = a[j], y = a[j + len];
        a[j] = add_mod(x, y);
        a[j + len] = shoup_mul(sub_mod(x, y), w, ws);
      }
    }
  }
  // Each of the six layers leaves a factor of 2, so the total of 64 is divided out here.
  for (size_t j = 0; j < 64; ++j) a[j] = shoup_mul(a[j], kInv64, t.ninv_s);
}

void build_tables(Tables& t) {
  uint32_t zeta = pow_mod(10, (kQ - 1) / 128);
  // zeta^64 = -1 proves that zeta has order exactly 128, which the exponent arithmetic mod 128
  // below relies on.
  if (zeta != kZeta || pow_mod(zeta, 64) != kQ - 1 || mul_mod(64, kInv64) != 1) trap();
  for (unsigned k = 0; k < 64; ++k) {
    unsigned e = brv6(k);
    t.fwd[k] = pow_mod(zeta, e);
    t.fwd_s[k] = shoup_companion(t.fwd[k]);
    // The outer % 128 only matters for e = 0, where 128 - e would be 128.
    t.inv[k] = pow_mod(zeta, (128 - e) % 128);
    t.inv_s[k] = shoup_companion(t.inv[k]);
  }
  t.ninv_s = shoup_companion(kInv64);
  // Exponents are powers of 3 mod 128 (1, 3, 9, 27, 81, 115, ...) and then their negatives, which
  // together cover all 64 odd residues. In this order X -> X^3 moves slots cyclically within each
  // half of 32.
  uint32_t p3 = 1;
  for (unsigned i = 0; i < 32; ++i) {
    t.exp[i] = p3;
    t.exp[32 + i] = 128 - p3;
    p3 = p3 * 3 % 128;
  }
  for (unsigned i = 0; i < 64; ++i) t.root[i] = pow_mod(zeta, t.exp[i]);
  // Where each output lands: transform Y and find which root each output is.
  uint32_t y[64] = {};
  // The input is the polynomial Y itself, so each output equals the root it was evaluated at. The
  // forward twiddles must already be filled in.
  y[1] = 1;
  ntt64(y, t);
  uint64_t seen = 0;
  for (unsigned k = 0; k < 64; ++k) {
    unsigned slot = 64;
    for (unsigned i = 0; i < 64; ++i)
      if (t.root[i] == y[k]) slot = i;
    // 64 means no root matched; testing it first also avoids shifting by 64. A repeated slot would
    // mean the mapping is not a permutation.
    if (slot == 64 || (seen >> slot & 1u) != 0) trap();
    seen |= uint64_t{1} << slot;
    t.pos_slot[k] = static_cast<uint8_t>(slot);
  }
  // Set last, once every check has passed.
  t.ready = true;
}

const Tables& tables() {
  if (!g_tables.ready) build_tables(g_tables);
  return g_tables;
}

}  // namespace

// Square-and-multiply from the low bit up; an exponent of 0 gives 1.
uint32_t pow_mod(uint32_t base, uint64_t exp) {
  uint32_t r = 1, b = static_cast<uint32_t>(base % kQ);
  for (; exp != 0; exp >>= 1) {
    if ((exp & 1u) != 0) r = mul_mod(r, b);
    b = mul_mod(b, b);
  }
  return r;
}

void elem_zero(Elem& r) {
  for (size_t i = 0; i < kN; ++i) r.c[i] = 0;
}
void elem_add(Elem& r, const Elem& a, const Elem& b) {
  for (size_t i = 0; i < kN; ++i) r.c[i] = add_mod(a.c[i], b.c[i]);
}
void elem_sub(Elem& r, const Elem& a, const Elem& b) {
  for (size_t i = 0; i < kN; ++i) r.c[i] = sub_mod(a.c[i], b.c[i]);
}
void elem_neg(Elem& r, const Elem& a) {
  for (size_t i = 0; i < kN; ++i) r.c[i] = sub_mod(0, a.c[i]);
}
void elem_scale(Elem& r, const Elem& a, uint64_t scalar) {
  uint32_t s = static_cast<uint32_t>(scalar % kQ);
  for (size_t i = 0; i < kN; ++i) r.c[i] = mul_mod(a.c[i], s);
}
// Compares raw words, so both sides must hold fully reduced coefficients.
bool elem_equal(const Elem& a, const Elem& b) {
  uint32_t diff = 0;
  for (size_t i = 0; i < kN; ++i) diff |= a.c[i] ^ b.c[i];
  return diff == 0;
}

// Writes a as the sum of X^r * A_r(X^4) for r = 0..3 and transforms each A_r separately. Slot i
// then holds a mod (X^4 - root[i]) as four consecutive coefficients.
void ntt(Elem& a) {
  const Tables& t = tables();
  uint32_t part[4][64];
  for (size_t k = 0; k < 64; ++k)
    for (size_t r = 0; r < 4; ++r) part[r][k] = a.c[4 * k + r];
  for (size_t r = 0; r < 4; ++r) ntt64(part[r], t);
  for (size_t k = 0; k < 64; ++k)
    for (size_t r = 0; r < 4; ++r) a.c[4 * size_t{t.pos_slot[k]} + r] = part[r][k];
}

void intt(Elem& a) {
  const Tables& t = tables();
  uint32_t part[4][64];
  for (size_t k = 0; k < 64; ++k)
    for (size_t r = 0; r < 4; ++r) part[r][k] = a.c[4 * size_t{t.pos_slot[k]} + r];
  for (size_t r = 0; r < 4; ++r) intt64(part[r], t);
  for (size_t k = 0; k < 64; ++k)
    for (size_t r = 0; r < 4; ++r) a.c[4 * k + r] = part[r][k];
}

uint32_t slot_root(size_t i) { return tables().root[i]; }
uint32_t slot_exponent(size_t i) { return tables().exp[i]; }

// Sums a[k] * b[k] over n pairs in slot form, reducing only once per slot. Slot s of r is written
// after slot s of every input has been read, so r may be one of the inputs. With n = 0 the result
// is zero.
void slot_dot(Elem& r, const Elem* a, const Elem* b, size_t n) {
  if (n >= (size_t{1} << 24)) trap();  // keeps the split accumulators exact
  const Tables& t = tables();
  for (size_t s = 0; s < kSlots; ++s) {
    // Products are split into 32-bit halves so that sums never overflow.
    uint64_t l0 = 0, l1 = 0, l2 = 0, l3 = 0, l4 = 0, l5 = 0, l6 = 0;
    uint64_t h0 = 0, h1 = 0, h2 = 0, h3 = 0, h4 = 0, h5 = 0, h6 = 0;
    for (size_t k = 0; k < n; ++k) {
      const uint32_t* x = &a[k].c[4 * s];
      const uint32_t* y = &b[k].c[4 * s];
      uint64_t x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3];
      uint64_t y0 = y[0], y1 = y[1], y2 = y[2], y3 = y[3];
#define CONF_ACC(l, h, p)  \
  do {                     \
    uint64_t t_ = (p);     \
    l += t_ & 0xFFFFFFFFu; \
    h += t_ >> 32;         \
  } while (0)
      CONF_ACC(l0, h0, x0 * y0);
      CONF_ACC(l1, h1, x0 * y1);
      CONF_ACC(l1, h1, x1 * y0);
      CONF_ACC(l2, h2, x0 * y2);
      CONF_ACC(l2, h2, x1 * y1);
      CONF_ACC(l2, h2, x2 * y0);
      CONF_ACC(l3, h3, x0 * y3);
      CONF_ACC(l3, h3, x1 * y2);
      CONF_ACC(l3, h3, x2 * y1);
      CONF_ACC(l3, h3, x3 * y0);
      CONF_ACC(l4, h4, x1 * y3);
      CONF_ACC(l4, h4, x2 * y2);
      CONF_ACC(l4, h4, x3 * y1);
      CONF_ACC(l5, h5, x2 * y3);
      CONF_ACC(l5, h5, x3 * y2);
      CONF_ACC(l6, h6, x3 * y3);
#undef CONF_ACC
    }
    const uint64_t lo[7] = {l0, l1, l2, l3, l4, l5, l6};
    const uint64_t hi[7] = {h0, h1, h2, h3, h4, h5, h6};
    uint32_t c[7];
    // Each reduced half is below q, so the product plus the low part fits in 64 bits.
    for (size_t m = 0; m < 7; ++m) c[m] = static_cast<uint32_t>(((hi[m] % kQ) * kTwo32ModQ + lo[m] % kQ) % kQ);
    uint32_t w = t.root[s];
    // X^4 equals w in this slot, so the degree 4, 5 and 6 terms wrap onto degrees 0, 1 and 2
    // multiplied by w.
    r.c[4 * s + 0] = add_mod(c[0], mul_mod(c[4], w));
    r.c[4 * s + 1] = add_mod(c[1], mul_mod(c[5], w));
    r.c[4 * s + 2] = add_mod(c[2], mul_mod(c[6], w));
    r.c[4 * s + 3] = c[3];
  }
}

void slot_mul(Elem& r, const Elem& a, const Elem& b) { slot_dot(r, &a, &b, 1); }

void ring_mul(Elem& r, const Elem& a, const Elem& b) {
  // Working on copies leaves the inputs in coefficient form and lets r alias either of them.
  Elem ta = a, tb = b;
  ntt(ta);
  ntt(tb);
  slot_mul(r, ta, tb);
  intt(r);
}

namespace {
// Maps X to X^power on coefficient form. The power must be odd, so that k -> k * power is a
// permutation and every entry of out gets written. Building in out allows r and a to be the same
// object.
void automorphism(Elem& r, const Elem& a, size_t power) {
  Elem out;
  for (size_t k = 0; k < kN; ++k) {
    size_t pos = k * power % (2 * kN);
    // X^kN = -1, so a wrapped term changes sign: with kN = 256 and power 3, k = 100 gives 300 and
    // lands negated at 44.
    if (pos >= kN) {
      out.c[pos - kN] = sub_mod(0, a.c[k]);
    } else {
      out.c[pos] = a.c[k];
    }
  }
  r = out;
}
}  // namespace

void sigma3(Elem& r, const Elem& a) { automorphism(r, a, 3); }
// 171 inverts 3 modulo 2 * 256, since 3 * 171 = 513 = 512 + 1.
void sigma3_inv(Elem& r, const Elem& a) { automorphism(r, a, 171); }

}  // namespace corvane::conf
