#pragma once
// Everything the engine derives from short seeds with SHAKE256, and the cache
// of expanded public parameters.
#include <stddef.h>
#include <stdint.h>

#include "conf_engine/ring.hpp"

namespace corvane::conf {

constexpr size_t kRank = 6;  // binding rows
constexpr size_t kKappa = 8;
constexpr size_t kKeyElems = kRank + kKappa + 1;  // 15
constexpr size_t kCoinElems = kRank + 1;          // 7
constexpr size_t kShareElems = kKeyElems;         // 15

struct Piece {
  const uint8_t* data;
  size_t len;
};

void parameter_seed(const uint8_t* name, size_t len, uint8_t out[32]);
// Uniform element of the matrix named by `label` (e.g. "CRVN-CONF-1/expand/A"),
// in coefficient form.
void uniform_element(const char* label, const uint8_t seed[32], uint16_t i, uint16_t j, Elem& out);
void matrix_a_element(const uint8_t param_seed[32], uint16_t i, uint16_t j, Elem& out);
// The 15 ternary key elements of a coin, coefficient form (-1 held as q - 1).
void coin_key(const uint8_t coin_seed[32], Elem out[kKeyElems]);
void vote_mask(const uint8_t rng[32], Elem out[kShareElems]);
// 44 coefficients of +-1, 11 in each residue class of the position modulo 4.
void challenge(const uint8_t seed[32], Elem& out);
void hash32(const char* label, const Piece* pieces, size_t n, uint8_t out[32]);

// Rows 0..6 and columns 0..14 of A, in slot form, row-major.
struct CoinMatrix {
  Elem a[kCoinElems * kKeyElems];
  const Elem* row(size_t i) const { return &a[i * kKeyElems]; }
};

// Expands (or finds) the coin matrix of a parameter seed. A handful of
// networks are kept; the least recently used is dropped beyond that, so any
// number of distinct names costs bounded memory. The pointer stays valid
// until the next call.
const CoinMatrix& coin_matrix(const uint8_t param_seed[32]);
// Expands without caching (benchmarks, tests).
void expand_coin_matrix(const uint8_t param_seed[32], CoinMatrix& out);

}  // namespace corvane::conf
