// SLH-DSA-SHA2-128s: key generation from a seed, signing as the wallet does it
// (key pair regenerated from the seed, then the signature), and verification.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "core/slhdsa.hpp"

namespace {

using namespace corvane;

const std::array<std::uint8_t, 32> kSeed = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                            17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const std::array<std::uint8_t, 32> kDigest = {0xaa, 0x55};
constexpr std::string_view kContext = "HGNU-QB-g9";
ByteView context() { return {reinterpret_cast<const std::uint8_t*>(kContext.data()), kContext.size()}; }

void keygen(benchmark::State& state) {
  std::array<std::uint8_t, slhdsa::kPublicKeyBytes> pk;
  std::array<std::uint8_t, slhdsa::kSecretKeyBytes> sk;
  for (auto _ : state) {
    slhdsa::keypair_from_seed(kSeed.data(), pk.data(), sk.data());
    benchmark::DoNotOptimize(pk);
  }
}

void sign(benchmark::State& state) {
  std::array<std::uint8_t, slhdsa::kPublicKeyBytes> pk;
  std::array<std::uint8_t, slhdsa::kSecretKeyBytes> sk;
  std::array<std::uint8_t, slhdsa::kSignatureBytes> sig;
  for (auto _ : state) {
    slhdsa::keypair_from_seed(kSeed.data(), pk.data(), sk.data());
    slhdsa::sign(sk.data(), kDigest, context(), sig.data());
    benchmark::DoNotOptimize(sig);
  }
}

void verify(benchmark::State& state) {
  std::array<std::uint8_t, slhdsa::kPublicKeyBytes> pk;
  std::array<std::uint8_t, slhdsa::kSecretKeyBytes> sk;
  std::array<std::uint8_t, slhdsa::kSignatureBytes> sig;
  slhdsa::keypair_from_seed(kSeed.data(), pk.data(), sk.data());
  slhdsa::sign(sk.data(), kDigest, context(), sig.data());
  for (auto _ : state) {
    bool ok = slhdsa::verify(pk.data(), kDigest, context(), sig);
    if (!ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
}

}  // namespace

BENCHMARK(keygen)->Name("slhdsa128s.keygen.native")->Unit(benchmark::kMillisecond);
BENCHMARK(sign)->Name("slhdsa128s.sign.native")->Unit(benchmark::kMillisecond);
BENCHMARK(verify)->Name("slhdsa128s.verify.native")->Unit(benchmark::kMillisecond);
