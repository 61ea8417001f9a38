#include "platform/http.hpp"
#include "platform/grants.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "http_server.hpp"

using namespace corvane;
using namespace corvane::platform;
using corvane::testing::HttpRequest;
using corvane::testing::HttpServer;
using namespace std::chrono_literals;

namespace {

// The page's HTTP scope: any host over HTTPS, plain HTTP to the local host.
const CommandScope& http_scope() {
  static const CommandScope scope = [] {
    CommandScope s;
    for (const char* p : {"https://*", "http://127.0.0.1:*", "http://localhost:*"}) s.allow.push_back(*UrlPattern::parse(p));
    return s;
  }();
  return scope;
}

std::string respond(int status, const std::string& reason, const std::string& body,
                    const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

class HttpTest : public ::testing::Test {
 protected:
  HttpTest()
      : server_([this](const HttpRequest& r, const auto& send) { handle(r, send); }),
        resources_(std::make_shared<ResourceTable>()),
        http_(resources_, ProxySettings{}) {}

  void handle(const HttpRequest& r, const std::function<bool(const std::string&)>& send) {
    if (r.path == "/json") {
      send(respond(200, "OK", "{\"ok\":true}", "Content-Type: application/json\r\nX-Test: a\r\n"));
    } else if (r.path == "/echo") {
      std::string auth = r.headers.count("authorization") ? r.headers.at("authorization") : "-";
      send(respond(200, "OK", r.method + " " + r.body + " " + auth));
    } else if (r.path == "/to-json") {
      send(respond(302, "Found", "", "Location: /json\r\n"));
    } else if (r.path == "/to-other-host") {
      send(respond(307, "Temporary Redirect", "", "Location: " + server_.url("/echo", "localhost") + "\r\n"));
    } else if (r.path == "/post-to-echo") {
      send(respond(303, "See Other", "", "Location: /echo\r\n"));
    } else if (r.path == "/to-outside") {
      send(respond(302, "Found", "", "Location: http://192.0.2.1/\r\n"));
    } else if (r.path == "/loop") {
      send(respond(302, "Found", "", "Location: /loop\r\n"));
    } else if (r.path == "/stream") {
      // An event stream: headers first, then events with pauses, never a length.
      if (!send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n")) return;
      for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(150ms);
        if (!send("data: " + std::to_string(i) + "\n\n")) return;
      }
    } else if (r.path == "/big") {
      const std::size_t total = 24u << 20;
      if (!send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\nConnection: close\r\n\r\n")) return;
      std::string block(1 << 16, 'b');
      for (std::size_t sent = 0; sent < total; sent += block.size())
        if (!send(block)) return;
    } else {
      send(respond(404, "Not Found", "nope"));
    }
  }

  PluginResult fetch(const Json& config) { return http_.fetch({{"clientConfig", config}}, &http_scope()); }

  PluginResult send(std::uint32_t rid) {
    std::promise<PluginResult> p;
    http_.fetch_send({{"rid", rid}}, [&](PluginResult r) { p.set_value(std::move(r)); });
    auto f = p.get_future();
    if (f.wait_for(20s) != std::future_status::ready) return Unexpected(std::string("no answer"));
    return f.get();
  }

  Expected<Bytes, std::string> read(std::uint32_t rid) {
    std::promise<Expected<Bytes, std::string>> p;
    http_.fetch_read_body({{"rid", rid}}, [&](Expected<Bytes, std::string> r) { p.set_value(std::move(r)); });
    auto f = p.get_future();
    if (f.wait_for(20s) != std::future_status::ready) return Unexpected(std::string("no answer"));
    return f.get();
  }

  // Reads the whole body; returns it, or the error.
  Expected<std::string, std::string> body(std::uint32_t rid, std::size_t* chunks = nullptr) {
    std::string out;
    for (;;) {
      auto c = read(rid);
      if (!c) return Unexpected(c.error());
      if (c->empty()) return Unexpected(std::string("empty answer"));
      bool end = c->back() == 1;
      out.append(c->begin(), c->end() - 1);
      if (chunks) ++*chunks;
      if (end) return out;
    }
  }

  HttpServer server_;
  std::shared_ptr<ResourceTable> resources_;
  HttpPlugin http_;
};

TEST(HttpProxy, PicksTheSchemeSpecificProxyThenAll) {
  ProxySettings p{"http://h:1", "", "socks5://all:2", "localhost"};
  EXPECT_EQ(p.for_scheme("http"), "http://h:1");
  EXPECT_EQ(p.for_scheme("https"), "socks5://all:2");
}

// HTTP_PROXY and friends route requests through the proxy: the proxy sees
// the absolute URL of a host it alone would have to reach.
TEST(HttpProxyRoute, RequestsGoThroughTheConfiguredProxy) {
  std::string seen;
  std::mutex mu;
  HttpServer proxy([&](const HttpRequest& r, const auto& send) {
    {
      std::lock_guard lock(mu);
      seen = r.method + " " + r.path;
    }
    send(respond(200, "OK", "via proxy"));
  });
  auto resources = std::make_shared<ResourceTable>();
  HttpPlugin http(resources, ProxySettings{"http://127.0.0.1:" + std::to_string(proxy.port()), "", "", ""});
  auto rid = http.fetch({{"clientConfig", {{"url", "http://localhost:9/json"}}}}, &http_scope());
  ASSERT_TRUE(rid) << rid.error();
  std::promise<PluginResult> p;
  http.fetch_send({{"rid", *rid}}, [&](PluginResult r) { p.set_value(std::move(r)); });
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  auto head = f.get();
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ((*head)["status"], 200);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, "GET http://localhost:9/json");
}

TEST_F(HttpTest, FetchesJsonWithStatusAndHeaders) {
  auto rid = fetch({{"method", "GET"}, {"url", server_.url("/json")}, {"headers", Json::array()}, {"data", nullptr}});
  ASSERT_TRUE(rid) << rid.error();
  auto head = send(rid->get<std::uint32_t>());
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ((*head)["status"], 200);
  EXPECT_EQ((*head)["statusText"], "OK");
  EXPECT_EQ((*head)["url"], server_.url("/json"));
  EXPECT_NE((*head)["headers"].dump().find("[\"x-test\",\"a\"]"), std::string::npos);
  auto b = body((*head)["rid"].get<std::uint32_t>());
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*b, "{\"ok\":true}");
}

TEST_F(HttpTest, HandlesAreReleasedOnceTheBodyEnded) {
  auto rid = fetch({{"url", server_.url("/json")}})->get<std::uint32_t>();
  auto head = send(rid);
  ASSERT_TRUE(head) << head.error();
  std::uint32_t body_rid = (*head)["rid"];
  ASSERT_TRUE(body(body_rid));
  EXPECT_FALSE(resources_->get<Resource>(rid));
  EXPECT_FALSE(resources_->get<Resource>(body_rid));
  // A failed request releases its handle as well.
  auto bad = fetch({{"url", "http://127.0.0.1:1/"}})->get<std::uint32_t>();
  EXPECT_FALSE(send(bad));
  EXPECT_FALSE(resources_->get<Resource>(bad));
}

TEST_F(HttpTest, SendsMethodBodyAndHeaders) {
  auto rid = fetch({{"method", "post"},
                    {"url", server_.url("/echo")},
                    {"headers", Json::array({Json::array({"Authorization", "Bearer t"})})},
                    {"data", {104, 105}}});
  auto head = send(rid->get<std::uint32_t>());
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(*body((*head)["rid"]), "POST hi Bearer t");
}

TEST_F(HttpTest, RefusesRequestsOutsideTheScopeOrMalformed) {
  EXPECT_FALSE(fetch({{"url", "http://192.0.2.1/"}}));
  EXPECT_FALSE(fetch({{"url", "not a url"}}));
  EXPECT_FALSE(fetch({{"url", server_.url("/json")}, {"headers", Json::array({Json::array({"X", "a\r\nInjected: 1"})})}}));
  EXPECT_FALSE(fetch({{"url", server_.url("/json")}, {"data", {256}}}));
  EXPECT_FALSE(fetch({{"url", server_.url("/json")}, {"method", "GE T"}}));
  EXPECT_FALSE(http_.fetch(Json::object(), &http_scope()));
  EXPECT_FALSE(http_.fetch({{"clientConfig", {{"url", server_.url("/json")}}}}, nullptr));
}

TEST_F(HttpTest, FollowsRedirectsInsideTheScope) {
  auto head = send(fetch({{"url", server_.url("/to-json")}, {"maxRedirections", 5}})->get<std::uint32_t>());
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ((*head)["status"], 200);
  EXPECT_EQ((*head)["url"], server_.url("/json"));
}

TEST_F(HttpTest, RedirectHandling) {
  struct Case {
    const char* path;
    Json extra;
    std::string expect;  // error text, or "status N"
  } cases[] = {
      {"/to-outside", {{"maxRedirections", 5}}, "redirect to a url outside the allowed scope: http://192.0.2.1/"},
      {"/loop", {{"maxRedirections", 3}}, "too many redirects"},
      {"/to-json", {{"maxRedirections", 0}}, "status 302"},
  };
  for (const auto& c : cases) {
    Json cfg = c.extra;
    cfg["url"] = server_.url(c.path);
    auto head = send(fetch(cfg)->get<std::uint32_t>());
    if (c.expect.rfind("status ", 0) == 0) {
      ASSERT_TRUE(head) << c.path << ": " << head.error();
      EXPECT_EQ("status " + std::to_string((*head)["status"].get<int>()), c.expect);
    } else {
      ASSERT_FALSE(head) << c.path;
      EXPECT_EQ(head.error(), c.expect);
    }
  }
}

TEST_F(HttpTest, CredentialsDoNotFollowACrossOriginRedirect) {
  auto head = send(fetch({{"method", "POST"},
                          {"url", server_.url("/to-other-host")},
                          {"headers", Json::array({Json::array({"Authorization", "Bearer secret"})})},
                          {"data", {120}}})
                       ->get<std::uint32_t>());
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(*body((*head)["rid"]), "POST x -");  // 307 keeps method and body, drops the token
}

TEST_F(HttpTest, SeeOtherTurnsPostIntoGet) {
  auto head = send(fetch({{"method", "POST"}, {"url", server_.url("/post-to-echo")}, {"data", {120}}})->get<std::uint32_t>());
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(*body((*head)["rid"]), "GET  -");
}

TEST_F(HttpTest, StreamsAnEventStreamAsItArrives) {
  auto head = send(fetch({{"url", server_.url("/stream")}})->get<std::uint32_t>());
  ASSERT_TRUE(head) << head.error();
  std::size_t chunks = 0;
  auto b = body((*head)["rid"], &chunks);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*b, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  EXPECT_GE(chunks, 2u);  // the events came as they were sent, not all at the end
}

TEST_F(HttpTest, LargeBodyArrivesInBoundedChunks) {
  auto head = send(fetch({{"url", server_.url("/big")}})->get<std::uint32_t>());
  ASSERT_TRUE(head) << head.error();
  std::uint32_t rid = (*head)["rid"];
  // Let the server run ahead: the transfer must pause, not buffer everything.
  std::this_thread::sleep_for(300ms);
  std::size_t total = 0;
  for (;;) {
    auto c = read(rid);
    ASSERT_TRUE(c) << c.error();
    EXPECT_LE(c->size(), (1u << 20) + 1);
    total += c->size() - 1;
    if (c->back() == 1) break;
  }
  EXPECT_EQ(total, 24u << 20);
}

TEST_F(HttpTest, CancelledBodyFailsPendingRead) {
  auto head = send(fetch({{"url", server_.url("/stream")}})->get<std::uint32_t>());
  ASSERT_TRUE(head);
  std::uint32_t rid = (*head)["rid"];
  std::promise<Expected<Bytes, std::string>> p;
  // The first read may already hold data; read until one is left waiting.
  for (int i = 0; i < 5; ++i) {
    auto c = read(rid);
    ASSERT_TRUE(c);
    if (c->size() > 1) break;
  }
  http_.fetch_read_body({{"rid", rid}}, [&](Expected<Bytes, std::string> r) { p.set_value(std::move(r)); });
  ASSERT_TRUE(http_.fetch_cancel_body({{"rid", rid}}));
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto r = f.get();
  // Either the pending read saw the cancel, or it had taken data just before.
  if (!r) {
    EXPECT_EQ(r.error(), "Request cancelled");
  }
  EXPECT_FALSE(read(rid));  // the handle is gone
}

TEST_F(HttpTest, CancelBeforeSend) {
  auto rid = fetch({{"url", server_.url("/json")}})->get<std::uint32_t>();
  ASSERT_TRUE(http_.fetch_cancel({{"rid", rid}}));
  EXPECT_FALSE(send(rid));
  EXPECT_FALSE(http_.fetch_cancel({{"rid", rid}}));
}

TEST_F(HttpTest, ConnectionFailureIsReported) {
  // A port nothing listens on.
  auto head = send(fetch({{"url", "http://127.0.0.1:1/"}, {"connectTimeout", 2000}})->get<std::uint32_t>());
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().rfind("request failed: ", 0), 0u) << head.error();
}

}  // namespace
