// Issued coins: issuances, mints, freezes and clawbacks, each accepted when
// well formed and otherwise refused with its code.
#include <gtest/gtest.h>

#include <functional>

#include "devnode/address.hpp"
#include "devnode/chain.hpp"
#include "fixture.hpp"

namespace corvane::devnode {
namespace {

using test::full;
using test::Key;
using test::make_key;
using test::Spendable;

// The issuance fee itself plus 100,000 units that remain for the miner.
// AnIssuedCoinIsReportedAndItsFeeIsBurnt checks how the two parts are split.
constexpr std::uint64_t kFee = kAssetIssuanceFee + 100'000;

// Inputs with the key that signs each (none for a clawed-back input), and
// the records the body carries.
struct Draft {
  // `coins` and `signers` run parallel, with a null signer for an input that must stay unsigned.
  // The body's inputs are left empty, because sign_draft appends them from `coins`.
  std::vector<Spendable> coins;
  std::vector<const Key*> signers;
  TransactionBody body;
};

// The draft is taken by value, so a test can sign it, change a record or an amount, and sign it
// again without the inputs being added twice.
Transaction sign_draft(Draft d) {
  for (const Spendable& c : d.coins) d.body.inputs.push_back(TxInput{c.outpoint, kSequenceFinal});
  Transaction tx(std::move(d.body));
  tx.witnesses.resize(d.coins.size());
  for (std::uint32_t i = 0; i < d.coins.size(); ++i) {
    // Skipping the input leaves its witness empty, which is what the node expects of a clawed-back
    // input.
    if (!d.signers[i]) continue;
    const Array32 h = test::sighash_of(tx, i, d.coins);
    tx.witnesses[i] = {encode_public_key(d.signers[i]->pub), sign(d.signers[i]->signing, h, kTxSigningContext)};
  }
  return tx;
}

// Makes a body with nothing but outputs and freezes, for a Draft whose inputs are added when it is
// signed.
TransactionBody outs(std::vector<TxOutput> outputs, std::vector<Freeze> freezes = {}) {
  TransactionBody b;
  b.outputs = std::move(outputs);
  b.freezes = std::move(freezes);
  return b;
}

Spendable out_of(const Transaction& tx, std::uint32_t vout) { return test::output_of(tx, vout); }

AssetIssuance usdx(std::uint64_t amount, std::uint64_t max, std::uint8_t flags) {
  return AssetIssuance{"USDX", "US Dollar X", 2, amount, max, flags, Array32{}};
}

// Members are initialised in the order they are declared, and fee_coin needs both the chain and
// alice's lock, so it has to stay below them.
class IssuedTest : public ::testing::Test {
 public:
  Chain chain{test::fixed_clock()};
  Key alice = make_key(1);
  Key bob = make_key(2);
  Spendable fee_coin = test::fund(chain, alice.lock, 100 * kCoin);

  // An issuance of `is` from alice's coin: its units (unless zero), then the
  // tokens its flags ask for, then native change.
  Draft issue(const AssetIssuance& is, std::uint64_t fee = kFee) {
    Draft d{{fee_coin}, {&alice}, {}};
    d.body.issuances = {is};
    // The id follows from the spent outpoint and the issuance's position in the body, so it is
    // known before the transaction exists and the outputs can already name it.
    const Array32 id = issued_asset_id(fee_coin.outpoint, 0);
    if (is.amount) d.body.outputs.push_back(TxOutput{id, is.amount, alice.lock});
    // The output order is relied on by the tests: units at 0 when there are any, then the
    // authority token. With an amount of zero the authority token moves up to 0.
    if (is.flags & AssetFlags::MINTABLE) d.body.outputs.push_back(TxOutput{authority_token_id(id), 1, alice.lock});
    // Freezing and clawback share a single control token, so asking for both flags still adds just
    // one output.
    if (is.flags & (AssetFlags::FREEZABLE | AssetFlags::CLAWBACK))
      d.body.outputs.push_back(TxOutput{control_token_id(id), 1, alice.lock});
    // The whole fee is simply left out of the change, and the issuance fee is taken from that
    // difference. A `fee` below kAssetIssuanceFee therefore tests the refusal.
    d.body.outputs.push_back(TxOutput{NATIVE_ASSET, fee_coin.output.amount - fee, alice.lock});
    return d;
  }

  // Returns an empty string when the node accepts the transaction. That is not a dry run: an
  // accepted transaction stays in the mempool and its inputs count as spent for whatever the test
  // submits next.
  std::string code_of(const Transaction& tx) {
    auto r = chain.submit(full(tx));
    return r ? "" : r.error().code;
  }
};

TEST_F(IssuedTest, Issuances) {
  struct Case {
    const char* name;
    std::function<Draft(IssuedTest&)> draft;
    std::string code;  // empty: accepted
  };
  // Starts from a valid issuance of 1000 out of 1000 without flags and applies one change, so a
  // refusal can be traced to that change. The inner lambda captures by value because it runs
  // later, after this call has returned.
  auto with = [](std::function<void(AssetIssuance&)> change, std::uint64_t fee = kFee) {
    return [change, fee](IssuedTest& t) {
      AssetIssuance is = usdx(1000, 1000, 0);
      change(is);
      return t.issue(is, fee);
    };
  };
  const Array32 id = issued_asset_id(fee_coin.outpoint, 0);
  // The supply cases surround the valid 1000 of 1000: 1001 exceeds the maximum, and 999 is refused
  // because without the mintable flag the rest could never be issued. With the flag, 500 or even 0
  // is accepted.
  const std::vector<Case> cases = {
      {"plain", with([](AssetIssuance&) {}), ""},
      {"mintable below its maximum", with([](AssetIssuance& is) { is = usdx(500, 1000, AssetFlags::MINTABLE); }), ""},
      {"every flag", with([](AssetIssuance& is) { is = usdx(1000, 1000, kKnownAssetFlags); }), ""},
      {"all minted later", with([](AssetIssuance& is) { is = usdx(0, 1000, AssetFlags::MINTABLE); }), ""},
      // Each text assigned as a std::string: GCC 12 at -O3 mistakes assigning a
      // literal here for an overlapping copy (-Wrestrict, its bug 105651).
      {"one-letter ticker", with([](AssetIssuance& is) { is.ticker = std::string("X"); }), "bad-ticker"},
      {"ticker led by a digit", with([](AssetIssuance& is) { is.ticker = std::string("1USD"); }), "bad-ticker"},
      {"native ticker", with([](AssetIssuance& is) { is.ticker = std::string("rcrvn"); }), "bad-ticker"},
      {"eleven-letter ticker", with([](AssetIssuance& is) { is.ticker = std::string("ABCDEFGHIJK"); }), "bad-ticker"},
      {"empty name", with([](AssetIssuance& is) { is.name.clear(); }), "bad-asset-name"},
      {"control character in the name", with([](AssetIssuance& is) { is.name = std::string("a\nb"); }),
       "bad-asset-name"},
      {"19 decimals", with([](AssetIssuance& is) { is.decimals = 19; }), "bad-decimals"},
      {"unknown flag", with([](AssetIssuance& is) { is.flags = 8; }), "bad-flags"},
      {"no maximum supply", with([](AssetIssuance& is) { is.max_supply = 0; }), "bad-supply"},
      {"above its maximum", with([](AssetIssuance& is) { is.amount = 1001; }), "bad-supply"},
      {"below its maximum, not mintable", with([](AssetIssuance& is) { is.amount = 999; }), "bad-supply"},
      {"issuance fee not paid", with([](AssetIssuance&) {}, kAssetIssuanceFee - 1), "issuance-fee"},
      {"units missing from the outputs",
       [id](IssuedTest& t) {
         Draft d = t.issue(usdx(1000, 1000, 0));
         // Output 0 holds the units, so the issuance still says 1000 while the outputs carry 999.
         d.body.outputs[0].amount = 999;
         return d;
       },
       "unbalanced"},
      {"authority token without the mintable flag",
       [id](IssuedTest& t) {
         Draft d = t.issue(usdx(1000, 1000, 0));
         // The token's id is the right one for this asset, but without the flag the issuance
         // creates no such token, and the output has nothing to balance it.
         d.body.outputs.insert(d.body.outputs.begin(), TxOutput{authority_token_id(id), 1, t.alice.lock});
         return d;
       },
       "unbalanced"},
      {"two authority tokens",
       [id](IssuedTest& t) {
         Draft d = t.issue(usdx(500, 1000, AssetFlags::MINTABLE));
         // With an amount above zero the authority token is output 1. The issuance creates exactly
         // one, so an output of two does not balance.
         d.body.outputs[1].amount = 2;
         return d;
       },
       "unbalanced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Transaction tx = sign_draft(c.draft(*this));
    EXPECT_EQ(code_of(tx), c.code);
    if (c.code.empty()) {  // every case starts from the same funded coin
      // Dropping the accepted transaction frees the funded coin. Otherwise the next case would
      // conflict with it in the mempool and might be refused for that instead of its own fault.
      EXPECT_TRUE(chain.drop(compute_txid(tx)).has_value());
    }
  }
}

// Both transactions spend the same coin and issue at the same position, so they share one asset
// id. The second leaves 200,000 units more in fees and takes the place of the first.
TEST_F(IssuedTest, AnIssuanceCanBeReplacedByOneThatPaysMore) {
  const Transaction first = sign_draft(issue(usdx(1000, 1000, 0)));
  ASSERT_EQ(code_of(first), "");
  const Transaction bumped = sign_draft(issue(usdx(1000, 1000, 0), kFee + 200'000));
  ASSERT_EQ(code_of(bumped), "");
  EXPECT_FALSE(chain.in_mempool(compute_txid(first)));
  // The ticker must now lead to the replacement, so the first issuance has left the asset records
  // as well as the mempool.
  EXPECT_EQ(chain.asset_info("USDX")->at("txid"), to_hex(compute_txid(bumped)));
  chain.mine(1, std::nullopt);
  // Once confirmed, the id is taken for good.
  EXPECT_EQ(chain.asset_info("USDX")->at("issued"), "1000");
}

TEST_F(IssuedTest, AnIssuedCoinIsReportedAndItsFeeIsBurnt) {
  const Transaction tx = sign_draft(issue(usdx(500, 1000, AssetFlags::MINTABLE | AssetFlags::FREEZABLE)));
  ASSERT_EQ(code_of(tx), "");
  const Array32 id = issued_asset_id(fee_coin.outpoint, 0);
  // Read while the issuance is already waiting in the mempool. The count does not include it yet
  // and rises only when the block is mined.
  const std::uint64_t burned_before = std::stoull(chain.native_asset()->at("burned").get<std::string>());
  chain.mine(1, bob.lock);
  // The lowercase spelling finds the asset too, and the lookup by id further down must return the
  // identical report.
  const Json asset = *chain.asset_info("usdx");
  EXPECT_EQ(asset["asset"], to_hex(id));
  EXPECT_EQ(asset["issued"], "500");
  EXPECT_EQ(asset["max_supply"], "1000");
  EXPECT_EQ(asset["mintable"], true);
  EXPECT_EQ(asset["clawback"], false);
  EXPECT_EQ(*chain.asset_info(to_hex(id)), asset);
  // The miner takes the fee above the issuance fee, which is burnt.
  EXPECT_EQ(std::stoull(chain.native_asset()->at("burned").get<std::string>()), burned_before + kAssetIssuanceFee);
  const Json reward = chain.address_utxos(bob.lock, std::nullopt, 10)["utxos"];
  // Of kFee, the issuance fee is burnt and the remaining 100,000 units are added to the block
  // reward. Bob owns nothing else here, so the reward is his first coin.
  EXPECT_EQ(reward[0]["amount"], std::to_string(kBlockReward + kFee - kAssetIssuanceFee));
  const Json coins = chain.address_utxos(alice.lock, std::nullopt, 10)["utxos"];
  std::map<std::string, Json> by_asset;
  // A second coin of the same asset would overwrite the first, but this issuance leaves alice with
  // one coin each of units, authority token, control token and change.
  for (const Json& c : coins) by_asset[c["asset"]] = c;
  EXPECT_EQ(by_asset[to_hex(id)]["ticker"], "USDX");
  EXPECT_EQ(by_asset[to_hex(id)]["decimals"], 2);
  EXPECT_EQ(by_asset[to_hex(authority_token_id(id))]["authority_for"], to_hex(id));
  EXPECT_EQ(by_asset[to_hex(control_token_id(id))]["control_for"], to_hex(id));
  // Disconnecting the block gives the burnt fee back to the mempool's count.
  ASSERT_TRUE(chain.disconnect(1).has_value());
  EXPECT_EQ(std::stoull(chain.native_asset()->at("burned").get<std::string>()), burned_before);
  // After the disconnect the issuance is back in the mempool, and the asset can still be looked up
  // from there.
  EXPECT_TRUE(chain.asset_info("USDX").has_value());
}

// Two assets issued together: USDX (mintable, freezable, clawback) and
// PLAIN (no flags), 400 USDX paid on to bob.
class IssuerActions : public IssuedTest {
 public:
  // The indexes 0 and 1 are the positions of the two issuances in SetUp and must follow their
  // order. fee_coin belongs to the base class, so it is already funded when these are computed.
  Array32 usd = issued_asset_id(fee_coin.outpoint, 0);
  Array32 plain = issued_asset_id(fee_coin.outpoint, 1);
  Spendable usd_alice, usd_bob, plain_alice, authority, control, change;
  Spendable bob_fee;

  // Issues both assets in one block and notes where each output landed. A failed ASSERT here keeps
  // the test body from running on coins that do not exist.
  void SetUp() override {
    Draft d{{fee_coin}, {&alice}, {}};
    // USDX starts with 1000 of 2000 issued, which leaves 1000 to mint. The mint test works right
    // up to that limit.
    d.body.issuances = {usdx(1000, 2000, kKnownAssetFlags), AssetIssuance{"PLAIN", "Plain", 0, 50, 50, 0, {}}};
    d.body.outputs = {TxOutput{usd, 600, alice.lock},
                      TxOutput{usd, 400, bob.lock},
                      TxOutput{plain, 50, alice.lock},
                      TxOutput{authority_token_id(usd), 1, alice.lock},
                      TxOutput{control_token_id(usd), 1, alice.lock},
                      TxOutput{NATIVE_ASSET, fee_coin.output.amount - 2 * kFee, alice.lock}};
    const Transaction tx = sign_draft(d);
    ASSERT_EQ(code_of(tx), "");
    chain.mine(1, std::nullopt);
    // The indexes repeat the order of the outputs listed above, so the two lists have to be
    // changed together.
    usd_alice = out_of(tx, 0);
    usd_bob = out_of(tx, 1);
    plain_alice = out_of(tx, 2);
    authority = out_of(tx, 3);
    control = out_of(tx, 4);
    change = out_of(tx, 5);
    // Bob's units cannot pay a fee in the native coin, so he gets a native coin of his own.
    bob_fee = test::fund(chain, bob.lock, kCoin);
  }

  // Spends the control token (and a native coin for the fee) with the given records.
  Draft with_control(std::function<void(TransactionBody&)> records) {
    Draft d{{control, change}, {&alice, &alice}, {}};
    d.body.outputs = {TxOutput{control_token_id(usd), 1, alice.lock},
                      TxOutput{NATIVE_ASSET, change.output.amount - 100'000, alice.lock}};
    records(d.body);
    return d;
  }

  // Splits bob's 400 units: an amount of 100 sends 100 to alice and 300 back to him. The amount
  // must not exceed 400, as the remainder is unsigned.
  Transaction bob_pays_alice(std::uint64_t amount) {
    return sign_draft(Draft{{usd_bob, bob_fee},
                            {&bob, &bob},
                            outs({TxOutput{usd, amount, alice.lock}, TxOutput{usd, 400 - amount, bob.lock},
                                  TxOutput{NATIVE_ASSET, kCoin - 100'000, bob.lock}})});
  }
};

TEST_F(IssuerActions, Mints) {
  auto mint = [&](const Array32& asset, std::uint64_t amount, bool spend_authority) {
    Draft d{{change}, {&alice}, {}};
    if (spend_authority) {
      d.coins.insert(d.coins.begin(), authority);
      // The authority coin goes to the front while its signer is added at the back, which works
      // because alice signs both inputs.
      d.signers.push_back(&alice);
      d.body.outputs.push_back(TxOutput{authority_token_id(usd), 1, alice.lock});
    }
    d.body.mints = {Mint{asset, amount}};
    // A mint of nothing gets no units output, so what the node has to refuse is the record itself.
    if (amount) d.body.outputs.push_back(TxOutput{asset, amount, alice.lock});
    d.body.outputs.push_back(TxOutput{NATIVE_ASSET, change.output.amount - 100'000, alice.lock});
    return sign_draft(d);
  };
  // All of these spend the same coins, yet none has to be dropped afterwards, because a refused
  // transaction leaves the coins unspent.
  const std::vector<std::tuple<const char*, Transaction, std::string>> refused = {
      {"without the authority token", mint(usd, 10, false), "no-authority"},
      {"past the maximum supply", mint(usd, 1001, true), "supply-cap"},
      {"of an asset without the flag", mint(plain, 10, true), "not-mintable"},
      {"of an unknown asset", mint(Array32{7}, 10, true), "unknown-asset"},
      {"of nothing", mint(usd, 0, true), "bad-mint"},
  };
  for (const auto& [name, tx, code] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(code_of(tx), code);
  }
  const Transaction first = mint(usd, 600, true);
  ASSERT_EQ(code_of(first), "");
  EXPECT_EQ(chain.asset_info("USDX")->at("issued"), "1600");
  // The supply cap counts mints still in the mempool.
  Draft again{{out_of(first, 0), out_of(first, 2)}, {&alice, &alice}, {}};
  again.body.mints = {Mint{usd, 401}};
  again.body.outputs = {TxOutput{authority_token_id(usd), 1, alice.lock}, TxOutput{usd, 401, alice.lock},
                        TxOutput{NATIVE_ASSET, out_of(first, 2).output.amount - 100'000, alice.lock}};
  EXPECT_EQ(code_of(sign_draft(again)), "supply-cap");
  // 400 reaches the maximum of 2000 exactly and is accepted. The record and the units output are
  // changed together, since a difference would leave the transaction unbalanced.
  again.body.mints[0].amount = again.body.outputs[1].amount = 400;
  EXPECT_EQ(code_of(sign_draft(again)), "");
  ASSERT_TRUE(chain.drop(compute_txid(first)).has_value());  // takes its child along, and both mints with them
  EXPECT_EQ(chain.asset_info("USDX")->at("issued"), "1000");
}

TEST_F(IssuerActions, AFrozenCoinMovesOnlyOnceUnfrozen) {
  const Freeze freeze_bob{usd, bob.lock, true};
  // Each refused freeze breaks one rule: the token is missing, the asset lacks the flag, the state
  // would not change, the lock cannot be frozen, or a lock is named twice.
  const std::vector<std::tuple<const char*, Transaction, std::string>> refused = {
      {"without the control token",
       sign_draft(Draft{{change},
                        {&alice},
                        outs({TxOutput{NATIVE_ASSET, change.output.amount - 100'000, alice.lock}}, {freeze_bob})}),
       "no-control"},
      {"of an asset without the flag", sign_draft(with_control([&](TransactionBody& b) {
         b.freezes = {Freeze{plain, bob.lock, true}};
       })),
       "not-freezable"},
      {"an unfreeze of a coin not frozen", sign_draft(with_control([&](TransactionBody& b) {
         b.freezes = {Freeze{usd, bob.lock, false}};
       })),
       "freeze-state"},
      {"at a burn lock", sign_draft(with_control([&](TransactionBody& b) {
         b.freezes = {Freeze{usd, Lock{}, true}};
       })),
       "bad-freeze"},
      {"the same lock twice", sign_draft(with_control([&](TransactionBody& b) {
         b.freezes = {freeze_bob, freeze_bob};
       })),
       "bad-freeze"},
  };
  for (const auto& [name, tx, code] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(code_of(tx), code);
  }

  // Output 0 of this transaction is the control token and output 1 the native change. Both are
  // spent further down.
  const Transaction freeze = sign_draft(with_control([&](TransactionBody& b) { b.freezes = {freeze_bob}; }));
  ASSERT_EQ(code_of(freeze), "");
  chain.mine(1, std::nullopt);
  EXPECT_EQ(code_of(bob_pays_alice(100)), "frozen");
  const Json balances = chain.address_info(bob.lock)["balances"];
  for (const Json& b : balances)
    if (b["asset"] == to_hex(usd)) {
      // The frozen units still count as bob's, but none of the 400 is spendable.
      EXPECT_EQ(b["frozen"], "400");
      EXPECT_EQ(b["spendable"], "0");
    }
  EXPECT_EQ(chain.frozen_locks(usd)->at("frozen")[0]["address"], *lock_to_address(bob.lock));
  // Alice's own coins of the asset are not frozen.
  Transaction alice_pays =
      sign_draft(Draft{{usd_alice, out_of(freeze, 1)},
                       {&alice, &alice},
                       outs({TxOutput{usd, 600, bob.lock},
                             TxOutput{NATIVE_ASSET, out_of(freeze, 1).output.amount - 100'000, alice.lock}})});
  // Alice pays into bob's frozen lock and this is accepted, so a freeze stops spending from a lock
  // but not paying to it.
  EXPECT_EQ(code_of(alice_pays), "");
  // Freezing a lock that is already frozen is refused, the mirror image of unfreezing one that is
  // not.
  EXPECT_EQ(code_of(sign_draft(Draft{
                {out_of(freeze, 0)}, {&alice}, outs({TxOutput{control_token_id(usd), 1, alice.lock}}, {freeze_bob})})),
            "freeze-state");

  // The freeze's own change was spent by alice_pays just above, so the fee comes from a newly
  // funded coin.
  Draft unfreeze{{out_of(freeze, 0), test::fund(chain, alice.lock, kCoin)}, {&alice, &alice}, {}};
  unfreeze.body.outputs = {TxOutput{control_token_id(usd), 1, alice.lock},
                           TxOutput{NATIVE_ASSET, kCoin - 100'000, alice.lock}};
  unfreeze.body.freezes = {Freeze{usd, bob.lock, false}};
  const Transaction thaw = sign_draft(unfreeze);
  ASSERT_EQ(code_of(thaw), "");
  // The unfreeze has not been mined, yet the same payment that was refused as frozen now passes,
  // so the node already counts records waiting in the mempool.
  EXPECT_EQ(code_of(bob_pays_alice(100)), "");
  EXPECT_TRUE(chain.frozen_locks(usd)->at("frozen").empty());
}

TEST_F(IssuerActions, Clawbacks) {
  // Bob's coin first (clawed, no witness), then the control token and a fee coin.
  auto claw = [&](const Spendable& target, bool with_token, bool witness) {
    Draft d{{target, change}, {nullptr, &alice}, {}};
    if (with_token) {
      // Inserted at position 1 in both lists, which keeps the target at input 0 and its null
      // signer beside it.
      d.coins.insert(d.coins.begin() + 1, control);
      d.signers.insert(d.signers.begin() + 1, &alice);
      d.body.outputs.push_back(TxOutput{control_token_id(usd), 1, alice.lock});
    }
    // Clawbacks are given as input positions, and 0 is the target. Its full amount goes to alice,
    // so the asset still balances.
    d.body.clawbacks = {0};
    d.body.outputs.push_back(TxOutput{target.output.asset, target.output.amount, alice.lock});
    d.body.outputs.push_back(TxOutput{NATIVE_ASSET, change.output.amount - 100'000, alice.lock});
    Transaction tx = sign_draft(d);
    // Added after signing, so the transaction differs from a valid clawback only in having a
    // witness where none may be.
    if (witness) tx.witnesses[0] = {Bytes{1}};
    return tx;
  };
  const Spendable bob_native = bob_fee;
  const std::vector<std::tuple<const char*, Transaction, std::string>> cases = {
      {"without the control token", claw(usd_bob, false, false), "no-control"},
      {"of the native coin", claw(bob_native, true, false), "not-clawable"},
      {"of an asset without the flag", claw(plain_alice, true, false), "not-clawable"},
      {"with a witness on the clawed input", claw(usd_bob, true, true), "clawback-witness"},
  };
  for (const auto& [name, tx, code] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(code_of(tx), code);
  }
  Transaction out_of_range = claw(usd_bob, true, false);
  // The transaction has three inputs, at positions 0 to 2, so 5 points past the end. The body is
  // changed without signing again, and the code expected is still that of the clawback record.
  out_of_range.edit([](TransactionBody& b) { b.clawbacks = {5}; });
  EXPECT_EQ(code_of(out_of_range), "bad-clawback");
  Transaction twice = claw(usd_bob, true, false);
  // Input 0 is a valid target when named once, so only the repetition is at fault.
  twice.edit([](TransactionBody& b) { b.clawbacks = {0, 0}; });
  EXPECT_EQ(code_of(twice), "bad-clawback");

  // A frozen coin can still be clawed back.
  ASSERT_EQ(code_of(sign_draft(with_control([&](TransactionBody& b) {
              b.freezes = {Freeze{usd, bob.lock, true}};
            }))),
            "");
  chain.mine(1, std::nullopt);
  // The freeze spent the old control token and made a new one, which is looked up here by its
  // asset id. Only one unit exists, so the loop has a single coin to find.
  control = Spendable{};
  const Json tokens = chain.address_utxos(alice.lock, control_token_id(usd), 10);
  for (const Json& c : tokens["utxos"])
    control = Spendable{OutPoint{*parse_hash(c["txid"].get<std::string>()), c["vout"].get<std::uint32_t>()},
                        TxOutput{control_token_id(usd), 1, alice.lock}};
  // The freeze used up the earlier change as well, so a new coin has to pay this fee.
  change = test::fund(chain, alice.lock, kCoin);
  // Freezing did not move bob's units, so usd_bob still names the right coin.
  const Transaction taken = claw(usd_bob, true, false);
  ASSERT_EQ(code_of(taken), "");
  const Json detail = *chain.tx_info(compute_txid(taken));
  // The report shows what was taken and from whom: the 400 units and bob's address, although bob
  // signed nothing.
  EXPECT_EQ(detail["clawback_inputs"][0]["amount"], "400");
  EXPECT_EQ(detail["clawback_inputs"][0]["address"], *lock_to_address(bob.lock));
}

}  // namespace
}  // namespace corvane::devnode
