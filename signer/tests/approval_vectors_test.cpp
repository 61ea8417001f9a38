// Merchant approvals signed by the web app must verify here under the
// approval key the signer derives from the same seed, and the identity key
// must be the one the web app proves at pairing.
#include <gtest/gtest.h>

#include <string>

#include "core/hd.hpp"
#include "core/keys.hpp"
#include "signer/commands.hpp"
#include "vectors.hpp"

using namespace corvane;

namespace {

constexpr std::string_view kApprovalContext = "UDAG-JYDORU-INJSMQFV-k7";

SigningKey approval_key(ByteView seed) {
  auto master = HdKey::master(seed);
  EXPECT_TRUE(master);
  auto node = derive_path(*master, "m/9000'/2'/1'");
  EXPECT_TRUE(node);
  return SigningKey(SignatureScheme::ML_DSA_65, node->key);
}

}  // namespace

TEST(ApprovalVectors, WebApprovalsVerifyUnderTheDerivedApprovalKey) {
  auto vectors = corvane::testing::load_vectors("approvals.json");
  int checked = 0;
  for (const auto& c : vectors["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto seed = corvane::testing::hex_bytes(c["seed"]);
    const auto approval = corvane::testing::hex_bytes(c["approval"]);
    const auto signature = corvane::testing::hex_bytes(c["signature"]);
    ASSERT_EQ(approval.size(), 66u);

    const PublicKey key = public_key_from_seed(approval_key(seed));
    EXPECT_EQ(to_hex(encode_public_key(key)), c["approval_key"].get<std::string>());
    EXPECT_TRUE(verify_signature(key, signature, approval, kApprovalContext));

    // A changed byte anywhere, another context or another key is refused.
    for (std::size_t at : {0u, 1u, 33u, 41u, 49u, 65u}) {
      auto changed = approval;
      changed[at] ^= 0x01;
      EXPECT_FALSE(verify_signature(key, signature, changed, kApprovalContext)) << at;
    }
    EXPECT_FALSE(verify_signature(key, signature, approval, "HGNU-QB-g9"));
    auto signer = signer_key_from_seed(seed);
    ASSERT_TRUE(signer);
    EXPECT_FALSE(verify_signature(public_key_from_seed(*signer), signature, approval, kApprovalContext));

    // The identity key the shell's key command answers for this seed.
    auto identity = signer::signer_identity_public_key(seed);
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_EQ(to_hex(*identity), c["signer_key"].get<std::string>());
    ++checked;
  }
  EXPECT_GE(checked, 3);
}
