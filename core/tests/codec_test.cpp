#include "core/codec.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "vectors.hpp"

using namespace corvane;
using corvane::testing::dec_u64;
using corvane::testing::hex_bytes;

namespace {

// Reads one field as the vector's op names it; returns its value as the
// vector writes it (decimal, hex or text) or the error message.
struct Outcome {
  bool ok;
  std::string text;
  std::size_t rest;
};

template <class T, class F>
Outcome as(DecodeResult<T> r, const Reader& rd, F show) {
  if (!r) return {false, r.error().message(), rd.remaining()};
  return {true, show(*r), rd.remaining()};
}

Outcome run_read(const nlohmann::json& c) {
  Bytes input = hex_bytes(c["hex"].get<std::string>());
  Reader rd(input);
  std::size_t skip = c.value("skip", 0);
  if (skip) {
    auto s = rd.read_bytes(skip);
    if (!s) throw std::runtime_error("bad fixture: skip");
  }
  std::uint64_t limit = c.contains("limit") ? dec_u64(c["limit"]) : std::numeric_limits<std::uint64_t>::max();
  auto dec = [](auto v) { return std::to_string(v); };
  auto hex = [](auto v) { return to_hex(v); };
  std::string op = c["op"];
  if (op == "varint") return as(rd.read_varint(limit), rd, dec);
  if (op == "var_bytes") return as(rd.read_var_bytes(limit), rd, hex);
  if (op == "string") return as(rd.read_string(limit), rd, [](const std::string& s) { return s; });
  if (op == "u8") return as(rd.read_u8(), rd, [](std::uint8_t v) { return std::to_string(v); });
  if (op == "u16") return as(rd.read_u16(), rd, dec);
  if (op == "u32") return as(rd.read_u32(), rd, dec);
  if (op == "u64") return as(rd.read_u64(), rd, dec);
  if (op == "array32") return as(rd.read_array32(), rd, hex);
  throw std::runtime_error("unknown op " + op);
}

TEST(Codec, SharedVectors) {
  auto file = corvane::testing::load_vectors("codec.json");
  for (const auto& c : file["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    if (c["op"] == "write_varint") {
      Bytes out;
      write_varint(dec_u64(c["value"]), out);
      EXPECT_EQ(to_hex(out), c["hex"].get<std::string>());
      EXPECT_EQ(out.size(), varint_size(dec_u64(c["value"])));
      continue;
    }
    Outcome o = run_read(c);
    if (c.contains("error")) {
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.text, c["error"].get<std::string>());
    } else {
      EXPECT_TRUE(o.ok) << o.text;
      EXPECT_EQ(o.text, c["value"].get<std::string>());
      EXPECT_EQ(o.rest, c.value("rest", 0u));
    }
  }
}

TEST(Codec, HostileLengthDoesNotAllocate) {
  // A 2^64-1 length over a one-byte input must fail on the length check, not
  // attempt the allocation or read.
  Bytes input = hex_bytes("ffffffffffffffffff00");
  Reader rd(input);
  auto r = rd.read_var_bytes(std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "truncated: need 18446744073709551615 bytes at offset 9");
}

TEST(Codec, FinishAndDebugForm) {
  Bytes input = {1, 2, 3};
  Reader rd(input);
  auto f = rd.finish();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "3 trailing bytes");
  EXPECT_EQ(f.error().debug(), "DecodeError(\"3 trailing bytes\")");
}

TEST(Codec, WritersRoundTrip) {
  Bytes out;
  write_u8(7, out);
  write_u32(0xdeadbeef, out);
  write_u64(1ull << 40, out);
  write_string("h\xc3\xa9", out);
  write_var_bytes(Bytes{9, 9}, out);
  Reader rd(out);
  EXPECT_EQ(*rd.read_u8(), 7);
  EXPECT_EQ(*rd.read_u32(), 0xdeadbeefu);
  EXPECT_EQ(*rd.read_u64(), 1ull << 40);
  EXPECT_EQ(*rd.read_string(16), "h\xc3\xa9");
  EXPECT_EQ(to_hex(*rd.read_var_bytes(2)), "0909");
  EXPECT_TRUE(rd.finish());
}

TEST(Codec, Hex) {
  EXPECT_EQ(to_hex(*from_hex("00ABff")), "00abff");
  for (const char* bad : {"0", "zz", "0x00", "a "}) EXPECT_FALSE(from_hex(bad)) << bad;
}

}  // namespace
