#pragma once
// The ring Z_q[X]/(X^256 + 1) and its incomplete transform into 64 slots,
// each a residue modulo X^4 - zeta^(e_i).
#include <stddef.h>
#include <stdint.h>

namespace corvane::conf {

constexpr uint32_t kQ = 3489661057u;  // 0xD0000081
constexpr size_t kN = 256;
constexpr size_t kSlots = 64;
constexpr uint32_t kZeta = 2054355848u;     // 10^((q - 1) / 128)
constexpr uint32_t kInv64 = 3435135103u;    // 64^-1 mod q
constexpr uint64_t kBarrett = 5286113399u;  // floor(2^64 / q)

// Coefficients (or slot words) always held in 0..q - 1.
struct Elem {
  uint32_t c[kN];
};

[[noreturn]] void trap() noexcept;

inline uint32_t add_mod(uint32_t a, uint32_t b) {
  uint64_t s = uint64_t{a} + b;
  return static_cast<uint32_t>(s >= kQ ? s - kQ : s);
}
inline uint32_t sub_mod(uint32_t a, uint32_t b) {
  uint64_t d = uint64_t{a} + kQ - b;
  return static_cast<uint32_t>(d >= kQ ? d - kQ : d);
}
// x below q^2 (any product of two reduced values). The quotient estimate from
// the top 32 bits is at most two short, hence two corrections.
inline uint32_t reduce_product(uint64_t x) {
  uint64_t est = ((x >> 32) * kBarrett) >> 32;
  uint64_t r = x - est * kQ;
  r -= r >= kQ ? kQ : 0;
  r -= r >= kQ ? kQ : 0;
  return static_cast<uint32_t>(r);
}
inline uint32_t mul_mod(uint32_t a, uint32_t b) { return reduce_product(uint64_t{a} * b); }
uint32_t pow_mod(uint32_t base, uint64_t exp);

void elem_zero(Elem& r);
void elem_add(Elem& r, const Elem& a, const Elem& b);
void elem_sub(Elem& r, const Elem& a, const Elem& b);
void elem_neg(Elem& r, const Elem& a);
void elem_scale(Elem& r, const Elem& a, uint64_t scalar);
bool elem_equal(const Elem& a, const Elem& b);

// Coefficient form <-> slot form, in place.
void ntt(Elem& a);
void intt(Elem& a);

// The root zeta^(e_i) of slot i.
uint32_t slot_root(size_t i);
// Exponent e_i of slot i.
uint32_t slot_exponent(size_t i);

// Slot-form product of two slot-form elements.
void slot_mul(Elem& r, const Elem& a, const Elem& b);
// Slot-form sum of a[k] * b[k] for k < n; reduces once per slot.
void slot_dot(Elem& r, const Elem* a, const Elem* b, size_t n);
// Product in the ring of two coefficient-form elements.
void ring_mul(Elem& r, const Elem& a, const Elem& b);

// X -> X^3 and its inverse X -> X^171, on coefficient form.
void sigma3(Elem& r, const Elem& a);
void sigma3_inv(Elem& r, const Elem& a);

}  // namespace corvane::conf
