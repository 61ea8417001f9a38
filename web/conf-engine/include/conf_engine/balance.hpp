#pragma once
// The shape of a balance proof and the proof's size, which depends on the
// shape alone.
#include <stddef.h>
#include <stdint.h>

namespace corvane::conf {

constexpr size_t kMaxTerms = 8;
constexpr size_t kShapeBytes = 11;

struct Shape {
  uint8_t n_in;
  uint8_t n_out;
  bool negative;       // delta < 0 (never set with a zero magnitude)
  uint64_t magnitude;  // |delta|
};

// Reads the 11-byte shape field; false when it is refused (too many inputs or
// outputs, no inputs without a negative delta, no outputs without a positive
// one).
bool parse_shape(const uint8_t in[kShapeBytes], Shape& out);
uint32_t proof_size(const Shape& s);

}  // namespace corvane::conf
