#include "signer/dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "channels/commitment.hpp"
#include "channels/keys.hpp"
#include "channels/signing.hpp"
#include "core/hd.hpp"
#include "core/lock.hpp"
#include "signer/request.hpp"
#include "signer_fixture.hpp"

using namespace signer_fixture;

namespace {

constexpr std::uint32_t kChannel = 4;
constexpr std::uint32_t kUnderivable = 0x80000000u;
constexpr std::uint32_t kMagic = 0xFF4A7EA7u;
const std::string kIndexMessage = "decode: index must be < 2^31 (all derivation is hardened)";

const SignerKeys& peer_keys() {
  static SignerKeys keys(*HdKey::master(Bytes(32, 0x77)));
  return keys;
}

Bytes body_of(const SignerRequest& r) {
  auto bytes = encode_request(r);
  EXPECT_TRUE(bytes) << bytes.error();
  return *bytes;
}

SignerResponse reply_of(const DispatchResult& d) {
  auto r = decode_response(d.reply);
  EXPECT_TRUE(r) << r.error();
  return *r;
}

struct DispatchFixture : SignerFixture {
  ChannelSetup setup(std::uint32_t channel = kChannel) {
    ChannelSetup s;
    s.network_magic = kMagic;
    s.value = 1'020'000;
    s.funding_outpoint = OutPoint{Array32{0xf1}, 1};
    s.keys[0] = *channel_public_keys(signer->validator().keys(), channel);
    s.keys[1] = *channel_public_keys(peer_keys(), channel);
    s.side1_opening_balance = 400'000;
    s.delays = {144, 72};
    return s;
  }
  static CommitmentState opening() { return CommitmentState{0, {600'000, 400'000}, {}}; }

  Bytes open_channel(std::uint32_t channel = kChannel) {
    return body_of(request::SignCounterpartyCommitment{channel, setup(channel), Role::Side0, opening(), Array32{9}});
  }
  DispatchResult run(const Bytes& body) { return dispatch_request(*signer, body); }
  DispatchResult run(const SignerRequest& r) { return run(body_of(r)); }
};

std::string undecodable(const std::string& message) { return "undecodable request: decode: " + message; }

TEST(Dispatch, RefusalsTable) {
  DispatchFixture f;
  const ChannelSetup s = f.setup();
  Bytes bad_kind =
      body_of(request::SignFundingSpend{kChannel, s, FundingSpendKind::MutualClose, Transaction{}, {}, {}});
  {
    Bytes setup_bytes;
    encode_channel_setup(setup_bytes, s);
    bad_kind[1 + 4 + setup_bytes.size()] = 2;
  }
  Bytes trailing = body_of(request::GetCommitmentPoint{kChannel, 1});
  trailing.push_back(0);
  const std::vector<KeyRef> sixteen(16, KeyRef{KeyRef::WalletKey{0, 0}});
  const struct {
    const char* name;
    Bytes body;
    response::Rejected refusal;
  } rows[] = {
      {"an empty body", {}, rejected("signer-error", undecodable("truncated: need 1 bytes at offset 0"))},
      {"tag 0", {0}, rejected("signer-error", undecodable("unknown signer request 0"))},
      {"tag 14", {14, 0, 0, 0, 0}, rejected("signer-error", undecodable("unknown signer request 14"))},
      {"a funding spend of kind 2", bad_kind, rejected("signer-error", undecodable("bad funding spend"))},
      {"one byte too many", trailing, rejected("signer-error", undecodable("trailing bytes in signer request"))},
      {"public keys of an underivable channel", body_of(request::GetChannelPublicKeys{kUnderivable}),
       rejected("signer-error", kIndexMessage)},
      {"a point of an underivable channel", body_of(request::GetCommitmentPoint{kUnderivable, 0}),
       rejected("signer-error", kIndexMessage)},
      {"gossip of an underivable channel", body_of(request::SignGossip{kUnderivable, Array32{1}}),
       rejected("signer-error", kIndexMessage)},
      {"an underivable wallet lock", body_of(request::GetWalletLock{kUnderivable, 0}),
       rejected("signer-error", kIndexMessage)},
      {"an underivable wallet key", body_of(request::GetPublicKey{KeyRef{KeyRef::WalletKey{0, kUnderivable}}}),
       rejected("signer-error", kIndexMessage)},
      {"broadcast of a channel the signer has no record of",
       body_of(request::SignHolderCommitment{kChannel, s, Role::Side0, DispatchFixture::opening()}),
       rejected("policy-commitment-holder-unknown", "no record of this channel")},
      // 100 inputs of 16 keys would answer 1,600 signatures with their keys.
      {"an on-chain spend whose answer would not fit in one reply",
       body_of(request::SignOnchainSpend{Transaction{}, {}, kMagic, std::vector(100, sixteen)}),
       rejected("signer-error", "the answer would take 8428902 bytes, more than the 8388608 of one reply")},
      {"a funding spend whose answer would not fit in one reply",
       body_of(request::SignFundingSpend{
           kChannel, s, FundingSpendKind::MutualClose, Transaction{}, {}, std::vector<std::uint32_t>(2600, 0)}),
       rejected("signer-error", "the answer would take 8611204 bytes, more than the 8388608 of one reply")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const DispatchResult d = f.run(row.body);
    EXPECT_EQ(reply_of(d), SignerResponse(row.refusal));
    EXPECT_FALSE(d.backup);
  }
  // None of them left a record, and the signer still answers.
  EXPECT_FALSE(std::filesystem::exists(f.records_path()));
  EXPECT_TRUE(std::holds_alternative<response::Point>(reply_of(f.run(request::GetCommitmentPoint{kChannel, 1}))));
}

TEST(Dispatch, KeysPointsLocksAndGossip) {
  DispatchFixture f;
  const SignerKeys& keys = f.signer->validator().keys();
  EXPECT_EQ(reply_of(f.run(request::GetChannelPublicKeys{kChannel})),
            SignerResponse(response::Keys{*channel_public_keys(keys, kChannel)}));

  const SignerResponse point = reply_of(f.run(request::GetCommitmentPoint{kChannel, 5}));
  EXPECT_EQ(point, SignerResponse(response::Point{commitment_point(channel_keys(keys, kChannel)->shachain_seed, 5)}));
  EXPECT_EQ(reply_of(f.run(request::GetCommitmentPoint{kChannel, 5 + (1ull << 48)})), point);

  // The first receive key of the seed the signer was opened with.
  const auto first = derive_wallet_key(WalletKeyRoot{SignatureScheme::ML_DSA_65, *HdKey::master(f.seed)}, 0, 0);
  EXPECT_EQ(reply_of(f.run(request::GetWalletLock{0, 0})),
            SignerResponse(response::WalletLock{pubkey_hash_lock(public_key_from_seed(*first))}));
  EXPECT_EQ(reply_of(f.run(request::GetPublicKey{KeyRef{KeyRef::WalletKey{0, 0}}})),
            SignerResponse(response::Bytes{encode_public_key(public_key_from_seed(*first))}));

  const Array32 digest{0xd1, 0xd2};
  const auto gossip = std::get<response::Bytes>(reply_of(f.run(request::SignGossip{kChannel, digest})));
  const PublicKey funding = channel_public_keys(keys, kChannel)->funding_key;
  EXPECT_TRUE(verify_signature(funding, gossip.bytes, digest, kGossipContext));
  EXPECT_FALSE(verify_signature(funding, gossip.bytes, digest, kInputSigningContext));
}

TEST(Dispatch, AChangeIsSavedAndBackedUp) {
  DispatchFixture f;
  const DispatchResult d = f.run(f.open_channel());
  const auto sigs = std::get<response::Signatures>(reply_of(d));
  EXPECT_EQ(sigs.signatures.size(), 1u);
  ASSERT_TRUE(d.backup);
  EXPECT_EQ(d.backup->generation, 1u);
  auto opened = open_sealed(f.signer->backup_key(), 1, d.backup->sealed);
  ASSERT_TRUE(opened);
  std::ifstream in(f.records_path(), std::ios::binary);
  EXPECT_EQ(*opened, Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));

  // A refused request saves nothing and sends no backup.
  const DispatchResult refused =
      f.run(request::SignHolderCommitment{kChannel, f.setup(), Role::Side0, DispatchFixture::opening()});
  EXPECT_EQ(std::get<response::Rejected>(reply_of(refused)).code, "policy-commitment-holder-not-revoked");
  EXPECT_FALSE(refused.backup);

  // An approval's change travels in the next request's backup.
  ASSERT_EQ(f.approve(payment(0x31, 5, kNow + 30, 1)), SignerResponse(response::Ok{}));
  const DispatchResult next = f.run(request::SignCounterpartyCommitment{
      kChannel + 1, f.setup(kChannel + 1), Role::Side0, DispatchFixture::opening(), Array32{3}});
  ASSERT_TRUE(next.backup);
  EXPECT_EQ(next.backup->generation, 4u);  // chan/4, approvals, nonces, chan/5
}

TEST(Dispatch, AFailedSaveReplacesTheAnswer) {
  DispatchFixture f;
  std::filesystem::create_directories(f.dir.path / "signer-state.tmp" / "x");
  const DispatchResult d = f.run(f.open_channel());
  EXPECT_EQ(reply_of(d), SignerResponse(rejected("signer-error", "the signer could not save its records")));
  EXPECT_FALSE(d.backup);
  // The change stays in memory and reaches the file with the next save.
  EXPECT_EQ(f.snapshot().channels.size(), 1u);
  std::filesystem::remove_all(f.dir.path / "signer-state.tmp");
  EXPECT_TRUE(f.run(request::GetCommitmentPoint{kChannel, 0}).backup);
}

TEST(Dispatch, OnchainSpendAnswersKeysWithSignatures) {
  DispatchFixture f;
  TransactionBody body;
  body.inputs = {TxInput{OutPoint{Array32{1}, 0}}};
  const Transaction tx{body, {{}}};
  const std::vector<TxOutput> spent{TxOutput{NATIVE_ASSET, 5'000, Lock{}}};
  const KeyRef key{KeyRef::WalletKey{1, 2}};
  const auto answer =
      std::get<response::KeySignatures>(reply_of(f.run(request::SignOnchainSpend{tx, spent, kMagic, {{key}}})));
  ASSERT_EQ(answer.inputs.size(), 1u);
  ASSERT_EQ(answer.inputs[0].size(), 1u);
  EXPECT_EQ(encode_public_key(answer.inputs[0][0].key), *resolve_key_ref(f.signer->validator().keys(), key));
}

TEST(HandleRequest, ReplyThenBackupAndNothingOnceTheLinkIsGone) {
  DispatchFixture f;
  FrameLog link;
  handle_request(f.signer, link.sender(), 41, f.open_channel());
  ASSERT_EQ(link.frames.size(), 2u);
  EXPECT_EQ(std::get<frame::Reply>(link.frames[0]).id, 41u);
  EXPECT_EQ(std::get<frame::Backup>(link.frames[1]).generation, 1u);

  FrameLog gone;
  gone.closed = true;
  handle_request(f.signer, gone.sender(), 42, f.open_channel(kChannel + 1));
  EXPECT_TRUE(gone.frames.empty());
  EXPECT_EQ(f.snapshot().channels.size(), 2u);
  EXPECT_EQ(f.saved_records().size(), 3u);  // approvals and both channels
}

TEST(HandleRequest, ConcurrentChangesEndInOneBackupHoldingBoth) {
  DispatchFixture f;
  const Bytes first = f.open_channel(10), second = f.open_channel(11);
  FrameLog link;
  std::thread a([&] { handle_request(f.signer, link.sender(), 1, first); });
  std::thread b([&] { handle_request(f.signer, link.sender(), 2, second); });
  a.join();
  b.join();
  std::vector<frame::Backup> backups;
  int replies = 0;
  for (const LinkFrame& frame : link.frames) {
    if (const auto* bk = std::get_if<frame::Backup>(&frame)) backups.push_back(*bk);
    if (std::holds_alternative<frame::Reply>(frame)) ++replies;
  }
  EXPECT_EQ(replies, 2);
  ASSERT_GE(backups.size(), 1u);
  ASSERT_LE(backups.size(), 2u);
  const auto last = std::max_element(backups.begin(), backups.end(),
                                     [](const auto& x, const auto& y) { return x.generation < y.generation; });
  EXPECT_EQ(last->generation, 2u);
  auto opened = open_sealed(f.signer->backup_key(), last->generation, last->sealed);
  ASSERT_TRUE(opened);
  auto records = decode_records(*opened);
  ASSERT_TRUE(records);
  std::vector<std::string> keys;
  for (const auto& r : *records) keys.push_back(r.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"approvals", "chan/10", "chan/11"}));
}

}  // namespace
