// Extra exports of the benchmark build of the module: loops over the inner
// operations, so that Node can time them without crossing into JS per step.
#include "conf_engine/expand.hpp"
#include "conf_engine/mem.hpp"
#include "conf_engine/ring.hpp"

using namespace corvane::conf;

namespace {
Elem g_a, g_b, g_r;
CoinMatrix* g_matrix;
uint32_t g_sink;

void fill(Elem& e, uint32_t seed) {
  uint64_t x = seed;
  for (size_t i = 0; i < kN; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    e.c[i] = static_cast<uint32_t>((x >> 32) % kQ);
  }
}
}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t bench_scratch() {
  fill(g_a, 1);
  fill(g_b, 2);
  if (g_matrix == nullptr) g_matrix = static_cast<CoinMatrix*>(mem_alloc(sizeof(CoinMatrix)));
  return g_sink;
}

extern "C" __attribute__((visibility("default"))) uint32_t bench_ntt(uint32_t iters) {
  for (uint32_t i = 0; i < iters; ++i) ntt(g_a);
  return g_a.c[0];
}

extern "C" __attribute__((visibility("default"))) uint32_t bench_mul(uint32_t iters) {
  for (uint32_t i = 0; i < iters; ++i) ring_mul(g_r, g_a, g_b);
  return g_r.c[0];
}

extern "C" __attribute__((visibility("default"))) uint32_t bench_expand(uint32_t iters) {
  uint8_t seed[32] = {};
  for (uint32_t i = 0; i < iters; ++i) {
    seed[0] = static_cast<uint8_t>(i);
    expand_coin_matrix(seed, *g_matrix);
  }
  return g_matrix->a[0].c[0];
}
