#include <gtest/gtest.h>

#include "platform/grants.hpp"

using namespace corvane::platform;

namespace {

CommandScope http_scope() {
  CommandScope s;
  for (const char* p : {"https://*", "http://127.0.0.1:*", "http://localhost:*"})
    s.allow.push_back(*UrlPattern::parse(p));
  return s;
}

CommandScope opener_scope() {
  CommandScope s;
  for (const char* p : {"https://pay.example.net/*", "https://*.example.net/*"})
    s.allow.push_back(*UrlPattern::parse(p));
  return s;
}

}  // namespace

TEST(Scope, HttpPluginUrls) {
  const auto scope = http_scope();
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://node.example.org/v1/tip", true},
      {"https://user:pw@node.example.org/", true},
      {"HTTPS://NODE.example.org", true},
      {"http://127.0.0.1:28332/v1", true},
      {"http://127.0.0.1/", true},
      {"http://localhost:3000/x?y#z", true},
      {"http://LOCALHOST:3000/", true},
      {"http://example.org/", false},
      {"http://localhost.evil.example/", false},
      {"http://127.0.0.1.nip.io/", false},
      {"http://localhost:80@evil.example/", false},
      {"http://127.0.0.1:8080@evil.example:80/", false},
      {"http://evil.example#@localhost/", false},
      {"http://evil.example?@127.0.0.1/", false},
      {"http://evil.example\\@localhost/", false},
      {"http://%6cocalhost/", false},
      {"http://[::1]:8080/", false},
      {"http://127.1/", false},
      {"http:/localhost/", false},
      {"http://localhost:99999/", false},
      {"http://localhost:/", false},
      {"http:// localhost/", false},
      {"ftp://localhost/", false},
      {"ws://localhost/", false},
      {"localhost:3000", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.permits(c.url), c.allowed) << c.url;
}

TEST(Scope, OpenerUrls) {
  const auto scope = opener_scope();
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://pay.example.net/pair?x=1", true},
      {"https://downloads.example.net/latest", true},
      {"https://a.b.example.net/", true},
      {"http://pay.example.net/", false},
      {"https://example.net.evil.org/", false},
      {"https://evilexample.net/", false},
      {"https://pay.example.net:8443/", false},
      {"https://pay.example.net@evil.org/", false},
      {"https://other.org/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.permits(c.url), c.allowed) << c.url;
}

TEST(Scope, DenyWinsOverAllow) {
  auto scope = http_scope();
  scope.deny.push_back(*UrlPattern::parse("https://blocked.example/*"));
  EXPECT_FALSE(scope.permits("https://blocked.example/a"));
  EXPECT_TRUE(scope.permits("https://fine.example/a"));
}

TEST(Scope, PatternsThatDoNotParse) {
  for (const char* p : {"", "https:/x", "://x", "https://*/x", "https://a*b/", "https://x:port/", "https://x/exact"})
    EXPECT_FALSE(UrlPattern::parse(p).has_value()) << p;
}

TEST(Grants, CheckRefusesUngrantedWindowsAndRemotePages) {
  GrantTable t;
  t.grants.push_back({"plugin:http|fetch", {"main"}, true, 2});
  t.grants.push_back({"plugin:app|version", {"main"}, true, std::nullopt});
  t.scopes[2] = http_scope();

  auto ok = check_grant(t, "plugin:http|fetch", {"main", true});
  ASSERT_TRUE(ok);
  ASSERT_NE(*ok, nullptr);
  EXPECT_TRUE((*ok)->permits("https://x.example/"));

  auto plain = check_grant(t, "plugin:app|version", {"main", true});
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, nullptr);

  EXPECT_FALSE(check_grant(t, "plugin:window|set_title", {"main", true}));
  EXPECT_FALSE(check_grant(t, "plugin:app|version", {"other", true}));
  EXPECT_FALSE(check_grant(t, "plugin:app|version", {"main", false}));
  EXPECT_FALSE(check_grant(t, "plugin:app|Version", {"main", true}));
}
