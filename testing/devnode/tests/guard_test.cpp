// The node's guard evaluator against the web library's verdicts
// (vectors/guards.json), and guard locks spent through the chain itself.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "devnode/guard.hpp"
#include "fixture.hpp"
#include "vectors.hpp"

using namespace corvane;
using namespace corvane::devnode;
using corvane::testing::dec_u64;
using corvane::testing::hex_bytes;
using VJson = nlohmann::json;

namespace {

// Writes two lowercase digits per byte, high half first, so 0x1f becomes "1f". The tests compare
// this text directly with the strings in the vectors, so the letter case matters.
std::string hex_of(ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// A lock that does not decode is recorded as a test failure with its hex, and the caller carries
// on with a default Lock instead of stopping.
Lock lock_of(const std::string& hex) {
  const Bytes b = hex_bytes(hex);
  Reader r(b);
  auto l = decode_lock(r);
  EXPECT_TRUE(l.has_value()) << hex;
  return l ? *l : Lock{};
}

// Input that is not exactly 32 bytes gives an all-zero array and no failure. Where the length
// itself is under test, the caller has to check it first, as hex32 in tree() does.
Array32 array_of(const std::string& hex) {
  const Bytes b = hex_bytes(hex);
  Array32 a{};
  if (b.size() == 32) std::copy(b.begin(), b.end(), a.begin());
  return a;
}

Bytes lock_wire(const Lock& l) {
  Bytes b;
  encode_lock(l, b);
  return b;
}

// A JSON tree as the vectors write it; nullopt for trees the node's types
// cannot even hold (a digest of 31 bytes, an amount beyond 64 bits).
std::optional<Guard> tree(const VJson& t) {
  const std::string type = t["type"];
  Guard g;
  // The 64 digits are checked before array_of sees them, because array_of would turn a digest of
  // 31 bytes into zeroes and the tree would then look representable.
  auto hex32 = [](const VJson& v) -> std::optional<Array32> {
    const std::string s = v;
    if (s.size() != 64) return std::nullopt;
    return array_of(s);
  };
  // Amounts may be JSON strings or numbers, and both are read as text. The largest 64-bit value,
  // 18446744073709551615, has 20 digits, so longer text is refused at once, while a larger number
  // of 20 digits makes stoull throw and ends in the catch. A minus sign is refused up front
  // because stoull would wrap it to a large positive value.
  auto u64 = [](const VJson& v) -> std::optional<std::uint64_t> {
    const std::string s = v.is_string() ? v.get<std::string>() : v.dump();
    if (s.empty() || s[0] == '-' || s.size() > 20) return std::nullopt;
    try {
      std::size_t used = 0;
      const unsigned long long n = std::stoull(s, &used);
      // stoull stops at the first character that is not a digit: "12a" gives used = 2 against a
      // size of 3 and is refused.
      if (used != s.size()) return std::nullopt;
      return n;
    } catch (...) {
      return std::nullopt;
    }
  };
  auto key = [](const VJson& v) { return *decode_public_key(hex_bytes(v)); };
  if (type == "key") {
    g = Guard::key(key(t["key"]));
  } else if (type == "multi") {
    g.op = GuardOp::MULTI;
    // The threshold is passed on without comparing it to the number of keys, so that encode_guard
    // is what judges the combination.
    g.m = t["m"].get<std::uint8_t>();
    for (const auto& k : t["keys"]) g.keys.push_back(key(k));
  } else if (type == "after") {
    g = Guard::after(t["height"].get<std::uint32_t>());
  } else if (type == "older") {
    g = Guard::older(t["blocks"].get<std::uint32_t>());
  } else if (type == "sha3" || type == "sha256") {
    auto d = hex32(t["digest"]);
    if (!d) return std::nullopt;
    g = Guard::hash(type == "sha3" ? GuardOp::SHA3 : GuardOp::SHA256, *d);
  } else if (type == "and" || type == "or") {
    // Children are built by recursion, and one child that cannot be represented makes the whole
    // tree nullopt.
    auto l = tree(t["left"]);
    auto r = tree(t["right"]);
    if (!l || !r) return std::nullopt;
    g = type == "and" ? Guard::and_(std::move(*l), std::move(*r)) : Guard::or_(std::move(*l), std::move(*r));
  } else if (type == "thresh") {
    g.op = GuardOp::THRESH;
    g.m = t["k"].get<std::uint8_t>();
    for (const auto& s : t["subs"]) {
      auto sub = tree(s);
      if (!sub) return std::nullopt;
      g.subs.push_back(std::move(*sub));
    }
  } else if (type == "limit") {
    auto a = hex32(t["asset"]);
    auto n = u64(t["amount"]);
    if (!a || !n) return std::nullopt;
    g = Guard::limit(*a, *n);
  } else if (type == "onlyto") {
    std::vector<Array32> ids;
    for (const auto& i : t["ids"]) ids.push_back(array_of(i));
    g = Guard::only_to(std::move(ids));
  } else if (type == "delay") {
    auto cancel = tree(t["cancel"]);
    if (!cancel) return std::nullopt;
    // The blocks go into `number` and the cancel guard becomes the sole entry of `subs`.
    g.op = GuardOp::DELAY;
    g.number = t["blocks"].get<std::uint32_t>();
    g.subs.push_back(std::move(*cancel));
  } else if (type == "addr") {
    g = Guard::addr(lock_of(t["lock"]));
  } else if (type == "delegate") {
    auto a = hex32(t["asset"]);
    auto n = u64(t["max_limit"]);
    if (!a || !n) return std::nullopt;
    // This node shares the general fields: the owner's lock is in `lock`, the asset in `digest`,
    // the maximum limit in `amount` and the payees in `ids`.
    g.op = GuardOp::DELEGATE;
    g.lock = lock_of(t["owner"]);
    g.digest = *a;
    g.amount = *n;
    for (const auto& i : t["payees"]) g.ids.push_back(array_of(i));
  } else {
    // Returning nullopt alone would not do here, since a case that expects an error takes nullopt
    // as an early refusal and would pass with a node type nobody handled.
    ADD_FAILURE() << "unknown node " << type;
    return std::nullopt;
  }
  return g;
}

std::vector<TxOutput> outputs_of(const VJson& list) {
  std::vector<TxOutput> out;
  for (const auto& o : list) out.push_back(TxOutput{array_of(o["asset"]), dec_u64(o["amount"]), lock_of(o["lock"])});
  return out;
}

const VJson& cases() {
  // The static local loads the file on first use and keeps it for the whole run, so the returned
  // reference stays valid for every test that loops over it.
  static const VJson v = corvane::testing::load_vectors("guards.json");
  return v["cases"];
}

// Each JSON tree is built as a Guard and encoded, then its bytes, hash, scheme mask and locks are
// compared with the vector. A case with an expected error must fail in encode_guard with the same
// text, unless the tree could not be built at all.
TEST(GuardVectors, TreesEncodeToTheSameBytesHashesAndLocks) {
  int seen = 0;
  for (const auto& c : cases()) {
    if (c["op"] != "guard" && c["op"] != "builder") continue;
    SCOPED_TRACE(c["name"].get<std::string>());
    auto g = tree(c["tree"]);
    if (c.contains("error")) {
      if (!g) continue;  // not representable natively, so refused already
      auto enc = encode_guard(*g);
      ASSERT_FALSE(enc.has_value());
      EXPECT_EQ(enc.error(), c["error"].get<std::string>());
      // Only cases that reach the encoder are counted, so the skipped trees above do not help to
      // meet the minimum at the end.
      ++seen;
      continue;
    }
    ASSERT_TRUE(g.has_value());
    ++seen;
    auto enc = encode_guard(*g);
    ASSERT_TRUE(enc.has_value()) << enc.error();
    EXPECT_EQ(hex_of(*enc), c["encoding"].get<std::string>());
    EXPECT_EQ(hex_of(guard_hash(*enc)), c["hash"].get<std::string>());
    EXPECT_EQ(guard_scheme_mask(*g), c["mask"].get<int>());
    if (c.contains("delegated_lock")) {
      EXPECT_EQ(hex_of(lock_wire(*delegated_lock(*g))), c["delegated_lock"].get<std::string>());
    }
    // Encoding and locking are separate steps: with lock_error the guard has encoded without error
    // above, yet guard_lock must still refuse to make a lock from it.
    if (c.contains("lock")) {
      auto l = guard_lock(*g);
      ASSERT_TRUE(l.has_value());
      EXPECT_EQ(hex_of(lock_wire(*l)), c["lock"].get<std::string>());
    } else if (c.contains("lock_error")) {
      EXPECT_FALSE(guard_lock(*g).has_value());
    }
    // What the node decodes is what was encoded.
    auto back = decode_guard(*enc, true);
    ASSERT_TRUE(back.has_value()) << back.error();
    // The decoded guard is compared by encoding it once more, which avoids needing equality on
    // whole Guard trees.
    EXPECT_EQ(*encode_guard(*back), *enc);
  }
  // Without this floor, a vector file with no matching cases would run the loop without a single
  // check and pass.
  EXPECT_GT(seen, 60);
}

TEST(GuardVectors, DecodingAgreesOnEveryAcceptanceAndRefusal) {
  // Keeps the hex of every decode case seen so far, since a case may be written as an earlier one
  // plus some appended bytes. The base has to come first in the file, or at() throws.
  std::map<std::string, std::string> hex_by_name;
  int seen = 0;
  for (const auto& c : cases()) {
    if (c["op"] != "decode") continue;
    ++seen;
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    std::string hex = c.contains("hex") ? c["hex"].get<std::string>() : "";
    if (c.contains("extends")) hex = hex_by_name.at(c["extends"]) + c["append"].get<std::string>();
    // The complete hex is stored, extension included, so an extended case can itself be extended.
    hex_by_name[name] = hex;
    const Bytes bytes = hex_bytes(hex);
    auto g = decode_guard(bytes, c["allow_delegate"].get<bool>());
    if (c.contains("error")) {
      ASSERT_FALSE(g.has_value());
      // The web application knows no FN-DSA-512 keys (scheme 3) and calls the
      // scheme unknown; the node knows it and refuses the key's length instead.
      if (bytes.size() > 2 && bytes[0] == 1 && bytes[2] == 3 && c["error"] == "unknown signature scheme 0x03")
        EXPECT_EQ(g.error(), "FN_DSA_512 public key must be 897 bytes");
      else
        EXPECT_EQ(g.error(), c["error"].get<std::string>());
    } else {
      ASSERT_TRUE(g.has_value()) << g.error();
      EXPECT_EQ(hex_of(guard_hash(bytes)), c["hash"].get<std::string>());
      // Encoding the decoded guard must give back the input byte for byte, so an accepted guard in
      // these cases has a single written form.
      EXPECT_EQ(*encode_guard(*g), bytes);
    }
  }
  EXPECT_GT(seen, 20);
}

// One loop handles three kinds of case: markers with a known value, arbitrary bytes that may or
// may not be a marker, and packed lists of byte strings.
TEST(GuardVectors, MarkersAndByteLists) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c["name"].get<std::string>());
    if (c["op"] == "marker") {
      const Bytes pre = hex_bytes(c["preimage"]);
      const auto value = c["value"].get<std::uint32_t>();
      EXPECT_EQ(c["marker"] == "deadline" ? deadline_of_marker(pre) : window_of_marker(pre), value);
      Array32 d{};
      SHA256(pre.data(), pre.size(), d.data());
      EXPECT_EQ(hex_of(d), c["digest"].get<std::string>());
      // The condition is an ordinary SHA-256 hash guard over the marker. Revealing the preimage
      // therefore meets the hash and at the same time shows the value that deadline_of_marker or
      // window_of_marker reads from it.
      EXPECT_EQ(hex_of(*encode_guard(Guard::hash(GuardOp::SHA256, d))), c["condition"].get<std::string>());
    } else if (c["op"] == "marker_of") {
      const Bytes v = hex_bytes(c["value"]);
      // A null in the vector means the bytes are not a marker of that kind, and the reader must
      // then return nullopt. Both readers run on the same bytes, so each must also reject the
      // other's markers where the vector says so.
      auto want = [](const VJson& j) { return j.is_null() ? std::nullopt : std::optional(j.get<std::uint32_t>()); };
      EXPECT_EQ(deadline_of_marker(v), want(c["deadline"]));
      EXPECT_EQ(window_of_marker(v), want(c["window"]));
    } else if (c["op"] == "byte_list") {
      if (c.contains("error")) {
        auto r = decode_byte_list(hex_bytes(c["hex"]));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c["error"].get<std::string>());
      } else {
        auto r = decode_byte_list(hex_bytes(c["hex"]));
        ASSERT_TRUE(r.has_value()) << r.error();
        // The sizes must match before the loop, which indexes the expected items by the decoded
        // list's positions.
        ASSERT_EQ(r->size(), c["items"].size());
        for (std::size_t i = 0; i < r->size(); ++i) EXPECT_EQ(hex_of((*r)[i]), c["items"][i].get<std::string>());
      }
    }
  }
}

// Each case supplies a lock, a witness stack and the surrounding transaction data as plain values,
// so the evaluator is tested without a chain or a real transaction.
TEST(GuardVectors, WitnessVerdictsMatchCaseByCase) {
  int seen = 0;
  for (const auto& c : cases()) {
    if (c["op"] != "witness") continue;
    ++seen;
    SCOPED_TRACE(c["name"].get<std::string>());
    const VJson& x = c["context"];
    const std::vector<TxOutput> outputs = outputs_of(x["outputs"]);
    const std::vector<TxOutput> spent = outputs_of(x["spent"]);
    SpendContext ctx;
    ctx.sighash = array_of(x["sighash"]);
    ctx.lock_time = x["lock_time"].get<std::uint32_t>();
    ctx.tx_version = x["tx_version"].get<std::uint32_t>();
    ctx.sequence = x["sequence"].get<std::uint32_t>();
    ctx.valid_until = x["valid_until"].get<std::uint32_t>();
    // The context holds only pointers, so both vectors must outlive the check_guard_witness call
    // below.
    ctx.outputs = &outputs;
    ctx.spent = &spent;
    // A missing or null height leaves coin_height at its default instead of setting it to zero.
    if (x.contains("coin_height") && !x["coin_height"].is_null())
      ctx.coin_height = x["coin_height"].get<std::uint32_t>();
    ctx.deadlines = x.value("deadlines", false);
    ctx.windows = x.value("windows", false);
    WitnessStack w;
    for (const auto& item : c["witness"]) w.push_back(hex_bytes(item));
    auto r = check_guard_witness(lock_of(c["lock"]), w, ctx);
    // The result describes the refusal, so an empty one means the witness was accepted. Both code
    // and detail must match when it is refused.
    if (c.value("ok", false)) {
      EXPECT_FALSE(r.has_value()) << r->code << ": " << r->detail;
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->code, c["code"].get<std::string>());
      EXPECT_EQ(r->detail, c["detail"].get<std::string>());
    }
  }
  EXPECT_GT(seen, 80);
}

// ---- guard locks through the chain

using test::Key;
using test::make_key;
using test::Spendable;

// Packs several byte strings into one witness item: the count first, then each string behind its
// own length.
Bytes byte_list(const std::vector<Bytes>& items) {
  Bytes out;
  write_varint(items.size(), out);
  for (const Bytes& i : items) write_var_bytes(i, out);
  return out;
}

// The marker is 32 bytes long: 16 bytes of tag, 12 zero bytes, and the height in the last four.
Bytes deadline_marker(std::uint32_t h) {
  Bytes pre(32, 0);
  const std::string_view tag = "CRVN-DEADLINE-v1";
  std::copy(tag.begin(), tag.end(), pre.begin());
  // The height is written with its highest byte first. For 258 the shifts 24, 16, 8 and 0 give the
  // bytes 0, 0, 1 and 2.
  for (int i = 0; i < 4; ++i) pre[28 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
  return pre;
}

// This digest goes into the guard when the coin is made, and the marker itself is shown later in
// the witness when the coin is spent.
Array32 deadline_digest(std::uint32_t h) {
  const Bytes pre = deadline_marker(h);
  Array32 d{};
  SHA256(pre.data(), pre.size(), d.data());
  return d;
}

// The tests fill this by position, as in {2, seq}, so reordering the fields would silently change
// what they set. The defaults describe a spend with no relative lock, no lock time and no expiry.
struct GuardSpend {
  std::uint32_t version = 2;
  std::uint32_t sequence = kSequenceFinal;
  std::uint32_t lock_time = 0;
  std::uint32_t valid_until = 0;
};

// Spends `coin` (under the guard lock of `g`) to `to`, paying 10,000 units
// of fee; `items` builds the items after the guard from the signature hash.
Transaction guard_spend(const Spendable& coin, const Guard& g, const Lock& to, const GuardSpend& s,
                        const std::function<WitnessStack(const Array32&)>& items) {
  TransactionBody body;
  body.version = s.version;
  body.inputs.push_back(TxInput{coin.outpoint, s.sequence});
  // The coin must hold more than the 10,000 units of fee, because the subtraction is unsigned and
  // would wrap.
  body.outputs.push_back(TxOutput{NATIVE_ASSET, coin.output.amount - 10'000, to});
  body.lock_time = s.lock_time;
  body.valid_until = s.valid_until;
  Transaction tx(std::move(body));
  const Array32 h = test::sighash_of(tx, 0, {coin});
  // The encoded guard is the first item of the stack. What `items` returns follows it, one entry
  // for each leaf that needs data, with an empty entry for a leaf that is not being met.
  WitnessStack w{*encode_guard(g)};
  for (Bytes& i : items(h)) w.push_back(std::move(i));
  tx.witnesses = {w};
  return tx;
}

// Makes the single item that meets an addr guard for a key's lock. The key comes before the
// signature, so the last byte of the item belongs to the signature.
Bytes inner(const Key& k, const Array32& h) {
  return byte_list({encode_public_key(k.pub), sign(k.signing, h, kTxSigningContext)});
}

// GoogleTest builds a new fixture object for every test, so each one starts with its own chain and
// coins from earlier tests never appear.
class GuardChain : public ::testing::Test {
 protected:
  Chain chain{test::fixed_clock()};
  Key sender = make_key(1);
  Key recipient = make_key(2);
};

// The recall shape: the sender may take the coin back at once, the recipient
// only once it is `blocks` old.
TEST_F(GuardChain, RecallGuardOpensTheRecipientPathOnlyAfterTheWindow) {
  const Guard g = Guard::or_(Guard::addr(sender.lock), Guard::and_(Guard::addr(recipient.lock), Guard::older(5)));
  const Lock lock = *guard_lock(g);
  const Spendable coin = test::fund(chain, lock, 100'000);
  auto claim = [&](std::uint32_t seq) {
    return guard_spend(coin, g, recipient.lock, {2, seq}, [&](const Array32& h) {
      // Two items cover the three leaves: the sender's addr is left empty, the recipient's is
      // signed, and older(5) takes no item because it is judged from the input's sequence.
      return WitnessStack{Bytes{}, inner(recipient, h)};
    });
  };
  // Without the relative lock the recipient's branch is not met.
  auto early = chain.submit(test::full(claim(kSequenceFinal)));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().code, "guard-unsatisfied");
  // A relative lock of 5 is not final before the coin is 5 blocks old.
  EXPECT_EQ(chain.submit(test::full(claim(5))).error().code, "non-final-sequence");
  // A bad signature in the unused branch still fails.
  auto forged = guard_spend(coin, g, sender.lock, {}, [&](const Array32& h) {
    Bytes in = inner(sender, h);
    // Flipping one bit in the last byte damages the signature but leaves the key and the list's
    // lengths intact, so the failure comes from the signature check and not from decoding.
    in.back() ^= 1;
    return WitnessStack{in, Bytes{}};
  });
  // An empty item merely leaves its branch unmet, which gave guard-unsatisfied above, but an item
  // that is present and does not verify gets its own code.
  EXPECT_EQ(chain.submit(test::full(forged)).error().code, "bad-signature");
  // The funding already confirmed the coin. With four more blocks on top, the next block is the
  // fifth after the coin's own, which is what a relative lock of 5 asks for.
  chain.mine(4, std::nullopt);
  EXPECT_TRUE(chain.submit(test::full(claim(5))).has_value());
}

TEST_F(GuardChain, SenderRecallsAtOnce) {
  const Guard g = Guard::or_(Guard::addr(sender.lock), Guard::and_(Guard::addr(recipient.lock), Guard::older(5)));
  const Spendable coin = test::fund(chain, *guard_lock(g), 100'000);
  // The default spend has a final sequence and no lock time, which is enough because the sender's
  // branch has no time condition.
  auto recall = guard_spend(coin, g, sender.lock, {}, [&](const Array32& h) {
    return WitnessStack{inner(sender, h), Bytes{}};
  });
  auto r = chain.submit(test::full(recall));
  EXPECT_TRUE(r.has_value()) << r.error().code << " " << r.error().detail;
}

// With a deadline the sender's branch holds only for transactions that expire
// by the deadline, the recipient's only from the next height on.
TEST_F(GuardChain, DeadlineBranchesMeetAtTheDeadlineHeight) {
  // If the height is 10 here, the deadline is 13, the sender's branch needs an expiry of 13 or
  // earlier, and the recipient's needs a lock time of 14.
  const std::uint32_t deadline = chain.height() + 3;
  const Guard g =
      Guard::or_(Guard::and_(Guard::addr(sender.lock), Guard::hash(GuardOp::SHA256, deadline_digest(deadline))),
                 Guard::and_(Guard::addr(recipient.lock), Guard::after(deadline + 1)));
  const Spendable coin = test::fund(chain, *guard_lock(g), 100'000);
  auto recall = [&](std::uint32_t valid_until) {
    return guard_spend(coin, g, sender.lock, {2, kSequenceFinal, 0, valid_until}, [&](const Array32& h) {
      // Three items are needed: the sender's signature, the marker as preimage of the hash leaf,
      // and an empty one for the recipient's addr. The after leaf takes none.
      return WitnessStack{inner(sender, h), deadline_marker(deadline), Bytes{}};
    });
  };
  auto claim = guard_spend(coin, g, recipient.lock, {2, kSequenceFinal, deadline + 1, 0}, [&](const Array32& h) {
    return WitnessStack{Bytes{}, Bytes{}, inner(recipient, h)};
  });
  // A valid_until of 0 sets no expiry, so it fails the deadline just as an expiry one block too
  // late does.
  EXPECT_EQ(chain.submit(test::full(recall(0))).error().code, "deadline-passed");
  EXPECT_EQ(chain.submit(test::full(recall(deadline + 1))).error().code, "deadline-passed");
  EXPECT_EQ(chain.submit(test::full(claim)).error().code, "non-final");
  chain.mine(deadline - chain.height(), std::nullopt);  // the tip is the deadline: the claim fits the next block
  // The next block is now deadline + 1, one past the recall's valid_until, so it is refused as
  // expired even though its guard is met.
  EXPECT_EQ(chain.submit(test::full(recall(deadline))).error().code, "expired");
  auto r = chain.submit(test::full(claim));
  EXPECT_TRUE(r.has_value()) << r.error().code << " " << r.error().detail;
}

// The other side of the boundary: a recall that expires at the deadline still fits into the block
// of that height. The recipient's first block is the one after, so the two branches neither
// overlap nor leave a gap.
TEST_F(GuardChain, RecallWithinTheDeadlineIsTaken) {
  const std::uint32_t deadline = chain.height() + 3;
  const Guard g =
      Guard::or_(Guard::and_(Guard::addr(sender.lock), Guard::hash(GuardOp::SHA256, deadline_digest(deadline))),
                 Guard::and_(Guard::addr(recipient.lock), Guard::after(deadline + 1)));
  const Spendable coin = test::fund(chain, *guard_lock(g), 100'000);
  chain.mine(deadline - 1 - chain.height(), std::nullopt);  // the next block is the deadline
  auto recall = guard_spend(coin, g, sender.lock, {2, kSequenceFinal, 0, deadline}, [&](const Array32& h) {
    return WitnessStack{inner(sender, h), deadline_marker(deadline), Bytes{}};
  });
  auto r = chain.submit(test::full(recall));
  EXPECT_TRUE(r.has_value()) << r.error().code << " " << r.error().detail;
}

// A coin under reserved kind 19 is spent with a single one-byte item that proves nothing, and the
// node accepts it. The next test gives the same witness to a guard lock, where it is refused.
TEST_F(GuardChain, OtherReservedKindsStillOnlyNeedAWitness) {
  const Lock reserved{*LockKind::reserved(19), Bytes(33, 7)};
  const Spendable coin = test::fund(chain, reserved, 100'000);
  TransactionBody body;
  body.inputs.push_back(TxInput{coin.outpoint, kSequenceFinal});
  body.outputs.push_back(TxOutput{NATIVE_ASSET, 99'000, sender.lock});
  Transaction tx(std::move(body));
  tx.witnesses = {WitnessStack{Bytes{1}}};
  EXPECT_TRUE(chain.submit(test::full(tx)).has_value());
}

// For a guard lock the first item has to be the guard that the lock commits to. The lone byte here
// is not that guard, so the spend fails before signatures matter.
TEST_F(GuardChain, AGuardLockWithAnyOtherWitnessIsRefused) {
  const Guard g = Guard::addr(sender.lock);
  const Spendable coin = test::fund(chain, *guard_lock(g), 100'000);
  TransactionBody body;
  body.inputs.push_back(TxInput{coin.outpoint, kSequenceFinal});
  body.outputs.push_back(TxOutput{NATIVE_ASSET, 99'000, sender.lock});
  Transaction tx(std::move(body));
  tx.witnesses = {WitnessStack{Bytes{1}}};
  EXPECT_EQ(chain.submit(test::full(tx)).error().code, "witness-guard");
}

}  // namespace
