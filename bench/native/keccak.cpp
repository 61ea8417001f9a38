// The scalar Keccak: the bare permutation, and SHAKE256 over a public-key-sized
// input (ML-DSA hashes its public key on every signature).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/keccak.hpp"

namespace {

using namespace corvane;

void f1600(benchmark::State& state) {
  std::uint64_t st[25] = {};
  for (auto _ : state) {
    keccak::f1600(st);
    benchmark::DoNotOptimize(st);
  }
}

void shake256_2k(benchmark::State& state) {
  std::vector<std::uint8_t> in(1952, 0x5a);
  std::uint8_t out[64];
  for (auto _ : state) {
    keccak::shake256(in.data(), in.size(), out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

BENCHMARK(f1600)->Name("keccak.f1600.native");
BENCHMARK(shake256_2k)->Name("keccak.shake256_1952B.native")->Unit(benchmark::kMicrosecond);
