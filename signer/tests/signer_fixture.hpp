#pragma once
// An opened Signer in a temporary directory with an injected clock, nonce
// source and log, approvals signed as the wallet signs them, and a link
// queue that remembers the frames it was given.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/hd.hpp"
#include "core/mldsa.hpp"
#include "signer/approvals.hpp"
#include "signer/frames.hpp"
#include "signer/records_file.hpp"
#include "signer/signer.hpp"

namespace signer_fixture {

using namespace corvane;
using namespace corvane::signer;

inline constexpr std::uint64_t kNow = 1'800'000'000;

inline Bytes test_seed(std::uint8_t fill = 0x5e) { return Bytes(32, fill); }

struct TempDir {
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-signer-XXXXXX").string();
    if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
    path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// An approval as the wallet's signApproval makes it: the 66 bytes and an
// ML-DSA-65 signature over them with the approval key of the seed.
inline Bytes sign_approval_bytes(ByteView seed, ByteView approval, std::string_view context = kApprovalContext) {
  auto master = HdKey::master(seed);
  auto node = derive_path(*master, "m/9000'/2'/1'");
  Bytes signature(mldsa::MlDsa65::signature_bytes);
  const std::uint8_t rnd[mldsa::kRandomBytes] = {7};
  mldsa::sign<mldsa::MlDsa65>(node->key.data(), approval,
                              ByteView(reinterpret_cast<const std::uint8_t*>(context.data()), context.size()), rnd,
                              signature.data());
  return signature;
}

inline Approval payment(std::uint8_t hash, std::uint64_t max, std::uint64_t expires_at, std::uint8_t nonce) {
  Approval a;
  a.kind = ApprovalKind::Payment;
  a.subject.fill(hash);
  a.amount = max;
  a.expires_at = expires_at;
  a.nonce.fill(nonce);
  return a;
}

inline Approval spend(const Array32& asset, std::uint64_t amount, std::uint64_t expires_at, std::uint8_t nonce) {
  Approval a;
  a.kind = ApprovalKind::Spend;
  a.subject = asset;
  a.amount = amount;
  a.expires_at = expires_at;
  a.nonce.fill(nonce);
  return a;
}

// The largest channel record the rules let in: ten keys of the largest
// scheme (the signer's own are smaller), and three states of the most HTLCs.
inline ChannelRecord largest_channel_record() {
  ChannelRecord r;
  const std::size_t key_bytes = scheme_info(SignatureScheme::ML_DSA_87).public_key_bytes;
  for (auto& side : r.setup.keys)
    for (PublicKey* k :
         {&side.funding_key, &side.payment_key, &side.delayed_key, &side.revocation_key, &side.anchor_key})
      *k = PublicKey{SignatureScheme::ML_DSA_87, Bytes(key_bytes, 0x42)};
  r.setup.reserve_outpoint = OutPoint{};
  CommitmentState state{UINT64_MAX, {UINT64_MAX, UINT64_MAX}, {}};
  for (std::uint64_t i = 0; i < kMaxHtlcs; ++i)
    state.htlcs.push_back(Htlc{UINT64_MAX - i, Role::Side1, UINT64_MAX, Array32{}, UINT32_MAX});
  r.state = r.previous_state.emplace(state);
  r.holder_countersigned = state;
  // The rules keep revocation hashes of the latest two numbers only.
  r.counterparty_revocation_hashes = {{UINT64_MAX - 1, Array32{}}, {UINT64_MAX, Array32{}}};
  r.next_holder_revocation = UINT64_MAX;
  r.holder_signed = UINT64_MAX;
  r.countersigned_funding = ChannelRecord::Funding{};
  return r;
}

struct FrameLog {
  std::mutex mu;
  std::vector<LinkFrame> frames;
  bool closed = false;
  FrameSender sender() {
    return [this](LinkFrame f) {
      std::lock_guard lock(mu);
      if (closed) return false;
      frames.push_back(std::move(f));
      return true;
    };
  }
};

struct SignerFixture {
  explicit SignerFixture(ValidatorConfig config = quick_config(), Bytes seed_bytes = test_seed())
      : seed(std::move(seed_bytes)), config(config) {
    reopen();
  }

  static ValidatorConfig quick_config() {
    ValidatorConfig c;
    c.address_lookahead = 0;  // wallet locks cost key generations; few tests need them
    return c;
  }

  SignerEnv env() {
    SignerEnv e;
    e.clock = [this] { return now.load(); };
    e.random = [this](std::span<std::uint8_t> out) {
      for (auto& b : out) b = static_cast<std::uint8_t>(nonce_byte.fetch_add(1));
    };
    e.log = [this](std::string_view line) {
      std::lock_guard lock(log_mu);
      log.emplace_back(line);
    };
    return e;
  }

  // A new Signer of the same node: nothing in memory carries over.
  void reopen() {
    signer.reset();
    auto opened = Signer::open(seed, dir.path / kRecordsFileName, config, env());
    ASSERT_TRUE(opened) << opened.error();
    signer = *opened;
  }

  std::filesystem::path records_path() const { return dir.path / kRecordsFileName; }
  std::filesystem::path journal_path() const { return dir.path / "signer-state.journal"; }
  // The records as the next opening will read them: the file and its journal.
  std::vector<SignerRecord> saved_records() const {
    auto on_disk = read_records_files(records_path());
    EXPECT_TRUE(on_disk) << on_disk.error();
    return on_disk ? on_disk->records : std::vector<SignerRecord>{};
  }

  SignerResponse approve(const Approval& a) {
    const Bytes bytes = encode_approval(a);
    return process_approval(*signer, bytes, sign_approval_bytes(seed, bytes));
  }

  ValidatorState snapshot() {
    auto locked = signer->validator().lock();
    return locked.state();
  }

  std::uint64_t version(const std::string& key) {
    auto locked = signer->validator().lock();
    auto it = locked.state().record_versions.find(key);
    return it == locked.state().record_versions.end() ? 0 : it->second;
  }

  TempDir dir;
  Bytes seed;
  ValidatorConfig config;
  std::atomic<std::uint64_t> now{kNow};
  std::atomic<std::uint8_t> nonce_byte{0};
  std::mutex log_mu;
  std::vector<std::string> log;
  std::shared_ptr<Signer> signer;
};

inline response::Rejected rejected(const std::string& code, const std::string& message) {
  return response::Rejected{code, message};
}

}  // namespace signer_fixture
