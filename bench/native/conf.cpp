// The confidential engine natively: one transform, one ring product, one coin
// commitment (through conf_call, parameters cached) and one parameter
// expansion. Their wasm peers are in bench/node/conf.mjs.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "conf_engine/engine.hpp"
#include "conf_engine/expand.hpp"
#include "conf_engine/ring.hpp"

using namespace corvane::conf;

namespace {

Elem random_elem(uint64_t seed) {
  std::mt19937_64 r(seed);
  Elem e;
  for (auto& c : e.c) c = static_cast<uint32_t>(r() % kQ);
  return e;
}

void BM_ntt(benchmark::State& st) {
  Elem a = random_elem(1);
  for (auto _ : st) {
    ntt(a);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_ntt)->Name("conf.ntt.native");

void BM_mul(benchmark::State& st) {
  Elem a = random_elem(1), b = random_elem(2), r;
  for (auto _ : st) {
    ring_mul(r, a, b);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_mul)->Name("conf.mul.native");

void BM_commit(benchmark::State& st) {
  std::vector<uint8_t> in = {7, 't', 'e', 's', 't', 'n', 'e', 't', 5, 0, 0, 0, 0, 0, 0, 0};
  in.resize(in.size() + 32, 0x42);
  for (auto _ : st) {
    in.back()++;
    if (conf_call(kCommitCoin, in.data(), static_cast<int32_t>(in.size())) != 0) st.SkipWithError("commit failed");
    benchmark::DoNotOptimize(conf_out_ptr());
  }
}
BENCHMARK(BM_commit)->Name("conf.commit.native");

void BM_expand(benchmark::State& st) {
  std::vector<CoinMatrix> m(1);
  uint8_t seed[32] = {};
  for (auto _ : st) {
    seed[0]++;
    expand_coin_matrix(seed, m[0]);
    benchmark::DoNotOptimize(m[0].a[0].c[0]);
  }
}
BENCHMARK(BM_expand)->Name("conf.expand.native");

}  // namespace
