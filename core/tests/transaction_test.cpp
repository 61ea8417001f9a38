#include "core/transaction.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/hash.hpp"
#include "core/sighash.hpp"
#include "vectors.hpp"

using namespace corvane;

namespace {

Lock lock_of(std::uint8_t fill) {
  Bytes p(33, fill);
  p[0] = 1;
  return Lock{LockKind::pubkey_hash(), p};
}

Transaction sample(std::uint32_t version = 1, std::size_t inputs = 2) {
  TransactionBody b;
  b.version = version;
  for (std::size_t i = 0; i < inputs; ++i) {
    TxInput in;
    in.prevout.txid.fill(static_cast<std::uint8_t>(0x10 + i));
    in.prevout.vout = static_cast<std::uint32_t>(i);
    b.inputs.push_back(in);
  }
  b.outputs.push_back(TxOutput{NATIVE_ASSET, 5000, lock_of(0x22)});
  b.memo = {1, 2, 3};
  return Transaction(std::move(b), std::vector<WitnessStack>(inputs));
}

Bytes full(const Transaction& tx) {
  auto r = encode_transaction_full(tx);
  EXPECT_TRUE(r);
  return r ? *r : Bytes{};
}

TEST(Transaction, RoundTripAndValidUntil) {
  for (std::uint32_t v : {1u, 2u, 0xFFFFFFFFu}) {
    Transaction tx = sample(v);
    tx.edit([](TransactionBody& b) { b.valid_until = 77; });
    tx.witnesses[1] = {Bytes{9, 9}, Bytes{}};
    auto back = decode_transaction(full(tx));
    ASSERT_TRUE(back) << back.error().message();
    if (v == 1) {
      EXPECT_EQ(back->valid_until(), 0u);  // not carried by version 1
    } else {
      EXPECT_EQ(*back, tx);
    }
  }
  EXPECT_EQ(encode_transaction(sample(2)).size(), encode_transaction(sample(1)).size() + 4);
}

TEST(Transaction, TxidIgnoresWitnessesAndFollowsEdits) {
  Transaction tx = sample();
  Array32 id = compute_txid(tx);
  EXPECT_EQ(id, tagged_hash("txid", encode_transaction(tx)));
  tx.witnesses[0] = {Bytes{1}};
  EXPECT_EQ(compute_txid(tx), id);
  tx.edit([](TransactionBody& b) { b.memo.push_back(4); });
  Array32 changed = compute_txid(tx);
  EXPECT_NE(changed, id);
  EXPECT_EQ(changed, tagged_hash("txid", encode_transaction(tx)));
  Transaction copy = tx;
  EXPECT_EQ(compute_txid(copy), changed);
  copy.edit([](TransactionBody& b) { b.lock_time = 9; });
  EXPECT_NE(compute_txid(copy), changed);
  EXPECT_EQ(compute_txid(tx), changed);
}

TEST(Transaction, TxidFromManyThreads) {
  const Transaction tx = sample();
  Array32 want = tagged_hash("txid", encode_transaction(tx));
  std::vector<std::thread> ts;
  std::vector<Array32> got(8);
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { got[i] = compute_txid(tx); });
  for (auto& t : ts) t.join();
  for (auto& g : got) EXPECT_EQ(g, want);
}

TEST(Transaction, FullEncodingNeedsOneStackPerInput) {
  Transaction tx = sample();
  tx.witnesses.pop_back();
  auto r = encode_transaction_full(tx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "witness count must equal input count to serialize");
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Transaction, DecodeRefusals) {
  using corvane::testing::hex_bytes;
  // version 1, no inputs, no outputs, ...
  Bytes head = hex_bytes("01000000");
  Bytes empty_tail = hex_bytes("0000000000000000000000");  // counts, lock_time, memo
  struct Case {
    Bytes bytes;
    std::string error;
  } cases[] = {
      {cat({head, hex_bytes("fea1860100")}), "varint 100001 exceeds limit 100000"},
      {cat({head, hex_bytes("00fea1860100")}), "varint 100001 exceeds limit 100000"},
      {cat({head, hex_bytes("000009")}), "varint 9 exceeds limit 8"},
      {cat({head, hex_bytes("00000009")}), "varint 9 exceeds limit 8"},
      {cat({head, hex_bytes("0000000041")}), "varint 65 exceeds limit 64"},
      {cat({head,
            hex_bytes("00000000"
                      "01"),
            Bytes(32, 0),
            hex_bytes("0000"
                      "02")}),
       "freeze flag must be 0 or 1"},
      {cat({head, hex_bytes("000000000001")}), "varint 1 exceeds limit 0"},
      {cat({head, hex_bytes("0000"), hex_bytes("0111"), Bytes(17, 'a')}), "varint 17 exceeds limit 16"},
      {cat({head, hex_bytes("0000"), hex_bytes("0110"), Bytes(15, 'a'), Bytes{0xff}}), "invalid utf-8"},
      {cat({head, hex_bytes("00000000000000000000fd0101")}), "varint 257 exceeds limit 256"},
      {cat({head, empty_tail, Bytes{0}}), "1 trailing bytes"},
      {cat({head, hex_bytes("00fd0100")}), "non-minimal varint"},
  };
  for (const auto& c : cases) {
    auto r = decode_transaction(c.bytes);
    ASSERT_FALSE(r) << to_hex(c.bytes);
    EXPECT_EQ(r.error().message(), c.error) << to_hex(c.bytes);
  }
  auto ok = decode_transaction(cat({head, empty_tail}));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->witnesses.empty());
}

TEST(Transaction, ClawbacksBoundedByInputs) {
  Transaction tx = sample(1, 8);
  tx.edit([](TransactionBody& b) { b.clawbacks = {7}; });
  auto ok = decode_transaction(full(tx));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->clawbacks(), std::vector<std::uint32_t>{7});
  Transaction two = sample(1, 2);
  two.edit([](TransactionBody& b) { b.clawbacks = {0, 1, 0}; });
  auto bad = decode_transaction(full(two));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "varint 3 exceeds limit 2");
}

TEST(Transaction, HostileCountDoesNotAllocate) {
  // 100,000 inputs declared, none present.
  auto r = decode_transaction(corvane::testing::hex_bytes("01000000fea0860100"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "truncated: need 32 bytes at offset 9");
  auto w = corvane::testing::hex_bytes("40");
  Reader rd(w);
  auto stack = read_witness(rd);
  ASSERT_FALSE(stack);
  EXPECT_EQ(stack.error().message(), "truncated: need 1 bytes at offset 1");
}

TEST(SignatureHash, BindsEverythingButWitnesses) {
  Transaction tx = sample();
  std::vector<TxOutput> spent = {TxOutput{NATIVE_ASSET, 1, lock_of(1)}, TxOutput{NATIVE_ASSET, 2, lock_of(2)}};
  auto base0 = signature_hash(tx, 0, spent, kMagicMainnet);
  auto base1 = signature_hash(tx, 1, spent, kMagicMainnet);
  ASSERT_TRUE(base0 && base1);
  EXPECT_NE(*base0, *base1);
  EXPECT_NE(*signature_hash(tx, 0, spent, kMagicTestnet), *base0);

  Transaction w = tx;
  w.witnesses[0] = {Bytes{5}};
  EXPECT_EQ(*signature_hash(w, 0, spent, kMagicMainnet), *base0);

  auto spent2 = spent;
  spent2[1].amount = 3;
  EXPECT_NE(*signature_hash(tx, 0, spent2, kMagicMainnet), *base0);

  Transaction seq = tx;
  seq.edit([](TransactionBody& b) { b.inputs[1].sequence = 5; });
  EXPECT_NE(*signature_hash(seq, 0, spent, kMagicMainnet), *base0);

  // The preimage, spelled out.
  Bytes pre;
  write_u32(kMagicMainnet, pre);
  EXPECT_EQ(to_hex(pre), "a77e4a01");
  write_array32(compute_txid(tx), pre);
  write_u32(0, pre);
  write_array32(spent_outputs_hash(spent), pre);
  EXPECT_EQ(*base0, tagged_hash("sighash", pre));
}

TEST(SignatureHash, MismatchIsAnErrorValue) {
  Transaction tx = sample();
  std::vector<TxOutput> three(3), two(2);
  for (auto [index, list] : {std::pair{0u, &three}, std::pair{2u, &two}, std::pair{0xFFFFFFFFu, &two}}) {
    auto r = signature_hash(tx, index, *list, kMagicMainnet);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "spent outputs must match inputs");
  }
}

}  // namespace
