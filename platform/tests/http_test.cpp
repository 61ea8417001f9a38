#include "platform/http.hpp"
#include "platform/grants.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <tuple>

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
    for (const char* p : {"https://*", "http://127.0.0.1:*", "http://localhost:*"})
      s.allow.push_back(*UrlPattern::parse(p));
    return s;
  }();
  return scope;
}

std::string respond(int status, const std::string& reason, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

// Any host, over HTTP too: lets a proxy stand in for a server elsewhere.
const CommandScope& open_scope() {
  static const CommandScope scope = [] {
    CommandScope s;
    for (const char* p : {"https://*", "http://*"}) s.allow.push_back(*UrlPattern::parse(p));
    return s;
  }();
  return scope;
}

// A monotonic clock that only moves when a test moves it.
struct FakeClock {
  std::atomic<std::int64_t> ms{0};
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load())); };
  }
};

// The process's open sockets, the client's and the test servers' alike.
int open_sockets() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    char target[64] = {};
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(path.c_str(), target, sizeof target - 1) > 0 && std::string(target).rfind("socket:", 0) == 0) ++n;
  }
  ::closedir(d);
  return n;
}

// Polls a condition that other threads make true; false when it never does.
bool eventually(const std::function<bool()>& test, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (test()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return test();
}

HttpLimits limits_with(FakeClock& clock) {
  HttpLimits l;
  l.clock = clock.fn();
  return l;
}

class HttpTest : public ::testing::Test {
 protected:
  HttpTest()
      : server_([this](const HttpRequest& r, const auto& send) { handle(r, send); }),
        resources_(std::make_shared<ResourceTable>()),
        http_(resources_, ProxySettings{}, limits_with(clock_)) {}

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
      if (!send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\nConnection: close\r\n\r\n"))
        return;
      std::string block(1 << 16, 'b');
      for (std::size_t sent = 0; sent < total; sent += block.size())
        if (!send(block)) return;
    } else if (r.path == "/status-999") {
      send(respond(999, "Odd", "x"));
    } else if (r.path == "/status-099") {
      send("HTTP/1.1 099 Low\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (r.path == "/status-101") {
      send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n");
      std::this_thread::sleep_for(200ms);
    } else if (r.path == "/status-words") {
      send("HTTP/1.1 OK fine\r\nContent-Length: 0\r\n\r\n");
    } else if (r.path == "/early-hints") {
      send("HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n" + respond(200, "OK", "ok"));
    } else if (r.path == "/odd-head") {
      // A reason phrase with a control, Latin-1 bytes, a NUL and a bad name.
      send(
          "HTTP/1.1 200 O\x01K\r\nX-Name: caf\xe9\r\nX-Bytes: \x01\x7f\r\nBad Name: 1\r\n"
          "Content-Length: 2\r\nConnection: close\r\n\r\nok");
    } else if (r.path == "/latin1-reason") {
      send(respond(200, "Caf\xe9", "ok"));
    } else if (r.path == "/endless") {
      // A body that never ends: sent until the client goes away.
      if (!send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n")) return;
      while (send("data: x\n\n")) std::this_thread::sleep_for(10ms);
    } else if (r.path == "/trickle") {
      // A head that never ends: one header line at a time.
      if (!send("HTTP/1.1 200 OK\r\n")) return;
      while (send("X-Slow: 1\r\n")) std::this_thread::sleep_for(10ms);
    } else if (r.path == "/huge-head") {
      std::string head = "HTTP/1.1 200 OK\r\n";
      for (int i = 0; i < 400; ++i) head += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
      send(head + "Content-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (r.path == "/secret") {
      ++secret_hits_;
      send(respond(200, "OK", "local secret"));
    } else {
      send(respond(404, "Not Found", "nope"));
    }
  }

  PluginResult fetch(const Json& config) { return http_.fetch({{"clientConfig", config}}, &http_scope()); }

  static PluginResult send_on(HttpPlugin& http, std::uint32_t rid) {
    auto p = std::make_shared<std::promise<PluginResult>>();
    http.fetch_send({{"rid", rid}}, [p](PluginResult r) { p->set_value(std::move(r)); });
    auto f = p->get_future();
    if (f.wait_for(20s) != std::future_status::ready) return Unexpected(std::string("no answer"));
    return f.get();
  }
  PluginResult send(std::uint32_t rid) { return send_on(http_, rid); }

  static Expected<Bytes, std::string> read_on(HttpPlugin& http, std::uint32_t rid) {
    auto p = std::make_shared<std::promise<Expected<Bytes, std::string>>>();
    http.fetch_read_body({{"rid", rid}}, [p](Expected<Bytes, std::string> r) { p->set_value(std::move(r)); });
    auto f = p->get_future();
    if (f.wait_for(20s) != std::future_status::ready) return Unexpected(std::string("no answer"));
    return f.get();
  }
  Expected<Bytes, std::string> read(std::uint32_t rid) { return read_on(http_, rid); }

  // Reads the whole body; returns it, or the error.
  Expected<std::string, std::string> body(std::uint32_t rid, std::size_t* chunks = nullptr) {
    return body_on(http_, rid, chunks);
  }
  static Expected<std::string, std::string> body_on(HttpPlugin& http, std::uint32_t rid,
                                                    std::size_t* chunks = nullptr) {
    std::string out;
    for (;;) {
      auto c = read_on(http, rid);
      if (!c) return Unexpected(c.error());
      if (c->empty()) return Unexpected(std::string("empty answer"));
      bool end = c->back() == 1;
      out.append(c->begin(), c->end() - 1);
      if (chunks) ++*chunks;
      if (end) return out;
    }
  }

  // Moves the injected clock and has the worker look at its timers.
  void advance(HttpPlugin& http, FakeClock& clock, std::chrono::milliseconds by) {
    clock.ms += by.count();
    http.check_timers();
  }

  std::atomic<int> secret_hits_{0};
  FakeClock clock_;
  HttpServer server_;
  std::shared_ptr<ResourceTable> resources_;
  HttpPlugin http_;
};

TEST(HttpProxy, PicksTheSchemeSpecificProxyThenAll) {
  ProxySettings p{"http://h:1", "", "socks5://all:2", "localhost"};
  EXPECT_EQ(p.for_scheme("http"), "http://h:1");
  EXPECT_EQ(p.for_scheme("https"), "socks5://all:2");
}

// HTTP_PROXY and friends route requests through the proxy: the proxy is
// asked for a tunnel to a host that it alone would have to reach.
TEST(HttpProxyRoute, RequestsGoThroughTheConfiguredProxy) {
  std::string seen;
  std::mutex mu;
  HttpServer proxy([&](const HttpRequest& r, const auto& send) {
    {
      std::lock_guard lock(mu);
      seen = r.method + " " + r.path;
    }
    send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  });
  auto resources = std::make_shared<ResourceTable>();
  HttpPlugin http(resources, ProxySettings{"", "http://127.0.0.1:" + std::to_string(proxy.port()), "", ""});
  auto rid = http.fetch({{"clientConfig", {{"url", "https://n.example:8443/json"}}}}, &http_scope());
  ASSERT_TRUE(rid) << rid.error();
  std::promise<PluginResult> p;
  http.fetch_send({{"rid", *rid}}, [&](PluginResult r) { p.set_value(std::move(r)); });
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  auto head = f.get();
  ASSERT_FALSE(head);  // the proxy refused the tunnel
  EXPECT_EQ(head.error().rfind("request failed: ", 0), 0u) << head.error();
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, "CONNECT n.example:8443");
}

TEST(HttpHosts, LoopbackInEveryFormAResolverReads) {
  for (const char* h :
       {"localhost", "LOCALHOST", "localhost.", "a.localhost", "127.0.0.1", "127.1", "127.255.0.9", "0x7f.0.0.1",
        "2130706433", "0.0.0.0", "::1", "[::1]", "::", "::ffff:127.0.0.1", "::ffff:0.0.0.0"})
    EXPECT_TRUE(is_loopback_host(h)) << h;
  for (const char* h : {"example.org", "localhost.example", "mylocalhost", "128.0.0.1", "10.0.0.1", "::2",
                        "::ffff:10.0.0.1", "", "1.2.3.4"})
    EXPECT_FALSE(is_loopback_host(h)) << h;
}

TEST(HttpProxy, NoProxyNamesHostsAndTheirSubdomains) {
  for (auto [list, host, match] : {std::tuple{"*", "a.example", true},
                                   {"example.net", "example.net", true},
                                   {"example.net", "a.example.net", true},
                                   {".example.net", "a.example.net", true},
                                   {"example.net", "badexample.net", false},
                                   {" a.org , example.net", "EXAMPLE.net", true},
                                   {"", "example.net", false},
                                   {"a.org", "example.net", false}})
    EXPECT_EQ(no_proxy_matches(list, host), match) << list << " / " << host;
}

TEST(HttpHeaders, ForbiddenRequestHeaders) {
  for (const char* n : {"Content-Length",
                        "transfer-encoding",
                        "Host",
                        "Connection",
                        "Keep-Alive",
                        "TE",
                        "Trailer",
                        "Upgrade",
                        "Via",
                        "Expect",
                        "Cookie",
                        "Origin",
                        "Referer",
                        "Proxy-Authorization",
                        "proxy-anything",
                        "Sec-Fetch-Site",
                        "sec-x",
                        "Accept-Encoding",
                        "DNT",
                        "Date"})
    EXPECT_TRUE(is_forbidden_request_header(n, "x")) << n;
  EXPECT_TRUE(is_forbidden_request_header("X-HTTP-Method-Override", "get, CONNECT"));
  EXPECT_TRUE(is_forbidden_request_header("x-method-override", " trace "));
  EXPECT_FALSE(is_forbidden_request_header("X-HTTP-Method-Override", "PATCH"));
  for (const char* n : {"Authorization", "Content-Type", "Accept", "X-Api-Key", "Proxy", "Secret"})
    EXPECT_FALSE(is_forbidden_request_header(n, "x")) << n;
}

// A page that frames its own request could, through a proxy, smuggle a
// second request to any host inside the body of the first. A proxy on the
// local host records everything it receives.
TEST(HttpSmuggling, FramingHeadersAreRefusedAndTheLocalHostIsNeverProxied) {
  std::atomic<int> proxied{0};
  HttpServer proxy([&](const HttpRequest&, const auto& send) {
    ++proxied;
    send(respond(200, "OK", "proxied"));
  });
  std::atomic<int> direct{0};
  std::string direct_body;
  std::mutex mu;
  HttpServer target([&](const HttpRequest& r, const auto& send) {
    ++direct;
    {
      std::lock_guard lock(mu);
      direct_body = r.body;
    }
    send(respond(200, "OK", "direct"));
  });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  auto resources = std::make_shared<ResourceTable>();
  HttpPlugin http(resources, ProxySettings{proxy_url, proxy_url, proxy_url, ""});
  const std::string second = "GET http://elsewhere.example/steal HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n";
  Json data = Json::array();
  for (char c : second) data.push_back(static_cast<unsigned char>(c));

  struct Case {
    Json headers;
    std::string method;
    std::string error;
  } cases[] = {
      {Json::array({Json::array({"Content-Length", "0"})}), "POST", "forbidden header: Content-Length"},
      {Json::array({Json::array({"Transfer-Encoding", "chunked"})}), "POST", "forbidden header: Transfer-Encoding"},
      {Json::array({Json::array({"Host", "elsewhere.example"})}), "POST", "forbidden header: Host"},
      {Json::array({Json::array({"Connection", "keep-alive"})}), "POST", "forbidden header: Connection"},
      {Json::array({Json::array({"Proxy-Connection", "keep-alive"})}), "POST", "forbidden header: Proxy-Connection"},
      {Json::array({Json::array({"Sec-Fetch-Mode", "cors"})}), "POST", "forbidden header: Sec-Fetch-Mode"},
      {Json::array({Json::array({"X-HTTP-Method-Override", "CONNECT"})}), "POST",
       "forbidden header: X-HTTP-Method-Override"},
      {Json::array(), "CONNECT", "forbidden method: CONNECT"},
      {Json::array(), "trace", "forbidden method: TRACE"},
  };
  for (const auto& c : cases) {
    auto r = http.fetch(
        {{"clientConfig", {{"method", c.method}, {"url", target.url("/x")}, {"headers", c.headers}, {"data", data}}}},
        &http_scope());
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // Without framing headers the same body goes straight to the local
  // server, as the body of one request.
  auto rid =
      http.fetch({{"clientConfig", {{"method", "POST"}, {"url", target.url("/x")}, {"data", data}}}}, &http_scope());
  ASSERT_TRUE(rid) << rid.error();
  std::promise<PluginResult> p;
  http.fetch_send({{"rid", *rid}}, [&](PluginResult r) { p.set_value(std::move(r)); });
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  auto head = f.get();
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(direct.load(), 1);
  EXPECT_EQ(proxied.load(), 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(direct_body, second);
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
  // Closing one handle through the generic close drops its sibling too.
  auto open = fetch({{"url", server_.url("/stream")}})->get<std::uint32_t>();
  auto streaming = send(open);
  ASSERT_TRUE(streaming) << streaming.error();
  ASSERT_TRUE(resources_->close((*streaming)["rid"].get<std::uint32_t>()));
  EXPECT_FALSE(resources_->get<Resource>(open));
  EXPECT_EQ(http_.open_requests(), 0u);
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
  EXPECT_FALSE(
      fetch({{"url", server_.url("/json")}, {"headers", Json::array({Json::array({"X", "a\r\nInjected: 1"})})}}));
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
  auto head =
      send(fetch({{"method", "POST"}, {"url", server_.url("/post-to-echo")}, {"data", {120}}})->get<std::uint32_t>());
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

// Statuses and heads that the page could not build a Response from, or
// that are no final answer at all, end the request here with an error and
// release it; interim answers are skipped.
TEST_F(HttpTest, HostileStatusesAndHeads) {
  struct Case {
    const char* path;
    std::string error;  // empty: curl's own refusal
  } cases[] = {
      {"/status-999", "invalid response status 999"},
      {"/status-101", "invalid response status 101"},
      {"/status-099", ""},
      {"/status-words", ""},
  };
  for (const auto& c : cases) {
    auto rid = fetch({{"url", server_.url(c.path)}})->get<std::uint32_t>();
    auto head = send(rid);
    ASSERT_FALSE(head) << c.path;
    if (c.error.empty())
      EXPECT_EQ(head.error().rfind("request failed: ", 0), 0u) << head.error();
    else
      EXPECT_EQ(head.error(), c.error);
    EXPECT_FALSE(resources_->get<Resource>(rid)) << c.path;
  }
  EXPECT_EQ(http_.open_requests(), 0u);

  auto hints = send(fetch({{"url", server_.url("/early-hints")}})->get<std::uint32_t>());
  ASSERT_TRUE(hints) << hints.error();
  EXPECT_EQ((*hints)["status"], 200);
  EXPECT_EQ((*hints)["headers"].dump().find("link"), std::string::npos);  // the interim head's lines are gone
  EXPECT_EQ(*body((*hints)["rid"]), "ok");

  auto odd = send(fetch({{"url", server_.url("/odd-head")}})->get<std::uint32_t>());
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ((*odd)["statusText"], "");
  const std::string headers = (*odd)["headers"].dump();
  EXPECT_NE(headers.find("[\"x-name\",\"caf\u00e9\"]"), std::string::npos) << headers;
  EXPECT_NE(headers.find("x-bytes"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("bad name"), std::string::npos) << headers;
  EXPECT_EQ(*body((*odd)["rid"]), "ok");

  auto latin = send(fetch({{"url", server_.url("/latin1-reason")}})->get<std::uint32_t>());
  ASSERT_TRUE(latin) << latin.error();
  EXPECT_EQ((*latin)["statusText"], "Caf\u00e9");
  EXPECT_TRUE(body((*latin)["rid"]));
}

// A hundred requests that failed or whose bodies the page never read leave
// no socket open once the page has let them go.
TEST_F(HttpTest, FailedAndUnreadResponsesLeaveNoSocketOpen) {
  FakeClock clock;
  HttpLimits limits = limits_with(clock);
  limits.max_open = 200;
  HttpPlugin http(resources_, ProxySettings{}, limits);
  const int before = open_sockets();
  ASSERT_GT(before, 0);
  std::vector<std::uint32_t> unread;
  for (int i = 0; i < 100; ++i) {
    const char* path = i % 2 ? "/status-999" : "/endless";
    auto rid = http.fetch({{"clientConfig", {{"url", server_.url(path)}}}}, &http_scope());
    ASSERT_TRUE(rid) << rid.error();
    auto head = send_on(http, rid->get<std::uint32_t>());
    if (i % 2) {
      ASSERT_FALSE(head);
    } else {
      ASSERT_TRUE(head) << head.error();
      unread.push_back((*head)["rid"]);
    }
  }
  EXPECT_EQ(http.open_requests(), 50u);
  // Not long enough: the bodies are still there for the page.
  advance(http, clock, limits.idle_timeout - 1ms);
  EXPECT_TRUE(read_on(http, unread[0]));
  advance(http, clock, limits.idle_timeout);
  EXPECT_TRUE(eventually([&] { return http.open_requests() == 0; }));
  EXPECT_TRUE(eventually([&] { return open_sockets() <= before; })) << open_sockets() << " > " << before;
  EXPECT_FALSE(read_on(http, unread[1]));  // the handle went with it
  EXPECT_EQ(http.buffered_bytes(), 0u);
}

TEST_F(HttpTest, AHeadThatNeverEndsTimesOutButAStreamStaysOpen) {
  auto rid = fetch({{"url", server_.url("/trickle")}})->get<std::uint32_t>();
  auto p = std::make_shared<std::promise<PluginResult>>();
  http_.fetch_send({{"rid", rid}}, [p](PluginResult r) { p->set_value(std::move(r)); });
  auto f = p->get_future();
  EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);  // the lines keep coming
  advance(http_, clock_, HttpLimits{}.head_timeout);
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto head = f.get();
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), "no response head within 60000 ms");
  EXPECT_FALSE(resources_->get<Resource>(rid));

  // An event stream's head is in: it streams on however long it lasts, as
  // long as the page keeps a read waiting.
  auto stream = send(fetch({{"url", server_.url("/endless")}})->get<std::uint32_t>());
  ASSERT_TRUE(stream) << stream.error();
  std::uint32_t body_rid = (*stream)["rid"];
  for (int i = 0; i < 5; ++i) {
    auto pr = std::make_shared<std::promise<Expected<Bytes, std::string>>>();
    http_.fetch_read_body({{"rid", body_rid}}, [pr](Expected<Bytes, std::string> r) { pr->set_value(std::move(r)); });
    advance(http_, clock_, HttpLimits{}.idle_timeout / 2);  // five of these outlast the head's time-out
    auto fr = pr->get_future();
    ASSERT_EQ(fr.wait_for(10s), std::future_status::ready);
    auto chunk = fr.get();
    ASSERT_TRUE(chunk) << chunk.error();
  }
  ASSERT_TRUE(http_.fetch_cancel_body({{"rid", body_rid}}));
}

TEST_F(HttpTest, CapsOnOpenRequestsHeadsAndBufferedBytes) {
  FakeClock clock;
  HttpLimits limits = limits_with(clock);
  limits.max_open = 2;
  HttpPlugin http(resources_, ProxySettings{}, limits);
  auto one = http.fetch({{"clientConfig", {{"url", server_.url("/json")}}}}, &http_scope());
  auto two = http.fetch({{"clientConfig", {{"url", server_.url("/json")}}}}, &http_scope());
  ASSERT_TRUE(one && two);
  auto three = http.fetch({{"clientConfig", {{"url", server_.url("/json")}}}}, &http_scope());
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error(), "too many HTTP requests are open at once (the limit is 2)");
  // A request the page never sends is released once it has been left long enough.
  advance(http, clock, limits.idle_timeout);
  EXPECT_TRUE(eventually([&] { return http.open_requests() == 0; }));
  EXPECT_TRUE(http.fetch({{"clientConfig", {{"url", server_.url("/json")}}}}, &http_scope()));

  auto huge = send(fetch({{"url", server_.url("/huge-head")}})->get<std::uint32_t>());
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "response head too large (over 262144 bytes)");

  // Four large bodies nobody reads hold no more than the shared cap (plus one
  // chunk each); read in turn, each still arrives whole.
  HttpLimits small = limits_with(clock);
  small.max_buffered = 256u << 10;
  HttpPlugin capped(resources_, ProxySettings{}, small);
  std::vector<std::uint32_t> bodies;
  for (int i = 0; i < 4; ++i) {
    auto rid = capped.fetch({{"clientConfig", {{"url", server_.url("/big")}}}}, &http_scope());
    auto head = send_on(capped, rid->get<std::uint32_t>());
    ASSERT_TRUE(head) << head.error();
    bodies.push_back((*head)["rid"]);
  }
  EXPECT_TRUE(eventually([&] { return capped.buffered_bytes() >= small.max_buffered / 2; }));
  std::this_thread::sleep_for(200ms);  // room for the servers to run ahead, were nothing holding them
  EXPECT_LE(capped.buffered_bytes(), small.max_buffered + 4 * (64u << 10));
  for (auto rid : bodies) {
    auto b = body_on(capped, rid);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->size(), 24u << 20);
  }
}

// A server elsewhere answers with a redirect to a service on this machine;
// a proxy on the local host stands in for that server.
TEST_F(HttpTest, ARedirectFromElsewhereToTheLocalHostIsRefused) {
  std::string location;
  std::mutex mu;
  HttpServer remote([&](const HttpRequest&, const auto& send) {
    std::lock_guard lock(mu);
    send(respond(302, "Found", "", "Location: " + location + "\r\n"));
  });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(remote.port());
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  // The machine's own name is reached directly, as NO_PROXY often has it.
  HttpPlugin http(resources_, ProxySettings{proxy_url, proxy_url, "", std::string("example.net,") + name},
                  limits_with(clock_));
  const std::string port = std::to_string(server_.port());
  std::vector<std::string> targets = {"http://127.0.0.1:" + port + "/secret", "http://localhost:" + port + "/secret",
                                      "http://127.1:" + port + "/secret", "http://LocalHost.:" + port + "/secret"};
  // The machine's own name, where it resolves to the local host only: only
  // the address it connects to can tell.
  addrinfo* ai = nullptr;
  if (name[0] && ::getaddrinfo(name, nullptr, nullptr, &ai) == 0) {
    bool all_local = true;
    for (addrinfo* a = ai; a; a = a->ai_next) {
      char host[64] = {};
      ::getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
      all_local = all_local && is_loopback_host(host);
    }
    ::freeaddrinfo(ai);
    if (all_local && !is_loopback_host(name)) targets.push_back("http://" + std::string(name) + ":" + port + "/secret");
  }
  for (const auto& target : targets) {
    {
      std::lock_guard lock(mu);
      location = target;
    }
    auto rid =
        http.fetch({{"clientConfig", {{"url", "http://remote.example/start"}, {"maxRedirections", 5}}}}, &open_scope());
    ASSERT_TRUE(rid) << rid.error();
    auto head = send_on(http, rid->get<std::uint32_t>());
    ASSERT_FALSE(head) << target;
    EXPECT_EQ(head.error().rfind("redirect to the local host refused: http://", 0), 0u) << head.error();
  }
  EXPECT_EQ(secret_hits_.load(), 0);
  // From the local host to the local host stays allowed.
  auto local = send(fetch({{"url", server_.url("/to-other-host")}})->get<std::uint32_t>());
  ASSERT_TRUE(local) << local.error();
}

}  // namespace
