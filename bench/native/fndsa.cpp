// FN-DSA-512: key generation from a seed, signing as the signer does it
// (key generation + signing), verification.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/fndsa.hpp"

using namespace corvane;

namespace {

void next_seed(std::uint8_t seed[32]) {
  for (int i = 0; i < 32 && ++seed[i] == 0; ++i) {
  }
}

void BM_keygen(benchmark::State& st) {
  std::uint8_t seed[32] = {7}, pk[fndsa::kPublicKeyBytes];
  for (auto _ : st) {
    fndsa::public_key_from_seed(seed, pk);
    benchmark::DoNotOptimize(pk);
    next_seed(seed);
  }
}

void BM_sign(benchmark::State& st) {
  std::uint8_t seed[32] = {9}, msg[32] = {1}, nonce[fndsa::kNonceBytes] = {2};
  std::uint8_t sig[fndsa::kSignatureBytes];
  const std::uint8_t ctx[] = {'H', 'G', 'N', 'U', '-', 'Q', 'B', '-', 'g', '9'};
  for (auto _ : st) {
    fndsa::sign(seed, msg, ctx, nonce, sig);
    benchmark::DoNotOptimize(sig);
    next_seed(seed);
  }
}

void BM_verify(benchmark::State& st) {
  std::uint8_t seed[32] = {11}, msg[32] = {1}, nonce[fndsa::kNonceBytes] = {2};
  std::uint8_t pk[fndsa::kPublicKeyBytes], sig[fndsa::kSignatureBytes];
  const std::uint8_t ctx[] = {'H', 'G', 'N', 'U', '-', 'Q', 'B', '-', 'g', '9'};
  fndsa::public_key_from_seed(seed, pk);
  fndsa::sign(seed, msg, ctx, nonce, sig);
  bool ok = true;
  for (auto _ : st) {
    ok &= fndsa::verify(pk, msg, ctx, sig);
    benchmark::DoNotOptimize(ok);
  }
  if (!ok) st.SkipWithError("signature did not verify");
}

}  // namespace

BENCHMARK(BM_keygen)->Name("fndsa512.keygen.native")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sign)->Name("fndsa512.sign.native")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_verify)->Name("fndsa512.verify.native")->Unit(benchmark::kMicrosecond);
