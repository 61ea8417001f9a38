/*
 * Splits a coin's key into two additive shares, and checks that a share opens a coin before
 * reading the total from its message row.
 */
#include "conf_engine/vote.hpp"

#include "conf_engine/mem.hpp"

namespace corvane::conf {

void vote_shares(const uint8_t coin_seed[32], const uint8_t rng[32], Elem out[2 * kShareElems]) {
  Buffer<Elem> key(kKeyElems);
  coin_key(coin_seed, key.get());
  vote_mask(rng, out);
  // The second share is key minus mask, so the two add up to the key.
  for (size_t j = 0; j < kShareElems; ++j) elem_sub(out[kShareElems + j], key[j], out[j]);
}

bool check_vote(const CoinMatrix& a, const Elem coin[kCoinElems], const Elem share[kShareElems], uint64_t bound,
                U128& total) {
  Buffer<Elem> s(kShareElems);
  for (size_t j = 0; j < kShareElems; ++j) {
    s[j] = share[j];
    ntt(s[j]);
  }
  // Compare the binding rows in slot form; the transform is a bijection.
  Elem row, c;
  bool opens = true;
  for (size_t i = 0; i < kRank; ++i) {
    slot_dot(row, a.row(i), s.get(), kShareElems);
    c = coin[1 + i];
    ntt(c);
    opens = elem_equal(row, c) && opens;
  }
  // On this return total has not been written.
  if (!opens) return false;
  slot_dot(row, a.row(kRank), s.get(), kShareElems);
  c = coin[0];
  ntt(c);
  elem_sub(c, c, row);
  total = U128{0, 0};
  for (size_t j = 0; j < kSlots; ++j) {
    const uint32_t* slot = &c.c[4 * j];
    if ((slot[1] | slot[2] | slot[3]) != 0 || slot[0] > bound) return false;
    // Digits above 1 keep their weight: 2 in slot 0 and 1 in slot 1 total 4.
    total = add(total, shl(U128{slot[0], 0}, static_cast<unsigned>(j)));
  }
  return true;
}

}  // namespace corvane::conf
