// The local regtest node under load, over real HTTP on 127.0.0.1: GET utxos of
// an address holding 10,000 coins (the wallet's limit of 5000 per read, fresh
// and revalidated by ETag), and accepted one-input ML-DSA-65 transactions.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/keys.hpp"
#include "core/sighash.hpp"
#include "devnode/address.hpp"
#include "devnode/server.hpp"

namespace {

using namespace corvane;
using namespace corvane::devnode;
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

std::uint64_t fixed_time() { return 1'700'000'000; }

SigningKey bench_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return SigningKey(SignatureScheme::ML_DSA_65, seed);
}

struct Node {
  Chain chain{fixed_time};
  Api api{chain};
  std::unique_ptr<Server> server;
  Node() {
    ServerOptions o;
    o.port = 0;
    server = std::move(*Server::start(chain, api, o));
  }
};

class Client {
 public:
  explicit Client(std::uint16_t port) : sock_(ioc_) {
    sock_.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
    sock_.set_option(tcp::no_delay(true));
  }
  unsigned send(http::verb verb, const std::string& target, const std::string& body = "",
                const std::string& etag = "") {
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, "127.0.0.1");
    if (!etag.empty()) req.set(http::field::if_none_match, etag);
    if (!body.empty()) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
    }
    req.prepare_payload();
    http::write(sock_, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    http::read(sock_, buf_, parser);
    res_ = parser.release();
    return res_.result_int();
  }
  const http::response<http::string_body>& last() const { return res_; }

 private:
  net::io_context ioc_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
  http::response<http::string_body> res_;
};

// A load generator that reads each answer's bytes without parsing the body,
// so the figure is the node's and not a client's JSON or HTTP parser.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)), buf_(1u << 18) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // The status of one keep-alive GET; 0 on a broken connection.
  unsigned get(const std::string& target, const std::string& etag) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!etag.empty()) req += "If-None-Match: " + etag + "\r\n";
    req += "\r\n";
    if (::send(fd_, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) return 0;
    std::string head;
    std::size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      if (n <= 0) return 0;
      head.append(buf_.data(), static_cast<std::size_t>(n));
      header_end = head.find("\r\n\r\n");
    }
    const unsigned status = static_cast<unsigned>(std::atoi(head.c_str() + 9));
    std::size_t length = 0;
    if (auto cl = head.find("Content-Length: "); cl != std::string::npos && cl < header_end)
      length = std::strtoull(head.c_str() + cl + 16, nullptr, 10);
    std::size_t have = head.size() - header_end - 4;
    while (have < length) {
      const ssize_t n = ::recv(fd_, buf_.data(), std::min(buf_.size(), length - have), 0);
      if (n <= 0) return 0;
      have += static_cast<std::size_t>(n);
    }
    return status;
  }

 private:
  int fd_;
  std::vector<char> buf_;
};

// One node with an address of 10,000 confirmed coins, built once per process.
struct UtxoNode {
  Node node;
  std::string target;
  std::string etag;
  UtxoNode() {
    const SigningKey key = bench_key(7);
    const Lock lock = pubkey_hash_lock(public_key_from_seed(key));
    for (int i = 0; i < 10'000; ++i) (void)node.chain.fund(lock, kCoin + static_cast<std::uint64_t>(i), false);
    node.chain.mine(1, std::nullopt);
    target = "/v1/addresses/" + *lock_to_address(lock) + "/utxos?limit=5000";
    Client probe(node.server->port());
    probe.send(http::verb::get, target);
    if (Json::parse(probe.last().body())["utxos"].size() != 5000) std::abort();
    etag = std::string(probe.last()[http::field::etag]);
  }
};

// Four connections read at once, each as the wallet reads an address's coins
// (limit 5000); every iteration is 200 reads.
void utxo_reads(benchmark::State& state, bool revalidate) {
  constexpr int kClients = 4;
  constexpr int kReadsPerClient = 50;
  static UtxoNode fixture;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back(std::make_unique<RawClient>(fixture.node.server->port()));
  const std::string etag = revalidate ? fixture.etag : std::string();
  std::atomic<bool> failed{false};
  double reads = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (auto& client : clients)
      threads.emplace_back([&, c = client.get()] {
        for (int i = 0; i < kReadsPerClient; ++i)
          if (c->get(fixture.target, etag) != (revalidate ? 304u : 200u)) failed = true;
      });
    for (auto& t : threads) t.join();
    reads += kClients * kReadsPerClient;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (failed) state.SkipWithError("unexpected status");
  state.counters["value"] = reads / secs;
  state.SetLabel("reads/s");
}

// Signed one-input ML-DSA-65 spends of funded coins, prepared once per
// process; each iteration posts the next one over one keep-alive connection.
struct SpendNode {
  static constexpr std::size_t kTxs = 6000;
  Node node;
  std::vector<std::string> bodies;
  std::size_t next = 0;
  SpendNode() {
    const SigningKey key = bench_key(8);
    const PublicKey pk = public_key_from_seed(key);
    const Bytes pk_wire = encode_public_key(pk);
    const Lock lock = pubkey_hash_lock(pk);
    for (std::size_t i = 0; i < kTxs; ++i) {
      const std::uint64_t amount = kCoin + i;
      auto f = node.chain.fund(lock, amount, false);
      TransactionBody body;
      body.inputs.push_back(TxInput{OutPoint{f->txid, 0}});
      body.outputs.push_back(TxOutput{NATIVE_ASSET, amount - 10'000, lock});
      Transaction tx(std::move(body));
      const TxOutput spent{NATIVE_ASSET, amount, lock};
      const Array32 h = *signature_hash(tx, 0, std::span(&spent, 1), kMagicRegtest);
      tx.witnesses = {{pk_wire, sign(key, h, kTxSigningContext)}};
      bodies.push_back("{\"hex\":\"" + to_hex(*encode_transaction_full(tx)) + "\"}");
    }
    node.chain.mine(1, std::nullopt);
  }
};

void accepted_txs(benchmark::State& state) {
  static SpendNode fixture;
  Client client(fixture.node.server->port());
  double accepted = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (fixture.next == fixture.bodies.size()) {
      state.SkipWithError("out of prepared transactions");
      break;
    }
    if (client.send(http::verb::post, "/v1/txs", fixture.bodies[fixture.next++]) != 200) state.SkipWithError("refused");
    accepted += 1;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters["value"] = accepted / secs;
  state.SetLabel("accepted txs/s");
}

BENCHMARK_CAPTURE(utxo_reads, fresh, false)->Name("devnode.get_utxos_10k_coins")->UseRealTime();
BENCHMARK_CAPTURE(utxo_reads, revalidated, true)->Name("devnode.get_utxos_10k_coins_304")->UseRealTime();
BENCHMARK(accepted_txs)->Name("devnode.accept_mldsa65_one_input")->UseRealTime();

}  // namespace
