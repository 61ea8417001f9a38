// How fast the regtest node accepts each kind of transaction, measured in
// the same run so the figures compare: a plain one-input payment, an
// issuance, and a confidential payment of 2 hidden inputs and 2 hidden
// outputs (two signatures, one balance proof). Transactions are prepared
// first; only Chain::submit is timed.
#include <benchmark/benchmark.h>

#include <chrono>

#include "conf_builder.hpp"
#include "devnode/chain.hpp"

namespace {

using namespace corvane;
using namespace corvane::devnode;

constexpr std::size_t kPlain = 200, kConf = 12;

std::uint64_t fixed_time() { return 1'700'000'000; }

Transaction signed_spend(const std::vector<test::Spendable>& coins, TransactionBody body, const test::Key& key) {
  for (const test::Spendable& c : coins) body.inputs.push_back(TxInput{c.outpoint, kSequenceFinal});
  Transaction tx(std::move(body));
  tx.witnesses.resize(coins.size());
  for (std::uint32_t i = 0; i < coins.size(); ++i)
    tx.witnesses[i] = {encode_public_key(key.pub),
                       sign(key.signing, test::sighash_of(tx, i, coins), kTxSigningContext)};
  return tx;
}

test::Spendable funded(Chain& chain, const Lock& lock, std::uint64_t amount) {
  auto f = chain.fund(lock, amount, false);
  return test::Spendable{OutPoint{f->txid, f->vout}, TxOutput{NATIVE_ASSET, amount, lock}};
}

struct Prepared {
  Chain chain{fixed_time};
  std::vector<Bytes> plain, issuance, conf;

  Prepared() {
    const test::Key alice = test::make_key(1), bob = test::make_key(2);
    for (std::size_t i = 0; i < kPlain; ++i) {
      const test::Spendable c = funded(chain, alice.lock, 10 * kCoin + i);
      TransactionBody b;
      b.outputs = {TxOutput{NATIVE_ASSET, kCoin, bob.lock}, TxOutput{NATIVE_ASSET, 9 * kCoin + i - 10'000, alice.lock}};
      plain.push_back(test::full(signed_spend({c}, std::move(b), alice)));
    }
    for (std::size_t i = 0; i < kPlain; ++i) {
      const test::Spendable c = funded(chain, alice.lock, 10 * kCoin + i);
      TransactionBody b;
      b.issuances = {AssetIssuance{"BENCH", "Bench coin", 2, 1000, 1000, 0, {}}};
      b.outputs = {TxOutput{issued_asset_id(c.outpoint, 0), 1000, alice.lock},
                   TxOutput{NATIVE_ASSET, 9 * kCoin + i - 10'000, alice.lock}};
      issuance.push_back(test::full(signed_spend({c}, std::move(b), alice)));
    }
    // Two hidden coins of alice's per payment, from shields mined first.
    const Lock ticket = ticket_lock_of(alice.lock);
    std::vector<test::ConfDraft> spends;
    for (std::size_t i = 0; i < kConf; ++i) {
      test::ConfDraft s;
      s.coins = {funded(chain, ticket, 400'000), funded(chain, alice.lock, 10 * kCoin)};
      s.signers = {&alice, &alice};
      s.outputs = {TxOutput{NATIVE_ASSET, 5 * kCoin, pool_lock()}, TxOutput{NATIVE_ASSET, 400'000, ticket},
                   TxOutput{NATIVE_ASSET, 5 * kCoin - 300'000, alice.lock}};
      const auto seed = [&](std::size_t k) { return test::seed_of(static_cast<std::uint8_t>(4 * i + k)); };
      s.hidden_out = {{NATIVE_ASSET, alice.lock, 2 * kCoin, seed(0)}, {NATIVE_ASSET, alice.lock, 3 * kCoin, seed(1)}};
      s.groups = {{NATIVE_ASSET, {}, {0, 1}}};
      const Transaction shield = test::build(s);
      if (!chain.submit(test::full(shield))) std::abort();
      test::ConfDraft p;
      p.coins = {test::output_of(shield, 1), test::output_of(shield, 2)};
      p.signers = {&alice, &alice};
      p.outputs = {TxOutput{NATIVE_ASSET, 400'000, ticket}, TxOutput{NATIVE_ASSET, 5 * kCoin - 600'000, alice.lock}};
      const Array32 id = compute_txid(shield);
      p.hidden_in = {{OutPoint{id, 0}, 2 * kCoin, seed(0), alice.lock, &alice},
                     {OutPoint{id, 1}, 3 * kCoin, seed(1), alice.lock, &alice}};
      p.hidden_out = {{NATIVE_ASSET, bob.lock, 4 * kCoin, seed(2)}, {NATIVE_ASSET, alice.lock, kCoin, seed(3)}};
      p.groups = {{NATIVE_ASSET, {0, 1}, {0, 1}}};
      spends.push_back(std::move(p));
    }
    chain.mine(1, std::nullopt);
    static std::uint32_t height;
    height = chain.height();
    for (const test::ConfDraft& p : spends)
      conf.push_back(test::full(test::build(p, [](const OutPoint&) { return height; })));
  }
};

Prepared& prepared() {
  static Prepared p;
  return p;
}

void accept_rate(benchmark::State& state, std::vector<Bytes> Prepared::*kind) {
  Prepared& p = prepared();
  const std::vector<Bytes>& txs = p.*kind;
  double secs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const Bytes& raw : txs)
      if (auto r = p.chain.submit(raw); !r) return state.SkipWithError(r.error().code.c_str());
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["value"] = static_cast<double>(txs.size()) / secs;
  state.SetLabel("accepted txs/s");
}

BENCHMARK_CAPTURE(accept_rate, plain, &Prepared::plain)->Name("devnode.accept_rate.plain_payment")->Iterations(1);
BENCHMARK_CAPTURE(accept_rate, issuance, &Prepared::issuance)->Name("devnode.accept_rate.issuance")->Iterations(1);
BENCHMARK_CAPTURE(accept_rate, conf, &Prepared::conf)->Name("devnode.accept_rate.confidential_2x2")->Iterations(1);

}  // namespace
