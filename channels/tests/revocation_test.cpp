/*
 * Checks the rules for giving up old commitments: when a signer releases its own per-commitment
 * secret, how it confirms a secret it has released, and how it accepts one from the peer. The
 * tables put a record into a fixture, make one call, then compare the answer, the stored state and
 * the records announced to the sink. The released secret hashes to the commitment point the peer
 * holds, which ties the two directions together. The last test runs both across two validators
 * through three states.
 */
#include "channels/revocation.hpp"

#include <gtest/gtest.h>

#include "channels/commitment_requests.hpp"
#include "core/hash.hpp"
#include "validator_fixture.hpp"

using namespace corvane;
using namespace corvane::testing;

namespace {

// This is 2^31, the first index that hardened derivation refuses, so no keys exist for this
// channel.
constexpr std::uint32_t kUnderivable = 0x80000000u;

struct Holder {
  std::uint64_t next = 0;
  std::optional<std::uint64_t> countersigned;
  std::optional<std::uint64_t> signed_for_broadcast;
};

void put_holder(ValidatorFixture& f, const Holder& h, std::uint32_t channel = kTestChannel) {
  ChannelRecord r = f.record_at(5);  // keys of the test channel: an underivable one has none
  r.next_holder_revocation = h.next;
  if (h.countersigned) r.holder_countersigned = ValidatorFixture::state(*h.countersigned);
  r.holder_signed = h.signed_for_broadcast;
  f.put(r, channel);
}

SignerError not_countersigned(std::uint64_t n) {
  return rejected("policy-revoke-not-countersigned",
                  "revoking our commitment " + std::to_string(n) + " before the peer signed the next one");
}
SignerError signed_for_broadcast(std::uint64_t n) {
  return rejected("policy-revoke-holder-signed", "our commitment " + std::to_string(n) + " was signed for broadcast");
}

// A number below next_holder_revocation is answered again without a change. The next number needs
// a newer countersigned commitment and then moves the counter by one. The broadcast rule is tested
// ahead of the order: with next 3 and commitment 4 signed for broadcast, asking for 4 reports the
// broadcast, not the skipped 3. A number out of order gets the countersigned refusal even though 9
// is countersigned.
TEST(RevokeHolderCommitment, Table) {
  struct Case {
    const char* name;
    std::optional<Holder> holder;  // none: no record
    std::uint64_t number;
    std::optional<SignerError> refusal;
    std::uint64_t next_after;  // next_holder_revocation afterwards
    bool announced;
  };
  const Case cases[] = {
      {"a new record has nothing countersigned", Holder{}, 0, not_countersigned(0), 0, false},
      {"the next one once the peer countersigned a newer one", Holder{0, 1, {}}, 0, {}, 1, true},
      {"not before a newer one is countersigned", Holder{0, 0, {}}, 0, not_countersigned(0), 0, false},
      {"only the next one, in order", Holder{3, 9, {}}, 5, not_countersigned(5), 3, false},
      {"one already revoked is answered again unchanged", Holder{3, 9, {}}, 1, {}, 3, false},
      {"never a commitment signed for broadcast", Holder{3, 9, 4}, 4, signed_for_broadcast(4), 3, false},
      {"nor a later one", Holder{3, 9, 4}, 6, signed_for_broadcast(6), 3, false},
      {"the next one below the one signed for broadcast", Holder{3, 9, 4}, 3, {}, 4, true},
      {"an earlier one after broadcast signing", Holder{3, 9, 4}, 2, {}, 3, false},
      {"no record of the channel", std::nullopt, 0,
       rejected("policy-revoke-unknown-channel", "no record of this channel"), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ValidatorFixture f;
    if (c.holder) put_holder(f, *c.holder);
    const ValidatorState before = f.snapshot();
    auto secret = revoke_holder_commitment(f.validator, kTestChannel, c.number);
    if (c.refusal) {
      ASSERT_FALSE(secret);
      EXPECT_EQ(secret.error(), *c.refusal);
      EXPECT_EQ(f.snapshot(), before);
    } else {
      ASSERT_TRUE(secret) << secret.error();
      EXPECT_EQ(*secret, per_commitment_secret(f.shachain_seed(), c.number));
      // The secret is the SHA3-256 preimage of the commitment point, which is how the peer can
      // verify it.
      EXPECT_EQ(sha3_256(*secret), commitment_point(f.shachain_seed(), c.number));
      EXPECT_EQ(f.stored().next_holder_revocation, c.next_after);
    }
    // The record is announced just when the counter moves; a repeated answer or a refusal leaves
    // nothing new to store.
    EXPECT_EQ(f.touched(), c.announced ? std::vector<std::vector<std::string>>{{"chan/3"}}
                                       : std::vector<std::vector<std::string>>{});
  }
}

// Commitment 1 is countersigned, so the revocation of 0 would pass the rules and fails on
// derivation alone. The counter has to stay at 0, or the record would claim a secret that was not
// handed out.
TEST(RevokeHolderCommitment, UnderivableChannelIsAnError) {
  ValidatorFixture f;
  put_holder(f, Holder{0, 1, {}}, kUnderivable);
  auto secret = revoke_holder_commitment(f.validator, kUnderivable, 0);
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error(), SignerError::decode("index must be < 2^31 (all derivation is hardened)"));
  EXPECT_EQ(f.stored(kUnderivable).next_holder_revocation, 0u);
}

// The call succeeds in each case and the verdict is the bool inside, so an unknown channel answers
// false instead of an error. With next at 3, numbers 0 to 2 count as released; the true secret of
// 3 still gives false, so the call does not confirm a secret that is still to be kept.
TEST(CheckHolderSecret, Table) {
  ValidatorFixture f;
  put_holder(f, Holder{3, 9, {}});
  const Array32 seed = f.shachain_seed();
  Array32 flipped = per_commitment_secret(seed, 2);
  flipped[31] ^= 0x80;
  const struct {
    const char* name;
    std::uint32_t channel;
    std::uint64_t number;
    Array32 secret;
    bool expected;
  } cases[] = {
      {"a released secret", kTestChannel, 2, per_commitment_secret(seed, 2), true},
      {"the first released secret", kTestChannel, 0, per_commitment_secret(seed, 0), true},
      {"another number's secret", kTestChannel, 2, per_commitment_secret(seed, 1), false},
      {"one bit off in the last byte", kTestChannel, 2, flipped, false},
      {"the next to revoke, even with its secret", kTestChannel, 3, per_commitment_secret(seed, 3), false},
      {"a channel without a record", 4, 0, per_commitment_secret(seed, 0), false},
  };
  const ValidatorState before = f.snapshot();
  for (const auto& c : cases) {
    auto answer = check_holder_secret(f.validator, c.channel, c.number, c.secret);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(*answer, c.expected) << c.name;
  }
  EXPECT_EQ(f.snapshot(), before);
  EXPECT_TRUE(f.sink_calls.empty());
}

// Flips the lowest bit of one byte at a time, so a comparison that stops short of the end or skips
// a byte fails at the printed index.
TEST(SecretsEqual, EveryByteCounts) {
  const Array32 a = filled(0x5a);
  EXPECT_TRUE(secrets_equal(a, a));
  for (std::size_t i = 0; i < a.size(); ++i) {
    Array32 b = a;
    b[i] ^= 1;
    EXPECT_FALSE(secrets_equal(a, b)) << i;
  }
}

// The hash is looked up by number and compared with the SHA3-256 of the secret. A match removes
// that entry only, and a mismatch keeps it: secret5 is valid for 5 but is refused for 4. A number
// without an entry succeeds and announces nothing, so a revocation sent a second time does no
// harm.
TEST(ValidateCounterpartyRevocation, Table) {
  const Array32 secret4 = filled(0x44);
  const Array32 secret5 = filled(0x55);
  struct Case {
    const char* name;
    bool record;
    std::uint64_t number;
    Array32 secret;
    std::optional<SignerError> refusal;
    std::map<std::uint64_t, Array32> hashes_after;
    bool announced;
  };
  const std::map<std::uint64_t, Array32> held = {{4, sha3_256(secret4)}, {5, sha3_256(secret5)}};
  const Case cases[] = {
      {"the right secret forgets the commitment", true, 4, secret4, {}, {{5, sha3_256(secret5)}}, true},
      {"a wrong secret keeps it", true, 4, secret5,
       rejected("policy-revocation-mismatch", "the secret does not open the peer's commitment 4"), held, false},
      {"a number without a hash is accepted without effect", true, 9, secret4, {}, held, false},
      {"no record of the channel",
       false,
       4,
       secret4,
       rejected("policy-revoke-unknown-channel", "no record of this channel"),
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ValidatorFixture f;
    if (c.record) {
      ChannelRecord r = f.record_at(5);
      r.counterparty_revocation_hashes = held;
      f.put(r);
    }
    const ValidatorState before = f.snapshot();
    auto done = validate_counterparty_revocation(f.validator, kTestChannel, c.number, c.secret);
    if (c.refusal) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *c.refusal);
      EXPECT_EQ(f.snapshot(), before);
    } else {
      ASSERT_TRUE(done) << done.error();
    }
    // Without a record there is nothing stored to read, so the hashes are compared only where one
    // was put.
    if (c.record) {
      EXPECT_EQ(f.stored().counterparty_revocation_hashes, c.hashes_after);
    }
    EXPECT_EQ(f.touched(), c.announced ? std::vector<std::vector<std::string>>{{"chan/3"}}
                                       : std::vector<std::vector<std::string>>{});
  }
}

// Two signers, one per side, run a channel: each signs the other's
// commitment, accepts the other's signatures on its own, and revokes its old
// commitment to the other before the channel moves on. Side 0 pays side 1
// through an HTLC that it settles in the next state.
TEST(ChannelRound, TwoSignersAdvanceAndRevokeEachOther) {
  ValidatorFixture a;  // side 0; the fixture's peer keys belong to b
  Validator b(ValidatorFixture::quick_config(), std::make_unique<SignerKeys>(master_of(0x77)));
  const ChannelSetup setup = a.setup();
  const Array32 a_seed = a.shachain_seed();
  const Array32 b_seed = channel_keys(b.keys(), kTestChannel)->shachain_seed;
  const Array32 preimage = filled(0x31);
  const Array32 payment = sha3_256(preimage);

  const CommitmentState s0 = ValidatorFixture::state(0);
  // The balances and the HTLC of s1 add up to 595,000 + 400,000 + 5,000 = 1,000,000. Settling
  // moves the 5,000 to side 1, and s2 again adds up to 1,000,000.
  const CommitmentState s1{1, {595'000, 400'000}, {Htlc{1, Role::Side0, 5'000, payment, 900}}};
  const CommitmentState s2{2, {595'000, 405'000}, {}};
  {
    auto locked = a.validator.lock();
    ASSERT_TRUE(locked.add_payment_approval(payment, 5'000));
  }

  // Each side signs with the commitment point of the other, because the commitment being signed
  // belongs to the other side and is revoked with the other's secret. The role passed is that of
  // the validator making the call. A failed ASSERT leaves only this lambda, and the test body goes
  // on.
  auto exchange = [&](const CommitmentState& st) {
    auto for_a =
        sign_counterparty_commitment(b, kTestChannel, setup, Role::Side1, st, commitment_point(a_seed, st.number));
    ASSERT_TRUE(for_a) << for_a.error();
    ASSERT_TRUE(validate_commitment_signatures(a.validator, kTestChannel, setup, Role::Side0, st, *for_a));
    auto for_b = sign_counterparty_commitment(a.validator, kTestChannel, setup, Role::Side0, st,
                                              commitment_point(b_seed, st.number));
    ASSERT_TRUE(for_b) << for_b.error();
    ASSERT_TRUE(validate_commitment_signatures(b, kTestChannel, setup, Role::Side1, st, *for_b));
  };
  // The secret released by one side goes straight into the check of the other, so both the counter
  // of the holder and the hash list of the peer move for n.
  auto revoke_both = [&](std::uint64_t n) {
    auto from_a = revoke_holder_commitment(a.validator, kTestChannel, n);
    ASSERT_TRUE(from_a) << from_a.error();
    ASSERT_TRUE(validate_counterparty_revocation(b, kTestChannel, n, *from_a));
    auto from_b = revoke_holder_commitment(b, kTestChannel, n);
    ASSERT_TRUE(from_b) << from_b.error();
    ASSERT_TRUE(validate_counterparty_revocation(a.validator, kTestChannel, n, *from_b));
  };

  exchange(s0);
  exchange(s1);
  // The approval for the 5,000 payment is spent once s1 has been exchanged, so it cannot cover a
  // second payment.
  EXPECT_TRUE(a.snapshot().payment_approvals.empty());
  // Neither may move to 2 while the other still holds commitment 0 unrevoked.
  auto early =
      sign_counterparty_commitment(a.validator, kTestChannel, setup, Role::Side0, s2, commitment_point(b_seed, 2));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), rejected("policy-commitment-previous-revoked", "the peer has not revoked its commitment 0"));
  // Revoking 0 is possible because both hold a countersigned 1, and it opens the way to state 2.
  // Revoking 1 likewise has to wait for the exchange of s2.
  revoke_both(0);
  exchange(s2);
  revoke_both(1);

  const ChannelRecord ra = a.stored();
  EXPECT_EQ(ra.state, s2);
  EXPECT_EQ(ra.previous_state, s1);
  EXPECT_EQ(ra.holder_countersigned, s2);
  EXPECT_EQ(ra.next_holder_revocation, 2u);
  // The entries for 0 and 1 went away with their revocations, which leaves the point of the one
  // commitment the peer can still use.
  EXPECT_EQ(ra.counterparty_revocation_hashes, (std::map<std::uint64_t, Array32>{{2, commitment_point(b_seed, 2)}}));
  auto released = check_holder_secret(a.validator, kTestChannel, 1, per_commitment_secret(a_seed, 1));
  ASSERT_TRUE(released);
  EXPECT_TRUE(*released);

  // Broadcast signing of 2 bars its revocation for good.
  ASSERT_TRUE(sign_holder_commitment(a.validator, kTestChannel, setup, Role::Side0, s2));
  // Number 2 is the next to revoke and no commitment 3 is countersigned either; the broadcast
  // refusal is the one reported.
  auto barred = revoke_holder_commitment(a.validator, kTestChannel, 2);
  ASSERT_FALSE(barred);
  EXPECT_EQ(barred.error(), signed_for_broadcast(2));
}

}  // namespace
