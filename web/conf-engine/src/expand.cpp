#include "conf_engine/expand.hpp"

#include "conf_engine/encoding.hpp"
#include "conf_engine/mem.hpp"
#include "core/keccak.hpp"

namespace corvane::conf {
namespace {

using keccak::Shake256;

size_t label_len(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

void absorb_label(Shake256& h, const char* label) {
  h.absorb(reinterpret_cast<const uint8_t*>(label), label_len(label));
}

}  // namespace

void parameter_seed(const uint8_t* name, size_t len, uint8_t out[32]) {
  Shake256 h;
  absorb_label(h, "CRVN-CONF-1/seed");
  h.absorb(name, len);
  h.squeeze(out, 32);
}

void uniform_element(const char* label, const uint8_t seed[32], uint16_t i, uint16_t j, Elem& out) {
  Shake256 h;
  absorb_label(h, label);
  h.absorb(seed, 32);
  const uint8_t idx[4] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(j),
                          static_cast<uint8_t>(j >> 8)};
  h.absorb(idx, 4);
  uint8_t block[Shake256::kRate];
  size_t n = 0;
  while (n < kN) {
    h.squeeze_blocks(block, 1);
    for (size_t k = 0; k + 4 <= sizeof block && n < kN; k += 4) {
      uint32_t w = load_u32(block + k);
      if (w < kQ) out.c[n++] = w;
    }
  }
}

void matrix_a_element(const uint8_t param_seed[32], uint16_t i, uint16_t j, Elem& out) {
  uniform_element("CRVN-CONF-1/expand/A", param_seed, i, j, out);
}

void coin_key(const uint8_t coin_seed[32], Elem out[kKeyElems]) {
  Shake256 h;
  absorb_label(h, "CRVN-CONF-1/coin-key");
  h.absorb(coin_seed, 32);
  uint8_t bytes[128];
  for (size_t e = 0; e < kKeyElems; ++e) {
    h.squeeze(bytes, sizeof bytes);
    for (size_t k = 0; k < 128; ++k) {
      for (unsigned half = 0; half < 2; ++half) {
        unsigned nib = (unsigned{bytes[k]} >> (4 * half)) & 0xFu;
        out[e].c[2 * k + half] = nib <= 4 ? kQ - 1 : nib <= 10 ? 0 : 1;
      }
    }
  }
  wipe(bytes, sizeof bytes);
}

void vote_mask(const uint8_t rng[32], Elem out[kShareElems]) {
  constexpr uint64_t kTwo64ModQ = 2333348873u;
  Shake256 h;
  absorb_label(h, "CRVN-VOTE-1/mask");
  h.absorb(rng, 32);
  uint8_t g[16];
  for (size_t e = 0; e < kShareElems; ++e) {
    for (size_t k = 0; k < kN; ++k) {
      h.squeeze(g, 16);
      uint64_t lo = load_u64(g), hi = load_u64(g + 8);
      out[e].c[k] = static_cast<uint32_t>(((hi % kQ) * kTwo64ModQ + lo % kQ) % kQ);
    }
  }
  wipe(g, sizeof g);
}

void challenge(const uint8_t seed[32], Elem& out) {
  Shake256 h;
  absorb_label(h, "CRVN-CONF-1/x");
  h.absorb(seed, 32);
  uint8_t sb[8];
  h.squeeze(sb, 8);
  uint64_t signs = load_u64(sb);
  elem_zero(out);
  unsigned placed = 0;
  for (unsigned r = 0; r < 4; ++r) {
    for (unsigned n = 0; n < 11;) {
      uint8_t b;
      h.squeeze(&b, 1);
      size_t pos = 4 * size_t{static_cast<unsigned>(b % 64)} + r;
      if (out.c[pos] != 0) continue;
      out.c[pos] = ((signs >> placed) & 1u) != 0 ? kQ - 1 : 1;
      ++placed;
      ++n;
    }
  }
}

void hash32(const char* label, const Piece* pieces, size_t n, uint8_t out[32]) {
  Shake256 h;
  absorb_label(h, label);
  for (size_t i = 0; i < n; ++i) h.absorb(pieces[i].data, pieces[i].len);
  h.squeeze(out, 32);
}

void expand_coin_matrix(const uint8_t param_seed[32], CoinMatrix& out) {
  for (uint16_t i = 0; i < kCoinElems; ++i) {
    for (uint16_t j = 0; j < kKeyElems; ++j) {
      Elem& e = out.a[size_t{i} * kKeyElems + j];
      matrix_a_element(param_seed, i, j, e);
      ntt(e);
    }
  }
}

namespace {
constexpr size_t kCacheSlots = 4;
struct CacheEntry {
  uint8_t seed[32];
  CoinMatrix* m;
  uint64_t used;
};
CacheEntry g_cache[kCacheSlots];
uint64_t g_clock = 0;

bool same_seed(const uint8_t* a, const uint8_t* b) {
  uint8_t d = 0;
  for (size_t i = 0; i < 32; ++i) d = static_cast<uint8_t>(d | (a[i] ^ b[i]));
  return d == 0;
}
}  // namespace

const CoinMatrix& coin_matrix(const uint8_t param_seed[32]) {
  ++g_clock;
  CacheEntry* victim = &g_cache[0];
  for (CacheEntry& e : g_cache) {
    if (e.m != nullptr && same_seed(e.seed, param_seed)) {
      e.used = g_clock;
      return *e.m;
    }
    if (e.m == nullptr || (victim->m != nullptr && e.used < victim->used)) victim = &e;
  }
  if (victim->m == nullptr) victim->m = static_cast<CoinMatrix*>(mem_alloc(sizeof(CoinMatrix)));
  expand_coin_matrix(param_seed, *victim->m);
  for (size_t i = 0; i < 32; ++i) victim->seed[i] = param_seed[i];
  victim->used = g_clock;
  return *victim->m;
}

}  // namespace corvane::conf
