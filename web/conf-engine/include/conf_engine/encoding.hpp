#pragma once
// Byte encodings of ring elements: full width (u32 per coefficient) and
// packed (signed coefficients in w bits each).
#include <stddef.h>
#include <stdint.h>

#include "conf_engine/ring.hpp"

namespace corvane::conf {

constexpr size_t kElemBytes = 4 * kN;  // 1,024

void encode_elem(const Elem& e, uint8_t* out);
// False when a coefficient is not below q.
bool decode_elem(const uint8_t* in, Elem& e);
void encode_elems(const Elem* e, size_t n, uint8_t* out);
bool decode_elems(const uint8_t* in, size_t n, Elem* e);

// Packed form for a bound s and width w (2s < 2^w, w <= 32): each coefficient,
// read centred in -(q-1)/2..(q-1)/2, must have magnitude at most s and is
// written as x + s in w bits. An element takes exactly 32 w bytes.
constexpr size_t packed_bytes(unsigned w) { return 32 * size_t{w}; }
// False when a coefficient lies outside [-s, s] or the width cannot hold 2s.
bool pack_elem(const Elem& e, uint32_t s, unsigned w, uint8_t* out);
// False when a value exceeds 2s.
bool unpack_elem(const uint8_t* in, uint32_t s, unsigned w, Elem& e);

inline void store_u32(uint8_t* p, uint32_t v) {
  for (unsigned i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t load_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void store_u64(uint8_t* p, uint64_t v) {
  for (unsigned i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t load_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (unsigned i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace corvane::conf
