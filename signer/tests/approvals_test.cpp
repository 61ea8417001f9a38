#include "signer/approvals.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "signer/records_file.hpp"
#include "signer_fixture.hpp"
#include "vectors.hpp"

using namespace signer_fixture;

namespace {

const Array32 kAsset = [] {
  Array32 a;
  a.fill(0x44);
  return a;
}();

std::string describe(const SignerResponse& r) {
  if (const auto* rej = std::get_if<response::Rejected>(&r)) return rej->code + ": " + rej->message;
  return "tag " + std::to_string(response_tag(r));
}

TEST(Approvals, Table) {
  struct Row {
    const char* name;
    std::function<Bytes()> bytes;  // the approval as relayed
    bool good_signature;           // signed with the seed's approval key over those bytes
    std::optional<response::Rejected> refusal;
  };
  auto of = [](Approval a) { return [a] { return encode_approval(a); }; };
  auto with_byte = [](Approval a, std::size_t at, std::uint8_t b) {
    return [=] {
      Bytes bytes = encode_approval(a);
      bytes[at] = b;
      return bytes;
    };
  };
  const Approval base = payment(0x11, 500, kNow + 600, 1);
  const Row rows[] = {
      {"expiring now", of(payment(0x11, 500, kNow, 2)), true, rejected("approval-expired", "the approval has expired")},
      {"expired long ago", of(payment(0x11, 500, 1, 3)), true,
       rejected("approval-expired", "the approval has expired")},
      {"expiring a second from now", of(payment(0x11, 500, kNow + 1, 4)), true, std::nullopt},
      {"living the longest allowed", of(payment(0x11, 500, kNow + 3600, 5)), true, std::nullopt},
      {"living a second too long", of(payment(0x11, 500, kNow + 3601, 6)), true,
       rejected("approval-too-long", "approvals live at most 3600 s")},
      {"a spend of an issued asset", of(spend(kAsset, 9, kNow + 60, 7)), true, std::nullopt},
      {"kind 3, signed", with_byte(base, 1, 3), true, rejected("approval-invalid", "decode: unknown approval kind")},
      {"kind 3, not signed", with_byte(base, 1, 3), false,
       rejected("approval-signature", "the approval is not signed with the merchant's key")},
      {"version 2, signed", with_byte(base, 0, 2), true,
       rejected("approval-invalid", "decode: unknown approval version")},
      {"65 bytes, signed",
       [=] {
         Bytes b = encode_approval(base);
         b.pop_back();
         return b;
       },
       true, rejected("approval-invalid", "decode: truncated: need 16 bytes at offset 50")},
      {"67 bytes, signed",
       [=] {
         Bytes b = encode_approval(base);
         b.push_back(0);
         return b;
       },
       true, rejected("approval-invalid", "decode: trailing bytes in approval")},
      {"empty, signed", [] { return Bytes{}; }, true,
       rejected("approval-invalid", "decode: truncated: need 1 bytes at offset 0")},
      {"1,024 bytes of garbage, not signed", [] { return Bytes(1024, 0xa7); }, false,
       rejected("approval-signature", "the approval is not signed with the merchant's key")},
      {"a good approval with a bad signature", of(base), false,
       rejected("approval-signature", "the approval is not signed with the merchant's key")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SignerFixture f;
    const Bytes bytes = row.bytes();
    Bytes signature = sign_approval_bytes(f.seed, bytes);
    if (!row.good_signature) signature[10] ^= 1;
    const ValidatorState before = f.snapshot();
    const SignerResponse reply = process_approval(*f.signer, bytes, signature);
    if (row.refusal) {
      EXPECT_EQ(reply, SignerResponse(*row.refusal)) << describe(reply);
      EXPECT_EQ(f.snapshot(), before);
      EXPECT_FALSE(std::filesystem::exists(f.records_path()));
      continue;
    }
    ASSERT_EQ(reply, SignerResponse(response::Ok{})) << describe(reply);
    const ValidatorState after = f.snapshot();
    const Approval a = *decode_approval(bytes);
    if (a.kind == ApprovalKind::Payment) {
      EXPECT_EQ(after.payment_approvals, (std::vector<PaymentApproval>{{a.subject, a.amount}}));
    } else {
      EXPECT_EQ(after.approved_amounts, (std::map<Array32, std::uint64_t>{{a.subject, a.amount}}));
    }
    EXPECT_EQ(after.used_nonces, (std::map<ApprovalNonce, std::uint64_t>{{a.nonce, a.expires_at}}));
    EXPECT_EQ(f.version("approvals"), 1u);
    // Saved at once: a new Signer of the node finds it in the file.
    f.reopen();
    EXPECT_EQ(f.snapshot(), after);
  }
}

TEST(Approvals, ApprovalsSignedByTheWebAppAreAccepted) {
  auto vectors = corvane::testing::load_vectors("approvals.json");
  for (const auto& c : vectors["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    SignerFixture f(SignerFixture::quick_config(), corvane::testing::hex_bytes(c["seed"]));
    f.now = std::stoull(c["now"].get<std::string>());
    const Bytes approval = corvane::testing::hex_bytes(c["approval"]);
    const Bytes signature = corvane::testing::hex_bytes(c["signature"]);
    EXPECT_EQ(process_approval(*f.signer, approval, signature), SignerResponse(response::Ok{}));
    const Approval a = *decode_approval(approval);
    EXPECT_EQ(a.expires_at, std::stoull(c["expires_at"].get<std::string>()));
    EXPECT_EQ(a.amount, std::stoull(c["amount"].get<std::string>()));
    EXPECT_EQ(process_approval(*f.signer, approval, signature),
              SignerResponse(rejected("approval-replayed", "this approval was used already")));
    // Another seed's signer does not take it.
    SignerFixture other(SignerFixture::quick_config(), test_seed(0x01));
    other.now = f.now.load();
    EXPECT_EQ(process_approval(*other.signer, approval, signature),
              SignerResponse(rejected("approval-signature", "the approval is not signed with the merchant's key")));
  }
}

TEST(Approvals, AmountsAddUpAndPaymentsQueueInOrder) {
  SignerFixture f;
  ASSERT_EQ(f.approve(spend(kAsset, 5, kNow + 10, 1)), SignerResponse(response::Ok{}));
  ASSERT_EQ(f.approve(spend(kAsset, 7, kNow + 10, 2)), SignerResponse(response::Ok{}));
  ASSERT_EQ(f.approve(payment(0x33, 1, kNow + 10, 3)), SignerResponse(response::Ok{}));
  ASSERT_EQ(f.approve(payment(0x33, 2, kNow + 10, 4)), SignerResponse(response::Ok{}));
  // A sum past 2^64 - 1 stays at the largest amount any output can carry.
  ASSERT_EQ(f.approve(spend(NATIVE_ASSET, UINT64_MAX - 1, kNow + 10, 5)), SignerResponse(response::Ok{}));
  ASSERT_EQ(f.approve(spend(NATIVE_ASSET, 9, kNow + 10, 6)), SignerResponse(response::Ok{}));
  const ValidatorState st = f.snapshot();
  EXPECT_EQ(st.approved_amounts, (std::map<Array32, std::uint64_t>{{NATIVE_ASSET, UINT64_MAX}, {kAsset, 12}}));
  Array32 hash;
  hash.fill(0x33);
  EXPECT_EQ(st.payment_approvals, (std::vector<PaymentApproval>{{hash, 1}, {hash, 2}}));
  EXPECT_EQ(f.version("approvals"), 6u);
}

TEST(Approvals, AReplayIsRefusedAfterARestartUntilTheApprovalExpires) {
  SignerFixture f;
  const Approval a = payment(0x21, 40, kNow + 100, 9);
  ASSERT_EQ(f.approve(a), SignerResponse(response::Ok{}));
  f.reopen();
  EXPECT_EQ(f.approve(a), SignerResponse(rejected("approval-replayed", "this approval was used already")));
  EXPECT_EQ(f.snapshot().payment_approvals.size(), 1u);
  // Once it has expired the copy fails its expiry test, and its nonce goes at
  // the next accepted approval.
  f.now = kNow + 100;
  EXPECT_EQ(f.approve(a), SignerResponse(rejected("approval-expired", "the approval has expired")));
  ASSERT_EQ(f.approve(payment(0x22, 1, kNow + 200, 10)), SignerResponse(response::Ok{}));
  ApprovalNonce kept;
  kept.fill(10);
  EXPECT_EQ(f.snapshot().used_nonces, (std::map<ApprovalNonce, std::uint64_t>{{kept, kNow + 200}}));
  f.reopen();
  EXPECT_EQ(f.snapshot().used_nonces.size(), 1u);
}

TEST(Approvals, CopiesSentTogetherAreTakenOnce) {
  SignerFixture f;
  const Approval a = spend(kAsset, 3, kNow + 50, 4);
  const Bytes bytes = encode_approval(a);
  const Bytes signature = sign_approval_bytes(f.seed, bytes);
  FrameLog link;
  std::vector<std::thread> jobs;
  for (std::uint64_t id = 0; id < 8; ++id)
    jobs.emplace_back([&, id] { handle_approval(f.signer, link.sender(), id, bytes, signature); });
  for (auto& t : jobs) t.join();
  ASSERT_EQ(link.frames.size(), 8u);
  int ok = 0, replayed = 0;
  std::set<std::uint64_t> ids;
  for (const LinkFrame& frame : link.frames) {
    const auto& reply = std::get<frame::Reply>(frame);  // never a Backup
    ids.insert(reply.id);
    const auto decoded = decode_response(reply.body);
    ASSERT_TRUE(decoded);
    if (*decoded == SignerResponse(response::Ok{})) ++ok;
    if (*decoded == SignerResponse(rejected("approval-replayed", "this approval was used already"))) ++replayed;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(replayed, 7);
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_EQ(f.snapshot().approved_amounts.at(kAsset), 3u);
}

TEST(Approvals, AFailedSaveIsReportedAndTheApprovalStaysInForce) {
  SignerFixture f;
  // A directory in the temporary file's place makes the save fail.
  std::filesystem::create_directory(f.dir.path / "signer-state.tmp");
  std::filesystem::create_directory(f.dir.path / "signer-state.tmp" / "x");
  const Approval a = payment(0x61, 5, kNow + 5, 1);
  const SignerResponse reply = f.approve(a);
  const auto* rej = std::get_if<response::Rejected>(&reply);
  ASSERT_TRUE(rej) << describe(reply);
  EXPECT_EQ(rej->code, "signer-error");
  EXPECT_EQ(rej->message, std::system_category().message(EISDIR));
  EXPECT_EQ(f.snapshot().payment_approvals.size(), 1u);
  EXPECT_TRUE(f.signer->records_dirty());
  EXPECT_EQ(f.approve(a), SignerResponse(rejected("approval-replayed", "this approval was used already")));
}

TEST(Approvals, TheLinkGoneTheApprovalIsStillRecorded) {
  SignerFixture f;
  FrameLog link;
  link.closed = true;
  const Bytes bytes = encode_approval(payment(0x71, 5, kNow + 5, 1));
  handle_approval(f.signer, link.sender(), 1, bytes, sign_approval_bytes(f.seed, bytes));
  EXPECT_TRUE(link.frames.empty());
  EXPECT_EQ(f.snapshot().payment_approvals.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(f.records_path()));
}

TEST(Approvals, RejectionsOfOtherErrors) {
  EXPECT_EQ(approval_rejection(SignerError::rejected("approval-limit", "full")), rejected("approval-limit", "full"));
  EXPECT_EQ(approval_rejection(SignerError::decode("master seed must be 16..64 bytes")),
            rejected("approval-invalid", "decode: master seed must be 16..64 bytes"));
  EXPECT_EQ(approval_rejection(SignerError::data_loss("gone")), rejected("approval-invalid", "data loss: gone"));
}

}  // namespace
