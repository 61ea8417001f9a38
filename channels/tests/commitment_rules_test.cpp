#include "channels/commitment_rules.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "channel_vectors.hpp"
#include "validator_fixture.hpp"

using namespace corvane;
using namespace corvane::testing;

namespace {

constexpr std::uint64_t kSide0 = kTestValue - 20'000 - kTestSide1Opening;  // 600,000
constexpr std::uint32_t kOtherChannel = 9;

struct Request {
  std::uint32_t channel = kTestChannel;
  ChannelSetup setup;
  Role role = Role::Side0;
  CommitmentState state;
};

Htlc out(std::uint64_t id, std::uint64_t amount, std::uint8_t hash, std::uint32_t expiry = 500) {
  return Htlc{id, Role::Side0, amount, filled(hash), expiry};
}
Htlc in(std::uint64_t id, std::uint64_t amount, std::uint8_t hash) {
  return Htlc{id, Role::Side1, amount, filled(hash), 500};
}

// State n of the opening split, with each HTLC paid out of its offerer's
// balance, so the value rule holds.
CommitmentState with(std::uint64_t n, std::vector<Htlc> htlcs, std::int64_t shift = 0) {
  CommitmentState st = ValidatorFixture::state(n);
  for (const Htlc& h : htlcs) st.balances[static_cast<std::size_t>(h.offerer)] -= h.amount;
  st.balances[0] = static_cast<std::uint64_t>(static_cast<std::int64_t>(st.balances[0]) + shift);
  st.balances[1] = static_cast<std::uint64_t>(static_cast<std::int64_t>(st.balances[1]) - shift);
  st.htlcs = std::move(htlcs);
  return st;
}

OutPoint new_funding() { return OutPoint{filled(0xf2), 0}; }

using Before = std::function<void(ValidatorFixture&, ValidatorState&)>;
using Change = std::function<void(ValidatorFixture&, Request&)>;
using After = std::function<void(ValidatorFixture&, const ValidatorState&)>;

struct Row {
  const char* name;
  Before before;                       // on top of the channel stored at state 5 (4 before it)
  Change request;                      // on top of state 6 of the opening split, role 0, the stored setup
  std::optional<SignerError> refusal;  // none: accepted and committed
  After after = {};
  std::function<void(ValidatorConfig&)> config = {};
};

Before none = [](ValidatorFixture&, ValidatorState&) {};
Before no_channel = [](ValidatorFixture&, ValidatorState& st) { st.channels.clear(); };
Change as_is = [](ValidatorFixture&, Request&) {};

Before stored_state(CommitmentState s) {
  return [s](ValidatorFixture&, ValidatorState& st) { st.channels.at(kTestChannel).state = s; };
}
Before approvals(std::vector<PaymentApproval> list) {
  return [list](ValidatorFixture&, ValidatorState& st) { st.payment_approvals = list; };
}
Change next_state(CommitmentState s) {
  return [s](ValidatorFixture&, Request& rq) { rq.state = s; };
}
// Channel 9 holds an HTLC the peer offered there.
Before incoming(Htlc h, Role offerer = Role::Side1) {
  return [h, offerer](ValidatorFixture& f, ValidatorState& st) {
    ChannelRecord r = f.record_at(2, kOtherChannel);
    Htlc held = h;
    held.offerer = offerer;
    r.state.htlcs.push_back(held);
    st.channels.insert_or_assign(kOtherChannel, r);
  };
}
Before both(Before a, Before b) {
  return [a, b](ValidatorFixture& f, ValidatorState& st) {
    a(f, st);
    b(f, st);
  };
}
auto forwarding = [](ValidatorConfig& c) { c.allow_forwarding = true; };

SignerError unapproved(std::uint64_t amount) {
  return rejected("policy-commitment-payment-unapproved",
                  "a payment out of " + std::to_string(amount) + " that the device did not approve");
}
SignerError fall(std::uint64_t amount) {
  return rejected("policy-commitment-balance",
                  "our balance would fall by " + std::to_string(amount) + " without approval");
}
SignerError setup_changed(const std::string& field) {
  return rejected("policy-channel-setup", "the channel's " + field + " changed");
}
SignerError value(const std::string& total, const std::string& expected) {
  return rejected("policy-commitment-value", "the commitment distributes " + total + " of a channel worth " + expected);
}
const SignerError kInitial = rejected("policy-channel-initial", "a new channel must start at its opening state");

After touched(std::vector<std::string> keys) {
  return [keys](ValidatorFixture& f, const ValidatorState&) {
    EXPECT_EQ(f.touched(), std::vector<std::vector<std::string>>{keys});
  };
}
After remaining(std::vector<PaymentApproval> list) {
  return [list](ValidatorFixture& f, const ValidatorState& st) {
    EXPECT_EQ(st.payment_approvals, list);
    EXPECT_EQ(f.touched(), (std::vector<std::vector<std::string>>{{"chan/3", "approvals"}}));
  };
}
After forwarded(std::set<Array32> hashes) {
  return [hashes](ValidatorFixture& f, const ValidatorState& st) {
    EXPECT_EQ(st.forwarded_hashes, hashes);
    EXPECT_EQ(f.touched(), (std::vector<std::vector<std::string>>{{"chan/3", "approvals"}}));
  };
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      // Keys.
      {"the signer's side must carry its own keys", none,
       [](ValidatorFixture&, Request& rq) { rq.setup.keys[0].payment_key = rq.setup.keys[1].payment_key; },
       rejected("policy-channel-keys", "the channel does not use this signer's keys")},
      {"keys are tested before the value", none,
       [](ValidatorFixture&, Request& rq) {
         rq.setup.keys[0].anchor_key = rq.setup.keys[1].anchor_key;
         rq.state.balances[0] += 1;
       },
       rejected("policy-channel-keys", "the channel does not use this signer's keys")},
      {"a role whose side holds the peer's keys", none, [](ValidatorFixture&, Request& rq) { rq.role = Role::Side1; },
       rejected("policy-channel-keys", "the channel does not use this signer's keys")},
      {"a channel index that cannot be derived", no_channel,
       [](ValidatorFixture&, Request& rq) { rq.channel = 0x80000000u; },
       SignerError::decode("index must be < 2^31 (all derivation is hardened)")},
      // Value.
      {"a native-coin channel distributes its value less both anchors", none,
       next_state(CommitmentState{6, {kSide0 + 20'000, kTestSide1Opening}, {}}), value("1020000", "1000000")},
      {"HTLC amounts count towards the total", none,
       next_state(CommitmentState{6, {kSide0, kTestSide1Opening}, {in(1, 7, 0x01)}}), value("1000007", "1000000")},
      {"a channel in another asset distributes its whole value", no_channel,
       [](ValidatorFixture&, Request& rq) {
         rq.setup.asset = filled(0x44);
         rq.state = ValidatorFixture::state(0);
       },
       value("1000000", "1020000")},
      {"the total is exact: a sum that wraps to the expected value", none,
       next_state(CommitmentState{6, {UINT64_MAX, 1'000'001}, {}}), value("18446744073710551616", "1000000")},
      {"a native value below both anchors matches no total", no_channel,
       [](ValidatorFixture&, Request& rq) {
         rq.setup.value = 5'000;
         rq.setup.side1_opening_balance = 0;
         rq.state = CommitmentState{0, {0, 0}, {}};
       },
       value("0", "-15000")},
      {"more HTLCs than the records hold", none,
       [](ValidatorFixture&, Request& rq) {
         for (std::uint64_t i = 0; i < 61; ++i) rq.state.htlcs.push_back(in(i, 0, 0x01));
       },
       rejected("policy-commitment-htlc-count", "a commitment holds at most 60 HTLCs")},
      // New channels.
      {"a new channel at its opening state creates the record", no_channel,
       next_state(ValidatorFixture::state(0)), std::nullopt,
       [](ValidatorFixture& f, const ValidatorState& st) {
         ChannelRecord expected;
         expected.role = Role::Side0;
         expected.setup = f.setup();
         expected.state = ValidatorFixture::state(0);
         EXPECT_EQ(st.channels.at(kTestChannel), expected);
         EXPECT_EQ(f.touched(), (std::vector<std::vector<std::string>>{{"chan/3"}}));
       }},
      {"a new channel at number 1", no_channel, next_state(ValidatorFixture::state(1)), kInitial},
      {"a new channel with an HTLC", no_channel, next_state(with(0, {in(1, 1000, 0x01)})), kInitial},
      {"a new channel with another opening split", no_channel,
       next_state(CommitmentState{0, {kSide0 - 1, kTestSide1Opening + 1}, {}}), kInitial},
      {"a new channel above funding_max", no_channel, next_state(ValidatorFixture::state(0)),
       rejected("policy-funding-max", "channel of 1020000 is above the limit"), {},
       [](ValidatorConfig& c) { c.funding_max = kTestValue - 1; }},
      {"the opening state is tested before funding_max", no_channel, next_state(ValidatorFixture::state(1)), kInitial,
       {}, [](ValidatorConfig& c) { c.funding_max = 1; }},
      {"funding_max does not hold a known channel's splice", none,
       [](ValidatorFixture&, Request& rq) {
         rq.setup.value = 2 * kTestValue;
         rq.setup.funding_outpoint = new_funding();
         rq.state = CommitmentState{6, {kSide0 + kTestValue, kTestSide1Opening}, {}};
       },
       std::nullopt, {}, [](ValidatorConfig& c) { c.funding_max = 1; }},
      // Role, closing and the pinned setup.
      {"the role of a known channel cannot change", none,
       [](ValidatorFixture&, Request& rq) {
         std::swap(rq.setup.keys[0], rq.setup.keys[1]);
         rq.role = Role::Side1;
       },
       rejected("policy-channel-role", "the channel's role changed")},
      {"the role is tested before closing",
       [](ValidatorFixture&, ValidatorState& st) { st.channels.at(kTestChannel).closing = true; },
       [](ValidatorFixture&, Request& rq) {
         std::swap(rq.setup.keys[0], rq.setup.keys[1]);
         rq.role = Role::Side1;
       },
       rejected("policy-channel-role", "the channel's role changed")},
      {"a closing channel takes no commitment",
       [](ValidatorFixture&, ValidatorState& st) { st.channels.at(kTestChannel).closing = true; }, as_is,
       rejected("policy-channel-closing", "the channel is closing")},
      {"closing is tested before the setup",
       [](ValidatorFixture&, ValidatorState& st) { st.channels.at(kTestChannel).closing = true; },
       [](ValidatorFixture&, Request& rq) { rq.setup.delays[1] = 1; },
       rejected("policy-channel-closing", "the channel is closing")},
      {"the peer's delay cannot change", none, [](ValidatorFixture&, Request& rq) { rq.setup.delays[1] = 1; },
       setup_changed("delays")},
      {"our own delay cannot change", none, [](ValidatorFixture&, Request& rq) { rq.setup.delays[0] = 65'535; },
       setup_changed("delays")},
      {"the peer's keys cannot change", none,
       [](ValidatorFixture&, Request& rq) { rq.setup.keys[1].revocation_key = labelled_key("node's own key"); },
       setup_changed("keys")},
      {"the network magic cannot change", none, [](ValidatorFixture&, Request& rq) { rq.setup.network_magic ^= 1; },
       setup_changed("network magic")},
      {"the asset cannot change", none,
       [](ValidatorFixture&, Request& rq) {
         rq.setup.asset = filled(0x44);
         rq.state.balances[0] += 20'000;
       },
       setup_changed("asset")},
      {"the reserve cannot change", none,
       [](ValidatorFixture&, Request& rq) { rq.setup.reserve_outpoint = OutPoint{filled(0xee), 2}; },
       setup_changed("reserve outpoint")},
      {"the setup is tested before the order of states", none,
       [](ValidatorFixture&, Request& rq) {
         rq.setup.delays[1] = 1;
         rq.state.number = 1;
       },
       setup_changed("delays")},
      {"a splice changes the funding outpoint and the value", none,
       [](ValidatorFixture&, Request& rq) {
         rq.setup.funding_outpoint = new_funding();
         rq.setup.value = kTestValue + 1;
         rq.state.balances[1] += 1;
       },
       std::nullopt,
       [](ValidatorFixture&, const ValidatorState& st) {
         EXPECT_EQ(st.channels.at(kTestChannel).setup.funding_outpoint, new_funding());
         EXPECT_EQ(st.channels.at(kTestChannel).setup.value, kTestValue + 1);
       }},
      // Order of states.
      {"an older state", none, next_state(ValidatorFixture::state(4)),
       rejected("policy-commitment-old", "state 4 is older than 5")},
      {"the same state again is accepted unchanged and stores the request's setup", none,
       [](ValidatorFixture&, Request& rq) {
         rq.state = ValidatorFixture::state(5);
         rq.setup.funding_outpoint = new_funding();
       },
       std::nullopt,
       [](ValidatorFixture& f, const ValidatorState& st) {
         const ChannelRecord& r = st.channels.at(kTestChannel);
         EXPECT_EQ(r.state, ValidatorFixture::state(5));
         EXPECT_EQ(r.previous_state, ValidatorFixture::state(4));
         EXPECT_EQ(r.setup.funding_outpoint, new_funding());
         EXPECT_EQ(f.touched(), (std::vector<std::vector<std::string>>{{"chan/3"}}));
       }},
      {"another state S right after the state before it replaces S", none,
       next_state(with(5, {in(1, 1000, 0x01)})), std::nullopt,
       [](ValidatorFixture&, const ValidatorState& st) {
         const ChannelRecord& r = st.channels.at(kTestChannel);
         EXPECT_EQ(r.state, with(5, {in(1, 1000, 0x01)}));
         EXPECT_EQ(r.previous_state, ValidatorFixture::state(4));
       }},
      {"another state S without the state before it",
       [](ValidatorFixture&, ValidatorState& st) { st.channels.at(kTestChannel).previous_state.reset(); },
       next_state(with(5, {in(1, 1000, 0x01)})),
       rejected("policy-commitment-retry-same", "a different state 5 than the one already signed")},
      {"another state S whose remembered state is not S - 1",
       [](ValidatorFixture&, ValidatorState& st) { st.channels.at(kTestChannel).previous_state->number = 3; },
       next_state(with(5, {in(1, 1000, 0x01)})),
       rejected("policy-commitment-retry-same", "a different state 5 than the one already signed")},
      {"another state S needs fresh approvals for HTLCs that S - 1 lacked", stored_state(with(5, {out(7, 5000, 0x07)})),
       next_state(with(5, {out(7, 5000, 0x07), in(1, 1000, 0x01)})), unapproved(5000)},
      {"moving on while the peer holds an unrevoked commitment below S",
       [](ValidatorFixture&, ValidatorState& st) {
         st.channels.at(kTestChannel).counterparty_revocation_hashes = {{4, filled(4)}};
       },
       as_is, rejected("policy-commitment-previous-revoked", "the peer has not revoked its commitment 4")},
      {"the oldest unrevoked commitment is named",
       [](ValidatorFixture&, ValidatorState& st) {
         st.channels.at(kTestChannel).counterparty_revocation_hashes = {{3, filled(3)}, {4, filled(4)}};
       },
       as_is, rejected("policy-commitment-previous-revoked", "the peer has not revoked its commitment 3")},
      {"an unrevoked commitment S does not block S + 1",
       [](ValidatorFixture&, ValidatorState& st) {
         st.channels.at(kTestChannel).counterparty_revocation_hashes = {{5, filled(5)}};
       },
       as_is, std::nullopt,
       [](ValidatorFixture&, const ValidatorState& st) {
         const ChannelRecord& r = st.channels.at(kTestChannel);
         EXPECT_EQ(r.state, ValidatorFixture::state(6));
         EXPECT_EQ(r.previous_state, ValidatorFixture::state(5));
       }},
      {"skipping a state", none, next_state(ValidatorFixture::state(7)),
       rejected("policy-commitment-skip", "state 7 after 5")},
      // Payments out.
      {"a new HTLC offered by us needs an approval", none, next_state(with(6, {out(1, 5000, 0x01)})),
       unapproved(5000)},
      {"an approval of its hash and amount pays for it", approvals({{filled(0x01), 5000}}),
       next_state(with(6, {out(1, 5000, 0x01)})), std::nullopt, remaining({})},
      {"an approval below the amount does not", approvals({{filled(0x01), 4999}}),
       next_state(with(6, {out(1, 5000, 0x01)})), unapproved(5000)},
      {"an approval of another hash does not", approvals({{filled(0x02), 5000}}),
       next_state(with(6, {out(1, 5000, 0x01)})), unapproved(5000)},
      {"one approval pays for one HTLC", approvals({{filled(0x01), 9000}}),
       next_state(with(6, {out(1, 5000, 0x01), out(2, 6000, 0x01)})), unapproved(6000)},
      {"the first matching approvals are used, the rest keep their order",
       approvals({{filled(0x01), 9000}, {filled(0x02), 1}, {filled(0x01), 6000}, {filled(0x01), 7000}}),
       next_state(with(6, {out(1, 5000, 0x01), out(2, 6000, 0x01)})), std::nullopt,
       remaining({{filled(0x02), 1}, {filled(0x01), 7000}})},
      {"skip_payment_approvals lets a payment pass and uses nothing", approvals({{filled(0x01), 5000}}),
       next_state(with(6, {out(1, 5000, 0x01)})), std::nullopt,
       [](ValidatorFixture& f, const ValidatorState& st) {
         EXPECT_EQ(st.payment_approvals.size(), 1u);
         EXPECT_EQ(f.touched(), (std::vector<std::vector<std::string>>{{"chan/3"}}));
       },
       [](ValidatorConfig& c) { c.skip_payment_approvals = true; }},
      {"HTLCs offered by the peer need no approval", none, next_state(with(6, {in(1, 5000, 0x01)})), std::nullopt,
       touched({"chan/3"})},
      {"an HTLC carried over unchanged needs no approval", stored_state(with(5, {out(1, 5000, 0x01)})),
       next_state(with(6, {out(1, 5000, 0x01)})), std::nullopt, touched({"chan/3"})},
      {"carried over under its id with another hash it is a new payment", stored_state(with(5, {out(1, 5000, 0x01)})),
       next_state(with(6, {out(1, 5000, 0x02)})), unapproved(5000)},
      {"carried over under its id with another amount it is a new payment",
       stored_state(with(5, {out(1, 5000, 0x01)})), next_state(with(6, {out(1, 6000, 0x01)})), unapproved(6000)},
      {"carried over under its id with another expiry it is a new payment",
       stored_state(with(5, {out(1, 5000, 0x01)})), next_state(with(6, {out(1, 5000, 0x01, 501)})), unapproved(5000)},
      {"carried over under its id turned from incoming to outgoing it is a new payment",
       stored_state(with(5, {in(1, 5000, 0x01)})), next_state(with(6, {out(1, 5000, 0x01)}, 5000)),
       unapproved(5000)},
      {"the same payment under a new id is a new payment", stored_state(with(5, {out(1, 5000, 0x01)})),
       next_state(with(6, {out(2, 5000, 0x01)})), unapproved(5000)},
      {"a carried-over HTLC does not cover its duplicate", stored_state(with(5, {out(1, 5000, 0x01)})),
       next_state(with(6, {out(1, 5000, 0x01), out(1, 5000, 0x01)})), unapproved(5000)},
      // Forwarding.
      {"forwarding lets a payment pass on another channel's incoming HTLC", incoming(in(4, 5000, 0x01)),
       next_state(with(6, {out(1, 5000, 0x01)})), std::nullopt, forwarded({filled(0x01)}), forwarding},
      {"without forwarding the incoming HTLC does not count", incoming(in(4, 5000, 0x01)),
       next_state(with(6, {out(1, 5000, 0x01)})), unapproved(5000)},
      {"a hash forwarded once is not forwarded again",
       both(incoming(in(4, 5000, 0x01)),
            [](ValidatorFixture&, ValidatorState& st) { st.forwarded_hashes.insert(filled(0x01)); }),
       next_state(with(6, {out(1, 5000, 0x01)})), unapproved(5000), {}, forwarding},
      {"the incoming HTLC must be worth at least the payment", incoming(in(4, 4999, 0x01)),
       next_state(with(6, {out(1, 5000, 0x01)})), unapproved(5000), {}, forwarding},
      {"an HTLC the signer offered in the other channel is not incoming", incoming(in(4, 5000, 0x01), Role::Side0),
       next_state(with(6, {out(1, 5000, 0x01)})), unapproved(5000), {}, forwarding},
      {"an incoming HTLC of the same channel is not forwarded", none,
       next_state(with(6, {in(4, 5000, 0x01), out(1, 5000, 0x01)})), unapproved(5000), {}, forwarding},
      {"two new HTLCs of one hash both pass on one incoming HTLC", incoming(in(4, 5000, 0x01)),
       next_state(with(6, {out(1, 5000, 0x01), out(2, 4000, 0x01)})), std::nullopt, forwarded({filled(0x01)}),
       forwarding},
      {"an approval is used before forwarding", both(incoming(in(4, 5000, 0x01)), approvals({{filled(0x01), 5000}})),
       next_state(with(6, {out(1, 5000, 0x01)})), std::nullopt,
       [](ValidatorFixture&, const ValidatorState& st) {
         EXPECT_TRUE(st.payment_approvals.empty());
         EXPECT_TRUE(st.forwarded_hashes.empty());
       },
       forwarding},
      {"a full forwarded set takes no further hash",
       both(incoming(in(4, 5000, 0x01)),
            [](ValidatorFixture&, ValidatorState& st) {
              for (std::uint32_t i = 0; st.forwarded_hashes.size() < kRecordListLimit; ++i) {
                Array32 h = filled(0xaa);
                std::memcpy(h.data(), &i, sizeof i);
                st.forwarded_hashes.insert(h);
              }
            }),
       next_state(with(6, {out(1, 5000, 0x01)})), unapproved(5000), {}, forwarding},
      // Balance.
      {"a fall of our balance on the same funding", none, next_state(with(6, {}, -10'000)), fall(10'000)},
      {"a fall on the same funding even with skip_spend_approvals and an approved amount",
       [](ValidatorFixture&, ValidatorState& st) { st.approved_amounts[NATIVE_ASSET] = 50'000; },
       next_state(with(6, {}, -10'000)), fall(10'000), {}, [](ValidatorConfig& c) { c.skip_spend_approvals = true; }},
      {"a fall by exactly our new HTLCs is no fall", approvals({{filled(0x01), 5000}}),
       next_state(with(6, {out(1, 5000, 0x01)})), std::nullopt, remaining({})},
      {"a rise of our balance is no fall", none, next_state(with(6, {}, 10'000)), std::nullopt, touched({"chan/3"})},
      {"a fall on a new funding within the approved amount consumes it",
       [](ValidatorFixture&, ValidatorState& st) { st.approved_amounts[NATIVE_ASSET] = 10'000; },
       [](ValidatorFixture&, Request& rq) {
         rq.setup.funding_outpoint = new_funding();
         rq.state = with(6, {}, -10'000);
       },
       std::nullopt,
       [](ValidatorFixture& f, const ValidatorState& st) {
         EXPECT_EQ(st.approved_amounts, (std::map<Array32, std::uint64_t>{{NATIVE_ASSET, 0}}));
         EXPECT_EQ(f.touched(), (std::vector<std::vector<std::string>>{{"chan/3", "approvals"}}));
       }},
      {"a fall on a new funding beyond the approved amount",
       [](ValidatorFixture&, ValidatorState& st) { st.approved_amounts[NATIVE_ASSET] = 9'999; },
       [](ValidatorFixture&, Request& rq) {
         rq.setup.funding_outpoint = new_funding();
         rq.state = with(6, {}, -10'000);
       },
       fall(10'000)},
      {"an amount approved in another asset does not cover the fall",
       [](ValidatorFixture&, ValidatorState& st) { st.approved_amounts[filled(0x44)] = 50'000; },
       [](ValidatorFixture&, Request& rq) {
         rq.setup.funding_outpoint = new_funding();
         rq.state = with(6, {}, -10'000);
       },
       fall(10'000)},
      {"a fall on a new funding with skip_spend_approvals consumes nothing", none,
       [](ValidatorFixture&, Request& rq) {
         rq.setup.funding_outpoint = new_funding();
         rq.state = with(6, {}, -10'000);
       },
       std::nullopt,
       [](ValidatorFixture& f, const ValidatorState& st) {
         EXPECT_TRUE(st.approved_amounts.empty());
         EXPECT_EQ(f.touched(), (std::vector<std::vector<std::string>>{{"chan/3"}}));
       },
       [](ValidatorConfig& c) { c.skip_spend_approvals = true; }},
  };
  return table;
}

// One row; its own function so that a failed assertion ends only the row.
void run_row(const Row& row) {
  ValidatorConfig config = ValidatorFixture::quick_config();
  if (row.config) row.config(config);
  ValidatorFixture f(config);
  f.put(f.record_at(5));
  {
    auto locked = f.validator.lock();
    row.before(f, locked.state());
  }
  Request rq;
  rq.setup = f.setup();
  rq.state = ValidatorFixture::state(6);
  row.request(f, rq);

  const ValidatorState before = f.snapshot();
  auto locked = f.validator.lock();
  auto update = check_commitment_rules(locked, rq.channel, rq.setup, rq.role, rq.state);
  if (row.refusal) {
    ASSERT_FALSE(update) << "accepted";
    EXPECT_EQ(update.error(), *row.refusal) << update.error();
    EXPECT_EQ(locked.state(), before);
    return;
  }
  ASSERT_TRUE(update) << update.error();
  update_channel_record(locked, rq.channel, std::move(*update));
  EXPECT_EQ(locked.state().channels.at(rq.channel).setup, rq.setup);
  if (row.after) row.after(f, locked.state());
}

TEST(CommitmentRules, Table) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    run_row(row);
  }
}

TEST(CommitmentRules, AcceptedButNotCommittedUsesNothing) {
  ValidatorFixture f;
  f.put(f.record_at(5));
  {
    auto locked = f.validator.lock();
    locked.state().payment_approvals = {{filled(0x01), 5000}};
  }
  const ValidatorState before = f.snapshot();
  auto locked = f.validator.lock();
  auto update = check_commitment_rules(locked, kTestChannel, f.setup(), Role::Side0, with(6, {out(1, 5000, 0x01)}));
  ASSERT_TRUE(update) << update.error();
  EXPECT_EQ(update->used_approvals, std::vector<std::size_t>{0});
  EXPECT_EQ(locked.state(), before);
  EXPECT_TRUE(f.sink_calls.empty());
}

TEST(CommitmentStateEq, EveryFieldCounts) {
  const CommitmentState base = with(3, {out(1, 5000, 0x01), in(2, 7000, 0x02)});
  const std::vector<std::pair<const char*, std::function<void(CommitmentState&)>>> changes = {
      {"number", [](CommitmentState& s) { s.number++; }},
      {"side 0", [](CommitmentState& s) { s.balances[0]++; }},
      {"side 1", [](CommitmentState& s) { s.balances[1]++; }},
      {"HTLC order", [](CommitmentState& s) { std::swap(s.htlcs[0], s.htlcs[1]); }},
      {"HTLC count", [](CommitmentState& s) { s.htlcs.pop_back(); }},
      {"id", [](CommitmentState& s) { s.htlcs[0].id++; }},
      {"amount", [](CommitmentState& s) { s.htlcs[0].amount++; }},
      {"hash", [](CommitmentState& s) { s.htlcs[0].payment_hash[31] ^= 1; }},
      {"expiry", [](CommitmentState& s) { s.htlcs[0].expiry++; }},
      {"offerer", [](CommitmentState& s) { s.htlcs[0].offerer = Role::Side1; }},
  };
  EXPECT_TRUE(commitment_state_eq(base, base));
  for (const auto& [name, change] : changes) {
    CommitmentState other_state = base;
    change(other_state);
    EXPECT_FALSE(commitment_state_eq(base, other_state)) << name;
  }
}

}  // namespace
