#include "core/fndsa.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "vectors.hpp"

using namespace corvane;
using corvane::testing::hex_bytes;

namespace {

const nlohmann::json& vectors() {
  static const nlohmann::json v = corvane::testing::load_vectors("fndsa.json");
  return v;
}

std::vector<nlohmann::json> cases_of(const std::string& op) {
  std::vector<nlohmann::json> out;
  for (const auto& c : vectors()["cases"])
    if (c["op"] == op) out.push_back(c);
  return out;
}

TEST(FnDsa, NobleSignaturesVerifyWithNoblesVerdict) {
  auto cases = cases_of("verify");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    Bytes pk = hex_bytes(c["public_key"]), sig = hex_bytes(c["signature"]);
    Bytes msg = hex_bytes(c["message"]), ctx = hex_bytes(c["context"]);
    Bytes repr = hex_bytes(c["representative"]);
    ASSERT_EQ(repr.size(), fndsa::kRepresentativeBytes);
    bool valid = c["valid"];
    EXPECT_EQ(fndsa::verify_representative(pk, repr.data(), sig), valid);
    // The full entry point agrees whenever the representative is the one of
    // this key, message and context.
    std::uint8_t mine[64];
    ASSERT_TRUE(fndsa::message_representative(pk, msg, ctx, mine));
    if (Bytes(mine, mine + 64) == repr) {
      EXPECT_EQ(fndsa::verify(pk, msg, ctx, sig), valid);
    }
  }
}

}  // namespace

namespace {

TEST(FnDsa, KeygenMatchesNobleForTheGenerationSeed) {
  auto cases = cases_of("keygen");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    Bytes seed = hex_bytes(c["seed"]), gs = hex_bytes(c["gen_seed"]);
    std::uint8_t mine[32];
    fndsa::generation_seed(seed.data(), mine);
    EXPECT_EQ(Bytes(mine, mine + 32), gs);
    auto kp = std::make_unique<fndsa::KeyPair>();
    fndsa::keygen(gs.data(), *kp);
    EXPECT_EQ(to_hex(ByteView(kp->pk, fndsa::kPublicKeyBytes)), c["public_key"].get<std::string>());
    // noble's secret key: header 0x59, then f and g in 6 bits, F in 8 bits.
    Bytes sk = hex_bytes(c["secret_key"]);
    ASSERT_EQ(sk.size(), 1u + 384 + 384 + 512);
    auto unpack = [&](std::size_t off, unsigned bits, std::size_t u) {
      std::size_t bit = off * 8 + u * bits;
      int v = 0;
      for (unsigned b = 0; b < bits; ++b, ++bit) v = (v << 1) | ((sk[bit / 8] >> (7 - bit % 8)) & 1);
      if (v >> (bits - 1)) v -= 1 << bits;
      return v;
    };
    int fdiff = 0, gdiff = 0, Fdiff = 0;
    for (std::size_t u = 0; u < fndsa::kN; ++u) {
      fdiff += kp->f[u] != unpack(1, 6, u);
      gdiff += kp->g[u] != unpack(1 + 384, 6, u);
      Fdiff += kp->F[u] != unpack(1 + 768, 8, u);
    }
    EXPECT_EQ(fdiff, 0);
    EXPECT_EQ(gdiff, 0);
    EXPECT_EQ(Fdiff, 0);
  }
}

}  // namespace
