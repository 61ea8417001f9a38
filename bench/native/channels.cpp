// Channel keys and commitments as the signer serves them: public-key
// requests for a channel seen before (warm) or new (cold), and building and
// signing the signer's own commitment with 30 HTLCs.
#include <benchmark/benchmark.h>

#include "channels/commitment.hpp"
#include "channels/keys.hpp"
#include "channels/signing.hpp"

namespace {

using namespace corvane;

HdKey bench_master() {
  Bytes seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 3 + 1);
  return *HdKey::master(seed);
}

void public_keys_cold(benchmark::State& state) {
  SignerKeys keys(bench_master());
  std::uint32_t channel = 0;
  for (auto _ : state) {
    auto pub = channel_public_keys(keys, channel++);
    if (!pub) state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(pub);
  }
}

void public_keys_warm(benchmark::State& state) {
  SignerKeys keys(bench_master());
  if (!channel_public_keys(keys, 5)) state.SkipWithError("derivation failed");
  for (auto _ : state) {
    auto pub = channel_public_keys(keys, 5);
    benchmark::DoNotOptimize(pub);
  }
}

ChannelSetup setup_with_peer(const SignerKeys& keys, std::uint32_t channel) {
  ChannelSetup s;
  s.network_magic = 0xFF4A7EA7u;
  s.value = 100'000'000;
  s.funding_outpoint.txid.fill(0x11);
  s.keys[0] = *channel_public_keys(keys, channel);
  s.keys[1] = *channel_public_keys(keys, channel + 1);  // any other valid keys stand in for the peer's
  s.delays = {144, 144};
  return s;
}

CommitmentState state_with_htlcs(std::size_t n) {
  CommitmentState st;
  st.number = 1000;
  st.balances = {40'000'000, 50'000'000};
  for (std::size_t i = 0; i < n; ++i) {
    Array32 hash{};
    hash[0] = static_cast<std::uint8_t>(i);
    st.htlcs.push_back(
        Htlc{i, i % 2 ? Role::Side1 : Role::Side0, 100'000 + i, hash, 800'000 + static_cast<std::uint32_t>(i)});
  }
  return st;
}

void build_and_sign_30(benchmark::State& state) {
  SignerKeys keys(bench_master());
  const ChannelSetup setup = setup_with_peer(keys, 7);
  const CommitmentState st = state_with_htlcs(30);
  for (auto _ : state) {
    auto sigs = build_and_sign_holder_commitment(keys, 7, setup, Role::Side0, st);
    if (!sigs) state.SkipWithError("build refused");
    benchmark::DoNotOptimize(sigs);
  }
}

void build_30(benchmark::State& state) {
  SignerKeys keys(bench_master());
  const ChannelSetup setup = setup_with_peer(keys, 7);
  const CommitmentState st = state_with_htlcs(30);
  const Array32 h{};
  for (auto _ : state) {
    auto built = build_commitment(setup, Role::Side0, st, h);
    if (!built) state.SkipWithError("build refused");
    benchmark::DoNotOptimize(built);
  }
}

}  // namespace

BENCHMARK(public_keys_cold)->Name("channels.channel_public_keys.cold.native")->Unit(benchmark::kMicrosecond);
BENCHMARK(public_keys_warm)->Name("channels.channel_public_keys.warm.native")->Unit(benchmark::kMicrosecond);
BENCHMARK(build_and_sign_30)->Name("channels.build_sign_commitment_30htlc.native")->Unit(benchmark::kMillisecond);
BENCHMARK(build_30)->Name("channels.build_commitment_30htlc.native")->Unit(benchmark::kMillisecond);
