/*
 * Runs a real server on loopback for each test and talks to it over blocking sockets. The fixture
 * starts the server on an in-process chain and API; tests change the chain over HTTP or through
 * the fixture helpers, then check responses and the event stream. Ordinary calls go through
 * request(), while open_stream() and read_events() share a `pending` string that carries bytes
 * received but not yet parsed. The later tests drive sockets by hand to reach connection reuse,
 * the body limit and the idle limit.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>

#include "devnode/address.hpp"
#include "devnode/server.hpp"
#include "fixture.hpp"

namespace corvane::devnode {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    // Port 0 lets the system pick a free port; connect() gets the real one from server->port().
    o.port = 0;
    o.threads = 2;
    auto s = Server::start(chain, api, o);
    ASSERT_TRUE(s.has_value()) << s.error();
    server = std::move(*s);
  }

  tcp::socket connect() {
    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), server->port()));
    return sock;
  }

  // Opens a new connection for the one exchange and blocks until the full response is in; 11 is
  // Beast's number for HTTP/1.1.
  http::response<http::string_body> request(http::verb verb, const std::string& target, const std::string& body = "") {
    tcp::socket sock = connect();
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(server->port()));
    if (!body.empty()) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
      // Sets Content-Length from the body, without which the server could not tell where the body
      // ends.
      req.prepare_payload();
    }
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    return res;
  }

  // Reads from an open event stream until `want` events arrived.
  static std::vector<Json> read_events(tcp::socket& sock, std::string& pending, std::size_t want) {
    std::vector<Json> out;
    sock.non_blocking(false);
    while (out.size() < want) {
      std::size_t end;
      // A blank line ends an event. Whatever follows it stays in `pending` for the next round or
      // the next call, so an event split across two reads is parsed once it is whole.
      while ((end = pending.find("\n\n")) != std::string::npos && out.size() < want) {
        const std::string block = pending.substr(0, end);
        pending.erase(0, end + 2);
        const auto data = block.find("data: ");
        // A block without data carries no event and does not count towards `want`.
        if (data == std::string::npos) continue;
        // Everything after "data: " is parsed as JSON, so data must be the last field of the
        // block.
        Json ev = Json::parse(block.substr(data + 6));
        const auto id = block.find("id: ");
        // Takes the text between "id: " and the line end: for "id: 7\ndata: {}" the newline is at
        // 5, so 5 - 0 - 4 = 1 character, "7".
        ev["sse_id"] = block.substr(id + 4, block.find('\n', id) - id - 4);
        out.push_back(ev);
      }
      if (out.size() >= want) break;
      char buf[4096];
      const std::size_t n = sock.read_some(net::buffer(buf));
      pending.append(buf, n);
    }
    return out;
  }

  // Writes the request by hand and reads just the head, because the body of an event stream has no
  // end that http::read could wait for. An empty `last_id` leaves out the Last-Event-ID header.
  tcp::socket open_stream(const std::string& last_id, std::string& pending) {
    tcp::socket sock = connect();
    std::string req = "GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
    if (!last_id.empty()) req += "Last-Event-ID: " + last_id + "\r\n";
    req += "\r\n";
    net::write(sock, net::buffer(req));
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char buf[1024];
      head.append(buf, sock.read_some(net::buffer(buf)));
    }
    EXPECT_NE(head.find("200 OK"), std::string::npos);
    EXPECT_NE(head.find("text/event-stream"), std::string::npos);
    // The read that completed the head may already hold the first events, so the bytes after the
    // blank line are handed on.
    pending = head.substr(head.find("\r\n\r\n") + 4);
    return sock;
  }

  net::io_context ioc;
  Chain chain{test::fixed_clock()};
  Api api{chain};
  // Declared last so that it is destroyed first, while the chain and API it was started with still
  // exist.
  std::unique_ptr<Server> server;
};

TEST_F(ServerTest, AcceptedAndMinedTransactionReachesTheEventStream) {
  const test::Key alice = test::make_key(1), bob = test::make_key(2);
  const test::Spendable coin = test::fund(chain, alice.lock, 10 * kCoin);
  std::string pending;
  // Opened after the funding and before the post, so the two events awaited below are the first it
  // sees.
  tcp::socket stream = open_stream("", pending);

  const Transaction tx = test::build_spend({coin}, {TxOutput{NATIVE_ASSET, 9 * kCoin, bob.lock}}, {&alice});
  auto posted = request(http::verb::post, "/v1/txs", Json{{"hex", to_hex(test::full(tx))}}.dump());
  ASSERT_EQ(posted.result_int(), 200) << posted.body();
  auto mined = request(http::verb::post, "/devnode/mine", R"({"blocks": 1})");
  ASSERT_EQ(mined.result_int(), 200) << mined.body();

  // A fresh reader starts at the present: the funding block is not replayed.
  const auto events = read_events(stream, pending, 2);
  EXPECT_EQ(events[0]["type"], "tx_accepted");
  EXPECT_EQ(events[0]["data"]["txid"], to_hex(compute_txid(tx)));
  EXPECT_EQ(events[1]["type"], "block_connected");
  EXPECT_EQ(events[1]["data"]["txids"][0], to_hex(compute_txid(tx)));
  EXPECT_EQ(events[1]["sse_id"], events[1]["id"]);

  auto detail = request(http::verb::get, "/v1/txs/" + to_hex(compute_txid(tx)));
  EXPECT_EQ(Json::parse(detail.body())["status"]["confirmations"], 1);

  // Resuming after the first event replays only what came after it.
  std::string again;
  tcp::socket resumed = open_stream(events[0]["sse_id"].get<std::string>(), again);
  // Asks for one event: if the first were replayed too, it would arrive here and its id would
  // differ.
  const auto replay = read_events(resumed, again, 1);
  EXPECT_EQ(replay[0]["id"], events[1]["id"]);
}

TEST_F(ServerTest, KeepAliveConditionalGetAndBodyLimit) {
  tcp::socket sock = connect();
  beast::flat_buffer buf;
  http::request<http::string_body> req(http::verb::get, "/v1/chain", 11);
  req.set(http::field::host, "localhost");
  http::write(sock, req);
  http::response<http::string_body> first;
  http::read(sock, buf, first);
  ASSERT_EQ(first.result_int(), 200);
  req.set(http::field::if_none_match, first[http::field::etag]);
  http::write(sock, req);  // same connection
  http::response<http::string_body> second;
  // Uses the same buffer as the first read, since that may have taken in bytes beyond its own
  // response.
  http::read(sock, buf, second);
  EXPECT_EQ(second.result_int(), 304);

  tcp::socket big = connect();
  // Declares a body one byte over the limit but sends none of it, so the 413 has to come from the
  // declared length alone.
  const std::string head =
      "POST /v1/txs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(kMaxRequestBody + 1) + "\r\n\r\n";
  net::write(big, net::buffer(head));
  http::response<http::string_body> refused;
  beast::flat_buffer b2;
  http::read(big, b2, refused);
  EXPECT_EQ(refused.result_int(), 413);
}

TEST_F(ServerTest, IdleConnectionsDoNotShutOutNewClients) {
  // More idle connections than the server keeps (256 by default): half send
  // nothing, half the start of a head and then nothing.
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(connect());
    // Odd turns send a head cut off inside the Host line, with no blank line to end it.
    if (i % 2) net::write(idle.back(), net::buffer(std::string("GET /v1/chain HTTP/1.1\r\nHost: 127")));
  }
  // Each new client still gets its answer: the server closes the connections
  // that waited longest for a request head to make room.
  for (int i = 0; i < 3; ++i) {
    tcp::socket sock = connect();
    http::request<http::string_body> req(http::verb::get, "/v1/chain", 11);
    req.set(http::field::host, "127.0.0.1");
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    // With an error code instead of an exception, a failure can name the client it hit.
    beast::error_code ec;
    http::read(sock, buf, res, ec);
    ASSERT_FALSE(ec) << "client " << i << ": " << ec.message();
    EXPECT_EQ(res.result_int(), 200);
  }
  // The oldest idle connection was closed; the newest is still open.
  char c;
  beast::error_code ec;
  // Blocks until the server closes this socket; eof means an orderly close.
  idle.front().read_some(net::buffer(&c, 1), ec);
  EXPECT_EQ(ec, net::error::eof);
}

}  // namespace
}  // namespace corvane::devnode
