/*
 * Checks the functions that turn a commitment, a funding transaction or a spend into signatures.
 * Each test derives keys from one fixed master, signs, then recomputes the signature hash of every
 * signed input and verifies against the public key expected there. Signatures are checked by
 * verification, not by their bytes, because signing is hedged and two runs differ. The refusal
 * tests expect one error for the whole call, without a partial result.
 */
#include "channels/signing.hpp"

#include <gtest/gtest.h>

#include "channel_vectors.hpp"
#include "core/sighash.hpp"

using namespace corvane;
using corvane::testing::array32;
using corvane::testing::channel_cases;
using corvane::testing::labelled_key;

namespace {

constexpr std::uint32_t kHardened = 0x80000000u;
constexpr std::uint32_t kChannel = 12;
constexpr std::uint32_t kMagic = 0xFF4A7EA7u;

// The result is dereferenced unchecked, which holds because 48 bytes lie within the 16 to 64 a
// master seed may have.
HdKey test_master() {
  Bytes seed(48, 0x3c);
  return *HdKey::master(seed);
}

KeyRef channel_ref(std::uint32_t channel, std::uint8_t slot) { return KeyRef{KeyRef::ChannelKey{channel, slot}}; }
KeyRef wallet_ref(std::uint32_t chain, std::uint32_t index) { return KeyRef{KeyRef::WalletKey{chain, index}}; }

// A channel in which `role` is the signer's side, with its real keys there.
ChannelSetup signer_setup(const SignerKeys& keys, Role role, bool other_asset) {
  ChannelSetup s;
  s.network_magic = kMagic;
  if (other_asset) s.asset.fill(0x44);
  s.value = 500'000;
  s.funding_outpoint.txid.fill(0x01);
  // Set for both kinds of asset, but a native commitment still has one input; the reserve becomes
  // a second input when the channel holds another asset.
  s.reserve_outpoint = OutPoint{Array32{0x02}, 3};
  const std::size_t mine = static_cast<std::size_t>(role);
  // Only the signer's side gets derivable keys, since a signature is verified against the funding
  // key found here. The peer's side takes fixed labelled keys.
  s.keys[mine] = *channel_public_keys(keys, kChannel);
  s.keys[1 - mine] = {labelled_key("peer/f"), labelled_key("peer/p"), labelled_key("peer/d"), labelled_key("peer/r"),
                      labelled_key("peer/a")};
  s.delays = {144, 12};
  return s;
}

CommitmentState sample_state() {
  CommitmentState st;
  st.number = 9;
  // With the two HTLCs of 15,000 the state adds up to 480,000, which is below the channel value of
  // 500,000.
  st.balances = {200'000, 250'000};
  st.htlcs.push_back(Htlc{1, Role::Side0, 15'000, Array32{0x09}, 700});
  st.htlcs.push_back(Htlc{2, Role::Side1, 15'000, Array32{0x0a}, 701});
  return st;
}

Transaction three_input_tx() {
  TransactionBody b;
  b.version = 3;
  // Each input spends a different outpoint, so the inputs cannot be confused when a signature is
  // checked against the wrong one.
  for (std::uint8_t i = 0; i < 3; ++i) b.inputs.push_back(TxInput{OutPoint{Array32{i}, i}, kSequenceFinal});
  b.outputs.push_back(TxOutput{NATIVE_ASSET, 1000, pubkey_hash_lock(labelled_key("payee"))});
  return Transaction(std::move(b));
}

// Amounts and locks differ from entry to entry. A count other than the number of inputs is used to
// provoke refusals.
std::vector<TxOutput> spent_for(std::size_t n) {
  std::vector<TxOutput> spent;
  for (std::size_t i = 0; i < n; ++i)
    spent.push_back(TxOutput{NATIVE_ASSET, 10'000 + i, pubkey_hash_lock(labelled_key("spent " + std::to_string(i)))});
  return spent;
}

// Dereferences without a check, so it may be called only with an input index and spent outputs
// that signature_hash accepts.
Array32 sighash(const Transaction& tx, std::uint32_t i, const std::vector<TxOutput>& spent, std::uint32_t magic) {
  return *signature_hash(tx, i, spent, magic);
}

// The context string is part of what is signed, so a signature made for another purpose over the
// same hash does not verify here.
bool verifies(const PublicKey& key, const Bytes& sig, const Array32& hash) {
  return verify_signature(key, sig, hash, kInputSigningContext);
}

TEST(BuildAndSignHolderCommitment, OneSignaturePerInputOverItsOwnCommitment) {
  SignerKeys keys(test_master());
  const PublicKey funding = channel_public_keys(keys, kChannel)->funding_key;
  const Array32 shachain_seed = channel_keys(keys, kChannel)->shachain_seed;
  struct Case {
    const char* name;
    Role role;
    bool other_asset;
    std::size_t inputs;
  };
  const Case cases[] = {
      {"native coin, side 0", Role::Side0, false, 1},
      {"other asset with a reserve, side 1", Role::Side1, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChannelSetup setup = signer_setup(keys, c.role, c.other_asset);
    const CommitmentState st = sample_state();
    auto sigs = build_and_sign_holder_commitment(keys, kChannel, setup, c.role, st);
    ASSERT_TRUE(sigs) << sigs.error();
    ASSERT_EQ(sigs->size(), c.inputs);

    // Rebuilds the commitment apart from the signer, using the point for number 9 from the
    // channel's own seed. A signer that used another number or seed would produce a different
    // transaction and fail below.
    auto own = build_commitment(setup, c.role, st, commitment_point(shachain_seed, st.number));
    ASSERT_TRUE(own);
    for (std::uint32_t i = 0; i < c.inputs; ++i) {
      const Array32 h = sighash(own->transaction, i, own->spent_outputs, kMagic);
      EXPECT_TRUE(verifies(funding, (*sigs)[i], h)) << "input " << i;
      // Not the peer's commitment, nor another input, nor another magic.
      const Role peer = c.role == Role::Side0 ? Role::Side1 : Role::Side0;
      auto theirs = build_commitment(setup, peer, st, commitment_point(shachain_seed, st.number));
      ASSERT_TRUE(theirs);
      EXPECT_FALSE(verifies(funding, (*sigs)[i], sighash(theirs->transaction, i, theirs->spent_outputs, kMagic)));
      EXPECT_FALSE(verifies(funding, (*sigs)[i], sighash(own->transaction, i, own->spent_outputs, kMagic + 1)));
    }
    // Swapping inputs can be tested only when a second one exists, which is the case with the
    // reserve.
    if (c.inputs == 2) {
      EXPECT_FALSE(verifies(funding, (*sigs)[0], sighash(own->transaction, 1, own->spent_outputs, kMagic)));
    }
  }
}

TEST(BuildAndSignHolderCommitment, Refusals) {
  SignerKeys keys(test_master());
  ChannelSetup setup = signer_setup(keys, Role::Side0, false);
  auto underivable = build_and_sign_holder_commitment(keys, kHardened, setup, Role::Side0, sample_state());
  ASSERT_FALSE(underivable);
  EXPECT_EQ(underivable.error(), SignerError::decode("index must be < 2^31 (all derivation is hardened)"));

  // Changed after the first refusal, so that one comes from the channel index alone. For the zero
  // delay only the kind and code are compared, which leaves the wording free.
  setup.delays[0] = 0;
  auto no_delay = build_and_sign_holder_commitment(keys, kChannel, setup, Role::Side0, sample_state());
  ASSERT_FALSE(no_delay);
  EXPECT_EQ(no_delay.error().kind(), SignerError::Kind::Rejected);
  EXPECT_EQ(no_delay.error().code(), "policy-commitment-delay");
}

// The hashes come from the stored vectors instead of being recomputed, so a mistake shared by the
// signer and the sighash helper would still show. The seed text is 2 + 62 hex digits, which makes
// 32 bytes.
TEST(SignAllInputs, VectorCommitmentsVerifyOverTheirSignatureHashes) {
  const SigningKey key(SignatureScheme::ML_DSA_65, array32("77" + std::string(62, '1')));
  const PublicKey pub = public_key_from_seed(key);
  int checked = 0;
  for (const auto& c : channel_cases()) {
    // Keeps successful commitments with two spent outputs; the loop below relies on exactly two
    // signatures and two stored hashes.
    if (c["op"] != "commitment" || c.contains("error") || c["spent"].size() != 2) continue;
    SCOPED_TRACE(c["name"].get<std::string>());
    const ChannelSetup setup = corvane::testing::setup_of(c["setup"]);
    auto built = build_commitment(setup, corvane::testing::role_of(c["broadcaster"]),
                                  corvane::testing::state_of(c["state"]), array32(c["revocation_hash"]));
    ASSERT_TRUE(built);
    const auto sigs = sign_all_inputs(*built, setup.network_magic, key);
    ASSERT_EQ(sigs.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      // 3309 bytes is the fixed signature length of ML-DSA-65.
      EXPECT_EQ(sigs[i].size(), 3309u);
      EXPECT_TRUE(verifies(pub, sigs[i], array32(c["sighashes"][i])));
    }
    ++checked;
  }
  // Without this the test would pass even if the filter matched no vector at all.
  EXPECT_GT(checked, 0);
}

TEST(SignFundingInputs, ListedIndexesInListOrder) {
  SignerKeys keys(test_master());
  const ChannelSetup setup = signer_setup(keys, Role::Side0, false);
  const PublicKey funding = channel_public_keys(keys, kChannel)->funding_key;
  const Transaction tx = three_input_tx();
  const auto spent = spent_for(3);

  // Results follow this list and not the input numbers, so signature 0 belongs to input 2 and
  // signature 1 to input 0. An empty list is a valid request and gives an empty result.
  const std::uint32_t order[] = {2, 0, 2};
  auto sigs = sign_funding_inputs(keys, kChannel, setup, tx, spent, order);
  ASSERT_TRUE(sigs) << sigs.error();
  ASSERT_EQ(sigs->size(), 3u);
  EXPECT_TRUE(verifies(funding, (*sigs)[0], sighash(tx, 2, spent, kMagic)));
  EXPECT_TRUE(verifies(funding, (*sigs)[1], sighash(tx, 0, spent, kMagic)));
  EXPECT_FALSE(verifies(funding, (*sigs)[1], sighash(tx, 2, spent, kMagic)));
  // An index listed twice is signed twice; hedging makes the two differ.
  EXPECT_TRUE(verifies(funding, (*sigs)[2], sighash(tx, 2, spent, kMagic)));
  EXPECT_NE((*sigs)[0], (*sigs)[2]);

  auto none = sign_funding_inputs(keys, kChannel, setup, tx, spent, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// One bad index fails the call even after a good one, as with 0 and 3. A wrong number of spent
// outputs is an error whichever input is asked for: input 0 has its entry in short_spent and is
// still refused, and the message names the first index listed.
TEST(SignFundingInputs, Refusals) {
  SignerKeys keys(test_master());
  const ChannelSetup setup = signer_setup(keys, Role::Side0, false);
  const Transaction tx = three_input_tx();
  const auto spent = spent_for(3);
  const auto short_spent = spent_for(2);
  const std::uint32_t past_end[] = {0, 3};
  const std::uint32_t first_zero[] = {0};
  const std::uint32_t first_one[] = {1, 0};
  struct Case {
    const char* name;
    std::uint32_t channel;
    // These spans only point at the arrays and vectors above, which therefore have to outlive the
    // table.
    std::span<const TxOutput> spent;
    std::span<const std::uint32_t> indexes;
    SignerError error;
  };
  const Case cases[] = {
      {"index past the inputs", kChannel, spent, past_end, SignerError::rejected("signer-input", "no input 3")},
      {"two spent outputs for three inputs", kChannel, short_spent, first_zero,
       SignerError::rejected("signer-input", "no input 0")},
      {"the first listed index is named", kChannel, short_spent, first_one,
       SignerError::rejected("signer-input", "no input 1")},
      {"channel 2^31", kHardened, spent, first_zero,
       SignerError::decode("index must be < 2^31 (all derivation is hardened)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sign_funding_inputs(keys, c.channel, setup, tx, c.spent, c.indexes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// The outer list pairs with the inputs by position, and an empty inner list leaves its input
// unsigned but keeps its place in the result. The locks in spent belong to other keys, so signing
// does not depend on a key matching the lock it is used for.
TEST(SignSpendInputs, OnePairPerKeyRefInListOrder) {
  SignerKeys keys(test_master());
  const Transaction tx = three_input_tx();
  const auto spent = spent_for(3);
  const std::vector<std::vector<KeyRef>> lists = {{wallet_ref(0, 5)}, {}, {channel_ref(7, 0), wallet_ref(1, 2)}};
  auto r = sign_spend_inputs(keys, tx, spent, kMagic, lists);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].size(), 1u);
  EXPECT_EQ((*r)[1].size(), 0u);
  ASSERT_EQ((*r)[2].size(), 2u);
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const Array32 h = sighash(tx, static_cast<std::uint32_t>(i), spent, kMagic);
    for (std::size_t k = 0; k < lists[i].size(); ++k) {
      SCOPED_TRACE(::testing::Message() << "input " << i << " key " << k);
      const KeySignature& pair = (*r)[i][k];
      EXPECT_EQ(pair.public_key, *resolve_key_ref(keys, lists[i][k]));
      auto pub = decode_public_key(pair.public_key);
      ASSERT_TRUE(pub);
      EXPECT_TRUE(verifies(*pub, pair.signature, h));
    }
  }
  EXPECT_NE((*r)[2][0].public_key, (*r)[2][1].public_key);
}

// Valid references before the bad one do not yield a partial result. A channel has five keys in
// slots 0 to 4, so slot 5 is refused. Four key lists for three inputs fail at position 3, and two
// spent outputs for three inputs fail already at input 0.
TEST(SignSpendInputs, FirstErrorEndsTheCall) {
  SignerKeys keys(test_master());
  const Transaction tx = three_input_tx();
  const auto spent = spent_for(3);
  const std::string index_error = "index must be < 2^31 (all derivation is hardened)";
  struct Case {
    const char* name;
    std::vector<std::vector<KeyRef>> lists;
    std::size_t spent_count;
    SignerError error;
  };
  const Case cases[] = {
      {"channel 2^31 in the last list",
       {{wallet_ref(0, 1)}, {}, {channel_ref(1, 1), channel_ref(kHardened, 0)}},
       3,
       SignerError::decode(index_error)},
      {"wallet index 2^31", {{wallet_ref(0, kHardened)}, {}, {}}, 3, SignerError::decode(index_error)},
      {"slot 5 built in memory", {{channel_ref(1, 5)}, {}, {}}, 3, SignerError::decode("bad channel key")},
      {"a key list past the inputs",
       {{}, {}, {}, {wallet_ref(0, 0)}},
       3,
       SignerError::rejected("signer-input", "no input 3")},
      {"spent outputs that are not one per input",
       {{wallet_ref(0, 0)}, {}, {}},
       2,
       SignerError::rejected("signer-input", "no input 0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = spent_for(c.spent_count);
    auto r = sign_spend_inputs(keys, tx, s, kMagic, c.lists);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(SignWithKeyRef, PublicKeyAndSignatureOfTheNamedKey) {
  SignerKeys keys(test_master());
  Array32 h{};
  h[0] = 0xee;
  for (const KeyRef& ref : {channel_ref(3, 4), wallet_ref(0, 0)}) {
    // Signs the same hash twice: the public key must be the same both times, and either signature
    // has to verify on its own.
    auto a = sign_with_key_ref(keys, ref, h);
    auto b = sign_with_key_ref(keys, ref, h);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->public_key, *resolve_key_ref(keys, ref));
    EXPECT_EQ(a->public_key, b->public_key);
    auto pub = decode_public_key(a->public_key);
    ASSERT_TRUE(pub);
    EXPECT_TRUE(verifies(*pub, a->signature, h));
    EXPECT_TRUE(verifies(*pub, b->signature, h));
    EXPECT_FALSE(verify_signature(*pub, a->signature, h, "another context"));
  }
  auto bad = sign_with_key_ref(keys, channel_ref(kHardened, 1), h);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), SignerError::Kind::Decode);
}

}  // namespace
