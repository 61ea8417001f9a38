// Holds the native formats to vectors/formats.json, which the web side
// checks too: the same bytes, hashes and refusal texts.
#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "core/hd.hpp"
#include "core/lock.hpp"
#include "core/policy.hpp"
#include "core/sighash.hpp"
#include "core/transaction.hpp"
#include "vectors.hpp"

using namespace corvane;
using corvane::testing::hex_bytes;
using json = nlohmann::json;

namespace {

// The JSON is parsed on the first call and kept in a function-local static, so the tests in this
// file share one copy and the returned reference stays valid while each() walks its cases.
const json& vectors() {
  static const json v = corvane::testing::load_vectors("formats.json");
  return v;
}

// A case without "sides" runs on both sides. With it, the case runs here only if "native" is
// listed, so ["web"] is skipped and ["web", "native"] is kept.
bool for_native(const json& c) {
  if (!c.contains("sides")) return true;
  for (const auto& s : c["sides"])
    if (s == "native") return true;
  return false;
}

// The error this side expects, or empty when it expects a value.
std::string expected_error(const json& c) {
  // The shared "error" is looked up before "native_error", so it wins if a case has both. The
  // empty string is the marker for success, which is why callers branch on error.empty().
  if (c.contains("error")) return c["error"];
  if (c.contains("native_error")) return c["native_error"];
  return "";
}

// Runs check on each native case of one op. An ASSERT inside check returns from that lambda alone,
// so a failed case ends early while the loop goes on to the next. The scoped trace puts the case
// name into any failure message.
template <class F>
void each(const std::string& op, F check) {
  int seen = 0;
  for (const auto& c : vectors()["cases"]) {
    if (c["op"] != op || !for_native(c)) continue;
    SCOPED_TRACE(c["name"].get<std::string>());
    check(c, expected_error(c));
    ++seen;
  }
  // A misspelled op or a filter that drops every case would otherwise pass without checking
  // anything.
  EXPECT_GT(seen, 0) << op;
}

// Throws instead of asserting, because a gtest ASSERT can only be used in a function returning
// void. The test framework reports the exception as a failure of the running test.
PublicKey key_of(const std::string& hex) {
  auto k = decode_public_key(hex_bytes(hex));
  if (!k) throw std::runtime_error("bad fixture key: " + k.error().message());
  return *k;
}

Array32 array32(const std::string& hex) {
  Bytes b = hex_bytes(hex);
  Array32 a{};
  // The length must be settled before the copy: a longer input would write past the array, and a
  // shorter one would leave zeros at the end.
  if (b.size() != 32) throw std::runtime_error("bad fixture digest");
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

// Builds a policy recursively from JSON, choosing the node type by which member is present.
// "multi" and "thresh" hold a pair of count and list, so {"multi": [2, [a, b, c]]} becomes a
// 2-of-3. A node with none of the tested names is read as "thresh".
Policy tree(const json& t) {
  if (t.contains("key")) return Policy::key(key_of(t["key"]));
  if (t.contains("multi")) {
    std::vector<PublicKey> keys;
    for (const auto& k : t["multi"][1]) keys.push_back(key_of(k));
    return Policy::multi(t["multi"][0].get<std::uint8_t>(), std::move(keys));
  }
  if (t.contains("after")) return Policy::after(t["after"].get<std::uint32_t>());
  if (t.contains("older")) return Policy::older(t["older"].get<std::uint32_t>());
  if (t.contains("sha3")) return Policy::sha3(array32(t["sha3"]));
  if (t.contains("sha256")) return Policy::sha256(array32(t["sha256"]));
  if (t.contains("and")) return Policy::and_(tree(t["and"][0]), tree(t["and"][1]));
  if (t.contains("or")) return Policy::or_(tree(t["or"][0]), tree(t["or"][1]));
  std::vector<Policy> subs;
  for (const auto& s : t["thresh"][1]) subs.push_back(tree(s));
  return Policy::thresh(t["thresh"][0].get<std::uint8_t>(), std::move(subs));
}

TEST(FormatVectors, Derivation) {
  each("derive", [](const json& c, const std::string& error) {
    Bytes seed = hex_bytes(c["seed"]);
    std::string path = c["path"];
    auto master = HdKey::master(seed);
    // A refused seed puts its error into node without trying the path, so seed errors and path
    // errors meet in the one comparison below.
    DecodeResult<HdKey> node = master ? derive_path(*master, path) : Unexpected(master.error());
    if (!error.empty()) {
      ASSERT_FALSE(node);
      EXPECT_EQ(node.error().message(), error);
      return;
    }
    ASSERT_TRUE(node) << node.error().message();
    EXPECT_EQ(to_hex(node->key), c["key"]);
    EXPECT_EQ(to_hex(node->chain_code), c["chain_code"]);
    // For this one path the vector also pins signer_key_from_seed, which must arrive at the same
    // 32 bytes as the explicit derivation and label them ML-DSA-65.
    if (path == "m/9000'/2'/0'") {
      auto signer = signer_key_from_seed(seed);
      ASSERT_TRUE(signer);
      EXPECT_EQ(signer->scheme, SignatureScheme::ML_DSA_65);
      EXPECT_EQ(to_hex(signer->seed), c["key"]);
    }
  });
}

TEST(FormatVectors, Locks) {
  each("lock", [](const json& c, const std::string& error) {
    Bytes bytes = hex_bytes(c["hex"]);
    Reader r(bytes);
    auto lock = decode_lock(r);
    // decode_lock stops after one lock, so leftover bytes have to be turned into an error here.
    // Testing lock first keeps an earlier decoding error from being replaced.
    if (lock && !r.at_end()) lock = Unexpected(r.finish().error());
    if (!error.empty()) {
      ASSERT_FALSE(lock);
      EXPECT_EQ(lock.error().message(), error);
      return;
    }
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(lock->kind.byte(), c["kind"].get<int>());
    EXPECT_EQ(to_hex(lock->payload), c["payload"]);
    // Encoding the decoded lock must give back the input exactly, so an accepted lock has a single
    // wire form.
    Bytes again;
    encode_lock(*lock, again);
    EXPECT_EQ(to_hex(again), c["hex"]);
  });
  each("pubkey_hash_lock", [](const json& c, const std::string&) {
    Bytes enc;
    encode_lock(pubkey_hash_lock(key_of(c["key"])), enc);
    EXPECT_EQ(to_hex(enc), c["lock"]);
  });
}

TEST(FormatVectors, Policies) {
  each("policy", [](const json& c, const std::string& error) {
    Policy p = tree(c["tree"]);
    // Both entry points get the same tree, and a bad one must be refused by each with the same
    // text. Depth 1 marks the node as the root, where the rules on keys apply too.
    auto lock = policy_lock(p);
    auto valid = validate_policy(p, 1);
    if (!error.empty()) {
      ASSERT_FALSE(lock);
      EXPECT_EQ(lock.error(), error);
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error(), error);
      return;
    }
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_TRUE(valid);
    Bytes enc;
    encode_policy(p, enc);
    EXPECT_EQ(to_hex(enc), c["encoding"]);
    // The hash is taken over the encoding just compared, so if both checks fail, look at
    // encode_policy first.
    EXPECT_EQ(to_hex(tagged_hash("policy", enc)), c["hash"]);
    EXPECT_EQ(policy_scheme_mask(p), c["mask"].get<int>());
    Bytes lock_wire;
    encode_lock(*lock, lock_wire);
    EXPECT_EQ(to_hex(lock_wire), c["lock"]);
  });
}

TEST(FormatVectors, Transactions) {
  each("tx", [](const json& c, const std::string& error) {
    auto tx = decode_transaction(hex_bytes(c["hex"]));
    if (!error.empty()) {
      ASSERT_FALSE(tx);
      EXPECT_EQ(tx.error().message(), error);
      return;
    }
    ASSERT_TRUE(tx) << tx.error().message();
    EXPECT_EQ(tx->version(), c["version"].get<std::uint32_t>());
    EXPECT_EQ(tx->inputs().size(), c["inputs"].get<std::size_t>());
    EXPECT_EQ(tx->outputs().size(), c["outputs"].get<std::size_t>());
    // The two encodings are held to different fields: the bare one to "bare", the full one to the
    // very bytes that were decoded. Only the full encoder returns a result that can fail, hence
    // the assertion before it is read.
    EXPECT_EQ(to_hex(encode_transaction(*tx)), c["bare"]);
    auto full = encode_transaction_full(*tx);
    ASSERT_TRUE(full);
    EXPECT_EQ(to_hex(*full), c["hex"]);
    EXPECT_EQ(to_hex(compute_txid(*tx)), c["txid"]);
  });
}

TEST(FormatVectors, SignatureHashes) {
  each("sighash", [](const json& c, const std::string& error) {
    auto tx = decode_transaction(hex_bytes(c["tx"]));
    ASSERT_TRUE(tx) << tx.error().message();
    std::vector<TxOutput> spent;
    for (const auto& o : c["spent"]) {
      Bytes b = hex_bytes(o);
      Reader r(b);
      auto out = decode_tx_output(r);
      // Each string must hold exactly one output, with no bytes left over.
      ASSERT_TRUE(out && r.at_end());
      spent.push_back(*out);
    }
    Bytes m = hex_bytes(c["magic"]);
    // Assembles the bytes little-endian, so 01 02 03 04 gives 0x04030201. The top byte is made
    // unsigned before its shift, since a value of 0x80 or more shifted by 24 would not fit a
    // signed int.
    std::uint32_t magic = static_cast<std::uint32_t>(m[0] | m[1] << 8 | m[2] << 16) | static_cast<std::uint32_t>(m[3])
                                                                                          << 24;
    const std::string network = c["network"];
    EXPECT_EQ(magic, network == "mainnet" ? kMagicMainnet : network == "testnet" ? kMagicTestnet : kMagicRegtest);
    auto h = signature_hash(*tx, c["index"].get<std::uint32_t>(), spent, magic);
    if (!error.empty()) {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error(), error);
      return;
    }
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(to_hex(*h), c["hash"]);
    // Checking this inner hash by itself helps tell a fault in hashing the spent outputs from one
    // elsewhere in the signature hash.
    EXPECT_EQ(to_hex(spent_outputs_hash(spent)), c["spent_outputs_hash"]);
  });
}

}  // namespace
