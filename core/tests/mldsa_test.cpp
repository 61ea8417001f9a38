// The ML-DSA layer itself: exact reproduction of the reference signer's
// signatures from the same rnd, and the writer of the native signatures that
// the web side checks.
#include "core/mldsa.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/keys.hpp"
#include "vectors.hpp"

using namespace corvane;
using corvane::testing::hex_bytes;

namespace {

template <class P>
Bytes sign_with(const Bytes& seed, const Bytes& msg, const Bytes& ctx, const Bytes& rnd) {
  Bytes sig(P::signature_bytes);
  mldsa::sign<P>(seed.data(), msg, ctx, rnd.data(), sig.data());
  return sig;
}

TEST(MlDsa, ReproducesReferenceSignaturesFromTheirRnd) {
  auto file = corvane::testing::load_vectors("keys.json");
  int seen = 0;
  for (const auto& c : file["cases"]) {
    if (c["op"] != "verify" || !c.contains("rnd")) continue;
    SCOPED_TRACE(c["name"].get<std::string>());
    const Bytes seed = hex_bytes(c["seed"]), msg = hex_bytes(c["message"]), ctx = hex_bytes(c["context"]),
                rnd = hex_bytes(c["rnd"]);
    const Bytes sig = c["scheme"] == 1 ? sign_with<mldsa::MlDsa65>(seed, msg, ctx, rnd)
                                       : sign_with<mldsa::MlDsa87>(seed, msg, ctx, rnd);
    EXPECT_EQ(to_hex(sig), c["signature"].get<std::string>());
    ++seen;
  }
  EXPECT_GE(seen, 8);
}

TEST(MlDsa, SameRndSignsAlikeOtherRndDiffers) {
  const Bytes seed(32, 7), msg(32, 1), ctx = {'c'};
  const Bytes r1(32, 1), r2(32, 2);
  EXPECT_EQ(sign_with<mldsa::MlDsa65>(seed, msg, ctx, r1), sign_with<mldsa::MlDsa65>(seed, msg, ctx, r1));
  EXPECT_NE(sign_with<mldsa::MlDsa65>(seed, msg, ctx, r1), sign_with<mldsa::MlDsa65>(seed, msg, ctx, r2));
}

TEST(MlDsaDeathTest, ContextOver255BytesStopsSigning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Bytes seed(32, 7), msg(32, 1), rnd(32, 3), ctx(256, 'x');
  EXPECT_DEATH(sign_with<mldsa::MlDsa87>(seed, msg, ctx, rnd), "context longer than 255 bytes");
}

// Writes vectors/gen/native-mldsa.json, the native signatures that
// vectors/gen/keys.mjs checks with the reference and records for the web side.
// Run by hand with --gtest_also_run_disabled_tests.
TEST(MlDsaVectors, DISABLED_WriteNativeSignatures) {
  nlohmann::json cases = nlohmann::json::array();
  Array32 msg;
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(0xa0 + i);
  std::array<std::uint8_t, 32> seed;
  seed.fill(0x42);
  for (auto [scheme, name] : {std::pair{SignatureScheme::ML_DSA_65, "mldsa65"}, {SignatureScheme::ML_DSA_87, "mldsa87"}}) {
    SigningKey key(scheme, seed);
    for (const char* ctx : {"HGNU-QB-g9", "HGNU-QB-g9", "LCUR-IZVLOW-YWMJ-z0"}) {
      Bytes sig = sign(key, msg, ctx);
      cases.push_back({{"name", std::string("native, ") + ctx + " #" + std::to_string(cases.size())},
                       {"scheme", static_cast<int>(scheme)},
                       {"seed", to_hex(seed)},
                       {"message", to_hex(msg)},
                       {"context", to_hex(ByteView(reinterpret_cast<const std::uint8_t*>(ctx), std::strlen(ctx)))},
                       {"signature", to_hex(sig)}});
    }
    (void)name;
  }
  std::ofstream out(std::string(CORVANE_ROOT) + "/vectors/gen/native-mldsa.json");
  out << nlohmann::json{{"about", "native ML-DSA signatures (hedged), input of keys.mjs"}, {"cases", cases}}.dump(1)
      << "\n";
}

}  // namespace
