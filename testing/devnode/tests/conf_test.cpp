// Confidential payments on the node: shielding into the pool, paying hidden
// coins on, unshielding out of the pool, and each rule of sections, groups
// and proofs refused with its code.
#include <gtest/gtest.h>

#include <functional>

#include "conf_builder.hpp"
#include "devnode/address.hpp"
#include "devnode/chain.hpp"
#include "fixture.hpp"

namespace corvane::devnode {
namespace {

using test::build;
using test::commit;
using test::ConfDraft;
using test::full;
using test::Group;
using test::Hidden;
using test::HiddenOut;
using test::Key;
using test::make_key;
using test::seed_of;
using test::Spendable;

// An amount locked into each ticket output. The drafts here spend a ticket and make one of the
// same amount, so it cancels out of the fee sum and kConfFee comes from the plain coins.
constexpr std::uint64_t kTicket = 400'000;
constexpr std::uint64_t kConfFee = 300'000;

// Turns the result round: nullopt means the node accepted the transaction, and a value is its
// refusal. That is why the tests write ASSERT_FALSE(submit(...)) for success.
std::optional<Refusal> submit(Chain& chain, const Transaction& tx) {
  auto r = chain.submit(full(tx));
  if (r) return std::nullopt;
  return r.error();
}

// Funds alice with a plain coin and a ticket before each test. The initialisers run in declaration
// order, and coin and ticket use both chain and alice, so those two must stay declared above them.
class ConfTest : public ::testing::Test {
 public:
  Chain chain{test::fixed_clock()};
  Key alice = make_key(1);
  Key bob = make_key(2);
  Spendable coin = test::fund(chain, alice.lock, 10 * kCoin);
  Spendable ticket = test::fund(chain, ticket_lock_of(alice.lock), kTicket);

  // Alice shields 5 coins: her ticket, 10 coins in; 5 to the pool, her next
  // ticket and change out; one hidden coin of 5 for her.
  ConfDraft shield() {
    ConfDraft d;
    // The ticket comes first because build() hands the section's chunks to the first input with a
    // confidential lock kind. The signers list runs parallel to this one.
    d.coins = {ticket, coin};
    d.signers = {&alice, &alice};
    // The order is relied on later: output 0 is the pool coin, 1 the next ticket and 2 the change.
    // build() appends the commitment after them, so these indices hold.
    d.outputs = {TxOutput{NATIVE_ASSET, 5 * kCoin, pool_lock()},
                 TxOutput{NATIVE_ASSET, kTicket, ticket_lock_of(alice.lock)},
                 TxOutput{NATIVE_ASSET, 5 * kCoin - kConfFee, alice.lock}};
    d.hidden_out = {HiddenOut{NATIVE_ASSET, alice.lock, 5 * kCoin, seed_of(1)}};
    // No hidden inputs and one hidden output of 5. The public side puts 5 into the pool and takes
    // 0 out, so build() proves a negative delta of 5 that matches the hidden coin.
    d.groups = {Group{NATIVE_ASSET, {}, {0}}};
    return d;
  }

  // After a mined shield: alice pays bob 2 of her 5 hidden coins, keeping 3.
  struct Shielded {
    // Kept whole so that a test can also take output 0, the pool's public coin, from it.
    Transaction tx;
    Hidden coin;
    Spendable ticket, change;
  };
  // Mines exactly one block after the shield, so chain.height() read straight after this call is
  // the height of the hidden coin, which its spender has to sign.
  Shielded shielded() {
    const Transaction tx = build(shield());
    const auto r = submit(chain, tx);
    EXPECT_FALSE(r) << r->code << ": " << r->detail;
    chain.mine(1, std::nullopt);
    // The 0 here counts hidden outputs, not public ones. The same txid and index also name the
    // pool's coin among the public outputs, and the two are separate coins.
    return Shielded{tx, Hidden{OutPoint{compute_txid(tx), 0}, 5 * kCoin, seed_of(1), alice.lock, &alice},
                    test::output_of(tx, 1), test::output_of(tx, 2)};
  }

  ConfDraft send(const Shielded& s) {
    ConfDraft d;
    d.coins = {s.ticket, s.change};
    d.signers = {&alice, &alice};
    // The fee is paid in public, from the change left by the shield: 5 coins less 300,000 comes in
    // and a further 300,000 is held back. The hidden amounts carry no fee.
    d.outputs = {TxOutput{NATIVE_ASSET, kTicket, ticket_lock_of(alice.lock)},
                 TxOutput{NATIVE_ASSET, s.change.output.amount - kConfFee, alice.lock}};
    d.hidden_in = {s.coin};
    d.hidden_out = {HiddenOut{NATIVE_ASSET, bob.lock, 2 * kCoin, seed_of(2)},
                    HiddenOut{NATIVE_ASSET, alice.lock, 3 * kCoin, seed_of(3)}};
    // One group ties hidden input 0 to hidden outputs 0 and 1. No pool coin moves, so the delta is
    // 0 and the proof shows 5 = 2 + 3.
    d.groups = {Group{NATIVE_ASSET, {0}, {0, 1}}};
    return d;
  }
};

// Gives a height that differs from that of the mined coin, so the signature covers the wrong coin
// item.
std::uint32_t height_zero(const OutPoint&) { return 0; }

TEST_F(ConfTest, ShieldSendAndUnshield) {
  const std::uint64_t before = chain.last_event_id();
  const Transaction shield_tx = build(shield());
  ASSERT_FALSE(submit(chain, shield_tx));
  EXPECT_GT(chain.last_event_id(), before);
  const Array32 shield_id = compute_txid(shield_tx);
  // Listed at once (height 0 until mined), and the pool holds the public side.
  Json listed = *chain.address_confidential(alice.lock, 10, std::nullopt);
  ASSERT_EQ(listed["coins"].size(), 1u);
  EXPECT_EQ(listed["coins"][0]["height"], 0);
  // The commitment can be computed again from the amount and seed alone, which lets the test
  // compare it with what the node lists.
  EXPECT_EQ(listed["coins"][0]["coin"], to_hex(commit(5 * kCoin, seed_of(1))));
  chain.mine(1, std::nullopt);
  const std::uint32_t shield_height = chain.height();
  listed = *chain.address_confidential(alice.lock, 10, std::nullopt);
  EXPECT_EQ(listed["coins"][0]["height"], shield_height);
  const Json pool = chain.address_utxos(pool_lock(), NATIVE_ASSET, 10);
  ASSERT_EQ(pool["utxos"].size(), 1u);
  EXPECT_EQ(pool["utxos"][0]["amount"], std::to_string(5 * kCoin));
  // Still one ticket: the funded one was spent by the shield and output 1 took its place.
  EXPECT_EQ(chain.address_utxos(ticket_lock_of(alice.lock), std::nullopt, 10)["utxos"].size(), 1u);

  // The coin item a spender signs carries the coin's height.
  Shielded s{shield_tx, Hidden{OutPoint{shield_id, 0}, 5 * kCoin, seed_of(1), alice.lock, &alice},
             test::output_of(shield_tx, 1), test::output_of(shield_tx, 2)};
  // build() takes a plain function pointer, so the lambda passed to it may not capture. A static
  // local can be read without a capture.
  static std::uint32_t signed_height;
  signed_height = shield_height;
  const Transaction pay = build(send(s), [](const OutPoint&) { return signed_height; });
  const auto r = submit(chain, pay);
  ASSERT_FALSE(r) << r->code << ": " << r->detail;
  // A spend in the mempool marks the coin but leaves it listed; it disappears once the spend is
  // mined, as checked below.
  EXPECT_TRUE(chain.confidential_coin(OutPoint{shield_id, 0})->at("spent_in_mempool").get<bool>());
  chain.mine(1, std::nullopt);
  EXPECT_FALSE(chain.confidential_coin(OutPoint{shield_id, 0}));
  EXPECT_EQ(chain.address_confidential(bob.lock, 10, std::nullopt)->at("coins").size(), 1u);
  EXPECT_EQ(chain.tx_info(compute_txid(pay))->at("confidential")["inputs"][0]["txid"], to_hex(shield_id));

  // Alice unshields 1 of her remaining 3 to bob: the pool's 5 come in (not
  // the carrier), 4 go back, and her hidden change is 2.
  const Spendable fee = test::fund(chain, alice.lock, kCoin);
  ConfDraft out;
  // The ticket stands before the pool coin so that it carries the section, and the pool coin then
  // gets the fixed witness [00]. Its signer is null because no key signs for the pool.
  out.coins = {test::output_of(pay, 0), test::output_of(shield_tx, 0), fee};
  out.signers = {&alice, nullptr, &alice};
  out.outputs = {TxOutput{NATIVE_ASSET, kCoin, bob.lock}, TxOutput{NATIVE_ASSET, 4 * kCoin, pool_lock()},
                 TxOutput{NATIVE_ASSET, kTicket, ticket_lock_of(alice.lock)},
                 TxOutput{NATIVE_ASSET, kCoin - kConfFee, alice.lock}};
  out.hidden_in = {Hidden{OutPoint{compute_txid(pay), 1}, 3 * kCoin, seed_of(3), alice.lock, &alice}};
  out.hidden_out = {HiddenOut{NATIVE_ASSET, alice.lock, 2 * kCoin, seed_of(4)}};
  // The pool gives 5 and gets 4 back, a delta of +1. The hidden side goes from 3 to 2, so the coin
  // that leaves it is the one bob receives in public.
  out.groups = {Group{NATIVE_ASSET, {0}, {0}}};
  signed_height = chain.height() - 1;  // the block that took the payment, before the funding
  const Transaction unshield = build(out, [](const OutPoint&) { return signed_height; });
  const auto u = submit(chain, unshield);
  ASSERT_FALSE(u) << u->code << ": " << u->detail;
  chain.mine(1, std::nullopt);
  EXPECT_EQ(chain.address_utxos(pool_lock(), NATIVE_ASSET, 10)["utxos"][0]["amount"], std::to_string(4 * kCoin));

  // A reorganisation puts the spends back in the mempool, and a snapshot
  // restores every hidden coin.
  ASSERT_TRUE(chain.disconnect(1).has_value());
  EXPECT_TRUE(chain.confidential_coin(OutPoint{compute_txid(pay), 1})->at("spent_in_mempool").get<bool>());
  chain.mine(1, std::nullopt);
  Chain copy{test::fixed_clock()};
  ASSERT_TRUE(copy.restore(chain.snapshot()).has_value());
  EXPECT_EQ(*copy.address_confidential(alice.lock, 10, std::nullopt),
            *chain.address_confidential(alice.lock, 10, std::nullopt));
  EXPECT_EQ(copy.address_utxos(pool_lock(), NATIVE_ASSET, 10), chain.address_utxos(pool_lock(), NATIVE_ASSET, 10));
}

TEST_F(ConfTest, RulesOfSectionsGroupsAndProofs) {
  const Shielded s = shielded();
  const Array32 other_asset{9};
  // One change to a valid send() draft and the refusal code it must give. An empty code means the
  // node must accept the transaction.
  struct Case {
    const char* name;
    std::function<void(ConfDraft&)> change;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"as built", [](ConfDraft&) {}, ""},
      {"a proof of another statement", [](ConfDraft& d) { d.statement = Array32{1}; }, "conf-bad-proof"},
      {"an output in no group", [](ConfDraft& d) { d.groups[0].outputs = {0}; }, "conf-group"},
      {"an output in two groups",
       [](ConfDraft& d) {
         // Output 1 is already in group 0, so it is now named twice.
         d.groups.push_back(Group{NATIVE_ASSET, {}, {1}});
       },
       "conf-group"},
      {"an input in two groups",
       [](ConfDraft& d) {
         d.groups.push_back(Group{NATIVE_ASSET, {0}, {}});
       },
       "conf-group"},
      {"a group naming an output that does not exist",
       [](ConfDraft& d) {
         // send() makes hidden outputs 0 and 1 only. For index 2 build() proves over a zero amount
         // and seed instead of reading past the list.
         d.groups[0].outputs = {0, 1, 2};
       },
       "conf-group"},
      {"a group of another asset than its coins", [&](ConfDraft& d) { d.groups[0].asset = other_asset; },
       "conf-group-asset"},
      {"a hidden output of an unknown asset",
       [&](ConfDraft& d) {
         d.hidden_out.push_back(HiddenOut{other_asset, bob.lock, 1, seed_of(8)});
         // The new output has index 2 and needs a group of its own, or the case would test the
         // rule that every output is in a group.
         d.groups.push_back(Group{other_asset, {}, {2}});
       },
       "unknown-asset"},
      {"the same hidden coin twice",
       [&](ConfDraft& d) {
         d.hidden_in.push_back(d.hidden_in[0]);
         // Both copies are placed in the group, so neither is left ungrouped and the repeated
         // reference is what gets refused.
         d.groups[0].inputs = {0, 1};
       },
       "conf-duplicate-input"},
      {"a hidden coin nobody made", [](ConfDraft& d) { d.hidden_in[0].ref.vout = 7; }, "conf-missing-input"},
      {"a hidden coin signed by another key", [&](ConfDraft& d) { d.hidden_in[0].key = &bob; },
       "witness-pubkey-mismatch"},
      {"a hidden coin signed over another height", [](ConfDraft&) {}, "bad-signature"},
      {"a commitment to another section", [](ConfDraft& d) { d.committed = Array32{2}; }, "conf-commit"},
      {"two commitments", [](ConfDraft& d) { d.second_commitment = true; }, "conf-section"},
      {"a section that does not decode",
       [](ConfDraft& d) { d.after = [](Transaction& tx) { tx.witnesses[0].back().pop_back(); }; }, "conf-section"},
  };
  static std::uint32_t height;
  // Holds for the whole loop, since no case mines a block.
  height = chain.height();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfDraft d = send(s);
    c.change(d);
    // The expected code picks this case, whose change is empty; the fault is made here by signing
    // over height 0. A new case expecting "bad-signature" would get that height too.
    const bool wrong_height = std::string(c.code) == "bad-signature";
    const Transaction tx = wrong_height ? build(d, height_zero) : build(d, [](const OutPoint&) { return height; });
    const auto r = submit(chain, tx);
    EXPECT_EQ(r ? r->code : "", c.code) << (r ? r->detail : "");
    if (!r) {
      // An accepted transaction would stay in the mempool and hold the coins that the following
      // cases spend as well.
      EXPECT_TRUE(chain.drop(compute_txid(tx)).has_value());
    }
  }
}

TEST_F(ConfTest, PoolCoinsMoveOnlyWithAProof) {
  const Shielded s = shielded();
  // A plain spend of the pool's coin.
  TransactionBody body;
  body.inputs = {TxInput{OutPoint{compute_txid(s.tx), 0}, kSequenceFinal}};
  body.outputs = {TxOutput{NATIVE_ASSET, 5 * kCoin - kConfFee, bob.lock}};
  Transaction take(std::move(body));
  // The same witness build() gives a pool input, so the refusal is about the lack of a section and
  // not about the witness's shape.
  take.witnesses = {WitnessStack{Bytes{0}}};
  EXPECT_EQ(chain.submit(full(take)).error().code, "conf-pool");

  // A section that takes a coin more out of the pool than its proof shows:
  // the pool's coin comes in, only 4 go back, and no hidden coin pays for it.
  static std::uint32_t height;
  height = chain.height();
  ConfDraft d = send(s);
  d.coins.push_back(test::output_of(s.tx, 0));
  // build() reads a signer for each coin by index, so the list must grow together with coins.
  d.signers.push_back(nullptr);
  d.outputs.push_back(TxOutput{NATIVE_ASSET, 4 * kCoin, pool_lock()});
  // With no group left, no proof accounts for the difference between the 5 coins in and the 4 out.
  d.groups.clear();
  d.hidden_in.clear();
  d.hidden_out.clear();
  auto r = submit(chain, build(d, [](const OutPoint&) { return height; }));
  EXPECT_EQ(r ? r->code : "", "conf-pool-unbalanced");

  // A second pool input with anything but [00] as its witness.
  ConfDraft u = send(s);
  // Inserted after the ticket, which must stay the first confidential input to carry the section.
  // The signer goes in at the same index.
  u.coins.insert(u.coins.begin() + 1, test::output_of(s.tx, 0));
  u.signers.insert(u.signers.begin() + 1, nullptr);
  u.outputs.push_back(TxOutput{NATIVE_ASSET, 5 * kCoin, pool_lock()});
  // Runs last in build(), so it replaces the [00] already written for input 1. The pool gets its 5
  // back in full, which leaves the witness as the sole fault.
  u.after = [](Transaction& tx) { tx.witnesses[1] = {Bytes{1}}; };
  r = submit(chain, build(u, [](const OutPoint&) { return height; }));
  EXPECT_EQ(r ? r->code : "", "witness-shape");

  // A confidential lock of neither form cannot be spent.
  const Spendable odd = test::fund(chain, Lock{*LockKind::reserved(kConfLockKind), Bytes(33, 7)}, kCoin);
  TransactionBody odd_body;
  odd_body.inputs = {TxInput{odd.outpoint, kSequenceFinal}};
  odd_body.outputs = {TxOutput{NATIVE_ASSET, kCoin - kConfFee, bob.lock}};
  Transaction odd_spend(std::move(odd_body));
  odd_spend.witnesses = {WitnessStack{Bytes{1}}};
  EXPECT_EQ(chain.submit(full(odd_spend)).error().code, "unknown-lock");
}

TEST_F(ConfTest, AHiddenCoinIsSpentOnce) {
  const Shielded s = shielded();
  static std::uint32_t height;
  // Read before the new coins are funded, because the signature needs the hidden coin's own height
  // and not that of a later tip.
  height = chain.height();
  const Transaction first = build(send(s), [](const OutPoint&) { return height; });
  ASSERT_FALSE(submit(chain, first));
  // Another spend of the same hidden coin through a fresh ticket and coin: a
  // replacement that does not pay more is refused.
  ConfDraft again = send(s);
  again.coins = {test::fund(chain, ticket_lock_of(alice.lock), kTicket), test::fund(chain, alice.lock, kCoin)};
  again.outputs = {TxOutput{NATIVE_ASSET, kTicket, ticket_lock_of(alice.lock)},
                   TxOutput{NATIVE_ASSET, kCoin - 100'000, alice.lock}};
  auto r = submit(chain, build(again, [](const OutPoint&) { return height; }));
  EXPECT_EQ(r ? r->code : "", "double-spend");
  chain.mine(1, std::nullopt);
  // The draft's public coins are still unspent, so the hidden coin is the one conflict. Now that
  // its spend is in a block, the code changes from the mempool's to the confidential one.
  r = submit(chain, build(again, [](const OutPoint&) { return height; }));
  EXPECT_EQ(r ? r->code : "", "conf-double-spend");
}

}  // namespace
}  // namespace corvane::devnode
