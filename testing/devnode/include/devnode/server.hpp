#pragma once
// The HTTP/1.1 server on 127.0.0.1: keep-alive REST requests answered by the
// Api, and "/v1/events" as a server-sent event stream that resumes after the
// client's last-event-id. Connections, streams, header and body sizes and idle
// times are all bounded, and a full server makes room for a new client by
// closing the connection that has waited longest without sending a request.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/expected.hpp"
#include "devnode/api.hpp"
#include "devnode/chain.hpp"

namespace corvane::devnode {

struct ServerOptions {
  std::uint16_t port = 28332;  // 0 picks a free port
  unsigned threads = 4;
  std::size_t max_connections = 256;
  std::size_t max_streams = 64;
  std::chrono::milliseconds idle_timeout{30'000};
  // A new connection's first request head must arrive within this, so slow
  // heads do not hold slots for long; a kept-alive connection waits for its
  // next request up to idle_timeout.
  std::chrono::milliseconds head_timeout{5'000};
  // Connections past max_connections that a new client may still open: each
  // closes the connection that has waited longest for a request head, so
  // idle connections never shut new clients out.
  std::size_t spare_connections = 16;
  std::chrono::milliseconds keepalive{15'000};
};

class Server {
 public:
  static Expected<std::unique_ptr<Server>, std::string> start(Chain& chain, Api& api, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // Stops accepting, closes every connection and joins the worker threads.
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::devnode
