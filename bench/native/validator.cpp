// One commitment round of the channel validator as a node drives it with 30
// HTLCs pending: sign the peer's commitment at the next state, then accept
// the peer's signatures on ours at that state. Both go through the rules and
// store the record, announced to a sink that only raises a flag.
#include <benchmark/benchmark.h>

#include <atomic>

#include "channels/commitment_requests.hpp"
#include "channels/keys.hpp"
#include "channels/signing.hpp"
#include "channels/validator.hpp"

namespace {

using namespace corvane;

constexpr std::uint32_t kChannel = 7;

HdKey master_of(std::uint8_t salt) {
  Bytes seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 3 + salt);
  return *HdKey::master(seed);
}

CommitmentState state_with_htlcs(std::uint64_t number, std::size_t n) {
  CommitmentState st;
  st.number = number;
  st.balances = {40'000'000, 50'000'000};
  for (std::size_t i = 0; i < n; ++i) {
    Array32 hash{};
    hash[0] = static_cast<std::uint8_t>(i);
    const Role offerer = i % 2 ? Role::Side1 : Role::Side0;
    const std::uint64_t amount = 100'000 + i;
    st.balances[static_cast<std::size_t>(offerer)] -= amount;
    st.htlcs.push_back(Htlc{i, offerer, amount, hash, 800'000 + static_cast<std::uint32_t>(i)});
  }
  return st;
}

void commitment_round_30(benchmark::State& state) {
  std::atomic<bool> dirty{false};
  ValidatorConfig config;
  config.address_lookahead = 0;
  Validator validator(config, std::make_unique<SignerKeys>(master_of(1)),
                      [&](const std::vector<SignerRecord>&) { dirty = true; });
  SignerKeys peer(master_of(2));

  ChannelSetup setup;
  setup.network_magic = 0xFF4A7EA7u;
  setup.value = 90'020'000;
  setup.funding_outpoint.txid.fill(0x11);
  setup.keys[0] = *channel_public_keys(validator.keys(), kChannel);
  setup.keys[1] = *channel_public_keys(peer, kChannel);
  setup.delays = {144, 144};

  // Stored at state 999 with its 30 HTLCs; the round moves it to 1000, every
  // HTLC carried over.
  ChannelRecord stored;
  stored.setup = setup;
  stored.state = state_with_htlcs(999, 30);
  stored.previous_state = state_with_htlcs(998, 30);
  stored.holder_countersigned = stored.previous_state;
  const CommitmentState next = state_with_htlcs(1000, 30);
  const Array32 their_point = commitment_point(channel_keys(peer, kChannel)->shachain_seed, next.number);
  const Array32 our_point = commitment_point(channel_keys(validator.keys(), kChannel)->shachain_seed, next.number);
  auto ours = build_commitment(setup, Role::Side0, next, our_point);
  if (!ours) {
    state.SkipWithError("build refused");
    return;
  }
  const std::vector<Bytes> peer_sigs =
      sign_all_inputs(*ours, setup.network_magic, channel_keys(peer, kChannel)->funding_key());

  for (auto _ : state) {
    state.PauseTiming();
    {
      auto locked = validator.lock();
      locked.state().channels.insert_or_assign(kChannel, stored);
    }
    state.ResumeTiming();
    auto sigs = sign_counterparty_commitment(validator, kChannel, setup, Role::Side0, next, their_point);
    auto checked = validate_commitment_signatures(validator, kChannel, setup, Role::Side0, next, peer_sigs);
    if (!sigs || !checked) state.SkipWithError("round refused");
    benchmark::DoNotOptimize(sigs);
  }
}

}  // namespace

BENCHMARK(commitment_round_30)->Name("channels.validator_round_30htlc.native")->Unit(benchmark::kMillisecond);
