// The shared conf_call vectors, through the native build.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "conf_engine/engine.hpp"
#include "core/codec.hpp"
#include "core/keccak.hpp"
#include "vectors.hpp"

using corvane::testing::hex_bytes;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds one call's input by joining its parts in order. A part can be literal hex, a name, a
// number, a run of zeros or a slice of an earlier case's output.
Bytes assemble(const nlohmann::json& parts, const std::map<std::string, Bytes>& outputs) {
  Bytes in;
  for (const auto& p : parts) {
    Bytes b;
    if (p.contains("hex")) {
      b = hex_bytes(p["hex"].get<std::string>());
    } else if (p.contains("name")) {
      std::string n = p["name"];
      // The length prefix is one byte, so a name can have at most 255 bytes.
      b.push_back(static_cast<uint8_t>(n.size()));
      b.insert(b.end(), n.begin(), n.end());
    } else if (p.contains("u64")) {
      uint64_t v = corvane::testing::dec_u64(p["u64"]);
      // Lowest byte first: 258 gives 02 01 and six zero bytes.
      for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    } else if (p.contains("zeros")) {
      b.assign(p["zeros"].get<size_t>(), 0);
    } else {
      // at() throws if the named case has no stored output, so a case must come after those it
      // draws on.
      const Bytes& o = outputs.at(p["out"].get<std::string>());
      // The slice is half-open, from up to but not including to, and defaults to the whole output.
      size_t from = p.value("from", size_t{0}), to = p.value("to", o.size());
      b.assign(o.begin() + static_cast<long>(from), o.begin() + static_cast<long>(to));
    }
    in.insert(in.end(), b.begin(), b.end());
  }
  return in;
}

TEST(ConfVectors, EveryCaseGivesTheSameBytes) {
  auto file = corvane::testing::load_vectors("conf.json");
  std::map<std::string, Bytes> outputs;
  for (const auto& c : file["cases"]) {
    std::string name = c["name"];
    SCOPED_TRACE(name);
    Bytes in = assemble(c["parts"], outputs);
    const uint8_t* before = conf_out_ptr();
    int32_t before_len = conf_out_len();
    int32_t status = conf_call(c["method"].get<int32_t>(), in.data(), static_cast<int32_t>(in.size()));
    // A wrong status ends the whole test, since later cases may be built from this one's output.
    ASSERT_EQ(status, c["status"].get<int32_t>());
    if (status != 0) {
      // A failed call leaves the previous output in place.
      EXPECT_EQ(conf_out_ptr(), before);
      EXPECT_EQ(conf_out_len(), before_len);
      continue;
    }
    // Copied out of the engine's buffer, so later calls cannot change what is compared and stored
    // here.
    Bytes out(conf_out_ptr(), conf_out_ptr() + conf_out_len());
    ASSERT_EQ(out.size(), c["out_len"].get<size_t>());
    if (c.contains("out")) {
      EXPECT_EQ(corvane::to_hex(out), c["out"].get<std::string>());
    } else {
      uint8_t digest[32];
      corvane::keccak::sha3_256(out.data(), out.size(), digest);
      EXPECT_EQ(corvane::to_hex(Bytes(digest, digest + 32)), c["out_sha3"].get<std::string>());
    }
    // Only successful cases get here, so a failed case cannot be named in a later "out" part.
    outputs[name] = out;
  }
}

}  // namespace
