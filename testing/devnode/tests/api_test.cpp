/*
 * Drives the HTTP layer in process by handing Request values to Api::handle and reading the JSON
 * replies, with no socket involved. The fixture joins an Api to a Chain and counts how often the
 * Api reports a change, which lets tests tell accepted writes from refused ones. The remaining
 * tests call the coin amount parser and the address codec directly.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "devnode/address.hpp"
#include "devnode/api.hpp"
#include "fixture.hpp"
#include "vectors.hpp"

namespace corvane::devnode {
namespace {

using test::full;
using test::make_key;

// Each test gets a fresh chain, counter and Api, so heights and change counts start from the same
// point.
class ApiTest : public ::testing::Test {
 protected:
  Chain chain{test::fixed_clock()};
  int changes = 0;
  // The Api is built from chain and its callback increments changes, so both must be declared, and
  // thus constructed, before it.
  Api api{chain, [this] { ++changes; }};
  test::Key alice = make_key(1);
  std::string alice_address = *lock_to_address(alice.lock);

  // The host is filled in because requests with a foreign host are refused. An empty etag stands
  // for a request without a cached copy.
  Response get(const std::string& target, const std::string& etag = "") {
    return api.handle(Request{"GET", target, "127.0.0.1:28332", "", etag, ""});
  }
  Response post(const std::string& target, const Json& body) {
    return api.handle(Request{"POST", target, "127.0.0.1:28332", "application/json", "", body.dump()});
  }
};

// Follows one funding through the address, transaction, block and chain endpoints, checking that
// they agree on the txid, the amount and the block.
TEST_F(ApiTest, FundThroughTheControlEndpointAndReadBack) {
  Response r = post("/devnode/fund", Json{{"address", alice_address}, {"coins", "2.5"}});
  ASSERT_EQ(r.status, 200u) << r.text();
  EXPECT_EQ(changes, 1);
  const Json funded = Json::parse(r.text());
  // 2.5 coins at 100,000,000 units each.
  EXPECT_EQ(funded["amount"], "250000000");
  EXPECT_EQ(funded["height"], 1);

  // 5000 is the largest limit the endpoint takes; the refusal table below shows 5001 being turned
  // away.
  const Json utxos = Json::parse(get("/v1/addresses/" + alice_address + "/utxos?limit=5000").text());
  ASSERT_EQ(utxos["utxos"].size(), 1u);
  EXPECT_EQ(utxos["utxos"][0]["amount"], "250000000");  // amounts travel as decimal text
  EXPECT_EQ(utxos["utxos"][0]["txid"], funded["txid"]);
  const Json balance = Json::parse(get("/v1/addresses/" + alice_address).text());
  EXPECT_EQ(balance["balances"][0]["ticker"], "RCRVN");
  EXPECT_EQ(balance["balances"][0]["spendable"], "250000000");
  const Json tx = Json::parse(get("/v1/txs/" + funded["txid"].get<std::string>()).text());
  EXPECT_EQ(tx["status"]["confirmations"], 1);
  EXPECT_EQ(tx["outputs"][0]["address"], alice_address);
  const Json block = Json::parse(get("/v1/blocks/1?txs=true").text());
  EXPECT_EQ(block["txs"][0]["txid"], funded["txid"]);
  // A block can be looked up by height or by hash, and both routes must lead to height 1.
  EXPECT_EQ(Json::parse(get("/v1/blocks/" + block["hash"].get<std::string>()).text())["height"], 1);
  const Json chain_info = Json::parse(get("/v1/chain").text());
  EXPECT_EQ(chain_info["network"], "regtest");
  EXPECT_EQ(chain_info["tip"], block["hash"]);
}

TEST_F(ApiTest, PostedTransactionIsAcceptedOrRefusedAsProblemJson) {
  // This funds the chain directly, not through the Api, so the change counter stays at zero until
  // the Api itself accepts something.
  const test::Spendable coin = test::fund(chain, alice.lock, 10 * kCoin);
  const test::Key bob = make_key(2);
  Transaction tx = test::build_spend({coin}, {TxOutput{NATIVE_ASSET, 9 * kCoin, bob.lock}}, {&alice});
  Transaction forged = tx;
  // Item 0 of the witness is the public key and item 1 the signature. Flipping a bit in the
  // signature keeps the key matching the lock, so the refusal comes from signature verification.
  forged.witnesses[0][1][0] ^= 1;

  Response refused = post("/v1/txs", Json{{"hex", to_hex(full(forged))}});
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.content_type, "application/problem+json");
  const Json problem = Json::parse(refused.text());
  EXPECT_EQ(problem["code"], "bad-signature");
  EXPECT_EQ(problem["status"], 400);
  EXPECT_EQ(problem["detail"], "input 0: signature verification failed");
  EXPECT_EQ(changes, 0);

  Response ok = post("/v1/txs", Json{{"hex", to_hex(full(tx))}});
  ASSERT_EQ(ok.status, 200u) << ok.text();
  // The whole object is compared, so an extra field would fail too. The fee is 10 coins in less 9
  // coins out, which is 100000000 units.
  EXPECT_EQ(Json::parse(ok.text()), (Json{{"txid", to_hex(compute_txid(tx))}, {"fee", "100000000"}}));
  const Json raw = Json::parse(get("/v1/txs/" + to_hex(compute_txid(tx)) + "/raw").text());
  EXPECT_EQ(raw["hex"], to_hex(full(tx)));
  const Json mempool = Json::parse(get("/v1/addresses/" + *lock_to_address(bob.lock) + "/mempool").text());
  EXPECT_EQ(mempool["items"][0]["txid"], to_hex(compute_txid(tx)));

  EXPECT_EQ(Json::parse(post("/v1/txs", Json{{"hex", "zz"}}).text())["code"], "decode-error");
}

// A matching tag must give an empty 304, a foreign tag the full answer, and a mined block a new
// tag that makes the old one stale.
TEST_F(ApiTest, ETagAnswers304UntilTheChainChanges) {
  Response first = get("/v1/chain");
  ASSERT_EQ(first.status, 200u);
  ASSERT_FALSE(first.etag.empty());
  Response again = get("/v1/chain", first.etag);
  EXPECT_EQ(again.status, 304u);
  EXPECT_TRUE(again.text().empty());
  EXPECT_EQ(get("/v1/chain", "\"other\"").status, 200u);
  post("/devnode/mine", Json{{"blocks", 1}});
  Response changed = get("/v1/chain", first.etag);
  EXPECT_EQ(changed.status, 200u);
  EXPECT_NE(changed.etag, first.etag);
}

TEST_F(ApiTest, RequestsThatAreRefusedBeforeTheChain) {
  struct Case {
    Request req;
    unsigned status;
    const char* code;
  };
  // A body with a known address and a small amount, so in the text/plain row the content type is
  // what gets refused.
  const std::string fund = Json{{"address", alice_address}, {"amount", "5"}}.dump();
  // The rows probe where one refusal gives way to another. A txid of two digits is malformed and
  // gives 400, while 64 hex digits that match nothing give 404. Limits of 0 and 5001 sit just
  // outside the accepted range. The localhost row gets as far as 415, which shows that this host
  // name passes the host check.
  const std::vector<Case> cases = {
      {{"GET", "/v1/chain", "evil.example:28332", "", "", ""}, 403, "forbidden-host"},
      {{"POST", "/devnode/fund", "localhost:28332", "text/plain", "", fund}, 415, "unsupported-media-type"},
      {{"DELETE", "/v1/chain", "127.0.0.1", "", "", ""}, 405, "method-not-allowed"},
      {{"GET", "/v1/nothing", "127.0.0.1", "", "", ""}, 404, "not-found"},
      {{"GET", "/v1/addresses/crvn1xyz/utxos", "127.0.0.1", "", "", ""}, 400, "bad-address"},
      {{"GET", "/v1/addresses/" + alice_address + "/utxos?limit=5001", "127.0.0.1", "", "", ""}, 400, "bad-request"},
      {{"GET", "/v1/addresses/" + alice_address + "/utxos?limit=0", "127.0.0.1", "", "", ""}, 400, "bad-request"},
      {{"GET", "/v1/txs/00", "127.0.0.1", "", "", ""}, 400, "bad-request"},
      {{"GET", "/v1/txs/" + std::string(64, 'a'), "127.0.0.1", "", "", ""}, 404, "not-found"},
      {{"GET", "/v1/blocks/99", "127.0.0.1", "", "", ""}, 404, "not-found"},
      {{"GET", "/v1/assets/usdx", "127.0.0.1", "", "", ""}, 404, "not-found"},
      {{"POST", "/devnode/mine", "127.0.0.1", "application/json", "", R"({"blocks": 1001})"}, 400, "bad-request"},
      {{"POST", "/devnode/fund", "127.0.0.1", "application/json", "", R"({"address": "x"})"}, 400, "bad-address"},
      {{"POST", "/devnode/fund", "127.0.0.1", "application/json", "", "[1"}, 400, "bad-request"},
      {{"POST", "/v1/txs/package", "127.0.0.1", "application/json", "", R"({"hex": ["00"]})"}, 400, "bad-request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.method + " " + c.req.target);
    Response r = api.handle(c.req);
    EXPECT_EQ(r.status, c.status) << r.text();
    EXPECT_EQ(Json::parse(r.text())["code"], c.code);
  }
  // The callback must not fire for a refused request, including the refused POSTs.
  EXPECT_EQ(changes, 0);
}

// These answers come from a chain with no funding or mining, so they pin the starting values a
// client sees.
TEST_F(ApiTest, ReadsTheWalletMakesBesideTheAddressOnes) {
  EXPECT_EQ(Json::parse(get("/v1/fees").text())["min_relay_fee_per_kb"], "1000");
  const Json conf = Json::parse(get("/v1/confidential").text());
  EXPECT_EQ(conf["active"], true);
  EXPECT_EQ(conf["v2"], false);
  const Json deployments = Json::parse(get("/v1/deployments").text())["deployments"];
  EXPECT_EQ(deployments.size(), 4u);
  EXPECT_EQ(Json::parse(get("/v1/assets/RCRVN").text())["native"], true);
  EXPECT_EQ(Json::parse(get("/v1/assets/" + std::string(64, '0') + "/frozen").text())["frozen"], Json::array());
}

TEST(Coins, DecimalText) {
  // The largest value is 18446744073709551615 units, written with eight decimals, and one unit
  // more no longer fits in 64 bits. A point needs digits on both sides, a ninth decimal is refused
  // and not rounded, and signs and exponents are not accepted.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"1", kCoin},
      {"0.00000001", 1},
      {"2.5", 250'000'000},
      {"184467440737.09551615", UINT64_MAX},
      {"184467440737.09551616", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"1.000000001", std::nullopt},
      {"-1", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_coins(text), want) << text;
}

TEST(Addresses, MatchTheSharedVectorsOnRegtest) {
  const nlohmann::json v = corvane::testing::load_vectors("addresses.json");
  int checked = 0;
  for (const auto& c : v["cases"]) {
    // Vectors for other networks are skipped, as are those that carry no lock to encode.
    if (c["network"] != "regtest" || !c.contains("lock")) continue;
    const Bytes wire = corvane::testing::hex_bytes(c["lock"].get<std::string>());
    Reader r(wire);
    const Lock lock = *decode_lock(r);
    std::string hrp = "rcrvn";
    if (c.contains("ticker")) {
      // An asset address takes its prefix from the ticker in lower case plus "-r", so a ticker
      // USDX would give usdx-r.
      hrp = c["ticker"].get<std::string>() + "-r";
      // The cast to unsigned char matters because std::tolower is undefined for negative values
      // other than EOF.
      for (char& ch : hrp) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    if (c.contains("address")) {
      EXPECT_EQ(lock_to_address(lock, hrp), c["address"].get<std::string>());
      auto back = address_to_lock(c["address"].get<std::string>());
      ASSERT_TRUE(back.has_value()) << back.error();
      EXPECT_EQ(*back, lock);
    }
    ++checked;
  }
  // Guards against a vector file in which nothing passes the filter, which would otherwise let the
  // loop pass without testing anything.
  EXPECT_GT(checked, 0);
  const test::Key k = make_key(5);
  const std::string a = *lock_to_address(k.lock);
  // An address written wholly in upper case still decodes, but changing just the first letter
  // mixes the cases and is refused.
  std::string upper = a;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(*address_to_lock(upper), k.lock);
  std::string mixed = a;
  mixed[0] = 'R';
  EXPECT_EQ(address_to_lock(mixed).error(), "mixed case");
  std::string typo = a;
  // The replacement always differs from the original character, since q becomes p and anything
  // else becomes q. Position 10 lies past the rcrvn prefix, so the checksum is what fails.
  typo[10] = typo[10] == 'q' ? 'p' : 'q';
  EXPECT_EQ(address_to_lock(typo).error(), "invalid checksum");
  // The address is well formed and only its prefix belongs to another network, so the error can
  // name both prefixes.
  EXPECT_EQ(address_to_lock(*lock_to_address(k.lock, "crvn")).error(),
            "address is for network 'crvn', expected 'rcrvn'");
}

}  // namespace
}  // namespace corvane::devnode
