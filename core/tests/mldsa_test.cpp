// The ML-DSA layer itself: exact reproduction of the reference signer's
// signatures from the same rnd, and the writer of the native signatures that
// the web side checks.
#include "core/mldsa.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>

#include "core/keys.hpp"
#include "portable_path.hpp"
#include "vectors.hpp"

using namespace corvane;
using corvane::dispatch::Limit;
using corvane::testing::hex_bytes;

namespace {

// The buffer is sized from P because sign writes through a bare pointer. The seed and rnd also go
// in without a length, so callers must pass full-size ones, 32 bytes in these tests. Taking rnd
// from the caller is what makes the signature repeatable.
template <class P>
Bytes sign_with(const Bytes& seed, const Bytes& msg, const Bytes& ctx, const Bytes& rnd) {
  Bytes sig(P::signature_bytes);
  mldsa::sign<P>(seed.data(), msg, ctx, rnd.data(), sig.data());
  return sig;
}

using MlDsaPath = corvane::testing::AllPaths;
// Runs each MlDsaPath test once for every entry of kAllPaths, so the vectors below are checked on
// each code path.
INSTANTIATE_TEST_SUITE_P(Paths, MlDsaPath, corvane::testing::kAllPaths, corvane::testing::path_name);

TEST_P(MlDsaPath, ReproducesReferenceSignaturesFromTheirRnd) {
  auto file = corvane::testing::load_vectors("keys.json");
  int seen = 0;
  for (const auto& c : file["cases"]) {
    // Without its rnd a signature cannot be reproduced, so such cases are left to the verification
    // test.
    if (c["op"] != "verify" || !c.contains("rnd")) continue;
    SCOPED_TRACE(c["name"].get<std::string>());
    const Bytes seed = hex_bytes(c["seed"]), msg = hex_bytes(c["message"]), ctx = hex_bytes(c["context"]),
                rnd = hex_bytes(c["rnd"]);
    // Scheme 1 selects ML-DSA-65, and any other number is taken as ML-DSA-87.
    const Bytes sig = c["scheme"] == 1 ? sign_with<mldsa::MlDsa65>(seed, msg, ctx, rnd)
                                       : sign_with<mldsa::MlDsa87>(seed, msg, ctx, rnd);
    EXPECT_EQ(to_hex(sig), c["signature"].get<std::string>());
    ++seen;
  }
  // The floor keeps a shortened vector file or a renamed field from passing with few or no cases
  // checked.
  EXPECT_GE(seen, 8);
}

template <class P>
bool verify_with(const Bytes& pk, const Bytes& msg, const Bytes& ctx, const Bytes& sig) {
  return mldsa::verify<P>(pk, msg, ctx, sig);
}

template <class P>
Bytes public_key_with(const Bytes& seed) {
  Bytes pk(P::public_key_bytes);
  mldsa::public_key_from_seed<P>(seed.data(), pk.data());
  return pk;
}

TEST_P(MlDsaPath, VerifiesReferenceVectors) {
  auto file = corvane::testing::load_vectors("keys.json");
  int seen = 0;
  for (const auto& c : file["cases"]) {
    if (c["op"] != "verify") continue;
    SCOPED_TRACE(c["name"].get<std::string>());
    const Bytes seed = hex_bytes(c["seed"]), msg = hex_bytes(c["message"]), ctx = hex_bytes(c["context"]),
                sig = hex_bytes(c["signature"]);
    const bool ok = c["scheme"] == 1
                        ? verify_with<mldsa::MlDsa65>(public_key_with<mldsa::MlDsa65>(seed), msg, ctx, sig)
                        : verify_with<mldsa::MlDsa87>(public_key_with<mldsa::MlDsa87>(seed), msg, ctx, sig);
    // Some outcomes may be refusals, so the result is compared with the recorded flag and not
    // simply expected to be true.
    EXPECT_EQ(ok, c["valid"].get<bool>());
    ++seen;
  }
  EXPECT_GE(seen, 30);
}

// Random keys, messages and rnd, so that the rarer turns of the rejection
// loops (extra sampler blocks, hint counts near omega, restarts) come up on
// both paths; a flipped byte in each region of the signature must fail alike.
template <class P>
void paths_agree(unsigned seed_value, int rounds) {
  // The generator has a fixed seed and a standard sequence, so a failing round comes up again on
  // the next run with the same inputs.
  std::mt19937 rng(seed_value);
  auto random_bytes = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  for (int i = 0; i < rounds; ++i) {
    // Messages are 0 to 99 bytes and contexts 0 to 7, so empty ones can occur. Adding or
    // reordering draws changes all inputs that follow.
    const Bytes seed = random_bytes(32), msg = random_bytes(rng() % 100), ctx = random_bytes(rng() % 8),
                rnd = random_bytes(32);
    Bytes pk[2], sig[2];
    for (int portable = 0; portable < 2; ++portable) {
      // Index 0 is the run without a limit and index 1 the portable one. The limit is a named
      // local so that it lives until both calls are done; an unnamed temporary would be gone
      // before the first.
      corvane::testing::PathLimit path(portable ? Limit::portable : Limit::none);
      pk[portable] = public_key_with<P>(seed);
      sig[portable] = sign_with<P>(seed, msg, ctx, rnd);
    }
    // These stop the run on a mismatch, because the checks below use only pk[0] and sig[0] for
    // both paths.
    ASSERT_EQ(pk[0], pk[1]) << "round " << i;
    ASSERT_EQ(sig[0], sig[1]) << "round " << i;
    Bytes bad = sig[0];
    // Shifting 1 by 0 to 7 is never zero, so exactly one bit changes and bad always differs from
    // the good signature. The position is random, so coverage of the signature's regions builds up
    // over the rounds.
    bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    for (int portable = 0; portable < 2; ++portable) {
      corvane::testing::PathLimit path(portable ? Limit::portable : Limit::none);
      EXPECT_TRUE(verify_with<P>(pk[0], msg, ctx, sig[0])) << "round " << i;
      EXPECT_FALSE(verify_with<P>(pk[0], msg, ctx, bad)) << "round " << i;
    }
  }
}

TEST(MlDsa, PortableAndFastPathsAgree) {
  paths_agree<mldsa::MlDsa65>(65, 150);
  paths_agree<mldsa::MlDsa87>(87, 150);
}

// The second comparison shows that rnd really reaches the signature; the first alone would also
// pass if it were ignored.
TEST(MlDsa, SameRndSignsAlikeOtherRndDiffers) {
  const Bytes seed(32, 7), msg(32, 1), ctx = {'c'};
  const Bytes r1(32, 1), r2(32, 2);
  EXPECT_EQ(sign_with<mldsa::MlDsa65>(seed, msg, ctx, r1), sign_with<mldsa::MlDsa65>(seed, msg, ctx, r1));
  EXPECT_NE(sign_with<mldsa::MlDsa65>(seed, msg, ctx, r1), sign_with<mldsa::MlDsa65>(seed, msg, ctx, r2));
}

TEST(MlDsaDeathTest, ContextOver255BytesStopsSigning) {
  // This style starts the test binary afresh for the child process instead of continuing from a
  // plain fork, which matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 256 is one above the longest context. Signing ends the process here instead of returning an
  // error, so callers must keep to the limit themselves.
  const Bytes seed(32, 7), msg(32, 1), rnd(32, 3), ctx(256, 'x');
  EXPECT_DEATH(sign_with<mldsa::MlDsa87>(seed, msg, ctx, rnd), "context longer than 255 bytes");
}

// Writes vectors/gen/native-mldsa.json, the native signatures that
// vectors/gen/keys.mjs checks with the reference and records for the web side.
// Run by hand with --gtest_also_run_disabled_tests.
TEST(MlDsaVectors, DISABLED_WriteNativeSignatures) {
  nlohmann::json cases = nlohmann::json::array();
  Array32 msg;
  // The message bytes run from 0xa0 to 0xbf.
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(0xa0 + i);
  std::array<std::uint8_t, 32> seed;
  seed.fill(0x42);
  for (auto [scheme, name] :
       {std::pair{SignatureScheme::ML_DSA_65, "mldsa65"}, {SignatureScheme::ML_DSA_87, "mldsa87"}}) {
    SigningKey key(scheme, seed);
    // The first context is listed twice to record two signatures over identical input, which
    // hedged signing lets differ. The running count in the name, from #0 to #5 over both schemes,
    // keeps the entries distinct.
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
  // Opening the stream replaces an existing file, so each run leaves a complete new set.
  std::ofstream out(std::string(CORVANE_ROOT) + "/vectors/gen/native-mldsa.json");
  out << nlohmann::json{{"about", "native ML-DSA signatures (hedged), input of keys.mjs"}, {"cases", cases}}.dump(1)
      << "\n";
}

}  // namespace
