#include "channels/commitment.hpp"

#include <gtest/gtest.h>

#include "channel_vectors.hpp"
#include "core/sighash.hpp"

using namespace corvane;
using corvane::testing::array32;
using corvane::testing::channel_cases;
using corvane::testing::labelled_key;
using corvane::testing::role_of;
using corvane::testing::setup_of;
using corvane::testing::state_of;

namespace {

std::string output_hex(const TxOutput& o) {
  Bytes b;
  encode_tx_output(o, b);
  return to_hex(b);
}

TEST(CommitmentVectors, TransactionsTxidsAndRefusals) {
  int built = 0, refused = 0;
  for (const auto& c : channel_cases()) {
    if (c["op"] != "commitment") continue;
    SCOPED_TRACE(c["name"].get<std::string>());
    const ChannelSetup setup = setup_of(c["setup"]);
    auto got = build_commitment(setup, role_of(c["broadcaster"]), state_of(c["state"]), array32(c["revocation_hash"]));
    if (c.contains("error")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), SignerError::Kind::Rejected);
      EXPECT_EQ(got.error().code(), c["code"]);
      EXPECT_EQ(got.error().message(), c["error"]);
      ++refused;
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    const Transaction& tx = got->transaction;
    EXPECT_EQ(to_hex(encode_transaction(tx)), c["tx"]);
    EXPECT_EQ(to_hex(compute_txid(tx)), c["txid"]);
    EXPECT_TRUE(tx.witnesses.empty());
    ASSERT_EQ(got->spent_outputs.size(), c["spent"].size());
    ASSERT_EQ(tx.inputs().size(), c["spent"].size());
    for (std::size_t i = 0; i < got->spent_outputs.size(); ++i) {
      EXPECT_EQ(output_hex(got->spent_outputs[i]), c["spent"][i]);
      auto h = signature_hash(tx, static_cast<std::uint32_t>(i), got->spent_outputs, setup.network_magic);
      ASSERT_TRUE(h);
      EXPECT_EQ(to_hex(*h), c["sighashes"][i]);
    }
    // The full form decodes back once each input has its (empty) stack.
    Transaction with_stacks = tx;
    with_stacks.witnesses.assign(tx.inputs().size(), {});
    auto full = encode_transaction_full(with_stacks);
    ASSERT_TRUE(full);
    auto decoded = decode_transaction(*full);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(compute_txid(*decoded), compute_txid(tx));
    ++built;
  }
  EXPECT_GT(built, 0);
  EXPECT_GT(refused, 0);
}

Lock lock_of(std::uint8_t kind, Bytes payload) { return Lock{*LockKind::from_byte(kind), std::move(payload)}; }

TEST(CompareOutputs, AssetThenAmountThenLockBytes) {
  Array32 low{}, high{};
  high[0] = 0x80;  // unsigned: 0x80 sorts after 0x01
  Array32 one{};
  one[0] = 0x01;
  const Lock burn_short = lock_of(0, {0x05});
  const Lock burn_long = lock_of(0, {0x05, 0x00});
  const Lock burn_big = lock_of(0, {0xff});
  Bytes payload(33, 0x00);
  payload[0] = 0x01;
  const Lock pkh = lock_of(1, payload);
  const Lock long_burn = lock_of(0, Bytes(80, 0x00));  // length byte 0x50
  struct Case {
    const char* name;
    TxOutput x, y;
    bool less, greater;
  };
  const Case cases[] = {
      {"asset decides before amount", {low, 900, burn_big}, {one, 1, burn_short}, true, false},
      {"asset bytes are unsigned", {one, 1, burn_short}, {high, 1, burn_short}, true, false},
      {"amount decides before lock", {low, 1, burn_big}, {low, 2, burn_short}, true, false},
      {"amount is unsigned", {low, 1, burn_short}, {low, 0x8000000000000000ull, burn_short}, true, false},
      {"kind byte comes first in the lock", {low, 5, long_burn}, {low, 5, pkh}, true, false},
      {"length byte before payload", {low, 5, burn_big}, {low, 5, burn_long}, true, false},
      {"payload bytes are unsigned", {low, 5, burn_short}, {low, 5, burn_big}, true, false},
      {"equal outputs", {low, 5, pkh}, {low, 5, pkh}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compare_outputs(c.x, c.y), c.less);
    EXPECT_EQ(compare_outputs(c.y, c.x), c.greater);
  }
}

ChannelSetup plain_setup() {
  ChannelSetup s;
  s.network_magic = 7;
  s.value = 1'000'000;
  for (int side = 0; side < 2; ++side) {
    const std::string p = std::string("k").append(std::to_string(side)).append("/");
    s.keys[static_cast<std::size_t>(side)] = {labelled_key(p + "f"), labelled_key(p + "p"), labelled_key(p + "d"),
                                              labelled_key(p + "r"), labelled_key(p + "a")};
  }
  s.delays = {144, 6};
  return s;
}

// Finds the output whose lock is the lock of `policy`.
const TxOutput* output_locked_by(const BuiltCommitment& c, const Policy& policy) {
  auto lock = policy_lock(policy);
  if (!lock) return nullptr;
  for (const auto& o : c.transaction.outputs())
    if (o.lock == *lock) return &o;
  return nullptr;
}

TEST(BuildCommitment, SwappingTheBroadcasterSwapsWhichKeysGoWhere) {
  const ChannelSetup s = plain_setup();
  CommitmentState st;
  st.number = 4;
  st.balances = {600'000, 380'000};
  Array32 h{};
  h[5] = 9;
  for (Role b : {Role::Side0, Role::Side1}) {
    SCOPED_TRACE(int(b));
    const std::size_t own = static_cast<std::size_t>(b), other = 1 - own;
    auto c = build_commitment(s, b, st, h);
    ASSERT_TRUE(c) << c.error();
    const TxOutput* mine = output_locked_by(
        *c, to_broadcaster_policy(s.keys[other].revocation_key, h, s.keys[own].delayed_key, s.delays[own]));
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->amount, st.balances[own]);
    const TxOutput* theirs = output_locked_by(*c, to_other_policy(s.keys[other].payment_key));
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(theirs->amount, st.balances[other]);
    // The funding lock does not depend on who broadcasts.
    EXPECT_EQ(c->spent_outputs[0].lock, *policy_lock(funding_policy(s.keys[0].funding_key, s.keys[1].funding_key)));
  }
}

TEST(BuildCommitment, EqualArgumentsGiveIdenticalBytes) {
  const ChannelSetup s = plain_setup();
  CommitmentState st;
  st.balances = {1, 2};
  st.htlcs.push_back(Htlc{1, Role::Side1, 3, {}, 10});
  const Array32 h{};
  auto a = build_commitment(s, Role::Side0, st, h);
  auto b = build_commitment(s, Role::Side0, st, h);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(encode_transaction(a->transaction), encode_transaction(b->transaction));
  EXPECT_EQ(a->spent_outputs, b->spent_outputs);
}

}  // namespace
