/*
 * Serves the devnode's HTTP API and its event streams on the loopback address with a pool of
 * threads around one io_context. Each accepted connection gets its own strand and starts as an
 * HttpSession, which reads a request, asks Api for the answer and either waits for the next
 * request or closes. A GET for the event path hands the socket and its place in the connection
 * count to an SseSession, which follows the chain's log by event id. When the server is full, the
 * connection that has waited longest for a request head makes room for a new one.
 */
#include "devnode/server.hpp"

#include <atomic>
#include <list>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::devnode {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 16 * 1024;
// Bounds how much one write holds. A reader 600 events behind gets them as 256, 256 and 88.
constexpr std::size_t kEventsPerWrite = 256;

class SseSession;
class HttpSession;

}  // namespace

// State shared by the sessions and the accept loop. Chain and Api are held by reference and must
// outlive it.
struct Server::Impl {
  Chain& chain;
  Api& api;
  ServerOptions options;
  // Declared before the io_context: sessions die with its handlers and still
  // reach these while they do.
  std::atomic<std::size_t> connections{0};
  // Guards streams, whose weak pointers let a finished stream die; start_stream sweeps out the
  // dead entries.
  std::mutex streams_mutex;
  std::vector<std::weak_ptr<SseSession>> streams;
  // Sessions waiting for a request head, the longest waiting first.
  std::mutex idle_mutex;
  // A list, because a session keeps the iterator to its own entry while others come and go.
  std::list<std::weak_ptr<HttpSession>> idle;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  bool stopped = false;
  std::uint16_t port = 0;

  Impl(Chain& c, Api& a, ServerOptions o) : chain(c), api(a), options(o), ioc(static_cast<int>(o.threads)) {}
  void accept();
  void notify_streams();
  bool evict_idle();
};

namespace {

// Counts a connection for as long as one of its sessions lives, or until the
// server gives its place to a new client (release, from any thread).
class Slot {
 public:
  // Does not count by itself: accept has already added one, and the Slot takes over giving it
  // back.
  explicit Slot(std::atomic<std::size_t>& n) : n_(&n) {}
  Slot(Slot&& o) noexcept : n_(o.n_.exchange(nullptr)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  Slot& operator=(Slot&&) = delete;
  ~Slot() { release(); }
  // The exchange lets only one caller see the pointer, so an eviction followed by the destructor,
  // or a moved-from Slot, subtracts at most once.
  void release() {
    if (auto* n = n_.exchange(nullptr)) n->fetch_sub(1);
  }

 private:
  std::atomic<std::atomic<std::size_t>*> n_;
};

// One open event stream. The timers and the socket share the strand inherited from the
// HttpSession, which is why the fields have no lock.
class SseSession : public std::enable_shared_from_this<SseSession> {
 public:
  SseSession(tcp::socket socket, Server::Impl& srv, Slot slot, std::uint64_t after)
      : socket_(std::move(socket)),
        srv_(srv),
        slot_(std::move(slot)),
        heartbeat_(socket_.get_executor()),
        deadline_(socket_.get_executor()),
        last_(after) {}

  // The response head is written by hand because the body has no fixed end. Logged events go out
  // in the same first write.
  void start() {
    out_ =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Connection: close\r\n\r\nretry: 1000\n\n";
    append_events();
    write();
    watch_close();
    arm_heartbeat();
  }

  // Callable from any thread, as the work is posted to the strand. During a write nothing needs
  // doing: its completion asks the log again and finds the new events.
  void notify() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      if (!self->writing_ && !self->closed_) {
        self->out_.clear();
        if (self->append_events()) self->write();
      }
    });
  }

  // May be reached from the timers, the read and the write, so repeated calls do nothing. Pending
  // handlers then end and drop their references, which frees the session and its Slot.
  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    heartbeat_.cancel();
    deadline_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  // Appends the next batch and moves last_ forward. The result tells whether out_ holds anything
  // to send, including text that was there before.
  bool append_events() {
    const auto events = srv_.chain.events_after(last_, kEventsPerWrite);
    for (const Event& e : events) out_ += e.frame;
    if (!events.empty()) last_ = events.back().id;
    return !out_.empty();
  }

  void write() {
    // While this is set out_ must not change, since the running write reads straight from it.
    writing_ = true;
    // A client that stops reading is dropped instead of growing a backlog:
    // the log itself is bounded and nothing queues per stream.
    deadline_.expires_after(srv_.options.idle_timeout);
    deadline_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      // Cancelling the timer also runs this handler, but with an error; no error means the time
      // really ran out.
      if (!ec) self->close();
    });
    net::async_write(socket_, net::buffer(out_),
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                       self->writing_ = false;
                       self->deadline_.cancel();
                       if (ec) return self->close();
                       self->out_.clear();
                       if (self->append_events()) self->write();
                     });
  }

  // The client sends nothing more; a read ends only when it goes away.
  void watch_close() {
    socket_.async_read_some(net::buffer(sink_), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->watch_close();
    });
  }

  void arm_heartbeat() {
    heartbeat_.expires_after(srv_.options.keepalive);
    heartbeat_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closed_) return;
      if (!self->writing_) {
        // A line starting with a colon is a comment in an event stream, so clients ignore it. It
        // is skipped while a write is running, but the timer is armed again either way.
        self->out_ = ": keepalive\n\n";
        self->append_events();
        self->write();
      }
      self->arm_heartbeat();
    });
  }

  tcp::socket socket_;
  Server::Impl& srv_;
  Slot slot_;
  net::steady_timer heartbeat_;
  net::steady_timer deadline_;
  std::uint64_t last_;
  std::string out_;
  std::array<char, 512> sink_{};
  bool writing_ = false;
  bool closed_ = false;
};

// One HTTP connection, handling one request at a time. The pending handler holds the shared
// pointer, so the session lives as long as something is under way.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, Server::Impl& srv, Slot slot)
      : stream_(std::move(socket)), srv_(srv), slot_(std::move(slot)) {}

  // Listed as idle from its acceptance, in the order of acceptance.
  void start() {
    // Done here, not on the strand, so the list follows acceptance. The call in the first read()
    // then changes nothing and the place is kept.
    mark_idle(true);
    run();
  }

  void run() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
  }

  // Called by the server, under its idle lock, when it takes this session
  // out of the idle list to make room; the close runs on the session's strand.
  void evict() {
    // The entry is already off the list, so the flag must drop too, or close() would erase through
    // a dead iterator.
    in_idle_ = false;
    // Frees the place at once, without waiting for the posted close to run.
    slot_.release();
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  void read() {
    // A parser serves a single message, so each request gets a new one.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kMaxRequestBody);
    buffer_.clear();
    mark_idle(true);
    // A new connection's first head gets the short deadline; a kept-alive
    // one waits for its next request as long as before, since clients reuse
    // it at any moment (closing it early races their next request), and a
    // full server reclaims it anyway.
    stream_.expires_after(served_ ? srv_.options.idle_timeout : srv_.options.head_timeout);
    // Head and body are read separately so that the session leaves the idle list, and with it
    // eviction, once a head has arrived.
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->mark_idle(false);
      if (ec) return self->on_read(ec);
      self->served_ = true;
      self->stream_.expires_after(self->srv_.options.idle_timeout);
      http::async_read(self->stream_, self->buffer_, *self->parser_,
                       [self](beast::error_code ec2, std::size_t) { self->on_read(ec2); });
    });
  }

  // Takes the idle lock, so it must not be called with that lock held. idle_pos_ is valid only
  // while in_idle_ is set, and the flag makes repeated calls harmless.
  void mark_idle(bool idle) {
    std::lock_guard lock(srv_.idle_mutex);
    if (idle && !in_idle_) {
      idle_pos_ = srv_.idle.insert(srv_.idle.end(), weak_from_this());
      in_idle_ = true;
    } else if (!idle && in_idle_) {
      srv_.idle.erase(idle_pos_);
      in_idle_ = false;
    }
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::body_limit) return reply_and_close(413, "too-large", "request body too large");
    if (ec == http::error::header_limit) return reply_and_close(431, "too-large", "request header too large");
    if (ec == http::error::end_of_stream || ec) return close();
    http::request<http::string_body> req = parser_->release();
    const std::string target(req.target());
    // Only GET opens a stream; other methods on this path go to Api like any other request.
    if (req.method() == http::verb::get && (target == "/v1/events" || target.starts_with("/v1/events?")))
      return start_stream(req);

    Request r;
    r.method = std::string(req.method_string());
    r.target = target;
    r.host = std::string(req[http::field::host]);
    r.content_type = std::string(req[http::field::content_type]);
    r.if_none_match = std::string(req[http::field::if_none_match]);
    r.body = std::move(req.body());
    // Runs on the io thread itself, so a slow answer occupies one of the server's threads.
    Response resp = srv_.api.handle(r);
    if (req.method() == http::verb::head) {
      resp.body.clear();
      resp.shared.reset();
    }
    send(resp, req.version(), req.keep_alive());
  }

  void start_stream(const http::request<http::string_body>& req) {
    // A stream does not pass through Api::handle, so the host is checked here.
    if (!Api::host_allowed(std::string(req[http::field::host])))
      return reply_and_close(403, "forbidden-host", "requests must name 127.0.0.1 or localhost");
    std::uint64_t after = 0;
    const std::string last(req["last-event-id"]);
    if (!last.empty()) {
      try {
        std::size_t used = 0;
        after = std::stoull(last, &used);
        // The whole header must be a number: "12abc" parses as 12 but uses only two characters, so
        // it falls back to 0.
        if (used != last.size()) after = 0;
      } catch (const std::exception&) {
        after = 0;
      }
    } else {
      // A new reader starts at the present, not at the oldest logged event.
      after = srv_.chain.last_event_id();
    }
    std::shared_ptr<SseSession> sse;
    {
      // Sweeping, counting and adding happen under one lock, so two sessions cannot both take the
      // last free place.
      std::lock_guard lock(srv_.streams_mutex);
      std::erase_if(srv_.streams, [](const std::weak_ptr<SseSession>& w) { return w.expired(); });
      if (srv_.streams.size() >= srv_.options.max_streams)
        return reply_and_close(503, "too-many-streams", "too many event streams are open");
      stream_.expires_never();
      // The Slot moves along with the socket, so the connection stays counted while this session
      // ends.
      sse = std::make_shared<SseSession>(stream_.release_socket(), srv_, std::move(slot_), after);
      srv_.streams.push_back(sse);
    }
    sse->start();
  }

  // Sends one answer, then reads the next request or closes. The handler holds res as well as
  // text, because the write refers to both until it ends.
  void send(const Response& resp, unsigned version, bool keep_alive) {
    // The body is written straight from the (possibly shared) answer text,
    // which the completion handler keeps alive.
    auto text = resp.shared ? resp.shared : std::make_shared<const std::string>(resp.body);
    auto res =
        std::make_shared<http::response<http::span_body<const char>>>(static_cast<http::status>(resp.status), version);
    res->set(http::field::server, "corvane-devnode");
    if (resp.status != 304) res->set(http::field::content_type, resp.content_type);
    if (!resp.etag.empty()) {
      res->set(http::field::etag, resp.etag);
      res->set(http::field::cache_control, "no-cache");
    }
    res->keep_alive(keep_alive);
    res->body() = boost::span<const char>(text->data(), text->size());
    res->prepare_payload();
    stream_.expires_after(srv_.options.idle_timeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, text, keep_alive](beast::error_code ec, std::size_t) {
                        if (ec || !keep_alive) return self->close();
                        self->read();
                      });
  }

  void reply_and_close(unsigned status, const std::string& code, const std::string& detail) {
    Response r = Api::problem(status, code, "request refused", detail);
    send(r, 11, false);
  }

  void close() {
    // Leaves the idle list first, so that evict_idle does not spend its turn on a closed
    // connection.
    mark_idle(false);
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  Server::Impl& srv_;
  Slot slot_;
  bool in_idle_ = false;  // guarded by the server's idle lock
  bool served_ = false;   // a request head arrived on this connection
  std::list<std::weak_ptr<HttpSession>>::iterator idle_pos_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

// Keeps one accept pending and starts the next from its handler. The new strand becomes the
// socket's executor, so a connection's handlers never overlap.
void Server::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      // A closed acceptor ends the loop; other errors, such as a client gone before it was
      // accepted, just try again.
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      return accept();
    }
    // fetch_add returns the count before this connection. With limits 100 and 10, a value of 99 is
    // admitted, 100 needs an idle session to evict, and 110 is turned away without evicting.
    const std::size_t open = connections.fetch_add(1);
    if (open >= options.max_connections &&
        (open >= options.max_connections + options.spare_connections || !evict_idle())) {
      // No Slot exists on this path, so the count is given back by hand.
      connections.fetch_sub(1);
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<HttpSession>(std::move(socket), *this, Slot(connections))->start();
    }
    accept();
  });
}

bool Server::Impl::evict_idle() {
  std::lock_guard lock(idle_mutex);
  while (!idle.empty()) {
    // Entries whose session is already gone are dropped without counting as an eviction; false
    // means nobody could make room.
    std::shared_ptr<HttpSession> s = idle.front().lock();
    idle.pop_front();
    if (s) {
      s->evict();
      return true;
    }
  }
  return false;
}

// Run by the chain's listener. The lock is held only while posting, not while writing to clients.
void Server::Impl::notify_streams() {
  std::lock_guard lock(streams_mutex);
  for (auto& w : streams)
    if (auto s = w.lock()) s->notify();
}

// Each setup step runs only if the previous one succeeded, so the message carries the first error.
Expected<std::unique_ptr<Server>, std::string> Server::start(Chain& chain, Api& api, ServerOptions options) {
  auto impl = std::make_unique<Impl>(chain, api, options);
  beast::error_code ec;
  const tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), options.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Unexpected("cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + ec.message());
  // Asked back from the socket, because port 0 lets the system choose one.
  impl->port = impl->acceptor.local_endpoint().port();
  impl->accept();
  Impl* raw = impl.get();
  // The raw pointer stays valid when impl moves into the Server, since the Impl itself does not
  // move; stop() removes the listener again.
  chain.set_listener([raw] { raw->notify_streams(); });
  for (unsigned i = 0; i < std::max(1u, options.threads); ++i) raw->threads.emplace_back([raw] { raw->ioc.run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return impl_->port; }

// Joins the io threads, so it must not be called from one of them. The flag makes the destructor's
// call do nothing after an explicit stop.
void Server::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  // Removed first, so that new events no longer reach for the streams during shutdown.
  impl_->chain.set_listener({});
  net::post(impl_->ioc, [raw = impl_.get()] {
    beast::error_code ec;
    raw->acceptor.close(ec);
  });
  {
    std::lock_guard lock(impl_->streams_mutex);
    for (auto& w : impl_->streams)
      if (auto s = w.lock()) net::post(impl_->ioc, [s] { s->close(); });
  }
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

}  // namespace corvane::devnode
