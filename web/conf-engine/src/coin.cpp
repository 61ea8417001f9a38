#include "conf_engine/coin.hpp"

#include "conf_engine/mem.hpp"

namespace corvane::conf {

void commit_with_key(const CoinMatrix& a, uint64_t amount, const Elem key[kKeyElems], Elem out[kCoinElems]) {
  Buffer<Elem> k(kKeyElems);
  for (size_t j = 0; j < kKeyElems; ++j) {
    k[j] = key[j];
    ntt(k[j]);
  }
  for (size_t i = 0; i < kRank; ++i) {
    slot_dot(out[1 + i], a.row(i), k.get(), kKeyElems);
    intt(out[1 + i]);
  }
  // The message sits in slot form: bit j of the amount as the constant of slot j.
  Elem& c0 = out[0];
  slot_dot(c0, a.row(kRank), k.get(), kKeyElems);
  for (size_t j = 0; j < kSlots; ++j) c0.c[4 * j] = add_mod(c0.c[4 * j], static_cast<uint32_t>((amount >> j) & 1u));
  intt(c0);
}

void commit_coin(const CoinMatrix& a, uint64_t amount, const uint8_t coin_seed[32], Elem out[kCoinElems]) {
  Buffer<Elem> key(kKeyElems);
  coin_key(coin_seed, key.get());
  commit_with_key(a, amount, key.get(), out);
}

}  // namespace corvane::conf
