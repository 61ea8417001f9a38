// The confidential engine natively: one transform, one ring product, one coin
// commitment (through conf_call, parameters cached) and one parameter
// expansion. Their wasm peers are in bench/node/conf.mjs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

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

namespace {

// Inputs of prove_balance and verify_balance for n inputs of 1,000 and n
// outputs of 1,000 on testnet.
constexpr uint8_t kProveRngs = 16;

struct ProofInputs {
  std::vector<uint8_t> prove, verify;
};

ProofInputs proof_inputs(uint8_t n) {
  std::vector<uint8_t> head = {7, 't', 'e', 's', 't', 'n', 'e', 't'};
  head.resize(head.size() + 32, 0x11);
  head.insert(head.end(), {n, n, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ProofInputs r{head, head};
  for (uint8_t k = 0; k < 2 * n; ++k) {
    std::vector<uint8_t> item = {0xE8, 0x03, 0, 0, 0, 0, 0, 0};
    item.resize(40, k);
    r.prove.insert(r.prove.end(), item.begin(), item.end());
    std::vector<uint8_t> c = {7, 't', 'e', 's', 't', 'n', 'e', 't'};
    c.insert(c.end(), item.begin(), item.end());
    conf_call(kCommitCoin, c.data(), static_cast<int32_t>(c.size()));
    r.verify.insert(r.verify.end(), conf_out_ptr(), conf_out_ptr() + conf_out_len());
  }
  r.prove.resize(r.prove.size() + 32, 0x5A);
  conf_call(kProveBalance, r.prove.data(), static_cast<int32_t>(r.prove.size()));
  r.verify.insert(r.verify.end(), conf_out_ptr(), conf_out_ptr() + conf_out_len());
  return r;
}

// A proof takes a random number of attempts, so one figure covers the same
// kProveRngs prover seeds on both builds: the mean time of a proof over them.
void BM_prove(benchmark::State& st) {
  ProofInputs in = proof_inputs(static_cast<uint8_t>(st.range(0)));
  double ms = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    for (uint8_t k = 0; k < kProveRngs; ++k) {
      in.prove.back() = k;
      if (conf_call(kProveBalance, in.prove.data(), static_cast<int32_t>(in.prove.size())) != 0)
        st.SkipWithError("prove failed");
    }
    ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  st.counters["value"] = ms / static_cast<double>(st.iterations() * kProveRngs);
  st.SetLabel("ms");
}
BENCHMARK(BM_prove)->Name("conf.prove.2x2.native")->Arg(2)->Unit(benchmark::kMillisecond);

// The spread of proving times: rejection sampling makes the number of
// attempts, and so the time, vary from proof to proof. 200 proofs with fresh
// rngs, timed one by one, shared by the median and the 90th percentile.
const std::vector<double>& prove_times_2x2() {
  static const std::vector<double> times = [] {
    ProofInputs in = proof_inputs(2);
    std::vector<double> t;
    for (int i = 0; i < 200; ++i) {
      in.prove[in.prove.size() - 2] = static_cast<uint8_t>(i);
      const auto start = std::chrono::steady_clock::now();
      if (conf_call(kProveBalance, in.prove.data(), static_cast<int32_t>(in.prove.size())) != 0)
        return std::vector<double>{};
      t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t;
  }();
  return times;
}

void prove_quantile(benchmark::State& st, std::size_t percent) {
  const std::vector<double>& t = prove_times_2x2();
  if (t.empty()) return st.SkipWithError("prove failed");
  for (auto _ : st) benchmark::DoNotOptimize(t.data());
  st.counters["value"] = t[percent * (t.size() - 1) / 100];
  st.SetLabel("ms");
}
void BM_prove_median(benchmark::State& st) { prove_quantile(st, 50); }
void BM_prove_p90(benchmark::State& st) { prove_quantile(st, 90); }
BENCHMARK(BM_prove_median)->Name("conf.prove.2x2.median.native");
BENCHMARK(BM_prove_p90)->Name("conf.prove.2x2.p90.native");
BENCHMARK(BM_prove)->Name("conf.prove.8x8.native")->Arg(8)->Unit(benchmark::kMillisecond);

void BM_verify(benchmark::State& st) {
  ProofInputs in = proof_inputs(static_cast<uint8_t>(st.range(0)));
  for (auto _ : st) {
    if (conf_call(kVerifyBalance, in.verify.data(), static_cast<int32_t>(in.verify.size())) != 0 ||
        conf_out_ptr()[0] != 1)
      st.SkipWithError("verify failed");
  }
}
BENCHMARK(BM_verify)->Name("conf.verify.2x2.native")->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_verify)->Name("conf.verify.8x8.native")->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
