/*
 * Runs one WebSocket connection from the signer to its node, over TLS or, on loopback, without.
 * start_link launches a coroutine that connects, checks the node's signed Challenge, answers with
 * its own signature, waits for acceptance and then serves until the link ends or is abandoned.
 * While serving, a reader starts jobs, the jobs push replies into an OutQueue, a single writer
 * drains it and another coroutine sends pings. The link's own state is touched on one strand,
 * whereas LinkAttempt and OutQueue use mutexes because other threads reach them.
 */
#include "signer/link.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <deque>
#include <filesystem>

#include "channels/signer_error.hpp"
#include "core/hd.hpp"
#include "core/keys.hpp"
#include "core/secure.hpp"
#include "signer/approvals.hpp"
#include "signer/dispatch.hpp"
#include "signer/frames.hpp"
#include "signer/records_file.hpp"

namespace corvane::signer {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Splits the URL by hand and reports trouble in `error`, keeping the parts found so far. An
// authority of node:8443 gives host_header node:8443, host node and port 8443.
SignerUrl parse_signer_url(std::string_view url) {
  SignerUrl u;
  std::string_view rest;
  if (url.rfind("wss://", 0) == 0) {
    u.tls = true;
    rest = url.substr(6);
  } else if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else {
    u.error = "the URL is not ws:// or wss://";
    return u;
  }
  // Set before host and port are read, so signer_url_allowed can judge a URL whose port is bad;
  // connect() reports that error later.
  u.scheme_ok = true;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view target = rest.substr(authority.size());
  // The fragment is not sent, and a target that is empty or starts with a query gets a slash:
  // ?a=1#x becomes /?a=1.
  target = target.substr(0, target.find('#'));
  u.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  // Taking the last @ keeps one inside the user information from ending up in the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  u.host_header = std::string(authority);
  std::string_view host, port;
  if (u.tls && !authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      u.error = "bad IPv6 address in the URL";
      return u;
    }
    // The address holds colons itself, so only what follows the closing bracket can be a port. The
    // brackets are left off the host.
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        u.error = "bad port in the URL";
        return u;
      }
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  u.host = std::string(host);
  // An empty port, with or without its colon, means the scheme's default.
  if (port.empty()) {
    u.port = u.tls ? "443" : "80";
  } else {
    unsigned long value = 0;
    // A port of more than five characters is refused by its length, so it does not matter if
    // `value` wraps on it. 65535 passes, 0 and 65536 do not.
    bool ok = port.size() <= 5;
    for (char c : port) {
      if (c < '0' || c > '9')
        ok = false;
      else
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!ok || value == 0 || value > 65535) {
      u.error = "bad port in the URL";
      return u;
    }
    u.port = std::string(port);
  }
  if (u.host.empty()) u.error = "the URL names no host";
  return u;
}

// TLS may go to any host, plain WebSocket only to these two spellings. Only text is compared here;
// connect() also requires the resolved address to be loopback.
bool signer_url_allowed(const SignerUrl& url) {
  if (!url.scheme_ok) return false;
  if (url.tls) return true;
  return url.host == "127.0.0.1" || url.host == "localhost";
}

std::string redact_url(std::string_view url) {
  std::string_view scheme;
  std::string_view rest = url;
  if (auto sep = url.find("://"); sep != std::string_view::npos) {
    scheme = url.substr(0, sep + 3);
    rest = url.substr(sep + 3);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view path = rest.substr(authority.size());
  path = path.substr(0, path.find_first_of("?#"));
  // For h/p?q=1 the authority and path make up 3 of 7 characters, so something was cut and the
  // note is added.
  const bool hidden = authority.find('@') != std::string_view::npos || path.size() + authority.size() < rest.size();
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string out = std::string(scheme) + std::string(authority) + std::string(path);
  if (hidden) out += " (user information, query and fragment left out)";
  return out;
}

// Takes effect once. The hook is chosen under the lock, so it fits what publish_connected()
// decided, but runs after the lock is released, so it cannot deadlock on mu_.
void LinkAttempt::abandon() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    if (abandoned_) return;
    abandoned_ = true;
    hook = serving_ ? stop_serving_ : close_before_serving_;
  }
  // abandoned_ is set by now, so a woken coroutine that tests it sees the change.
  wakers_.wake_all();
  if (hook) hook();
}

bool LinkAttempt::abandoned() const {
  std::lock_guard lock(mu_);
  return abandoned_;
}

LinkOutcome LinkAttempt::outcome() const {
  std::lock_guard lock(mu_);
  return outcome_;
}

// Holding the lock over the test, the flag and the status orders this against abandon(). Either
// abandon() came first and no connected status is sent, or it comes later and picks the hook for a
// serving link.
bool LinkAttempt::publish_connected() {
  std::lock_guard lock(mu_);
  if (abandoned_) return false;
  serving_ = true;
  status_->send(StatusConnected{});
  return true;
}

// The hooks must not own the link: the link holds this attempt, so owning hooks would form a
// cycle. launch() captures weak pointers for that reason.
void LinkAttempt::set_abandon_hooks(std::function<void()> before_serving, std::function<void()> while_serving) {
  std::lock_guard lock(mu_);
  close_before_serving_ = std::move(before_serving);
  stop_serving_ = std::move(while_serving);
}

// The outcome is stored before the event is set, so whoever waits for the event finds it. With the
// hooks gone, a later abandon() only sets its flag and wakes waiters.
void LinkAttempt::finish(LinkOutcome outcome) {
  {
    std::lock_guard lock(mu_);
    outcome_ = std::move(outcome);
    close_before_serving_ = nullptr;
    stop_serving_ = nullptr;
  }
  finished_.set();
}

Expected<SigningKey, std::string> link_error_text(DecodeResult<SigningKey> key) {
  if (!key) return Unexpected(signer_error_to_string(SignerError(std::move(key).error())));
  return std::move(*key);
}

namespace {

// The frames waiting for the writer, and the work that may still add some.
class OutQueue {
 public:
  // One of the queue's senders; the queue closes when the last is gone.
  class Sender {
   public:
    explicit Sender(std::shared_ptr<OutQueue> q) : q_(std::move(q)) {
      std::lock_guard lock(q_->mu_);
      ++q_->senders_;
    }
    ~Sender() {
      {
        std::lock_guard lock(q_->mu_);
        --q_->senders_;
      }
      // When the last sender goes, ready() turns true and the writer has to wake to see that the
      // queue is closed.
      q_->wakers_.wake_all();
    }
    // A copy would be destroyed without having been counted, and the queue would close too early.
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    bool push(const LinkFrame& frame) { return q_->push(frame); }

   private:
    std::shared_ptr<OutQueue> q_;
  };

  // Encodes before taking the lock, so a large frame does not hold up other senders. False means
  // that the frame broke a limit or the receiver is gone, and the frame is dropped.
  bool push(const LinkFrame& frame) {
    auto bytes = encode_frame(frame);
    if (!bytes) return false;
    {
      std::lock_guard lock(mu_);
      if (receiver_gone_) return false;
      queued_bytes_ += bytes->size();
      frames_.push_back(std::move(*bytes));
    }
    wakers_.wake_all();
    return true;
  }
  // The next frame; nothing once the queue is closed and empty.
  bool ready() {
    std::lock_guard lock(mu_);
    // Also true when no frame can come any more, so that the writer wakes, gets nothing from pop()
    // and ends.
    return receiver_gone_ || !frames_.empty() || senders_ == 0;
  }
  // The popped bytes stay in queued_bytes_ until sent() is called, so a frame being written still
  // counts against the limit.
  std::optional<Bytes> pop() {
    std::lock_guard lock(mu_);
    if (receiver_gone_ || frames_.empty()) return std::nullopt;
    Bytes b = std::move(frames_.front());
    frames_.pop_front();
    return b;
  }
  void sent(std::size_t bytes) {
    {
      std::lock_guard lock(mu_);
      queued_bytes_ -= bytes;
    }
    wakers_.wake_all();
  }
  // Drops what waits; later pushes are refused.
  void close_receiver() {
    {
      std::lock_guard lock(mu_);
      receiver_gone_ = true;
      // Subtracts only what waits; a frame being written has left frames_ and is subtracted by
      // sent().
      for (auto& f : frames_) queued_bytes_ -= f.size();
      frames_.clear();
    }
    wakers_.wake_all();
  }
  void job_started() {
    std::lock_guard lock(mu_);
    ++jobs_;
  }
  void job_ended() {
    {
      std::lock_guard lock(mu_);
      --jobs_;
    }
    wakers_.wake_all();
  }
  // With max_jobs at 4, three running jobs let the reader go on and four hold it. push() does not
  // test the byte limit, so jobs already running may take the queue past it.
  bool under(const LinkLimits& limits) {
    std::lock_guard lock(mu_);
    return jobs_ < limits.max_jobs && queued_bytes_ < limits.max_queued_bytes;
  }
  WakeList& wakers() { return wakers_; }

 private:
  std::mutex mu_;
  std::deque<Bytes> frames_;
  std::size_t queued_bytes_ = 0;
  std::size_t senders_ = 0;
  std::size_t jobs_ = 0;
  bool receiver_gone_ = false;
  WakeList wakers_;
};

// Trusted roots, loaded afresh for every connection.
std::size_t add_pem_file(X509_STORE* store, const std::filesystem::path& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  // A file that cannot be opened counts as zero certificates, which lets the caller try the next
  // place. OpenSSL keeps errors in a queue for each thread, where a later TLS call could take this
  // one for its own.
  if (!bio) {
    ERR_clear_error();
    return 0;
  }
  std::size_t added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    // The store takes its own reference, so this one is released whether or not the certificate
    // was added.
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  return added;
}

// Reads the regular files directly in the directory and enters no subdirectory. An error goes to
// `ec` and ends the loop with what was added so far.
std::size_t add_pem_dir(X509_STORE* store, const std::filesystem::path& dir) {
  std::size_t added = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) added += add_pem_file(store, it->path());
  }
  return added;
}

Expected<void, std::string> load_trusted_roots(ssl::context& context) {
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  std::size_t added = 0;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dirs = std::getenv("SSL_CERT_DIR");
  // Once either variable is set, even to an empty value, the system locations are not tried; a
  // setting that yields no certificate ends in the error below.
  if (file || dirs) {
    if (file && *file) added += add_pem_file(store, file);
    std::string_view list = dirs ? dirs : "";
    // A colon-separated list: a::b reads a and b and passes over the empty entry.
    while (!list.empty()) {
      auto colon = list.find(':');
      std::string_view one = list.substr(0, colon);
      if (!one.empty()) added += add_pem_dir(store, std::string(one));
      list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
  } else {
    // The first bundle with at least one certificate is used alone, and the directory is read only
    // when no bundle has any.
    for (const char* bundle : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                               "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}) {
      added = add_pem_file(store, bundle);
      if (added) break;
    }
    if (!added) added = add_pem_dir(store, "/etc/ssl/certs");
  }
  if (!added) return Unexpected(std::string("no trusted root certificates found"));
  return {};
}

// Tells numeric hosts apart because the TLS server name extension carries names, not addresses.
bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

constexpr std::size_t kWriteBufferBytes = 1u << 20;

using Strand = asio::strand<asio::io_context::executor_type>;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One connection and its coroutines, over a plain or a TLS stream; only connect() differs between
// the two. The coroutines hold the link by shared pointer, while timers and hooks hold it weakly
// and so do not keep a finished link alive.
template <class Ws>
struct Link : std::enable_shared_from_this<Link<Ws>> {
  LinkContext ctx;
  SessionSettings settings;
  SignerUrl url;
  std::shared_ptr<Signer> signer;
  std::shared_ptr<LinkAttempt> attempt;
  Strand strand;
  // Stays null on a plain link. Declared before ws, so it is destroyed after the stream built on
  // it.
  std::unique_ptr<ssl::context> tls;
  // Empty until connect() makes it, hence the test in close_socket().
  std::optional<Ws> ws;
  tcp::resolver resolver;
  beast::flat_buffer buffer;

  // What happened underneath, to name a failure rightly.
  bool timed_out = false;
  bool control_before_serving = false;
  bool idle_expired = false;
  bool serving = false;
  // True while no writer runs; run() clears it just before it spawns write_frames.
  bool writer_done = true;
  Timeline::Duration last_heard{0};
  std::shared_ptr<OutQueue> queue;
  // The link's own hold on the queue, which keeps it open while no job is running.
  std::shared_ptr<OutQueue::Sender> link_sender;
  Event writer_ended;
  // Set by main() when run() is over, which stops keep_alive.
  Event ended;

  Link(LinkContext c, const SessionSettings& s, SignerUrl u, std::shared_ptr<Signer> sg, std::shared_ptr<LinkAttempt> a)
      : ctx(c),
        settings(s),
        url(std::move(u)),
        signer(std::move(sg)),
        attempt(std::move(a)),
        strand(asio::make_strand(ctx.runtime->io())),
        resolver(strand) {}

  auto& lowest() { return beast::get_lowest_layer(*ws); }

  // Runs on the strand.
  void close_socket() {
    // A timeout or an abandon can strike at any step of connect(), so a name lookup is cancelled
    // too. Closing makes pending operations finish with an error, which is how a waiting coroutine
    // learns of it.
    resolver.cancel();
    if (!ws) return;
    error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().socket().close(ec);
  }

  void post_close(bool as_timeout) {
    // Timers and hooks may call from outside the strand, so the work is posted there. timed_out is
    // set before the close, so the coroutine that the close resumes finds it.
    asio::post(strand, [self = this->shared_from_this(), as_timeout] {
      if (as_timeout) self->timed_out = true;
      self->close_socket();
    });
  }

  // Closes the connection when `length` passes before the returned handle
  // is released.
  std::shared_ptr<void> deadline(Timeline::Duration length) {
    std::weak_ptr<Link> weak = this->shared_from_this();
    return ctx.timeline->call_at(ctx.timeline->now() + length, [weak] {
      if (auto self = weak.lock()) self->post_close(true);
    });
  }

  Task<error_code> read() {
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  }

  // The buffer must be emptied each time: async_read appends, so leftovers would end up in front
  // of the next message.
  Bytes take_message() {
    auto data = buffer.data();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    Bytes out(p, p + data.size());
    buffer.consume(buffer.size());
    return out;
  }

  Task<std::string> connect();

  // The order matters: nothing is signed until the node has proved its key, and no request is read
  // until the node has accepted the signer.
  Task<LinkOutcome> run() {
    std::string failure = co_await connect();
    if (!failure.empty()) co_return LinkOutcome{false, "cannot reach the node: " + failure};
    if (attempt->abandoned()) co_return LinkOutcome{false, std::string("abandoned")};

    // The stream keeps this callback and the link owns the stream, so a shared pointer here would
    // keep the link alive for good.
    ws->control_callback(
        [weak = std::weak_ptr<Link>(this->shared_from_this())](websocket::frame_type kind, beast::string_view) {
          auto self = weak.lock();
          if (!self) return;
          if (!self->serving) {
            if (kind != websocket::frame_type::close) {
              // A ping or pong where a frame was due: the node is not speaking
              // the protocol.
              self->control_before_serving = true;
              self->close_socket();
            }
            return;
          }
          // A pong to keep_alive's ping counts as a sign of life, so a quiet node that still
          // answers is kept.
          self->last_heard = self->ctx.timeline->now();
        });

    // The node's Challenge.
    frame::Challenge challenge;
    {
      // Named so that the timer lasts to the end of the block; a temporary would release it at
      // once.
      auto limit = deadline(ctx.limits.challenge_wait);
      error_code ec = co_await read();
      if (ec || !ws->got_binary() || control_before_serving)
        co_return LinkOutcome{false, std::string("the node sent no challenge")};
      auto decoded = decode_frame(take_message());
      if (!decoded || !std::holds_alternative<frame::Challenge>(*decoded))
        co_return LinkOutcome{false, std::string("bad challenge")};
      challenge = std::get<frame::Challenge>(std::move(*decoded));
    }
    auto node_key = decode_public_key(challenge.node_key);
    if (!node_key) co_return LinkOutcome{false, std::string("bad node key")};
    // The id ties the key to the pairing, and the signature checked below shows that the node
    // holds that key. A key in the Challenge proves nothing by itself.
    if (key_id(*node_key) != settings.node_id)
      co_return LinkOutcome{false, std::string("this is not the node the signer was paired with")};
    const Array32 digest = auth_transcript(challenge.nonce, settings.node_id, challenge.bound_value);
    if (!verify_signature(*node_key, challenge.node_signature, digest, kLinkAuthContext))
      co_return LinkOutcome{false, std::string("the node's challenge is not signed by it")};

    // The signer's answer.
    {
      // The identity key is derived for this one answer and goes out of scope before the wait for
      // acceptance.
      auto identity = link_error_text(signer_key_from_seed(settings.seed));
      if (!identity) co_return LinkOutcome{false, identity.error()};
      frame::AuthReply reply{encode_public_key(public_key_from_seed(*identity)),
                             sign(*identity, digest, kLinkAuthContext)};
      auto bytes = encode_frame(reply);
      if (!bytes) co_return LinkOutcome{false, signer_error_to_string(bytes.error())};
      ws->binary(true);
      auto [ec, n] = co_await ws->async_write(asio::buffer(*bytes), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return LinkOutcome{false, ec.message()};
    }

    // Acceptance: any binary message; a RestoreBackup is restored at once.
    {
      auto limit = deadline(ctx.limits.accept_wait);
      error_code ec = co_await read();
      // Silence until the deadline, a closed connection and a text message all read as a refusal.
      if (ec || !ws->got_binary() || control_before_serving)
        co_return LinkOutcome{false, std::string("the node refused the signer")};
      auto decoded = decode_frame(take_message());
      if (decoded && std::holds_alternative<frame::RestoreBackup>(*decoded)) {
        // Done before serve() reads its first message, so no request of this link runs ahead of
        // the backup.
        const auto& restore = std::get<frame::RestoreBackup>(*decoded);
        (void)open_backup(*signer, restore.generation, restore.sealed);
      }
    }
    if (attempt->abandoned()) co_return LinkOutcome{false, std::string("abandoned")};

    serving = true;
    last_heard = ctx.timeline->now();
    queue = std::make_shared<OutQueue>();
    // Must exist before the writer starts: a queue without senders counts as closed, and the
    // writer would end at once.
    link_sender = std::make_shared<OutQueue::Sender>(queue);
    writer_done = false;
    asio::co_spawn(strand, write_frames(this->shared_from_this()), asio::detached);
    asio::co_spawn(strand, keep_alive(this->shared_from_this()), asio::detached);
    // An abandon that came first has already used its hook for the time before serving, so the
    // writer is wound down here.
    if (!attempt->publish_connected()) {
      link_sender.reset();
      co_return co_await end_abandoned();
    }
    co_return co_await serve();
  }

  Task<LinkOutcome> serve() {
    for (;;) {
      // No message is read while jobs or unsent bytes are at their limits, so further requests
      // wait in the connection and do not pile up as jobs.
      co_await wait_until([this] { return attempt->abandoned() || queue->under(ctx.limits); },
                          wake_lists(&queue->wakers(), &attempt->wakers()));
      if (attempt->abandoned()) co_return co_await end_abandoned();
      error_code ec = co_await read();
      // Tested before `ec`, because abandoning closes the socket and the read error that follows
      // is not a failure of the link.
      if (attempt->abandoned()) co_return co_await end_abandoned();
      // Comes before the tests for a closed link: keep_alive closed the socket itself, and that
      // must not pass for an orderly end by the node.
      if (ec && idle_expired) co_return end_served(LinkOutcome{false, std::string("the node stopped answering")});
      // The node ending the connection, with or without a WebSocket close, is the one case
      // reported as true.
      if (ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
        co_return end_served(LinkOutcome{true, {}});
      }
      if (ec)
        co_return end_served(
            LinkOutcome{false, idle_expired ? std::string("the node stopped answering") : ec.message()});
      last_heard = ctx.timeline->now();
      // A text message counts as a sign of life and is otherwise ignored.
      if (!ws->got_binary()) {
        buffer.consume(buffer.size());
        continue;
      }
      auto decoded = decode_frame(take_message());
      if (!decoded) co_return end_served(LinkOutcome{false, std::string("unexpected frame from the node")});
      if (auto* request = std::get_if<frame::Request>(&*decoded)) {
        // The job owns the body and shares the signer, because `decoded` is gone after this round
        // while the job may still run.
        start_job([s = signer, id = request->id, body = std::move(request->body)](const FrameSender& send) {
          handle_request(s, send, id, body);
        });
      } else if (auto* approval = std::get_if<frame::ApprovalFrame>(&*decoded)) {
        start_job(
            [s = signer, id = approval->id, a = std::move(approval->approval),
             sig = std::move(approval->signature)](const FrameSender& send) { handle_approval(s, send, id, a, sig); });
      } else {
        // A well-formed frame of a kind not served here, such as a Reply, ends the link as well.
        co_return end_served(LinkOutcome{false, std::string("unexpected frame from the node")});
      }
    }
  }

  // Each job has a sender of its own, so the queue stays open until the job is done even if the
  // link has let go of its sender.
  template <class Job>
  void start_job(Job job) {
    auto sender = std::make_shared<OutQueue::Sender>(queue);
    // Counted here and not inside the job, so the next under() test already sees it.
    queue->job_started();
    ctx.runtime->run_job([job = std::move(job), sender = std::move(sender), q = queue]() mutable {
      {
        // `send` holds a second reference to the sender and is destroyed with this block, so the
        // reset below drops the last one unless the job kept a copy.
        FrameSender send = [sender](LinkFrame f) { return sender->push(f); };
        job(send);
      }
      sender.reset();
      q->job_ended();
    });
  }

  // The served link is over: the writer stops at once and the connection goes.
  LinkOutcome end_served(LinkOutcome outcome) {
    link_sender.reset();
    // Running jobs are not stopped, but their pushes return false from here on.
    queue->close_receiver();
    close_socket();
    return outcome;
  }

  // Abandoned while serving: the writer sends what running jobs still queue,
  // and closes the connection when the last of them has finished.
  Task<LinkOutcome> end_abandoned() {
    link_sender.reset();
    // The writer ends when all senders are gone and the queue is empty, or when a write fails.
    co_await wait_until([this] { return writer_done; }, wake_lists(&writer_ended.wakers()));
    close_socket();
    co_return LinkOutcome{false, std::string("abandoned")};
  }

  // Beast allows one outstanding write on a stream, so all frames of a served link go through this
  // one coroutine.
  static Task<void> write_frames(std::shared_ptr<Link> self) {
    for (;;) {
      co_await wait_until([&] { return self->queue->ready(); }, wake_lists(&self->queue->wakers()));
      auto next = self->queue->pop();
      if (!next) break;
      self->ws->binary(true);
      auto [ec, n] = co_await self->ws->async_write(asio::buffer(*next), asio::as_tuple(asio::use_awaitable));
      (void)n;
      self->queue->sent(next->size());
      if (ec) break;
    }
    // Set before the event below, which wakes end_abandoned() to test it.
    self->writer_done = true;
    // serve() may be waiting in a read; closing the socket ends that read, and it then sees the
    // abandonment.
    if (self->attempt->abandoned()) self->close_socket();
    self->writer_ended.set();
  }

  // Silence is measured only when a sleep has run out. With a ping interval of 20 s and an idle
  // limit of 50 s, a node silent from the start is dropped at about 60 s.
  static Task<void> keep_alive(std::shared_ptr<Link> self) {
    auto& tl = *self->ctx.timeline;
    for (;;) {
      const bool ran_out = co_await sleep_unless(
          tl, self->ctx.limits.ping_interval,
          [&] { return self->attempt->abandoned() || self->writer_done || self->ended.is_set(); },
          wake_lists(&self->attempt->wakers(), &self->writer_ended.wakers(), &self->ended.wakers()));
      if (!ran_out) co_return;
      if (tl.now() - self->last_heard >= self->ctx.limits.idle_limit) {
        // Set before the close, so serve() can name the cause when its read fails.
        self->idle_expired = true;
        self->close_socket();
        co_return;
      }
      auto [ec] = co_await self->ws->async_ping({}, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  // Holds the link for the whole run. The outcome is published last, once run() is over and
  // keep_alive has been told to stop.
  static Task<void> main(std::shared_ptr<Link> self) {
    LinkOutcome outcome = co_await self->run();
    self->ended.set();
    self->attempt->finish(std::move(outcome));
  }
};

// An empty string means connected, anything else is the reason it failed. One deadline covers the
// lookup, the TCP connection and the WebSocket handshake together.
template <>
Task<std::string> Link<PlainWs>::connect() {
  ws.emplace(strand);
  auto limit = deadline(ctx.limits.connect_timeout);
  if (!url.error.empty()) co_return url.error;
  auto [rec, results] = co_await resolver.async_resolve(url.host, url.port, asio::as_tuple(asio::use_awaitable));
  // After each wait the timeout and the abandonment are tested first, because both show up in the
  // error code only as a cancelled operation.
  if (timed_out) co_return std::string("timed out");
  if (attempt->abandoned()) co_return std::string("abandoned");
  if (rec) co_return rec.message();
  // Plain WebSocket is for a node on this machine only.
  std::vector<tcp::endpoint> local;
  // A name can resolve to addresses elsewhere, so the addresses are filtered and only loopback
  // ones are tried.
  for (const auto& r : results)
    if (r.endpoint().address().is_loopback()) local.push_back(r.endpoint());
  if (local.empty()) co_return std::string("the host is not on this machine");
  auto [cec, ep] = co_await lowest().async_connect(local, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (timed_out) co_return std::string("timed out");
  if (attempt->abandoned()) co_return std::string("abandoned");
  if (cec) co_return cec.message();
  // Set before the handshake, because the decorator edits the upgrade request itself.
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  // A message longer than this makes the read fail, which bounds the memory one message can take.
  ws->read_message_max(ctx.limits.max_message_bytes);
  // Client frames are masked through this buffer; with Nagle on, a frame
  // written in several pieces would wait for the node's delayed ACK.
  ws->write_buffer_bytes(kWriteBufferBytes);
  auto [hec] = co_await ws->async_handshake(url.host_header, url.target, asio::as_tuple(asio::use_awaitable));
  if (timed_out) co_return std::string("timed out");
  if (attempt->abandoned()) co_return std::string("abandoned");
  if (hec) co_return hec.message();
  co_return std::string();
}

// The same steps as on a plain link, with a TLS handshake between TCP and WebSocket and no
// loopback filter.
template <>
Task<std::string> Link<TlsWs>::connect() {
  tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  tls->set_verify_mode(ssl::verify_peer);
  // With verify_peer set, no certificate could pass without roots, so the attempt ends before
  // anything is sent.
  if (auto roots = load_trusted_roots(*tls); !roots) co_return roots.error();
  // The stream takes over the options and verify mode when it is made, so they are set on the
  // context first.
  ws.emplace(strand, *tls);
  auto limit = deadline(ctx.limits.connect_timeout);
  if (!url.error.empty()) co_return url.error;
  auto [rec, results] = co_await resolver.async_resolve(url.host, url.port, asio::as_tuple(asio::use_awaitable));
  if (timed_out) co_return std::string("timed out");
  if (attempt->abandoned()) co_return std::string("abandoned");
  if (rec) co_return rec.message();
  auto [cec, ep] = co_await lowest().async_connect(results, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (timed_out) co_return std::string("timed out");
  if (attempt->abandoned()) co_return std::string("abandoned");
  if (cec) co_return cec.message();
  auto& tls_stream = ws->next_layer();
  // The name goes out in the first handshake message, so it must be set before the handshake.
  if (!is_ip_literal(url.host) && !SSL_set_tlsext_host_name(tls_stream.native_handle(), url.host.c_str()))
    co_return std::string("cannot set the server name");
  // verify_peer alone accepts any certificate that chains to a trusted root; this also requires it
  // to be issued for url.host.
  tls_stream.set_verify_callback(ssl::host_name_verification(url.host));
  auto [tec] = co_await tls_stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (timed_out) co_return std::string("timed out");
  if (attempt->abandoned()) co_return std::string("abandoned");
  if (tec) co_return tec.message();
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  ws->read_message_max(ctx.limits.max_message_bytes);
  // Client frames are masked through this buffer; with Nagle on, a frame
  // written in several pieces would wait for the node's delayed ACK.
  ws->write_buffer_bytes(kWriteBufferBytes);
  auto [hec] = co_await ws->async_handshake(url.host_header, url.target, asio::as_tuple(asio::use_awaitable));
  if (timed_out) co_return std::string("timed out");
  if (attempt->abandoned()) co_return std::string("abandoned");
  if (hec) co_return hec.message();
  co_return std::string();
}

template <class Ws>
std::shared_ptr<LinkAttempt> launch(const LinkContext& context, const SessionSettings& settings, const SignerUrl& url,
                                    std::shared_ptr<Signer> signer, Watch<SignerStatus>::Sender* status) {
  auto attempt = std::make_shared<LinkAttempt>(status);
  auto link = std::make_shared<Link<Ws>>(context, settings, url, std::move(signer), attempt);
  std::weak_ptr<Link<Ws>> weak = link;
  // In place before the coroutine starts and before the caller has the attempt, so no abandon()
  // can miss them.
  attempt->set_abandon_hooks(
      [weak] {
        if (auto l = weak.lock()) l->post_close(false);
      },
      [weak] {
        // link_sender belongs to the strand, so the reset is posted there. Replies of running jobs
        // can still go out, since each job holds its own sender.
        if (auto l = weak.lock()) asio::post(l->strand, [l] { l->link_sender.reset(); });
      });
  // From here on the coroutine keeps the link alive; the local pointer goes when this function
  // returns.
  asio::co_spawn(link->strand, Link<Ws>::main(link), asio::detached);
  return attempt;
}

}  // namespace

// Returns without waiting for the connection; the result comes through `status` and the attempt's
// outcome. `status` is a plain pointer used when serving begins, so it must still be valid then.
std::shared_ptr<LinkAttempt> start_link(const LinkContext& context, const SessionSettings& settings,
                                        const SignerUrl& url, std::shared_ptr<Signer> signer,
                                        Watch<SignerStatus>::Sender* status) {
  if (url.tls) return launch<TlsWs>(context, settings, url, std::move(signer), status);
  return launch<PlainWs>(context, settings, url, std::move(signer), status);
}

}  // namespace corvane::signer
