// The hosted signer over its plain link to the test store node on this
// machine: the time from the start command to "connected", and commitment
// rounds (sign the peer's commitment, then check the peer's signatures on
// ours) spread over 10 channels.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "channels/commitment.hpp"
#include "channels/keys.hpp"
#include "channels/signing.hpp"
#include "core/hd.hpp"
#include "signer/commands.hpp"
#include "signer/request.hpp"
#include "signer/response.hpp"
#include "signer/session.hpp"
#include "storenode/store_node.hpp"

namespace {

using namespace corvane;
using namespace corvane::signer;

const std::string kSeedHex(64, '5');
constexpr std::uint32_t kMagic = 0xFF4A7EA7u;

struct Rig {
  std::filesystem::path dir;
  Runtime runtime{2, 8};
  CommandEnv env;
  storenode::StoreNode node;

  Rig() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    auto services = std::make_shared<SignerServices>();
    services->runtime = &runtime;
    services->timeline = std::make_shared<SteadyTimeline>(runtime.io());
    services->clock = system_unix_seconds;
    env.services = services;
    env.signers = std::make_shared<Signers>();
    env.spawn = [](std::function<void()> task) { task(); };
    env.data_dir = [d = dir]() -> Expected<std::filesystem::path, std::string> { return d; };
    auto key = hosted_signer_key(kSeedHex);
    node.expect_signer_key(*decode_hex_strict(key->substr(1, key->size() - 2)));
  }
  ~Rig() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string id() const { return node.node_id_hex(); }
  void start() {
    std::optional<CommandAnswer> answer;
    invoke_handler(
        "hosted_signer_start", Json{{"nodeId", id()}, {"signerUrl", node.url()}, {"seedHex", kSeedHex}},
        [&](CommandAnswer a) { answer = std::move(a); }, env);
  }
  bool connected() { return env.signers->status(id()).find("\"connected\"") != std::string::npos; }
  void stop() { env.signers->stop(id()); }
};

void start_to_connected(benchmark::State& state) {
  Rig rig;
  std::size_t accepted = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    rig.start();
    while (!rig.connected()) std::this_thread::yield();
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    if (!rig.node.wait_accepted(++accepted)) state.SkipWithError("not accepted");
    rig.stop();
  }
}

SignerResponse ask(storenode::StoreNode& node, const SignerRequest& r) {
  auto reply = node.request(*encode_request(r));
  if (!reply) return response::Rejected{"bench", reply.error()};
  auto decoded = decode_response(*reply);
  return decoded ? *decoded : SignerResponse(response::Rejected{"bench", "undecodable"});
}

void commitment_rounds_10_channels(benchmark::State& state) {
  Rig rig;
  rig.start();
  if (!rig.node.wait_accepted(1)) {
    state.SkipWithError("not accepted");
    return;
  }
  const SignerKeys peer(*HdKey::master(Bytes(32, 0x77)));
  const SignerKeys own(*HdKey::master(*decode_hex_strict(kSeedHex)));
  struct Channel {
    ChannelSetup setup;
    std::vector<Bytes> peer_sigs;
  };
  std::vector<Channel> channels;
  const CommitmentState opening{0, {600'000, 400'000}, {}};
  for (std::uint32_t c = 0; c < 10; ++c) {
    Channel ch;
    ch.setup.network_magic = kMagic;
    ch.setup.value = 1'020'000;
    ch.setup.funding_outpoint = OutPoint{Array32{0xf1}, c};
    ch.setup.keys[0] = *channel_public_keys(own, c);
    ch.setup.keys[1] = *channel_public_keys(peer, c);
    ch.setup.side1_opening_balance = 400'000;
    ch.setup.delays = {144, 72};
    const Array32 our_point = commitment_point(channel_keys(own, c)->shachain_seed, 0);
    auto ours = build_commitment(ch.setup, Role::Side0, opening, our_point);
    if (!ours) {
      state.SkipWithError("build refused");
      return;
    }
    ch.peer_sigs = sign_all_inputs(*ours, kMagic, channel_keys(peer, c)->funding_key());
    channels.push_back(std::move(ch));
  }
  const Array32 their_point{9};
  std::uint32_t next = 0;
  for (auto _ : state) {
    const std::uint32_t c = next++ % 10;
    auto sigs =
        ask(rig.node, request::SignCounterpartyCommitment{c, channels[c].setup, Role::Side0, opening, their_point});
    auto checked = ask(rig.node, request::ValidateCommitmentSignatures{c, channels[c].setup, Role::Side0, opening,
                                                                       channels[c].peer_sigs});
    if (!std::holds_alternative<response::Signatures>(sigs) || !std::holds_alternative<response::Ok>(checked)) {
      const auto* r = std::get_if<response::Rejected>(std::holds_alternative<response::Ok>(checked) ? &sigs : &checked);
      state.SkipWithError(r ? (r->code + ": " + r->message).c_str() : "round refused");
      break;
    }
  }
  state.counters["rounds_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  rig.stop();
}

}  // namespace

BENCHMARK(start_to_connected)
    ->Name("signer.link_start_to_connected.native")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(commitment_rounds_10_channels)
    ->Name("signer.link_commitment_round_10ch.native")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
