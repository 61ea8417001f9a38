/*
 * Accepts loopback connections on a background thread and hands each to a worker, which reads and
 * parses the request, runs the handler and closes the socket. The constructor binds and starts
 * accepting, so the port is valid once it returns. The destructor stops the accept thread first
 * and then waits for the workers.
 */
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for native tests: one thread per
// connection, one response per connection. Handlers write raw responses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

struct HttpRequest {
  std::string method, path;
  // A repeated header keeps its last value.
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class HttpServer {
 public:
  // Writes the whole response (status line included) through `send`;
  // returning early closes the connection.
  using Handler = std::function<void(const HttpRequest&, const std::function<bool(const std::string&)>& send)>;

  explicit HttpServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname below reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, since the loop needs the listening socket.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // Shutting the socket down wakes a blocked accept(). The acceptor is joined before `workers_` is
  // walked because accept_loop appends to it without a lock. A worker still waiting on its client
  // holds the destructor up.
  ~HttpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& t : workers_) t.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string buf;
    char tmp[4096];
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      // A client that leaves before its head is complete never reaches the handler.
      if (n <= 0) return (void)::close(c);
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    HttpRequest req;
    std::string head = buf.substr(0, end);
    std::size_t pos = head.find("\r\n");
    std::string line = head.substr(0, pos);
    req.method = line.substr(0, line.find(' '));
    // The path lies between the first and last space: in "GET /a HTTP/1.1" these are at 3 and 6,
    // giving 6 - 3 - 1 = 2 characters from 4, "/a".
    req.path = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    // `pos` stands on the CRLF before the next header; the last header has none after it, so
    // `next` is npos and ends the loop.
    while (pos != std::string::npos && pos < head.size()) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = h.find(':');
      if (colon != std::string::npos) {
        std::string name = h.substr(0, colon);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = h.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        req.headers[name] = value;
      }
      pos = next;
    }
    // Body bytes that arrived together with the head.
    req.body = buf.substr(end + 4);
    std::size_t want = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    while (req.body.size() < want) {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      // A body cut short still goes to the handler, with what arrived.
      if (n <= 0) break;
      req.body.append(tmp, static_cast<std::size_t>(n));
    }
    handler_(req, [c](const std::string& data) {
      std::size_t off = 0;
      while (off < data.size()) {
        // send() may take part of the data, hence the loop. MSG_NOSIGNAL turns a vanished client
        // into a false return instead of a SIGPIPE that would end the process.
        ssize_t n = ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
      }
      return true;
    });
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace corvane::testing
