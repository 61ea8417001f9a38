#include "platform/scheme.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::platform;

namespace {

Bytes compress(const std::string& text) {
  Bytes out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

std::string header(const SchemeAnswer& a, const std::string& name) {
  for (const auto& [k, v] : a.headers)
    if (k == name) return v;
  return "<none>";
}

}  // namespace

// A missing or damaged file is answered under the same policy as every
// page: were the policy missing, a page framed or sniffed into script
// there would run without it.
TEST(SchemeAnswers, EveryAnswerCarriesThePolicyAndNosniff) {
  const std::string page = "<!doctype html><p>hi</p>";
  const Bytes stored = compress(page);
  const Bytes damaged = {1, 2, 3};
  const std::string_view table_scripts[] = {"'sha256-T'"};
  const std::string_view page_scripts[] = {"'sha256-P'"};
  const EmbeddedFile good[] = {{"/index.html", "text/html", stored, page.size(), page_scripts, {}}};
  const EmbeddedFile bad[] = {{"/index.html", "text/html", damaged, page.size(), {}, {}}};
  const std::int16_t slots[] = {0};
  const AssetTable good_table{good, slots, 0, table_scripts, {}};
  const AssetTable bad_table{bad, slots, 0, table_scripts, {}};
  const Csp csp{{{"default-src", "'self'"}, {"script-src", "'self'"}}};

  struct Case {
    const AssetTable* table;
    const char* path;
    unsigned status;
    std::string policy;
  } cases[] = {
      {&good_table, "/index.html", 200, "default-src 'self'; script-src 'self' 'sha256-T' 'sha256-P'"},
      {&good_table, "/missing.html", 404, "default-src 'self'; script-src 'self' 'sha256-T'"},
      {&bad_table, "/index.html", 500, "default-src 'self'; script-src 'self' 'sha256-T'"},
      {nullptr, "/index.html", 404, "default-src 'self'; script-src 'self'"},
  };
  for (const auto& c : cases) {
    SchemeAnswer a = answer_from_table(c.table, csp, c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(header(a, "Content-Security-Policy"), c.policy) << c.path << " " << c.status;
    EXPECT_EQ(header(a, "X-Content-Type-Options"), "nosniff") << c.path << " " << c.status;
    EXPECT_EQ(header(a, "Cache-Control"), "no-store") << c.path << " " << c.status;
    if (c.status != 200) {
      EXPECT_EQ(a.mime, "text/plain");
    }
  }
  const Bytes served = answer_from_table(&good_table, csp, "/index.html").body;
  EXPECT_EQ(std::string(served.begin(), served.end()), page);
}
