#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "shell/app_context.hpp"
#include "shell/embedded.hpp"

using namespace corvane;
using namespace corvane::shell;

namespace {

AssetTables tables() { return {&main_asset_table(), &isolation_asset_table()}; }

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::filesystem::path kDist = CORVANE_WEB_DIST;

}  // namespace

TEST(AppContext, FixedValues) {
  auto ctx = build_app_context(tables());
  EXPECT_EQ(ctx.product_name, "Corvane Wallet");
  EXPECT_EQ(ctx.version, "0.1.32");
  ASSERT_EQ(ctx.windows.size(), 1u);
  const auto& w = ctx.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Corvane Wallet");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1180, 760));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(920, 600));
  EXPECT_TRUE(ctx.freeze_prototype);
  EXPECT_FALSE(ctx.global_api);
  EXPECT_EQ(ctx.icon.width, 32);
  EXPECT_EQ(ctx.icon.rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(ctx.plugin_config.dump(), R"({"deep-link":{"desktop":{"schemes":["corvane","duvuvevovo"]}}})");
}

TEST(AppContext, PerStartKeysDifferWhileSchemeAndCheckKeyStay) {
  auto a = build_app_context(tables());
  auto b = build_app_context(tables());
  EXPECT_NE(a.isolation.key.bytes, b.isolation.key.bytes);
  EXPECT_EQ(a.isolation.scheme, b.isolation.scheme);
  EXPECT_EQ(a.isolation.check_key, b.isolation.check_key);
  EXPECT_EQ(a.isolation.scheme.size(), 46u);
  EXPECT_EQ(a.isolation.scheme.rfind("isolation-", 0), 0u);
  EXPECT_EQ(a.isolation.check_key.size(), 36u);
  EXPECT_NE(a.isolation.scheme.substr(10), a.isolation.check_key);
}

TEST(AppContext, PolicyHeader) {
  auto ctx = build_app_context(tables());
  const std::string_view hash[] = {"'sha256-AAAA'"};
  EXPECT_EQ(ctx.csp.render(hash),
            "base-uri 'none'; connect-src ipc:; default-src 'self'; form-action 'none'; "
            "frame-ancestors 'none'; frame-src " +
                ctx.isolation.scheme +
                ":; img-src 'self' data:; object-src 'none'; "
                "script-src 'self' 'wasm-unsafe-eval' 'sha256-AAAA'; style-src 'self'");
  // The development server's relaxations are not part of the program.
  const std::string policy = ctx.csp.render();
  for (const char* relaxed : {"unsafe-inline", "1420", "ws:", "http:", "localhost"})
    EXPECT_EQ(policy.find(relaxed), std::string::npos) << relaxed;
  const std::string iso = ctx.isolation.csp.render();
  EXPECT_EQ(iso.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_NE(iso.find("connect-src 'none'"), std::string::npos);
}

TEST(Embedded, ExactPathsOnly) {
  const auto& t = main_asset_table();
  ASSERT_NE(t.find("/index.html"), nullptr);
  using namespace std::literals;
  for (std::string_view p : {"index.html"sv, "/index.html/"sv, "/INDEX.html"sv, "/index.htm"sv, "/"sv, ""sv,
                             "/assets"sv, "/index.html\0x"sv, "/../index.html"sv, "/./index.html"sv})
    EXPECT_EQ(t.find(p), nullptr) << p;
  EXPECT_EQ(isolation_asset_table().find("/assets/x.js"), nullptr);
  ASSERT_NE(isolation_asset_table().find("/index.html"), nullptr);
  ASSERT_NE(isolation_asset_table().find("/index.js"), nullptr);
}

TEST(Embedded, TablesHoldTheWebBuildAsBuilt) {
  const auto& t = main_asset_table();
  std::set<std::string> paths;
  for (const auto& f : t.files) {
    paths.insert(std::string(f.path));
    EXPECT_EQ(t.find(f.path), &f);
    auto plain = platform::decompress(f);
    ASSERT_TRUE(plain) << f.path;
    EXPECT_EQ(std::string(plain->begin(), plain->end()), read_file(kDist / std::string(f.path).substr(1))) << f.path;
    EXPECT_LT(f.stored.size(), f.plain_size + 16) << f.path;
  }
  EXPECT_TRUE(paths.count("/index.html"));
  // The page's references resolve in the table.
  auto page = platform::decompress(*t.find("/index.html"));
  std::string html(page->begin(), page->end());
  for (std::size_t pos = 0; (pos = html.find("/assets/", pos)) != std::string::npos; ++pos) {
    std::string ref = html.substr(pos, html.find('"', pos) - pos);
    EXPECT_NE(t.find(ref), nullptr) << ref;
  }
  // One script hash per script file; the page has no inline script.
  std::size_t scripts = 0;
  for (const auto& f : t.files) scripts += f.mime == "text/javascript";
  EXPECT_EQ(t.script_hashes.size(), scripts);
  EXPECT_TRUE(t.find("/index.html")->page_script_hashes.empty());

  const auto& iso = isolation_asset_table();
  EXPECT_EQ(iso.find("/index.html")->page_script_hashes.size(), 2u);
  EXPECT_EQ(iso.script_hashes.size(), 1u);
  EXPECT_EQ(iso.style_hashes.size(), 1u);
}

TEST(Embedded, DamagedStreamIsAnError) {
  const std::uint8_t junk[] = {1, 2, 3, 4};
  platform::EmbeddedFile f{"/x", "text/plain", junk, 10, {}, {}};
  EXPECT_FALSE(platform::decompress(f));
}

TEST(Grants, TableAsGranted) {
  auto t = granted_commands();
  EXPECT_EQ(t.grants.size(), 118u);
  std::set<std::string> names;
  for (const auto& g : t.grants) {
    names.insert(g.command);
    EXPECT_EQ(g.windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(g.local_only);
  }
  EXPECT_EQ(names.size(), 118u);
  for (const char* c : {"plugin:store|load", "plugin:app|version", "plugin:deep-link|get_current",
                        "plugin:event|listen", "plugin:window|internal_toggle_maximize", "plugin:resources|close"})
    EXPECT_TRUE(names.count(c)) << c;
  for (const char* c :
       {"plugin:window|set_title", "plugin:fs|remove", "plugin:webview|set_webview_size", "hosted_signer_start"})
    EXPECT_FALSE(names.count(c)) << c;

  auto scope_of = [&](const char* cmd) {
    auto r = platform::check_grant(t, cmd, {"main", true});
    EXPECT_TRUE(r) << cmd;
    return r ? *r : nullptr;
  };
  for (const char* c : {"plugin:http|fetch", "plugin:http|fetch_cancel", "plugin:http|fetch_send",
                        "plugin:http|fetch_read_body", "plugin:http|fetch_cancel_body"}) {
    auto* s = scope_of(c);
    ASSERT_NE(s, nullptr) << c;
    EXPECT_TRUE(s->permits("https://any.host.example/x"));
    EXPECT_TRUE(s->permits("http://127.0.0.1:18332/"));
    EXPECT_TRUE(s->permits("http://localhost:9737/"));
    EXPECT_FALSE(s->permits("http://node.example/"));
  }
  auto* opener = scope_of("plugin:opener|open_url");
  ASSERT_NE(opener, nullptr);
  EXPECT_TRUE(opener->permits(std::string("https://") + kPaymentServiceHost + "/pair"));
  EXPECT_TRUE(opener->permits(std::string("https://downloads.") + kMakersDomain + "/"));
  EXPECT_FALSE(opener->permits("https://elsewhere.example/"));
  EXPECT_EQ(scope_of("plugin:store|load"), nullptr);
}
