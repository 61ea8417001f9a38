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
