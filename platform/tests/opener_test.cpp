#include "platform/opener.hpp"

#include <gtest/gtest.h>

using namespace corvane::platform;

TEST(Opener, OnlyTheMakersSitesOverHttps) {
  OpenerScope scope{"pay.example.net", "corvane.example"};
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://pay.example.net/pair?x=1", true},
      {"https://corvane.example/", true},
      {"https://downloads.corvane.example/latest", true},
      {"https://a.b.corvane.example/x", true},
      {"http://corvane.example/", false},
      {"https://evilcorvane.example/", false},
      {"https://corvane.example.evil.net/", false},
      {"https://corvane.example@evil.net/", false},
      {"https://sub.pay.example.net/", false},
      {"https://example.net/", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    auto r = checked_open_url(scope, {{"url", c.url}});
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
  }
  EXPECT_FALSE(checked_open_url(scope, {{"url", 3}}));
}
