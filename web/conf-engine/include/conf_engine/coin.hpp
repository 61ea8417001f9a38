#pragma once
// Coin commitments: seven ring elements committing a 64-bit amount under the
// key that a coin seed determines.
#include <stddef.h>
#include <stdint.h>

#include "conf_engine/expand.hpp"

namespace corvane::conf {

constexpr size_t kCoinBytes = kCoinElems * 1024;    // 7,168
constexpr size_t kShareBytes = kShareElems * 1024;  // 15,360

// c0 (message row) then c1..c6 (binding rows), coefficient form.
void commit_coin(const CoinMatrix& a, uint64_t amount, const uint8_t coin_seed[32], Elem out[kCoinElems]);
// The same from a key already derived (coefficient form).
void commit_with_key(const CoinMatrix& a, uint64_t amount, const Elem key[kKeyElems], Elem out[kCoinElems]);

}  // namespace corvane::conf
