#include "channels/commitment_requests.hpp"

#include <gtest/gtest.h>

#include "channel_vectors.hpp"
#include "core/sighash.hpp"
#include "validator_fixture.hpp"

using namespace corvane;
using namespace corvane::testing;

namespace {

constexpr std::uint32_t kUnderivable = 0x80000000u;

Array32 hash_of(std::uint64_t n) { return filled(static_cast<std::uint8_t>(0xa0 + n)); }

Htlc out(std::uint64_t id, std::uint64_t amount, std::uint8_t hash, std::uint32_t expiry = 500) {
  return Htlc{id, Role::Side0, amount, filled(hash), expiry};
}

CommitmentState paying(std::uint64_t n, Htlc h) {
  CommitmentState st = ValidatorFixture::state(n);
  st.balances[static_cast<std::size_t>(h.offerer)] -= h.amount;
  st.htlcs.push_back(h);
  return st;
}

// A channel in another asset with a reserve input: its commitments have two inputs.
ChannelSetup two_input_setup(const ValidatorFixture& f) {
  ChannelSetup s = f.setup();
  s.asset = filled(0x44);
  s.reserve_outpoint = OutPoint{filled(0xee), 2};
  return s;
}
CommitmentState two_input_opening() {
  return CommitmentState{0, {kTestValue - kTestSide1Opening, kTestSide1Opening}, {}};
}

bool verifies_all(const BuiltCommitment& c, const PublicKey& key, const std::vector<Bytes>& sigs) {
  if (sigs.size() != c.transaction.inputs().size()) return false;
  for (std::size_t i = 0; i < sigs.size(); ++i) {
    const auto h = signature_hash(c.transaction, static_cast<std::uint32_t>(i), c.spent_outputs, kTestMagic);
    if (!h || !verify_signature(key, sigs[i], *h, kInputSigningContext)) return false;
  }
  return true;
}

PublicKey our_funding_key(const ValidatorFixture& f, std::uint32_t channel = kTestChannel) {
  return channel_public_keys(f.validator.keys(), channel)->funding_key;
}

struct Request {
  std::uint32_t channel = kTestChannel;
  ChannelSetup setup;
  Role role = Role::Side0;
  CommitmentState state;
  Array32 revocation_hash{};
  std::vector<Bytes> signatures;
};

using Prepare = std::function<void(ValidatorFixture&, ValidatorState&)>;
using Change = std::function<void(ValidatorFixture&, Request&)>;
template <class R>
using Check = std::function<void(ValidatorFixture&, const Request&, const R&)>;

template <class R>
struct Row {
  const char* name;
  Prepare before;
  Change request;
  std::optional<SignerError> refusal;
  Check<R> after = {};
};

Prepare plain = [](ValidatorFixture&, ValidatorState&) {};
Prepare no_channel = [](ValidatorFixture&, ValidatorState& st) { st.channels.clear(); };
Change as_is = [](ValidatorFixture&, Request&) {};

// Runs one row against a channel stored at state 5 (4 before it), with
// request state 6 of the opening split and the stored setup. A refusal must
// leave the validator as it was and announce nothing.
template <class R, class Call>
void run(const Row<R>& row, Call call) {
  ValidatorFixture f;
  f.put(f.record_at(5));
  {
    auto locked = f.validator.lock();
    row.before(f, locked.state());
  }
  Request rq;
  rq.setup = f.setup();
  rq.state = ValidatorFixture::state(6);
  rq.revocation_hash = hash_of(6);
  row.request(f, rq);
  const ValidatorState before = f.snapshot();
  auto result = call(f, rq);
  if (row.refusal) {
    ASSERT_FALSE(result) << "accepted";
    EXPECT_EQ(result.error(), *row.refusal) << result.error();
    EXPECT_EQ(f.snapshot(), before);
    EXPECT_TRUE(f.sink_calls.empty());
    return;
  }
  ASSERT_TRUE(result) << result.error();
  if (row.after) row.after(f, rq, result);
}

using Signatures = SignerResult<std::vector<Bytes>>;
using Done = SignerResult<void>;

TEST(SignCounterpartyCommitment, Table) {
  const std::vector<Row<Signatures>> rows = {
      {"signs the peer's commitment and remembers its revocation hash", plain, as_is, std::nullopt,
       [](ValidatorFixture& f, const Request& rq, const Signatures& sigs) {
         auto theirs = build_commitment(rq.setup, Role::Side1, rq.state, rq.revocation_hash);
         EXPECT_TRUE(verifies_all(*theirs, our_funding_key(f), *sigs));
         auto ours = build_commitment(rq.setup, Role::Side0, rq.state, rq.revocation_hash);
         EXPECT_FALSE(verifies_all(*ours, our_funding_key(f), *sigs));
         const ChannelRecord r = f.stored();
         EXPECT_EQ(r.state, rq.state);
         EXPECT_EQ(r.counterparty_revocation_hashes, (std::map<std::uint64_t, Array32>{{6, hash_of(6)}}));
         EXPECT_EQ(f.touched(), (std::vector<std::vector<std::string>>{{"chan/3"}}));
         EXPECT_EQ(f.version("chan/3"), 1u);
       }},
      {"a channel in another asset with a reserve gets two signatures", no_channel,
       [](ValidatorFixture& f, Request& rq) {
         rq.setup = two_input_setup(f);
         rq.state = two_input_opening();
       },
       std::nullopt,
       [](ValidatorFixture& f, const Request& rq, const Signatures& sigs) {
         EXPECT_EQ(sigs->size(), 2u);
         EXPECT_TRUE(verifies_all(*build_commitment(rq.setup, Role::Side1, rq.state, rq.revocation_hash),
                                  our_funding_key(f), *sigs));
       }},
      {"the same state again with its hash passes",
       [](ValidatorFixture& f, ValidatorState& st) {
         ChannelRecord& r = st.channels.at(kTestChannel);
         r.previous_state = r.state;
         r.state = ValidatorFixture::state(6);
         r.counterparty_revocation_hashes = {{6, hash_of(6)}};
         (void)f;
       },
       as_is, std::nullopt,
       [](ValidatorFixture& f, const Request&, const Signatures&) {
         EXPECT_EQ(f.stored().counterparty_revocation_hashes, (std::map<std::uint64_t, Array32>{{6, hash_of(6)}}));
       }},
      {"the same number with another revocation hash",
       [](ValidatorFixture&, ValidatorState& st) {
         ChannelRecord& r = st.channels.at(kTestChannel);
         r.previous_state = r.state;
         r.state = ValidatorFixture::state(6);
         r.counterparty_revocation_hashes = {{6, hash_of(6)}};
       },
       [](ValidatorFixture&, Request& rq) { rq.revocation_hash = hash_of(7); },
       rejected("policy-commitment-retry-same", "the same commitment with another revocation hash")},
      {"a state the rules refuse stores no hash", plain, [](ValidatorFixture&, Request& rq) { rq.state.number = 8; },
       rejected("policy-commitment-skip", "state 8 after 5")},
      {"a build that fails after the rules uses no approval",
       [](ValidatorFixture&, ValidatorState& st) {
         st.payment_approvals = {{filled(0x01), 5000}};
       },
       [](ValidatorFixture&, Request& rq) { rq.state = paying(6, out(4, 5000, 0x01, 0)); },
       rejected("policy-commitment-expiry", "HTLC 4 expires at height 0")},
      {"an approval the state uses is consumed with both records announced",
       [](ValidatorFixture&, ValidatorState& st) {
         st.payment_approvals = {{filled(0x01), 5000}};
       },
       [](ValidatorFixture&, Request& rq) { rq.state = paying(6, out(4, 5000, 0x01)); }, std::nullopt,
       [](ValidatorFixture& f, const Request&, const Signatures&) {
         EXPECT_TRUE(f.snapshot().payment_approvals.empty());
         ASSERT_EQ(f.sink_calls.size(), 1u);
         ASSERT_EQ(f.sink_calls[0].size(), 2u);
         EXPECT_EQ(f.sink_calls[0][0].key, "chan/3");
         EXPECT_EQ(f.sink_calls[0][1], (SignerRecord{"approvals", 1, {0, 0, 0}}));
       }},
      {"a channel that cannot be derived", no_channel,
       [](ValidatorFixture&, Request& rq) { rq.channel = kUnderivable; },
       SignerError::decode("index must be < 2^31 (all derivation is hardened)")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    run(row, [](ValidatorFixture& f, const Request& rq) {
      return sign_counterparty_commitment(f.validator, rq.channel, rq.setup, rq.role, rq.state, rq.revocation_hash);
    });
  }
}

TEST(SignCounterpartyCommitment, TwiceWithTheSameHashThenAnother) {
  ValidatorFixture f;
  f.put(f.record_at(5));
  const CommitmentState st = ValidatorFixture::state(6);
  ASSERT_TRUE(sign_counterparty_commitment(f.validator, kTestChannel, f.setup(), Role::Side0, st, hash_of(6)));
  ASSERT_TRUE(sign_counterparty_commitment(f.validator, kTestChannel, f.setup(), Role::Side0, st, hash_of(6)));
  auto other = sign_counterparty_commitment(f.validator, kTestChannel, f.setup(), Role::Side0, st, hash_of(9));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), "policy-commitment-retry-same");
  EXPECT_EQ(f.version("chan/3"), 2u);
}

// Signatures made by a key the node holds, for the setup it sends.
std::vector<Bytes> node_made_signatures(const ValidatorFixture& f, const ChannelSetup& s, const CommitmentState& st,
                                        const SignerKeys& node) {
  auto ours = build_commitment(s, Role::Side0, st, commitment_point(f.shachain_seed(), st.number));
  return sign_all_inputs(*ours, s.network_magic, channel_keys(node, 0)->funding_key());
}

TEST(ValidateCommitmentSignatures, Table) {
  static const SignerKeys node(master_of(0x99));
  const std::vector<Row<Done>> rows = {
      {"the peer's signatures on our commitment", plain,
       [](ValidatorFixture& f, Request& rq) { rq.signatures = f.peer_signatures(rq.setup, rq.state); }, std::nullopt,
       [](ValidatorFixture& f, const Request& rq, const Done&) {
         const ChannelRecord r = f.stored();
         EXPECT_EQ(r.state, rq.state);
         EXPECT_EQ(r.holder_countersigned, rq.state);
         EXPECT_TRUE(r.counterparty_revocation_hashes.empty());
         EXPECT_EQ(f.touched(), (std::vector<std::vector<std::string>>{{"chan/3"}}));
       }},
      {"one signature too many", plain,
       [](ValidatorFixture& f, Request& rq) {
         rq.signatures = f.peer_signatures(rq.setup, rq.state);
         rq.signatures.push_back(rq.signatures[0]);
       },
       rejected("policy-commitment-sigs", "the peer's signatures do not match our commitment")},
      {"no signature", plain, as_is,
       rejected("policy-commitment-sigs", "the peer's signatures do not match our commitment")},
      {"the right signatures in the wrong order", no_channel,
       [](ValidatorFixture& f, Request& rq) {
         rq.setup = two_input_setup(f);
         rq.state = two_input_opening();
         rq.signatures = f.peer_signatures(rq.setup, rq.state);
         std::swap(rq.signatures[0], rq.signatures[1]);
       },
       rejected("policy-commitment-sigs", "the peer's signatures do not match our commitment")},
      {"signatures of another state", plain,
       [](ValidatorFixture& f, Request& rq) {
         rq.signatures = f.peer_signatures(rq.setup, ValidatorFixture::state(5));
       },
       rejected("policy-commitment-sigs", "the peer's signatures do not match our commitment")},
      {"bad signatures are refused before the rules", plain,
       [](ValidatorFixture&, Request& rq) {
         rq.state.number = 8;
         rq.signatures = {Bytes(3309, 1)};
       },
       rejected("policy-commitment-sigs", "the peer's signatures do not match our commitment")},
      {"good signatures on a state the rules refuse", plain,
       [](ValidatorFixture& f, Request& rq) {
         rq.state.number = 8;
         rq.signatures = f.peer_signatures(rq.setup, rq.state);
       },
       rejected("policy-commitment-skip", "state 8 after 5")},
      {"a peer funding key the node chose, with its own signatures", plain,
       [](ValidatorFixture& f, Request& rq) {
         rq.setup.keys[1].funding_key = channel_public_keys(node, 0)->funding_key;
         rq.signatures = node_made_signatures(f, rq.setup, rq.state, node);
       },
       rejected("policy-channel-setup", "the channel's keys changed")},
      {"the countersigned state again leaves it as it was",
       [](ValidatorFixture&, ValidatorState& st) {
         ChannelRecord& r = st.channels.at(kTestChannel);
         r.previous_state = r.state;
         r.state = ValidatorFixture::state(6);
         r.holder_countersigned = ValidatorFixture::state(6);
       },
       [](ValidatorFixture& f, Request& rq) { rq.signatures = f.peer_signatures(rq.setup, rq.state); }, std::nullopt,
       [](ValidatorFixture& f, const Request& rq, const Done&) {
         EXPECT_EQ(f.stored().holder_countersigned, rq.state);
       }},
      {"a channel that cannot be derived", no_channel,
       [](ValidatorFixture&, Request& rq) { rq.channel = kUnderivable; },
       SignerError::decode("index must be < 2^31 (all derivation is hardened)")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    run(row, [](ValidatorFixture& f, const Request& rq) {
      return validate_commitment_signatures(f.validator, rq.channel, rq.setup, rq.role, rq.state, rq.signatures);
    });
  }
}

TEST(SignHolderCommitment, Table) {
  // Stored at state 5, countersigned at 5; the request asks for state 5.
  auto countersigned = [](std::uint64_t n) {
    return [n](ValidatorFixture&, ValidatorState& st) {
      ChannelRecord& r = st.channels.at(kTestChannel);
      r.state = ValidatorFixture::state(n);
      r.holder_countersigned = ValidatorFixture::state(n);
    };
  };
  auto asking = [](std::uint64_t n) {
    return [n](ValidatorFixture&, Request& rq) { rq.state = ValidatorFixture::state(n); };
  };
  auto not_revoked = [](std::uint64_t n) {
    return rejected("policy-commitment-holder-not-revoked",
                    "commitment " + std::to_string(n) + " is not our latest unrevoked one");
  };
  const std::vector<Row<Signatures>> rows = {
      {"signs our countersigned commitment for broadcast from the stored setup", countersigned(5), asking(5),
       std::nullopt,
       [](ValidatorFixture& f, const Request& rq, const Signatures& sigs) {
         auto ours = build_commitment(f.setup(), Role::Side0, rq.state, commitment_point(f.shachain_seed(), 5));
         EXPECT_TRUE(verifies_all(*ours, our_funding_key(f), *sigs));
         EXPECT_EQ(f.stored().holder_signed, 5u);
         EXPECT_EQ(f.touched(), (std::vector<std::vector<std::string>>{{"chan/3"}}));
       }},
      {"no record of the channel", no_channel, asking(5),
       rejected("policy-commitment-holder-unknown", "no record of this channel")},
      {"nothing countersigned yet", plain, asking(5), not_revoked(5)},
      {"a state other than the countersigned one", countersigned(5), asking(6), not_revoked(6)},
      {"the countersigned number with other content", countersigned(5),
       [](ValidatorFixture&, Request& rq) {
         rq.state = CommitmentState{5, {kTestValue - 20'000, 0}, {}};
       },
       not_revoked(5)},
      {"a countersigned commitment already revoked",
       [&](ValidatorFixture& f, ValidatorState& st) {
         countersigned(5)(f, st);
         st.channels.at(kTestChannel).next_holder_revocation = 6;
       },
       asking(5), not_revoked(5)},
      {"a peer key the node chose", countersigned(5),
       [](ValidatorFixture&, Request& rq) {
         rq.state = ValidatorFixture::state(5);
         rq.setup.keys[1].payment_key = labelled_key("node's own key");
       },
       rejected("policy-channel-setup", "the channel's keys changed")},
      {"another funding outpoint", countersigned(5),
       [](ValidatorFixture&, Request& rq) {
         rq.state = ValidatorFixture::state(5);
         rq.setup.funding_outpoint.vout = 9;
       },
       rejected("policy-channel-setup", "the channel's funding outpoint changed")},
      {"another value", countersigned(5),
       [](ValidatorFixture&, Request& rq) {
         rq.state = ValidatorFixture::state(5);
         rq.setup.value += 1;
       },
       rejected("policy-channel-setup", "the channel's value changed")},
      {"another delay", countersigned(5),
       [](ValidatorFixture&, Request& rq) {
         rq.state = ValidatorFixture::state(5);
         rq.setup.delays[0] = 1;
       },
       rejected("policy-channel-setup", "the channel's delays changed")},
      {"another role", countersigned(5),
       [](ValidatorFixture&, Request& rq) {
         rq.state = ValidatorFixture::state(5);
         rq.role = Role::Side1;
       },
       rejected("policy-channel-role", "the channel's role changed")},
      {"a later commitment leaves the lowest one signed",
       [&](ValidatorFixture& f, ValidatorState& st) {
         countersigned(7)(f, st);
         st.channels.at(kTestChannel).holder_signed = 5;
       },
       asking(7), std::nullopt,
       [](ValidatorFixture& f, const Request&, const Signatures&) { EXPECT_EQ(f.stored().holder_signed, 5u); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    run(row, [](ValidatorFixture& f, const Request& rq) {
      return sign_holder_commitment(f.validator, rq.channel, rq.setup, rq.role, rq.state);
    });
  }
}

TEST(SignHolderCommitment, UnderivableChannel) {
  ValidatorFixture f;
  ChannelRecord r = f.record_at(5);
  r.holder_countersigned = r.state;
  f.put(r, kUnderivable);
  auto sigs = sign_holder_commitment(f.validator, kUnderivable, r.setup, r.role, r.state);
  ASSERT_FALSE(sigs);
  EXPECT_EQ(sigs.error(), SignerError::decode("index must be < 2^31 (all derivation is hardened)"));
  EXPECT_FALSE(f.stored(kUnderivable).holder_signed);
}

}  // namespace
