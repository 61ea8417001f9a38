#include "conf_engine/sample.hpp"

#include "conf_engine/encoding.hpp"
#include "conf_engine/mem.hpp"
#include "conf_engine/ring.hpp"
#include "conf_engine/u128.hpp"

namespace corvane::conf {

Stream::~Stream() {
  wipe(block_, sizeof block_);
  wipe(&bit_byte_, sizeof bit_byte_);
}

void Stream::refill() {
  h_.squeeze_blocks(block_, 1);
  pos_ = 0;
}

void Stream::read(uint8_t* out, size_t n) {
  while (n != 0) {
    if (pos_ == sizeof block_) refill();
    size_t take = sizeof block_ - pos_ < n ? sizeof block_ - pos_ : n;
    for (size_t i = 0; i < take; ++i) out[i] = block_[pos_ + i];
    pos_ += take;
    out += take;
    n -= take;
  }
}

// Bytes that straddle two blocks.
uint64_t Stream::bytes_across(unsigned n) {
  uint8_t b[8];
  read(b, n);
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= uint64_t{b[i]} << (8 * i);
  wipe(b, sizeof b);
  return v;
}

bool Stream::bit() {
  if (bits_ == 0) {
    bit_byte_ = u8();
    bits_ = 8;
  }
  const bool b = (bit_byte_ & 1u) != 0;
  bit_byte_ = static_cast<uint8_t>(bit_byte_ >> 1);
  --bits_;
  return b;
}

namespace {
// The fraction rem / den (rem < den) in 64 bits, digit by digit (den may use
// all 64 bits).
uint64_t fraction64(uint64_t rem, uint64_t den) {
  uint64_t frac = 0;
  if (den < (uint64_t{1} << 48)) {
    // Sixteen bits at a time: rem < den < 2^48 keeps rem << 16 in range.
    for (unsigned i = 0; i < 4; ++i) {
      rem <<= 16;
      frac = frac << 16 | rem / den;
      rem %= den;
    }
    return frac;
  }
  for (unsigned i = 0; i < 64; ++i) {
    uint64_t carry = rem >> 63;
    rem <<= 1;
    uint64_t take = carry | static_cast<uint64_t>(rem >= den);
    rem -= den & (0 - take);
    frac = frac << 1 | take;
  }
  return frac;
}

// 2^(-f / 2^64) for f < 2^64 by the series of exp(-f ln 2 / 2^64); 26 terms
// leave the error far below 2^-63. Used to build the table below.
uint64_t exp2_frac_series(uint64_t frac) {
  constexpr uint64_t kLn2 = 0xB17217F7D1CF79ABull;  // ln 2 in 64 fraction bits
  constexpr uint64_t kOne = uint64_t{1} << 63;
  uint64_t x = mulhi64(frac, kLn2);
  uint64_t t = kOne;
  for (uint64_t i = 26; i >= 1; --i) t = kOne - mulhi64(x, t) / i;
  return t;
}

// kPow[k] = 2^(-2^-(k+1)) with 63 fraction bits: 2^-f is the product of the
// entries of f's set bits. Bits below the 60th change the value by less
// than 2^-60 and are dropped.
constexpr unsigned kFracBits = 60;
struct Pow2Table {
  bool ready;
  uint64_t pow[kFracBits];
};
Pow2Table g_pow2;

const Pow2Table& pow2_table() {
  if (!g_pow2.ready) {
    for (unsigned k = 0; k < kFracBits; ++k) g_pow2.pow[k] = exp2_frac_series(uint64_t{1} << (63 - k));
    g_pow2.ready = true;
  }
  return g_pow2;
}
}  // namespace

uint64_t exp2_neg_q63(uint64_t num, uint64_t den) {
  uint64_t whole = num / den, rem = num % den;
  if (whole >= 63) return 0;
  uint64_t frac = fraction64(rem, den);
  const Pow2Table& t = pow2_table();
  // Products of values below 2^63 with 63 fraction bits: (a b) >> 63.
  uint64_t r = uint64_t{1} << 63;
  for (unsigned k = 0; k < kFracBits; ++k) {
    uint64_t bit = 0 - ((frac >> (63 - k)) & 1u);
    uint64_t f = (t.pow[k] & bit) | ((uint64_t{1} << 63) & ~bit);
    U128 p = mul64(r, f);
    r = (p.hi << 1) | (p.lo >> 63);
  }
  return r >> whole;
}

namespace {
// 2^(-i/256) and 2^(-i/65536) with 63 fraction bits: the top sixteen bits of
// a fraction give a first estimate that settles almost every trial.
struct CoarseTable {
  bool ready;
  uint64_t hi[256], lo[256];
};
CoarseTable g_coarse;

const CoarseTable& coarse_table() {
  if (!g_coarse.ready) {
    for (uint64_t i = 0; i < 256; ++i) {
      g_coarse.hi[i] = i == 0 ? uint64_t{1} << 63 : exp2_frac_series(i << 56);
      g_coarse.lo[i] = i == 0 ? uint64_t{1} << 63 : exp2_frac_series(i << 48);
    }
    g_coarse.ready = true;
  }
  return g_coarse;
}
}  // namespace

namespace {
// 2^(-num / den) from the whole part and the top sixteen bits of the
// fraction, floor(rem 2^16 / den): the estimate lies above the exact value by
// at most a factor 2^(2^-16) (< 1 + 2^-16), plus rounding, so a 63-bit draw
// outside [est - band, est + band] compares with the exact value as with est.
struct Estimate {
  bool zero;  // 2^(-num / den) < 2^-63: no draw is below it
  uint64_t est, band;
};

Estimate estimate_exp2(uint64_t num, uint64_t den) {
  // The Gaussian sampler's exponents are small enough for one division.
  uint64_t whole, top;
  if (num < (uint64_t{1} << 48)) {
    const uint64_t q16 = (num << 16) / den;
    whole = q16 >> 16;
    top = q16 & 0xFFFFu;
  } else {
    whole = num / den;
    const uint64_t rem = num - whole * den;
    top = den < (uint64_t{1} << 48) ? (rem << 16) / den : fraction64(rem, den) >> 48;
  }
  if (whole >= 63) return Estimate{true, 0, 0};
  const CoarseTable& t = coarse_table();
  U128 p = mul64(t.hi[top >> 8], t.lo[top & 0xFFu]);
  uint64_t est = ((p.hi << 1) | (p.lo >> 63)) >> whole;
  return Estimate{false, est, (est >> 14) + 1024};
}

// u < 2^(-num / den) for a 63-bit u: the exact value only inside the band.
bool below_exp2(uint64_t u, const Estimate& e, uint64_t num, uint64_t den) {
  if (u + e.band < e.est) return true;
  if (u > e.est + e.band) return false;
  return u < exp2_neg_q63(num, den);
}
}  // namespace

bool bernoulli_exp2(uint64_t num, uint64_t den, Stream& s) {
  uint64_t u = s.u64() >> 1;
  const Estimate e = estimate_exp2(num, den);
  return !e.zero && below_exp2(u, e, num, den);
}

bool bernoulli_exp2_lazy(uint64_t num, uint64_t den, Stream& s) {
  const Estimate e = estimate_exp2(num, den);
  if (e.zero) return false;
  const uint64_t b0 = s.u8();
  const uint64_t b1 = s.u8();
  const uint64_t high = b0 << 55 | b1 << 47, span = (uint64_t{1} << 47) - 1;
  // Every u from high to high + span gets the same answer outside the band.
  if (high + span + e.band < e.est) return true;
  if (high > e.est + e.band) return false;
  return below_exp2(high | (s.bytes(6) & span), e, num, den);
}

namespace {
// Tail probabilities of D+ (weights 2^(-x^2)) scaled by 2^128: T_t is the
// mass above t.
constexpr U128 kTail[11] = {
    u128(0x5c5dbb936a4a4ff6ull, 0x7a244a9b386e0074ull),
    u128(0x0a8c995d1f6f77f1ull, 0xb7366fe8d4a500afull),
    u128(0x0052751656141cf1ull, 0x1ed8b492882be0b6ull),
    u128(0x0000a3f41fc94219ull, 0x1a15c6b7d5c817b6ull),
    u128(0x00000051db5cac63ull, 0x6a0c40dc20635024ull),
    u128(0x000000000a3a7618ull, 0x8f343c1932889dc1ull),
    u128(0x00000000000051d1ull, 0xc5d8e1189a2ae26aull),
    u128(0, 0xa3a2963dc2261f7cull),
    u128(0, 0x000051d12c706f73ull),
    u128(0, 0x000000000a3a2498ull),
    u128(0, 0x51ull),
};
}  // namespace

bool accept_response(int64_t zv, uint64_t vv, uint64_t k_sq_log2_m, uint32_t k, Stream& s) {
  const int64_t num = 2 * zv - static_cast<int64_t>(vv) + static_cast<int64_t>(k_sq_log2_m);
  return bernoulli_exp2(num < 0 ? 0 : static_cast<uint64_t>(num), uint64_t{k} * k, s);
}

uint64_t two_sided_log_m(uint64_t bound_sq, uint32_t k) {
  const uint64_t b = ceil_sqrt(bound_sq);
  return (b * k * 20384 + 999) / 1000 + bound_sq;
}

uint64_t uniform_below(uint32_t k, Stream& s) {
  // floor(r k / 2^64) for r = hi 2^32 + lo lies between floor(a / 2^32) and
  // floor((a + k - 1) / 2^32), a = hi k: lo is drawn only when those differ
  // (a fraction k / 2^32 of the draws).
  const uint64_t hi = s.bytes(4);
  const uint64_t a = hi * k;
  if ((a >> 32) == ((a + k - 1) >> 32)) return a >> 32;
  return mulhi64(hi << 32 | s.bytes(4), k);
}

int64_t gaussian(uint32_t k, Stream& s) {
  if (k == 0 || k >= (1u << 24)) trap();
  const uint64_t kk = uint64_t{k} * k;
  for (;;) {
    // x from a 128-bit u against the tail table. Every comparison is made;
    // u's low word is drawn only when its high word equals a threshold's
    // (about 2^-61 of the trials) and decides nothing otherwise.
    U128 u{0, s.u64()};
    uint64_t x = 0, ties = 0;
    for (const U128& t : kTail) {
      x += u.hi < t.hi ? 1u : 0u;
      ties |= u.hi == t.hi ? 1u : 0u;
    }
    if (ties != 0) {
      u.lo = s.u64();
      x = 0;
      for (const U128& t : kTail) x += less(u, t) ? 1u : 0u;
    }
    uint64_t y = uniform_below(k, s);
    // Accept with 2^(-y (y + 2 k x) / k^2).
    if (!bernoulli_exp2_lazy(y * (y + 2 * uint64_t{k} * x), kk, s)) continue;
    uint64_t z = uint64_t{k} * x + y;
    bool negative = s.bit();
    if (negative && z == 0) continue;
    return negative ? -static_cast<int64_t>(z) : static_cast<int64_t>(z);
  }
}

namespace {
constexpr uint64_t kTwoLn2Frac = 0x62E42FEFA39EF356ull;  // 2 ln 2 = 1 + this / 2^64

// isqrt(floor(36 k^2 2^64 / (2^64 + 2 ln 2 fraction))): six sigma for scale k.
uint32_t six_sigma(uint64_t k) {
  U128 num = shl(U128{36 * k * k, 0}, 64);
  U128 den{kTwoLn2Frac, 1};
  U128 q = divmod(num, den, nullptr);
  return static_cast<uint32_t>(isqrt(q.lo));
}
}  // namespace

ProofParams proof_params(unsigned n_in, unsigned n_out, bool delta_nonzero) {
  ProofParams p{};
  unsigned terms = n_in + n_out + (delta_nonzero ? 1u : 0u);
  unsigned kt = terms >= 2 ? terms - 2 : 0;
  p.L = kt <= 1 ? 1 : bit_length(uint64_t{kt});
  uint64_t c = 15 * (10 * uint64_t{n_out} + 18 * uint64_t{n_in}) + (kt <= 1 ? 480 : 1100 - 20 * (32 - uint64_t{p.L}));
  // G1 = ceil(C K / (10 2^64)) with K = 0xA7BDD 2^64 + 0xAA844562103A6000.
  U128 low = mul64(c, 0xAA844562103A6000ull);
  uint64_t whole = c * 0xA7BDDull + low.hi;  // C K / 2^64, floored
  uint64_t g1 = whole / 10 + ((whole % 10 != 0 || low.lo != 0) ? 1 : 0);
  uint64_t k1 = ceil_sqrt(g1);
  if (k1 < 1 || k1 >= (1u << 24)) trap();
  p.k1 = static_cast<uint32_t>(k1);
  p.s1 = six_sigma(k1);
  uint64_t v = 4400 * uint64_t{p.L};
  U128 frac = mul64(v, kTwoLn2Frac);
  uint64_t g2 = v + frac.hi + ((frac.lo >> 5) != 0 ? 1 : 0);
  uint64_t k2 = ceil_sqrt(g2);
  if (k2 < 1 || k2 >= (1u << 24)) trap();
  p.k2 = static_cast<uint32_t>(k2);
  p.s2 = six_sigma(k2);
  p.w1 = bit_length(uint64_t{2} * p.s1);
  p.w2 = bit_length(uint64_t{2} * p.s2);
  return p;
}

}  // namespace corvane::conf
