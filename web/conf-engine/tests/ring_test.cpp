/*
 * Checks the ring arithmetic against slow, direct calculations and the encoders against their
 * range limits. Products are compared with a double loop over coefficients, and transform slots
 * with polynomial evaluation at powers of kZeta. One seeded generator feeds every random case, so
 * the values a test draws depend on which tests ran before it in the same process.
 */
#include "conf_engine/ring.hpp"

#include <gtest/gtest.h>

#include <random>

#include "conf_engine/encoding.hpp"

using namespace corvane::conf;

namespace {

std::mt19937_64 rng(7);

Elem random_elem() {
  Elem e;
  for (auto& c : e.c) c = static_cast<uint32_t>(rng() % kQ);
  return e;
}

// v is stored as given, so callers write -1 as kQ - 1.
Elem monomial(size_t k, uint32_t v = 1) {
  Elem e;
  elem_zero(e);
  e.c[k] = v;
  return e;
}

// Multiplies term by term with X^kN = -1: a product of degree i + j >= kN lands at i + j - kN with
// its sign flipped. Adding kQ before subtracting p keeps the unsigned value from going below zero.
Elem schoolbook(const Elem& a, const Elem& b) {
  Elem r;
  elem_zero(r);
  for (size_t i = 0; i < kN; ++i)
    for (size_t j = 0; j < kN; ++j) {
      uint64_t p = uint64_t{a.c[i]} * b.c[j] % kQ;
      size_t k = i + j;
      if (k < kN)
        r.c[k] = static_cast<uint32_t>((r.c[k] + p) % kQ);
      else
        r.c[k - kN] = static_cast<uint32_t>((uint64_t{r.c[k - kN]} + kQ - p) % kQ);
    }
  return r;
}

// Square-and-multiply over the bits of e, lowest first. Both factors stay below kQ, which fits 32
// bits, so no product overflows 64 bits.
uint64_t powq(uint64_t b, uint64_t e) {
  uint64_t r = 1;
  for (b %= kQ; e; e >>= 1, b = b * b % kQ)
    if (e & 1) r = r * b % kQ;
  return r;
}

TEST(Ring, ReductionMatchesRemainder) {
  const uint32_t edge[] = {0, 1, 2, kQ - 1, kQ - 2, kQ / 2, 0xFFFFu, 0x10000u};
  for (uint32_t a : edge)
    for (uint32_t b : edge) EXPECT_EQ(mul_mod(a, b), uint64_t{a} * b % kQ) << a << " " << b;
  for (int i = 0; i < 200000; ++i) {
    uint32_t a = static_cast<uint32_t>(rng() % kQ), b = static_cast<uint32_t>(rng() % kQ);
    ASSERT_EQ(mul_mod(a, b), uint64_t{a} * b % kQ);
  }
}

TEST(Ring, ProductMatchesSchoolbook) {
  for (int t = 0; t < 4; ++t) {
    Elem a = random_elem(), b = random_elem(), r;
    ring_mul(r, a, b);
    EXPECT_TRUE(elem_equal(r, schoolbook(a, b)));
  }
  // Wrap-around: X^255 * X = X^256 = -1.
  Elem r;
  ring_mul(r, monomial(255), monomial(1));
  EXPECT_TRUE(elem_equal(r, monomial(0, kQ - 1)));
}

TEST(Ring, TransformRoundTrips) {
  for (int t = 0; t < 20; ++t) {
    Elem a = random_elem(), b = a;
    ntt(b);
    // Without this check, a pair of transforms that did nothing would pass the round trip.
    EXPECT_FALSE(elem_equal(a, b));
    intt(b);
    EXPECT_TRUE(elem_equal(a, b));
    intt(b);
    ntt(b);
    EXPECT_TRUE(elem_equal(a, b));
  }
}

TEST(Ring, SlotsAreResiduesAtTheirRoots) {
  // Slot i, position r holds a_r(Y) at Y = zeta^(e_i), where a_r collects
  // every fourth coefficient from r.
  uint32_t e = 1;
  // Exponents in the first half are powers of 3 mod 128: 1, 3, 9, 27, 81, then 243 - 128 = 115.
  // The second half holds their negatives, so slot 33 has 128 - 3 = 125.
  for (size_t i = 0; i < 32; ++i, e = e * 3 % 128) {
    EXPECT_EQ(slot_exponent(i), e);
    EXPECT_EQ(slot_exponent(32 + i), 128 - e);
  }
  Elem a = random_elem(), s = a;
  ntt(s);
  for (size_t i = 0; i < kSlots; ++i) {
    uint64_t w = powq(kZeta, slot_exponent(i));
    ASSERT_EQ(slot_root(i), w);
    for (size_t r = 0; r < 4; ++r) {
      uint64_t acc = 0, x = 1;
      for (size_t k = 0; k < 64; ++k, x = x * w % kQ) acc = (acc + a.c[4 * k + r] * x) % kQ;
      ASSERT_EQ(s.c[4 * i + r], acc) << "slot " << i << " position " << r;
    }
  }
}

TEST(Ring, SlotFormsOfOneAndX4) {
  // X^4 is Y itself, so its slots hold the root at position 0, while the constant 1 evaluates to 1
  // everywhere.
  Elem one = monomial(0), x4 = monomial(4);
  ntt(one);
  ntt(x4);
  for (size_t i = 0; i < kSlots; ++i) {
    EXPECT_EQ(one.c[4 * i], 1u);
    EXPECT_EQ(x4.c[4 * i], slot_root(i));
    for (size_t r = 1; r < 4; ++r) {
      EXPECT_EQ(one.c[4 * i + r], 0u);
      EXPECT_EQ(x4.c[4 * i + r], 0u);
    }
  }
}

TEST(Ring, Automorphism) {
  Elem r;
  // X goes to X^3, so X^100 becomes X^300 = X^256 * X^44 = -X^44.
  sigma3(r, monomial(100));
  EXPECT_TRUE(elem_equal(r, monomial(44, kQ - 1)));
  Elem a = random_elem(), b;
  sigma3(b, a);
  // Output and input are the same element here, so the in-place case is covered too.
  sigma3_inv(b, b);
  EXPECT_TRUE(elem_equal(a, b));
  // A constant in one slot moves one slot down, cyclically in each half.
  for (size_t from : {size_t{1}, size_t{0}, size_t{32}, size_t{40}}) {
    Elem s;
    elem_zero(s);
    s.c[4 * from] = 12345;
    // sigma3 is applied to coefficients, so the slot value goes back through intt first and ntt
    // afterwards.
    intt(s);
    sigma3(s, s);
    ntt(s);
    // After X -> X^3, the slot with exponent e reads the old value at 3e, which is the next
    // slot's. Slot 40 therefore moves to 39, and slot 0 wraps to 31 because 3 * 3^31 = 1 mod 128.
    size_t to = from == 0 ? 31 : from == 32 ? 63 : from - 1;
    for (size_t i = 0; i < kN; ++i) EXPECT_EQ(s.c[i], i == 4 * to ? 12345u : 0u) << from << " " << i;
  }
}

TEST(Ring, ElementOperations) {
  Elem a = random_elem(), b = random_elem(), s, d, n;
  elem_add(s, a, b);
  elem_sub(d, s, b);
  EXPECT_TRUE(elem_equal(d, a));
  elem_neg(n, a);
  elem_add(s, a, n);
  Elem z;
  elem_zero(z);
  EXPECT_TRUE(elem_equal(s, z));
  elem_scale(s, monomial(3, 2), uint64_t{kQ} + 5);  // scalar reduced first
  EXPECT_TRUE(elem_equal(s, monomial(3, 10)));
}

TEST(Encoding, FullRoundTripAndRange) {
  Elem a = random_elem(), b;
  uint8_t buf[kElemBytes];
  encode_elem(a, buf);
  ASSERT_TRUE(decode_elem(buf, b));
  EXPECT_TRUE(elem_equal(a, b));
  store_u32(buf, kQ - 1);
  EXPECT_TRUE(decode_elem(buf, b));
  store_u32(buf, kQ);
  EXPECT_FALSE(decode_elem(buf, b));
  // Makes the first coefficient valid again, so the refusal below can come only from the last one.
  store_u32(buf, 0);
  store_u32(buf + 4 * 255, 0xFFFFFFFFu);
  EXPECT_FALSE(decode_elem(buf, b));
}

TEST(Encoding, Packed) {
  const uint32_t s = 70000;
  const unsigned w = 18;  // 2s = 140000 < 2^18
  uint8_t buf[packed_bytes(18)];
  Elem lo, hi, back;
  for (size_t i = 0; i < kN; ++i) {
    lo.c[i] = kQ - s;  // -s
    hi.c[i] = s;
  }
  ASSERT_TRUE(pack_elem(lo, s, w, buf));
  for (uint8_t b : buf) EXPECT_EQ(b, 0);
  ASSERT_TRUE(pack_elem(hi, s, w, buf));
  // Values are stored offset by s, low bits first: s becomes 140000 = 0x222E0, giving bytes E0, 22
  // and the low two bits of the third. The rest of that byte belongs to the next coefficient.
  EXPECT_EQ(buf[0] | buf[1] << 8 | (buf[2] & 3) << 16, static_cast<int>(2 * s));
  ASSERT_TRUE(unpack_elem(buf, s, w, back));
  EXPECT_TRUE(elem_equal(back, hi));

  Elem a;
  for (auto& c : a.c) {
    // Draws from -s to s inclusive; negatives are then stored as x + kQ.
    int64_t x = static_cast<int64_t>(rng() % (2 * s + 1)) - s;
    c = static_cast<uint32_t>(x < 0 ? x + kQ : x);
  }
  ASSERT_TRUE(pack_elem(a, s, w, buf));
  ASSERT_TRUE(unpack_elem(buf, s, w, back));
  EXPECT_TRUE(elem_equal(a, back));

  // One step past each end of the range: 70001, then -70001.
  a.c[17] = s + 1;
  EXPECT_FALSE(pack_elem(a, s, w, buf));
  a.c[17] = kQ - s - 1;
  EXPECT_FALSE(pack_elem(a, s, w, buf));
  EXPECT_FALSE(pack_elem(hi, s, 17, buf));  // 2s does not fit 17 bits
  // A stored value above 2s is refused.
  for (auto& b : buf) b = 0xFF;
  EXPECT_FALSE(unpack_elem(buf, s, w, back));
}

}  // namespace
