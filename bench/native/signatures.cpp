// ML-DSA through the signing dispatch, as the signer uses it: every signature
// regenerates the key pair from its seed, so "sign" is key generation plus
// signing.
#include <benchmark/benchmark.h>

#include "core/keys.hpp"

namespace {

using namespace corvane;

SigningKey bench_key(SignatureScheme scheme) {
  std::array<std::uint8_t, 32> seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
  return SigningKey(scheme, seed);
}

Array32 bench_digest() {
  Array32 d{};
  d[0] = 0xaa;
  d[1] = 0x55;
  return d;
}

void keygen(benchmark::State& state, SignatureScheme scheme) {
  const SigningKey key = bench_key(scheme);
  for (auto _ : state) benchmark::DoNotOptimize(public_key_from_seed(key));
}

void sign_digest(benchmark::State& state, SignatureScheme scheme) {
  const SigningKey key = bench_key(scheme);
  const Array32 digest = bench_digest();
  for (auto _ : state) benchmark::DoNotOptimize(sign(key, digest, "HGNU-QB-g9"));
}

void verify(benchmark::State& state, SignatureScheme scheme) {
  const SigningKey key = bench_key(scheme);
  const PublicKey pk = public_key_from_seed(key);
  const Array32 digest = bench_digest();
  const Bytes sig = sign(key, digest, "HGNU-QB-g9");
  for (auto _ : state) {
    const bool ok = verify_signature(pk, sig, digest, "HGNU-QB-g9");
    if (!ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
}

}  // namespace

BENCHMARK_CAPTURE(keygen, 65, SignatureScheme::ML_DSA_65)->Name("mldsa65.keygen.native")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sign_digest, 65, SignatureScheme::ML_DSA_65)
    ->Name("mldsa65.sign.native")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(verify, 65, SignatureScheme::ML_DSA_65)->Name("mldsa65.verify.native")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(keygen, 87, SignatureScheme::ML_DSA_87)->Name("mldsa87.keygen.native")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sign_digest, 87, SignatureScheme::ML_DSA_87)
    ->Name("mldsa87.sign.native")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(verify, 87, SignatureScheme::ML_DSA_87)->Name("mldsa87.verify.native")->Unit(benchmark::kMillisecond);
