#pragma once
// Vote shares: a vote coin's key split into two additive shares, and the
// check that a summed share opens a summed coin.
#include <stddef.h>
#include <stdint.h>

#include "conf_engine/expand.hpp"
#include "conf_engine/u128.hpp"

namespace corvane::conf {

// out[0..14] = share 0 (the mask), out[15..29] = share 1 (key - mask).
void vote_shares(const uint8_t coin_seed[32], const uint8_t rng[32], Elem out[2 * kShareElems]);

// True when the share opens the coin with every digit at most `bound`; the
// opened total is then the sum of digit j times 2^j.
bool check_vote(const CoinMatrix& a, const Elem coin[kCoinElems], const Elem share[kShareElems], uint64_t bound,
                U128& total);

}  // namespace corvane::conf
