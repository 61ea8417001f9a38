#include "conf_engine/balance.hpp"

#include "conf_engine/encoding.hpp"
#include "conf_engine/sample.hpp"

namespace corvane::conf {

bool parse_shape(const uint8_t in[kShapeBytes], Shape& out) {
  out.n_in = in[0];
  out.n_out = in[1];
  out.magnitude = load_u64(in + 3);
  // A sign byte of 1 means negative; minus zero is zero.
  out.negative = in[2] == 1 && out.magnitude != 0;
  bool positive = !out.negative && out.magnitude != 0;
  if (out.n_in > kMaxTerms || out.n_out > kMaxTerms) return false;
  if (out.n_in == 0 && !out.negative) return false;
  if (out.n_out == 0 && !positive) return false;
  return true;
}

uint32_t proof_size(const Shape& s) {
  ProofParams p = proof_params(s.n_in, s.n_out, s.magnitude != 0);
  uint64_t size = uint64_t{p.w1} * (480 * uint64_t{s.n_out} + 1952 + 64 * uint64_t{p.L}) +
                  (32 * uint64_t{p.w2} + 1024) * p.L + 15393;
  return static_cast<uint32_t>(size);
}

}  // namespace corvane::conf
