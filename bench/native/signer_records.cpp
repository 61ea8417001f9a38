// The hosted signer's cost per request as its channels grow: one signing
// request (the peer's commitment, signed, stored, saved and sealed into a
// backup) with 10, 100 and the cap's number of channels, and the records save
// of one changed channel beside a rewrite of every record, which is what
// each change cost when the whole file was written.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "channels/keys.hpp"
#include "core/hd.hpp"
#include "signer/dispatch.hpp"
#include "signer/records_file.hpp"
#include "signer/request.hpp"
#include "signer/response.hpp"
#include "signer/signer.hpp"

namespace {

using namespace corvane;
using namespace corvane::signer;

constexpr std::uint32_t kMagic = 0xFF4A7EA7u;
const CommitmentState kOpening{0, {600'000, 400'000}, {}};

struct SignerRig {
  std::filesystem::path dir;
  Bytes seed = Bytes(32, 0x55);
  SignerKeys peer{*HdKey::master(Bytes(32, 0x77))};
  std::shared_ptr<Signer> signer;

  // A signer as the start opens it, with `channels` opened by requests.
  explicit SignerRig(std::uint32_t channels) {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    signer = *Signer::open(seed, dir / kRecordsFileName, ValidatorConfig{});
    for (std::uint32_t c = 0; c < channels; ++c)
      if (!dispatch_request(*signer, open_channel(c)).backup) std::abort();
  }
  ~SignerRig() {
    signer.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  Bytes open_channel(std::uint32_t c) const {
    ChannelSetup s;
    s.network_magic = kMagic;
    s.value = 1'020'000;
    s.funding_outpoint = OutPoint{Array32{0xf1}, c};
    s.keys[0] = *channel_public_keys(signer->validator().keys(), c);
    s.keys[1] = *channel_public_keys(peer, c);
    s.side1_opening_balance = 400'000;
    s.delays = {144, 72};
    return *encode_request(request::SignCounterpartyCommitment{c, s, Role::Side0, kOpening, Array32{9}});
  }
};

void signing_request(benchmark::State& state) {
  const auto channels = static_cast<std::uint32_t>(state.range(0));
  SignerRig rig(channels);
  std::vector<Bytes> requests;
  for (std::uint32_t c = 0; c < channels; ++c) requests.push_back(rig.open_channel(c));
  std::size_t next = 0;
  for (auto _ : state) {
    const DispatchResult d = dispatch_request(*rig.signer, requests[next++ % channels]);
    if (!d.backup) {
      state.SkipWithError("no backup");
      break;
    }
  }
}

void touch_channel(Signer& signer, std::uint32_t c) {
  auto locked = signer.validator().lock();
  locked.touch_records({channel_record_key(c)});
}

void save_per_change(benchmark::State& state) {
  SignerRig rig(static_cast<std::uint32_t>(state.range(0)));
  std::uint32_t next = 0;
  for (auto _ : state) {
    touch_channel(*rig.signer, next++ % static_cast<std::uint32_t>(state.range(0)));
    if (!save_records(*rig.signer)) state.SkipWithError("save failed");
  }
}

void rewrite_whole_per_change(benchmark::State& state) {
  SignerRig rig(static_cast<std::uint32_t>(state.range(0)));
  const auto other = rig.dir / "whole.bin";
  std::uint32_t next = 0;
  for (auto _ : state) {
    touch_channel(*rig.signer, next++ % static_cast<std::uint32_t>(state.range(0)));
    std::vector<SignerRecord> records;
    {
      auto locked = rig.signer->validator().lock();
      for (const auto& entry : locked.state().channels)
        records.push_back(*locked.channel_record(channel_record_key(entry.first)));
      records.push_back(*locked.channel_record(kApprovalsRecordKey));
    }
    if (!replace_file(other, encode_records(std::move(records)))) state.SkipWithError("write failed");
  }
}

}  // namespace

BENCHMARK(signing_request)
    ->Name("signer.request_with_channels")
    ->Arg(10)
    ->Arg(100)
    ->Arg(kMaxChannels)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(save_per_change)
    ->Name("signer.records_save_per_change")
    ->Arg(kMaxChannels)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(rewrite_whole_per_change)
    ->Name("signer.records_rewrite_whole_per_change")
    ->Arg(kMaxChannels)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
