/*
 * Exercises the in-memory chain from submission to confirmation: acceptance, refusal, replacement,
 * packages, mining, disconnection, paging and snapshots. Most tests begin with one mined coin of
 * 10 that belongs to alice, build signed spends of it and submit the serialised bytes. Results are
 * read back through the query methods and the event log, whose last id is noted beforehand when a
 * test counts events. The steps within a test depend on each other, because each acts on the chain
 * state the previous one left.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/hash.hpp"
#include "core/policy.hpp"
#include "devnode/address.hpp"
#include "devnode/chain.hpp"
#include "fixture.hpp"

namespace corvane::devnode {
namespace {

using test::build_spend;
using test::full;
using test::Key;
using test::make_key;
using test::Spendable;

// Turns the stored event frames back into JSON, starting after the given event id and reading at
// most 1000 events.
std::vector<Json> events_of(const Chain& chain, std::uint64_t after = 0) {
  std::vector<Json> out;
  for (const Event& e : chain.events_after(after, 1000)) {
    const auto data = e.frame.find("data: ");
    // The payload starts six characters past the match, after "data: ", and runs to the next
    // newline. For "data: {}" followed by a newline at index 8, the length is 8 - 0 - 6 = 2.
    out.push_back(Json::parse(e.frame.substr(data + 6, e.frame.find('\n', data) - data - 6)));
  }
  return out;
}

// The members are public because the refusal cases below are plain functions that receive the
// fixture by reference and use its keys and coin.
class ChainTest : public ::testing::Test {
 public:
  Chain chain{test::fixed_clock()};
  Key alice = make_key(1);
  Key bob = make_key(2);
  // Funding mines a block, so every test starts at height 1. The initialiser uses chain and alice,
  // which must therefore be declared above it.
  Spendable coin = test::fund(chain, alice.lock, 10 * kCoin);

  // Spends the fixture coin, pays bob in output 0 and returns the change to alice. Paying 3 coins
  // leaves 1,000,000,000 - 300,000,000 - 10,000 = 699,990,000 units. Amount plus fee must not
  // exceed the coin, or the unsigned subtraction wraps. Two different results of this helper
  // conflict, because both spend the same coin.
  Transaction pay_bob(std::uint64_t amount, std::uint64_t fee = 10'000) {
    return build_spend({coin},
                       {TxOutput{NATIVE_ASSET, amount, bob.lock},
                        TxOutput{NATIVE_ASSET, coin.output.amount - amount - fee, alice.lock}},
                       {&alice});
  }
};

TEST_F(ChainTest, SignedSpendIsAcceptedAndMiningConfirmsIt) {
  const Transaction tx = pay_bob(3 * kCoin);
  // Noted after the fixture's funding, so the event count at the end covers only the submission
  // and the two blocks.
  const std::uint64_t before = chain.last_event_id();
  auto r = chain.submit(full(tx));
  ASSERT_TRUE(r.has_value()) << r.error().code << ": " << r.error().detail;
  EXPECT_EQ(r->txid, compute_txid(tx));
  EXPECT_EQ(r->fee, 10'000u);
  EXPECT_TRUE(chain.in_mempool(r->txid));

  Json info = *chain.tx_info(r->txid);
  EXPECT_FALSE(info["status"]["confirmed"].get<bool>());
  EXPECT_TRUE(info["status"]["in_mempool"].get<bool>());
  EXPECT_EQ(info["confirmations"], 0);
  EXPECT_EQ(chain.address_mempool(bob.lock)["items"][0]["txid"], to_hex(r->txid));
  // Unconfirmed outputs are not listed as coins; the spent coin is marked.
  EXPECT_TRUE(chain.address_utxos(bob.lock, std::nullopt, 100)["utxos"].empty());
  EXPECT_TRUE(chain.address_utxos(alice.lock, std::nullopt, 100)["utxos"][0]["spent_in_mempool"].get<bool>());

  // The funding block is height 1, so the transaction lands in block 2, and block 3 on top gives
  // it the second confirmation.
  chain.mine(2, std::nullopt);
  info = *chain.tx_info(r->txid);
  EXPECT_TRUE(info["status"]["confirmed"].get<bool>());
  EXPECT_EQ(info["status"]["block_height"], 2);
  EXPECT_EQ(info["status"]["confirmations"], 2);
  EXPECT_EQ(info["fee"], "10000");
  EXPECT_EQ(info["inputs"][0]["amount"], "1000000000");
  EXPECT_EQ(info["inputs"][0]["address"], *lock_to_address(alice.lock));
  const Json utxos = chain.address_utxos(bob.lock, std::nullopt, 100)["utxos"];
  ASSERT_EQ(utxos.size(), 1u);
  EXPECT_EQ(utxos[0]["amount"], "300000000");
  EXPECT_EQ(utxos[0]["height"], 2);
  EXPECT_EQ(chain.address_info(bob.lock)["balances"][0]["spendable"], "300000000");
  EXPECT_TRUE(chain.address_mempool(bob.lock)["items"].empty());

  const auto events = events_of(chain, before);
  // One acceptance and one event for each mined block; the second block is empty of payments but
  // is still announced.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["type"], "tx_accepted");
  EXPECT_EQ(events[0]["data"]["txid"], to_hex(r->txid));
  EXPECT_EQ(events[1]["type"], "block_connected");
  EXPECT_EQ(events[1]["data"]["txids"][0], to_hex(r->txid));
  EXPECT_EQ(events[2]["type"], "block_connected");
}

// The bytes come from a function because they depend on the fixture's keys and coin. The code must
// match exactly, while detail need only appear somewhere in the message.
struct RefusalCase {
  const char* name;
  std::function<Bytes(ChainTest&)> make;
  const char* code;
  const char* detail;
};

// All cases run against the same chain. That works because a refused submission leaves the coin
// unspent for the next case, and the empty mempool at the end confirms it.
TEST_F(ChainTest, RefusalsNameTheirReason) {
  const std::vector<RefusalCase> cases = {
      {"signature altered after signing",
       [](ChainTest& t) {
         Transaction tx = t.pay_bob(kCoin);
         // Item 1 is the signature, so the key still matches the lock and only verification fails.
         tx.witnesses[0][1][100] ^= 1;
         return full(tx);
       },
       "bad-signature", "input 0: signature verification failed"},
      {"signed for another network",
       [](ChainTest& t) {
         // The network magic enters the signed message, so a signature made for mainnet does not
         // verify here even with the right key.
         return full(build_spend({t.coin}, {TxOutput{NATIVE_ASSET, kCoin, t.bob.lock}}, {&t.alice}, kMagicMainnet));
       },
       "bad-signature", "input 0"},
      {"outputs above inputs",
       [](ChainTest& t) {
         // One unit more than the coin holds, the smallest excess that can be refused.
         return full(build_spend({t.coin}, {TxOutput{NATIVE_ASSET, 10 * kCoin + 1, t.bob.lock}}, {&t.alice}));
       },
       "unbalanced", "native outputs 1000000001 exceed native inputs 1000000000"},
      {"an issued coin out of nowhere",
       [](ChainTest& t) {
         // An asset id that no input carries. The native side balances, so the refusal must come
         // from a separate check on each asset.
         Array32 asset{};
         asset[0] = 7;
         return full(build_spend(
             {t.coin}, {TxOutput{NATIVE_ASSET, 9 * kCoin, t.bob.lock}, TxOutput{asset, 5, t.bob.lock}}, {&t.alice}));
       },
       "unbalanced", "inputs 0 but outputs 5"},
      {"signed by a key the lock does not name",
       [](ChainTest& t) {
         // Bob signs and presents his own key, whose hash is not the one in alice's lock. The key
         // is compared before the signature is verified, hence this code and not bad-signature.
         return full(build_spend({t.coin}, {TxOutput{NATIVE_ASSET, kCoin, t.bob.lock}}, {&t.bob}));
       },
       "witness-pubkey-mismatch", "public key does not match lock"},
      {"spends an output nobody made",
       [](ChainTest& t) {
         Spendable ghost = t.coin;
         ghost.outpoint.txid[0] ^= 0xff;
         return full(build_spend({ghost}, {TxOutput{NATIVE_ASSET, kCoin, t.bob.lock}}, {&t.alice}));
       },
       "missing-input", "does not know"},
      {"the same coin twice",
       [](ChainTest& t) {
         return full(build_spend({t.coin, t.coin}, {TxOutput{NATIVE_ASSET, kCoin, t.bob.lock}}, {&t.alice, &t.alice}));
       },
       "duplicate-input", "spent twice"},
      {"fee below the relay minimum", [](ChainTest& t) { return full(t.pay_bob(kCoin, 100)); }, "fee-too-low",
       "below the relay minimum"},
      {"truncated bytes",
       [](ChainTest& t) {
         Bytes raw = full(t.pay_bob(kCoin));
         // Dropping a single byte is enough to make the last field run short.
         raw.resize(raw.size() - 1);
         return raw;
       },
       "decode-error", "truncated"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = chain.submit(c.make(*this));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code) << r.error().detail;
    EXPECT_NE(r.error().detail.find(c.detail), std::string::npos) << r.error().detail;
  }
  EXPECT_TRUE(chain.address_mempool(alice.lock)["items"].empty());
}

TEST_F(ChainTest, DoubleSpendOfConfirmedAndOfMempoolCoins) {
  ASSERT_TRUE(chain.submit(full(pay_bob(kCoin))).has_value());
  // Same fee, same coin: not enough to replace the first.
  auto again = chain.submit(full(pay_bob(2 * kCoin)));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, "double-spend");
  EXPECT_NE(again.error().detail.find("a replacement must pay at least"), std::string::npos);

  chain.mine(1, std::nullopt);
  // Once the first spend is mined, a higher fee no longer helps. The code is the same as for the
  // mempool conflict, so the detail text is what separates the two situations.
  auto late = chain.submit(full(pay_bob(2 * kCoin, 50'000)));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().code, "double-spend");
  EXPECT_NE(late.error().detail.find("already spent"), std::string::npos);
}

TEST_F(ChainTest, HigherFeeReplacesAndReportsIt) {
  const Transaction first = pay_bob(kCoin);
  ASSERT_TRUE(chain.submit(full(first)).has_value());
  // The child spends bob's output of the first transaction, so it cannot survive once its parent
  // is replaced.
  const Transaction child =
      build_spend({test::output_of(first, 0)}, {TxOutput{NATIVE_ASSET, kCoin - 10'000, alice.lock}}, {&bob});
  ASSERT_TRUE(chain.submit(full(child)).has_value());
  const std::uint64_t before = chain.last_event_id();

  // The fee of 40,000 is above the 20,000 that the first transaction and its child pay together.
  const Transaction bump = pay_bob(kCoin, 40'000);
  auto r = chain.submit(full(bump));
  ASSERT_TRUE(r.has_value()) << r.error().detail;
  EXPECT_FALSE(chain.in_mempool(compute_txid(first)));
  EXPECT_FALSE(chain.in_mempool(compute_txid(child)));
  EXPECT_EQ((*chain.tx_info(compute_txid(first)))["status"]["replaced_by"], to_hex(r->txid));

  const auto events = events_of(chain, before);
  ASSERT_EQ(events.size(), 3u);
  // The two replacement events are compared as a set, leaving their order open, while the
  // acceptance of the new transaction must come last.
  std::set<std::string> replaced{events[0]["data"]["txid"], events[1]["data"]["txid"]};
  EXPECT_EQ(replaced, (std::set<std::string>{to_hex(compute_txid(first)), to_hex(compute_txid(child))}));
  EXPECT_EQ(events[0]["type"], "tx_replaced");
  EXPECT_EQ(events[0]["data"]["replaced_by"], to_hex(r->txid));
  EXPECT_EQ(events[2]["type"], "tx_accepted");
}

TEST_F(ChainTest, ChildPaysForParentInAPackage) {
  // The parent pays out everything it takes in, so its fee is zero and it cannot enter the mempool
  // alone.
  const Transaction parent = build_spend({coin}, {TxOutput{NATIVE_ASSET, coin.output.amount, bob.lock}}, {&alice});
  const Transaction child = build_spend({test::output_of(parent, 0)},
                                        {TxOutput{NATIVE_ASSET, coin.output.amount - 30'000, alice.lock}}, {&bob});
  auto alone = chain.submit(full(parent));
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(alone.error().code, "fee-too-low");

  // A fee of 6,000 from the child has to carry both transactions and falls short.
  const Transaction stingy = build_spend({test::output_of(parent, 0)},
                                         {TxOutput{NATIVE_ASSET, coin.output.amount - 6'000, alice.lock}}, {&bob});
  const std::uint64_t before = chain.last_event_id();
  auto refused = chain.submit_package(full(parent), full(stingy));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "fee-too-low");
  // A refused package must leave nothing behind, neither the parent in the mempool nor an event in
  // the log.
  EXPECT_FALSE(chain.in_mempool(compute_txid(parent)));
  EXPECT_EQ(chain.last_event_id(), before);

  auto r = chain.submit_package(full(parent), full(child));
  ASSERT_TRUE(r.has_value()) << r.error().detail;
  // The parent contributes 0 and the child 30,000, so the sum shows that the child's fee paid for
  // both.
  EXPECT_EQ((*r)[0].fee + (*r)[1].fee, 30'000u);
  EXPECT_TRUE(chain.in_mempool(compute_txid(parent)));
  EXPECT_TRUE(chain.in_mempool(compute_txid(child)));
}

TEST_F(ChainTest, MultisigAndPolicyLocks) {
  const Key carol = make_key(3);
  // 2-of-3 multisig record: m, count, keys.
  Bytes record{2, 3};
  // The order in which keys are written here fixes which witness slot belongs to which key.
  for (const Key* k : std::vector<const Key*>{&alice, &bob, &carol}) write_var_bytes(encode_public_key(k->pub), record);
  // The payload is the scheme mask followed by the record's tagged hash. The three keys share one
  // scheme, so the mask is that scheme's single bit.
  Bytes payload{static_cast<std::uint8_t>(scheme_info(SignatureScheme::ML_DSA_65).mask_bit)};
  const Array32 h = tagged_hash("multisig", record);
  payload.insert(payload.end(), h.begin(), h.end());
  const Lock multisig{LockKind::multisig_hash(), payload};
  const Spendable ms = test::fund(chain, multisig, 5 * kCoin);

  // Builds a spend of the multisig coin signed by the chosen keys. The witness is the record
  // followed by one slot for each key, and a key that does not sign leaves an empty slot so that
  // later signatures keep their position.
  auto spend_ms = [&](bool sign_a, bool sign_b, bool sign_c) {
    TransactionBody body;
    body.inputs.push_back(TxInput{ms.outpoint});
    body.outputs.push_back(TxOutput{NATIVE_ASSET, 5 * kCoin - 20'000, bob.lock});
    Transaction tx(std::move(body));
    const Array32 sh = test::sighash_of(tx, 0, {ms});
    tx.witnesses = {{record, sign_a ? sign(alice.signing, sh, kTxSigningContext) : Bytes{},
                     sign_b ? sign(bob.signing, sh, kTxSigningContext) : Bytes{},
                     sign_c ? sign(carol.signing, sh, kTxSigningContext) : Bytes{}}};
    return full(tx);
  };
  auto one = chain.submit(spend_ms(true, false, false));
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().code, "multisig-count");
  // Alice and carol sign around an empty middle slot, which shows that the signers need not be
  // adjacent.
  auto two = chain.submit(spend_ms(true, false, true));
  ASSERT_TRUE(two.has_value()) << two.error().detail;

  // or(key alice, and(key bob, after 50)): bob alone is too early.
  const Policy policy = Policy::or_(Policy::key(alice.pub), Policy::and_(Policy::key(bob.pub), Policy::after(50)));
  const Lock plock = *policy_lock(policy);
  Bytes enc;
  encode_policy(policy, enc);
  const Spendable pc = test::fund(chain, plock, 5 * kCoin);
  // The items follow the leaves of the tree from left to right, alice's key and then bob's. The
  // height leaf takes no item, so two slots are enough.
  auto spend_policy = [&](const Key* a, const Key* b) {
    TransactionBody body;
    body.inputs.push_back(TxInput{pc.outpoint});
    body.outputs.push_back(TxOutput{NATIVE_ASSET, 5 * kCoin - 20'000, bob.lock});
    Transaction tx(std::move(body));
    const Array32 sh = test::sighash_of(tx, 0, {pc});
    tx.witnesses = {{enc, a ? sign(a->signing, sh, kTxSigningContext) : Bytes{},
                     b ? sign(b->signing, sh, kTxSigningContext) : Bytes{}}};
    return full(tx);
  };
  // Alice's empty slot makes the left side false. Bob's signature verifies, but the lock time left
  // unset in the body does not reach 50, so the right side is false too.
  auto early = chain.submit(spend_policy(nullptr, &bob));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().code, "policy-unsatisfied");
  // Bob's signature sits in alice's slot. A non-empty item that fails to verify refuses the whole
  // spend instead of counting as an unsigned branch.
  auto wrong_slot = chain.submit(spend_policy(&bob, nullptr));
  ASSERT_FALSE(wrong_slot.has_value());
  EXPECT_EQ(wrong_slot.error().code, "bad-signature");
  // Alice's branch suffices, yet bob's empty slot must still be present because his leaf is
  // evaluated as well.
  auto by_alice = chain.submit(spend_policy(&alice, nullptr));
  ASSERT_TRUE(by_alice.has_value()) << by_alice.error().detail;
}

TEST_F(ChainTest, CoinbaseMaturesAfterAHundredBlocks) {
  const Key miner = make_key(9);
  // The fixture used block 1, so this coinbase is in block 2.
  chain.mine(1, miner.lock);
  const Json utxos = chain.address_utxos(miner.lock, std::nullopt, 10)["utxos"];
  ASSERT_EQ(utxos.size(), 1u);
  EXPECT_TRUE(utxos[0]["coinbase"].get<bool>());
  EXPECT_FALSE(utxos[0]["mature"].get<bool>());
  EXPECT_EQ(chain.address_info(miner.lock)["balances"][0]["immature"], "5000000000");
  const Spendable cb{OutPoint{*parse_hash(utxos[0]["txid"].get<std::string>()), 0},
                     TxOutput{NATIVE_ASSET, kBlockReward, miner.lock}};
  const Transaction spend = build_spend({cb}, {TxOutput{NATIVE_ASSET, kBlockReward - 10'000, bob.lock}}, {&miner});
  auto early = chain.submit(full(spend));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().code, "immature-coinbase");
  // The tip is now 100 and the next block 101, which is 99 past the coinbase, one short of
  // maturity.
  chain.mine(98, std::nullopt);
  EXPECT_EQ(chain.submit(full(spend)).error().code, "immature-coinbase");
  chain.mine(1, std::nullopt);  // the next block is 100 past the coinbase's
  EXPECT_TRUE(chain.address_utxos(miner.lock, std::nullopt, 10)["utxos"][0]["mature"].get<bool>());
  EXPECT_TRUE(chain.submit(full(spend)).has_value());
}

TEST_F(ChainTest, DisconnectReturnsTransactionsToTheMempool) {
  const Transaction tx = pay_bob(kCoin);
  ASSERT_TRUE(chain.submit(full(tx)).has_value());
  chain.mine(1, std::nullopt);
  const std::uint32_t h = chain.height();
  // Removes only the block that confirmed the payment. The coin it spends stays confirmed below,
  // so the transaction is still valid and returns to the mempool.
  ASSERT_TRUE(chain.disconnect(1).has_value());
  EXPECT_EQ(chain.height(), h - 1);
  EXPECT_TRUE(chain.in_mempool(compute_txid(tx)));
  EXPECT_TRUE(chain.address_utxos(bob.lock, std::nullopt, 10)["utxos"].empty());
  EXPECT_EQ(events_of(chain).back()["type"], "block_disconnected");
  // Mining again picks the returned transaction up without a new submission.
  chain.mine(1, std::nullopt);
  EXPECT_EQ(chain.address_utxos(bob.lock, std::nullopt, 10)["utxos"].size(), 1u);
  // Past the funding block the coin itself goes back to being unconfirmed.
  ASSERT_TRUE(chain.disconnect(chain.height()).has_value());
  EXPECT_TRUE(chain.address_utxos(alice.lock, std::nullopt, 10)["utxos"].empty());
}

TEST_F(ChainTest, DropAndReplaceByHand) {
  const Transaction a = pay_bob(kCoin);
  ASSERT_TRUE(chain.submit(full(a)).has_value());
  // The control replacement needs no higher fee.
  const Transaction b = pay_bob(2 * kCoin);
  // The replacement is signed by bob for alice's coin and must fail. The original has to be still
  // in the mempool afterwards, so a failed replacement may not drop it first.
  auto bad =
      chain.replace(compute_txid(a), full(build_spend({coin}, {TxOutput{NATIVE_ASSET, kCoin, bob.lock}}, {&bob})));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(chain.in_mempool(compute_txid(a)));
  auto r = chain.replace(compute_txid(a), full(b));
  ASSERT_TRUE(r.has_value()) << r.error().detail;
  EXPECT_EQ((*chain.tx_info(compute_txid(a)))["status"]["replaced_by"], to_hex(compute_txid(b)));
  // Dropping is reported as a tx_replaced event whose replaced_by is null, which is how a listener
  // tells it from a real replacement. The coin also becomes free again.
  ASSERT_TRUE(chain.drop(compute_txid(b)).has_value());
  EXPECT_FALSE(chain.in_mempool(compute_txid(b)));
  EXPECT_EQ(events_of(chain).back()["type"], "tx_replaced");
  EXPECT_TRUE(events_of(chain).back()["data"]["replaced_by"].is_null());
  EXPECT_FALSE(chain.address_utxos(alice.lock, std::nullopt, 10)["utxos"][0]["spent_in_mempool"].get<bool>());
  // A second drop of the same transaction fails because it is no longer there.
  EXPECT_FALSE(chain.drop(compute_txid(b)).has_value());
}

TEST_F(ChainTest, AddressHistoryPagesWithACursor) {
  for (int i = 0; i < 5; ++i) test::fund(chain, bob.lock, kCoin + static_cast<std::uint64_t>(i));
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  // Pages of two over five payments come back as 2, 2 and 1, and the loop ends when next_cursor is
  // null. The set below shows that no page repeats an item.
  do {
    auto page = chain.address_txs(bob.lock, 2, std::nullopt, cursor);
    ASSERT_TRUE(page.has_value());
    for (const Json& item : (*page)["items"]) seen.push_back(item["txid"]);
    cursor = (*page)["next_cursor"].is_null() ? std::nullopt : std::optional((*page)["next_cursor"].get<std::string>());
  } while (cursor);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 5u);
  // The payments sit in blocks 2 to 6. A bound of 5 excludes its own height, leaving blocks 2, 3
  // and 4.
  auto older = chain.address_txs(bob.lock, 50, chain.height() - 1, std::nullopt);
  EXPECT_EQ((*older)["items"].size(), 3u);  // newest first, below the given height
  // A cursor that cannot be read is an error and not a silent restart from the first page.
  EXPECT_FALSE(chain.address_txs(bob.lock, 2, std::nullopt, std::string("x")).has_value());
}

TEST(ChainLimits, FullMempoolRefusesUntilABlockIsMined) {
  // The second argument caps the mempool at one transaction. The coins funded below are mined at
  // once and do not take up that place.
  Chain chain(test::fixed_clock(), 1);
  const Key alice = make_key(1), bob = make_key(2);
  const Spendable a = test::fund(chain, alice.lock, kCoin);
  const Spendable b = test::fund(chain, alice.lock, 2 * kCoin);
  ASSERT_TRUE(
      chain.submit(full(build_spend({a}, {TxOutput{NATIVE_ASSET, kCoin - 10'000, bob.lock}}, {&alice}))).has_value());
  const Bytes second = full(build_spend({b}, {TxOutput{NATIVE_ASSET, 2 * kCoin - 10'000, bob.lock}}, {&alice}));
  EXPECT_EQ(chain.submit(second).error().code, "mempool-full");
  // Funding without mining runs into the same limit as an ordinary submission.
  EXPECT_EQ(chain.fund(bob.lock, kCoin, false).error().code, "mempool-full");
  // The block empties the mempool, so the very same bytes that were refused are now accepted.
  chain.mine(1, std::nullopt);
  EXPECT_TRUE(chain.submit(second).has_value());
}

TEST_F(ChainTest, SnapshotRestoresTheSameChain) {
  ASSERT_TRUE(chain.submit(full(pay_bob(kCoin))).has_value());
  chain.mine(1, make_key(9).lock);
  // The coin funded here is mined, but its spend stays in the mempool. The snapshot therefore has
  // to carry confirmed blocks, a miner's coinbase and a pending transaction.
  ASSERT_TRUE(chain
                  .submit(full(build_spend({test::fund(chain, bob.lock, kCoin)},
                                           {TxOutput{NATIVE_ASSET, kCoin - 10'000, alice.lock}}, {&bob})))
                  .has_value());
  // The copy starts from the same fixed clock and gets the rest of its state from the snapshot.
  // The last event id is compared too, so a listener can carry on from its old position after a
  // restore.
  Chain copy(test::fixed_clock());
  ASSERT_TRUE(copy.restore(chain.snapshot()).has_value());
  EXPECT_EQ(copy.chain_info(), chain.chain_info());
  EXPECT_EQ(copy.address_utxos(bob.lock, std::nullopt, 100), chain.address_utxos(bob.lock, std::nullopt, 100));
  EXPECT_EQ(copy.address_mempool(alice.lock), chain.address_mempool(alice.lock));
  EXPECT_EQ(copy.last_event_id(), chain.last_event_id());
  EXPECT_EQ(copy.native_asset(), chain.native_asset());
}

}  // namespace
}  // namespace corvane::devnode
