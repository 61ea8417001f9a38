#pragma once
// Random streams and the discrete Gaussian sampler of balance proofs, with
// the Gaussian parameters that a proof's shape implies.
#include <stddef.h>
#include <stdint.h>

#include "core/keccak.hpp"

namespace corvane::conf {

// SHAKE256 over a seed, read in order. Output is squeezed a block at a time
// and handed out from that block: samplers read a few bytes per draw, and a
// squeeze call per draw costs more than the permutation it amortises.
class Stream {
 public:
  Stream(const uint8_t* seed, size_t len) { h_.absorb(seed, len); }
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  void read(uint8_t* out, size_t n);
  // Inline: the Gaussian sampler draws a few times per trial.
  uint8_t u8() {
    if (pos_ == sizeof block_) refill();
    return block_[pos_++];
  }
  // n (1..8) bytes as a little-endian number.
  uint64_t bytes(unsigned n) {
    if (sizeof block_ - pos_ < n) return bytes_across(n);
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= uint64_t{block_[pos_ + i]} << (8 * i);
    pos_ += n;
    return v;
  }
  uint64_t u64() { return bytes(8); }
  // One bit: the bits of a byte, lowest first, then of the next byte.
  bool bit();

 private:
  void refill();
  uint64_t bytes_across(unsigned n);

  keccak::Shake256 h_;
  uint8_t block_[keccak::Shake256::kRate];
  size_t pos_ = keccak::Shake256::kRate;  // next unread byte of block_
  uint8_t bit_byte_ = 0;                  // what is left of bit()'s byte
  unsigned bits_ = 0;
};

// True with probability 2^(-num / den) (den non-zero), from 63 bits of the
// stream compared with the power of two in fixed point.
bool bernoulli_exp2(uint64_t num, uint64_t den, Stream& s);
// 2^(-num / den) in fixed point with 63 fraction bits (2^63 stands for 1).
uint64_t exp2_neg_q63(uint64_t num, uint64_t den);

// The same trial as bernoulli_exp2, with the same probability: the 63-bit u
// takes its top sixteen bits from two bytes of the stream and the rest from
// six more only when those sixteen leave the answer open (at most about 2^-13
// of the trials); nothing is drawn when the probability is below 2^-63. The
// Gaussian sampler's trial: squeezing the stream is most of a proof's work,
// and bytes that cannot change an answer are not squeezed.
bool bernoulli_exp2_lazy(uint64_t num, uint64_t den, Stream& s);
// floor(r k / 2^64) for a uniform 64-bit r (k non-zero): r's high half from
// four bytes, its low half from four more only when it could change the result.
uint64_t uniform_below(uint32_t k, Stream& s);

// A sample of the discrete Gaussian with parameter k sigma_2 (k in 1..2^24-1).
int64_t gaussian(uint32_t k, Stream& s);

// The rejection step of a response z = y + v (y a mask of scale k, v the
// secret part): accept with probability exp((-2 <z, v> + ||v||^2) / (2 sigma^2)) / M,
// sigma^2 = k^2 / (2 ln 2), where k_sq_log2_m = k^2 log2 M. The 1/M factor is
// what makes the accepted z independent of v; a negative exponent counts as
// probability 1 (the stream is read either way).
bool accept_response(int64_t zv, uint64_t vv, uint64_t k_sq_log2_m, uint32_t k, Stream& s);
// k^2 log2 M for secrets of squared norm up to bound_sq:
// M = exp(12 B / sigma + B^2 / (2 sigma^2)), so k^2 log2 M = 24 B sigma + B^2,
// with 24 sigma <= 20.384 k, rounded up.
uint64_t two_sided_log_m(uint64_t bound_sq, uint32_t k);

struct ProofParams {
  unsigned L;
  uint32_t k1, s1, w1;
  uint32_t k2, s2, w2;
};
// From the counts of a shape (delta_nonzero: whether delta is not 0). The
// counts must describe an accepted shape.
ProofParams proof_params(unsigned n_in, unsigned n_out, bool delta_nonzero);

}  // namespace corvane::conf
