#include "conf_engine/encoding.hpp"

namespace corvane::conf {

void encode_elem(const Elem& e, uint8_t* out) {
  for (size_t i = 0; i < kN; ++i) store_u32(out + 4 * i, e.c[i]);
}

bool decode_elem(const uint8_t* in, Elem& e) {
  uint32_t bad = 0;
  for (size_t i = 0; i < kN; ++i) {
    e.c[i] = load_u32(in + 4 * i);
    bad |= e.c[i] >= kQ ? 1u : 0u;
  }
  return bad == 0;
}

void encode_elems(const Elem* e, size_t n, uint8_t* out) {
  for (size_t k = 0; k < n; ++k) encode_elem(e[k], out + k * kElemBytes);
}

bool decode_elems(const uint8_t* in, size_t n, Elem* e) {
  for (size_t k = 0; k < n; ++k)
    if (!decode_elem(in + k * kElemBytes, e[k])) return false;
  return true;
}

namespace {
bool width_fits(uint32_t s, unsigned w) {
  return w >= 1 && w <= 32 && (uint64_t{2} * s) < (uint64_t{1} << w) && s <= (kQ - 1) / 2;
}
}  // namespace

bool pack_elem(const Elem& e, uint32_t s, unsigned w, uint8_t* out) {
  if (!width_fits(s, w)) return false;
  for (size_t i = 0; i < packed_bytes(w); ++i) out[i] = 0;
  size_t bit = 0;
  for (size_t i = 0; i < kN; ++i) {
    uint32_t c = e.c[i];
    uint64_t v;  // x + s
    if (c <= s) {
      v = uint64_t{c} + s;
    } else if (c >= kQ - s) {
      v = uint64_t{s} - (kQ - c);
    } else {
      return false;
    }
    for (unsigned b = 0; b < w; ++b, ++bit)
      out[bit >> 3] = static_cast<uint8_t>(out[bit >> 3] | ((v >> b) & 1u) << (bit & 7));
  }
  return true;
}

bool unpack_elem(const uint8_t* in, uint32_t s, unsigned w, Elem& e) {
  if (!width_fits(s, w)) return false;
  size_t bit = 0;
  for (size_t i = 0; i < kN; ++i) {
    uint64_t v = 0;
    for (unsigned b = 0; b < w; ++b, ++bit) v |= uint64_t{(unsigned{in[bit >> 3]} >> (bit & 7)) & 1u} << b;
    if (v > uint64_t{2} * s) return false;
    e.c[i] = v >= s ? static_cast<uint32_t>(v - s) : static_cast<uint32_t>(kQ - (s - v));
  }
  return true;
}

}  // namespace corvane::conf
