/*
 * Runs a WebSocket server on one background thread and lets a blocking test thread drive it. A
 * connection passes through the handshake, the Challenge, the AuthReply check and the acceptance
 * in serve(), and then becomes the link that `send_on_link` and `close_on_link` act on. Those two
 * post their work to the strand, while settings, counters and received frames are shared with the
 * test thread under `mu`, with `cv` announcing progress. Misbehaviour and bound value are read
 * once per connection, right after the WebSocket handshake, so tests set them before the signer
 * connects.
 */
#include "storenode/store_node.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/hd.hpp"
#include "core/keys.hpp"
#include "core/random.hpp"
#include "signer/frames.hpp"

namespace corvane::storenode {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

Expected<Certificates, std::string> make_test_certificates(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  Certificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const std::string d = dir.string();
  // The steps are chained with &&, so the first that fails makes the whole script fail. The
  // extension file gives the certificate its subjectAltName, which TLS clients match against the
  // host name; this is why url() says localhost for TLS.
  const std::string script =
      "cd '" + d + "' && " +
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
      "-subj /CN=corvane-test-ca -days 2 >/dev/null 2>&1 && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
      "-subj /CN=localhost >/dev/null 2>&1 && "
      "printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile ext.cnf >/dev/null 2>&1";
  if (std::system(script.c_str()) != 0) return Unexpected(std::string("openssl could not make the test certificates"));
  return c;
}

namespace {

using Plain = websocket::stream<beast::tcp_stream>;
using Tls = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The seed must be one signer_key_from_seed accepts, since the result is dereferenced directly.
SigningKey key_of(ByteView seed) { return *signer_key_from_seed(seed); }

Bytes encoded(const LinkFrame& f) { return *encode_frame(f); }

// Built outside the coroutines: GCC 12 mishandles initializer lists there.
Bytes raw(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes oversize_request() {
  // Tag 3, id 1, a length one past the limit in the four-byte form.
  Bytes b{3, 1, 0, 0, 0, 0, 0, 0, 0, 0xfe};
  // 8 * 1024 * 1024 + 1, written low byte first as 01 00 80 00. Just 64 filler bytes follow, so
  // the message is 78 bytes long and the length field alone is oversize.
  const std::uint32_t n = 8388609;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  b.resize(b.size() + 64, 0);
  return b;
}

}  // namespace

// Held by shared_ptr because the coroutines and the link callbacks each keep a reference while
// they run or wait.
struct StoreNode::Impl : std::enable_shared_from_this<Impl> {
  // Must stay ahead of `node_key`, which is derived from options.node_seed, and that ahead of
  // `node_public`: members are initialised in declaration order.
  StoreNodeOptions options;
  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> strand{asio::make_strand(io)};
  tcp::acceptor acceptor{strand};
  // Null for a plain node; accept_loop() and url() choose the scheme by it.
  std::unique_ptr<ssl::context> tls;
  std::thread thread;
  SigningKey node_key;
  PublicKey node_public;
  Array32 node_id{};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::optional<Bytes> expected_signer_key;
  Misbehaviour misbehaviour = Misbehaviour::None;
  std::optional<Backup> restore;
  std::uint32_t bound_value = 7;
  // The counters mark stages: a connection counts before any handshake, a verified one after its
  // AuthReply checks out, an accepted one once the acceptance is written.
  std::size_t accepted_count = 0;
  std::size_t verified_count = 0;
  std::size_t connection_count = 0;
  std::vector<std::string> failures;
  std::vector<Backup> received_backups;
  // Replies stay here after being read, so one that arrives before its wait_reply() is not lost.
  std::map<std::uint64_t, Bytes> replies;
  // Shared by requests and approvals, so their replies cannot be confused; it starts clear of the
  // id 1 in oversize_request().
  std::uint64_t next_id = 100;
  // The link being served: sends a message on the strand; null when none.
  std::function<void(Bytes, bool)> send_on_link;
  std::function<void()> close_on_link;
  // Which accepted link `send_on_link` serves: a link that ends clears only
  // its own, never the one a reconnect has already put in its place.
  std::uint64_t serving_link = 0;

  Impl(StoreNodeOptions o, asio::io_context& context)
      : options(std::move(o)),
        io(context),
        node_key(key_of(options.node_seed)),
        node_public(public_key_from_seed(node_key)) {
    node_id = key_id(node_public);
    if (options.tls) {
      tls = std::make_unique<ssl::context>(ssl::context::tls_server);
      tls->use_certificate_chain_file(options.tls->cert.string());
      tls->use_private_key_file(options.tls->key.string(), ssl::context::pem);
    }
    // Port 0 asks for a free port. Binding and listening here makes port() usable, and lets
    // clients queue, before the io thread starts.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
  }

  // Separate from the constructor because shared_from_this() needs an owning shared_ptr. The
  // accept loop is spawned before the thread starts, as run() would return at once without work.
  void start() {
    asio::co_spawn(strand, accept_loop(shared_from_this()), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  // Spawns a coroutine per connection and goes straight back to accepting, so a reconnect can be
  // served while an older link is still ending. An accept error, such as the closed acceptor, ends
  // the loop.
  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Requests leave at once; the signer's own side keeps Nagle on.
      socket.set_option(tcp::no_delay(true), ec);
      {
        std::lock_guard lock(self->mu);
        ++self->connection_count;
      }
      if (self->tls) {
        auto ws = std::make_shared<Tls>(std::move(socket), *self->tls);
        asio::co_spawn(self->strand, serve_tls(self, ws), asio::detached);
      } else {
        auto ws = std::make_shared<Plain>(std::move(socket));
        asio::co_spawn(self->strand, serve(self, ws), asio::detached);
      }
    }
  }

  static asio::awaitable<void> serve_tls(std::shared_ptr<Impl> self, std::shared_ptr<Tls> ws) {
    auto [ec] =
        co_await ws->next_layer().async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    // A failed TLS handshake drops the connection; it shows in the connection count but not in the
    // auth failures.
    if (ec) co_return;
    co_await serve(self, ws);
  }

  // Discards messages until the connection ends. The pending read also lets Beast answer pings and
  // close frames, so the peer sees a live but mute node.
  template <class Ws>
  static asio::awaitable<void> wait_closed(std::shared_ptr<Ws> ws) {
    beast::flat_buffer b;
    for (;;) {
      auto [ec, n] = co_await ws->async_read(b, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
      b.consume(b.size());
    }
  }

  // Takes the bytes by value so that they live in the coroutine frame until the write completes.
  // The returned error code is true on failure, so callers can test it directly.
  template <class Ws>
  static asio::awaitable<error_code> write(std::shared_ptr<Ws> ws, Bytes bytes, bool text = false) {
    ws->text(text);
    auto [ec, n] = co_await ws->async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  }

  template <class Ws>
  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<Ws> ws) {
    auto [hec] = co_await ws->async_accept(asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    // 64 * 1048576 = 67108864 bytes, above Beast's default of 16 MiB; a longer message fails the
    // read.
    ws->read_message_max(64u << 20);
    Misbehaviour m;
    std::uint32_t bound;
    {
      std::lock_guard lock(self->mu);
      // Copied out so that the lock is not held across a co_await, and so that a later setter call
      // affects later connections, not this one.
      m = self->misbehaviour;
      bound = self->bound_value;
    }
    switch (m) {
      case Misbehaviour::SilentBeforeChallenge:
        co_await wait_closed(ws);
        co_return;
      case Misbehaviour::PingBeforeChallenge: {
        auto [ec] = co_await ws->async_ping({}, asio::as_tuple(asio::use_awaitable));
        (void)ec;
        co_await wait_closed(ws);
        co_return;
      }
      case Misbehaviour::TextChallenge:
        co_await write(ws, raw("hi"), true);
        co_await wait_closed(ws);
        co_return;
      case Misbehaviour::UnknownTagChallenge:
        // One binary byte, 9, in place of a frame.
        co_await write(ws, raw("\x09"));
        co_await wait_closed(ws);
        co_return;
      // The remaining kinds act further down, at the Challenge, after the AuthReply or while
      // serving.
      default:
        break;
    }
    frame::Challenge challenge;
    // A fresh nonce ties the AuthReply to this connection: a reply signed for an earlier one would
    // not verify.
    os_random(challenge.nonce.data(), challenge.nonce.size());
    challenge.bound_value = bound;
    // Both sides sign this digest: the node for its Challenge, and the signer for the AuthReply
    // checked below.
    const Array32 digest = auth_transcript(challenge.nonce, self->node_id, bound);
    if (m == Misbehaviour::ForeignNodeKey) {
      // The digest still names the paired node, and the signature is valid under the foreign key,
      // so the key itself is what is wrong. A `node_seed` of 32 bytes 0x43 would make the two keys
      // the same.
      const SigningKey other = key_of(Bytes(32, 0x43));
      challenge.node_key = encode_public_key(public_key_from_seed(other));
      challenge.node_signature = sign(other, digest, kLinkAuthContext);
    } else {
      challenge.node_key = encode_public_key(self->node_public);
      Array32 signed_digest = digest;
      // Flips one bit in a copy, so the node's signature fails while `digest` stays right for
      // checking the AuthReply.
      if (m == Misbehaviour::BadChallengeSignature) signed_digest[0] ^= 1;
      challenge.node_signature = sign(self->node_key, signed_digest, kLinkAuthContext);
    }
    if (co_await write(ws, encoded(challenge))) co_return;

    beast::flat_buffer buffer;
    auto [rec, rn] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)rn;
    if (rec) co_return;
    const auto* p = static_cast<const std::uint8_t*>(buffer.data().data());
    auto reply = decode_frame(ByteView(p, buffer.size()));
    // The serving loop reads into the same buffer, so it has to be emptied first.
    buffer.consume(buffer.size());
    std::string failure;
    if (!reply || !std::holds_alternative<frame::AuthReply>(*reply)) {
      failure = std::string("no AuthReply");
    } else {
      const auto& auth = std::get<frame::AuthReply>(*reply);
      auto key = decode_public_key(auth.signer_key);
      // Guards `expected_signer_key`. The first failed check gives the reason; with no expected
      // key set, a key that decodes and verifies is enough.
      std::lock_guard lock(self->mu);
      if (!key)
        failure = std::string("bad signer key");
      else if (self->expected_signer_key && *self->expected_signer_key != auth.signer_key)
        failure = std::string("not the expected signer");
      else if (!verify_signature(*key, auth.signer_signature, digest, kLinkAuthContext))
        failure = std::string("the AuthReply does not verify");
    }
    if (!failure.empty()) {
      {
        std::lock_guard lock(self->mu);
        self->failures.push_back(failure);
      }
      self->cv.notify_all();
      co_return;  // dropping the stream closes it
    }
    {
      std::lock_guard lock(self->mu);
      // Counted before RefuseSigner and NeverAccept take effect, so a test can see that the signer
      // did authenticate.
      ++self->verified_count;
    }
    if (m == Misbehaviour::RefuseSigner) co_return;
    if (m == Misbehaviour::NeverAccept) {
      co_await wait_closed(ws);
      co_return;
    }
    frame::RestoreBackup acceptance;
    {
      std::lock_guard lock(self->mu);
      // A backup set by the test wins over the newest one received; with neither, the frame goes
      // out with its default values.
      if (self->restore) {
        acceptance = {self->restore->generation, self->restore->sealed};
      } else if (!self->received_backups.empty()) {
        acceptance = {self->received_backups.back().generation, self->received_backups.back().sealed};
      }
    }
    if (co_await write(ws, encoded(acceptance))) co_return;

    // Serving: one writer at a time, driven from the test thread.
    auto outbox = std::make_shared<std::deque<std::pair<Bytes, bool>>>();
    // Beast allows one pending write per stream, so messages queue in `outbox` while this is set.
    // Neither needs a lock, since the posted sends and the write completions run on the strand.
    auto writing = std::make_shared<bool>(false);
    // The function holds itself through a weak pointer, because a shared one would form a cycle
    // that is never freed.
    auto pump = std::make_shared<std::function<void()>>();
    *pump = [ws, outbox, writing, weak = std::weak_ptr<std::function<void()>>(pump)] {
      if (*writing || outbox->empty()) return;
      *writing = true;
      // The completion handler shares ownership of the message, keeping its bytes alive until the
      // write is done.
      auto next = std::make_shared<std::pair<Bytes, bool>>(std::move(outbox->front()));
      outbox->pop_front();
      ws->text(next->second);
      ws->async_write(asio::buffer(next->first), [next, writing, weak](error_code, std::size_t) {
        *writing = false;
        if (auto again = weak.lock()) (*again)();
      });
    };
    std::uint64_t link = 0;
    {
      std::lock_guard lock(self->mu);
      // Links are numbered from 1 in order of acceptance, and the newest takes over the callbacks.
      link = ++self->accepted_count;
      self->serving_link = link;
      self->send_on_link = [self, outbox, pump](Bytes b, bool text) {
        // Posting lets the test thread call this without touching the stream itself; the call
        // returns before the message is written.
        asio::post(self->strand, [outbox, pump, b = std::move(b), text]() mutable {
          outbox->emplace_back(std::move(b), text);
          (*pump)();
        });
      };
      self->close_on_link = [self, ws] {
        asio::post(self->strand, [ws] { ws->async_close(websocket::close_code::normal, [ws](error_code) {}); });
      };
    }
    // Wakes wait_accepted(), whose condition needs both the count and the callback set above.
    self->cv.notify_all();
    switch (m) {
      case Misbehaviour::SecondChallenge:
        // The same Challenge again, with the nonce already used.
        self->send_on_link(encoded(challenge), false);
        break;
      case Misbehaviour::UnknownTagWhileServing:
        self->send_on_link(raw("\x08"), false);
        break;
      case Misbehaviour::TextWhileServing:
        self->send_on_link(raw("x"), true);
        break;
      case Misbehaviour::OversizeRequestBody:
        self->send_on_link(oversize_request(), false);
        break;
      default:
        break;
    }
    if (m == Misbehaviour::SilentWhileServing) {
      // Keep the connection but never read again: pings go unanswered.
      asio::steady_timer never(self->strand, asio::steady_timer::time_point::max());
      auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      co_return;
    }
    for (;;) {
      auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)n;
      // A close frame and a broken connection both end up here.
      if (ec) break;
      const auto* q = static_cast<const std::uint8_t*>(buffer.data().data());
      auto f = decode_frame(ByteView(q, buffer.size()));
      buffer.consume(buffer.size());
      // An undecodable message is skipped and the link goes on.
      if (!f) continue;
      // Released at the end of the round, before the next co_await.
      std::lock_guard lock(self->mu);
      if (auto* r = std::get_if<frame::Reply>(&*f)) self->replies[r->id] = r->body;
      if (auto* b = std::get_if<frame::Backup>(&*f)) self->received_backups.push_back({b->generation, b->sealed});
      self->cv.notify_all();
    }
    std::lock_guard lock(self->mu);
    // If link 1 breaks and link 2 is accepted before link 1's read fails, `serving_link` is 2 here
    // and link 2 keeps its callbacks.
    if (self->serving_link != link) co_return;
    self->send_on_link = nullptr;
    self->close_on_link = nullptr;
  }
};

StoreNode::StoreNode(StoreNodeOptions options)
    : io_(std::make_unique<asio::io_context>()), impl_(std::make_shared<Impl>(std::move(options), *io_)) {
  impl_->start();
}

// Stops the io thread before anything is freed. The join has to come before Impl goes, since
// destroying a joinable std::thread terminates the program, and it also means no handler is
// running when the context destroys the suspended coroutines.
StoreNode::~StoreNode() {
  asio::post(impl_->strand, [impl = impl_] {
    error_code ec;
    impl->acceptor.close(ec);
  });
  {
    std::lock_guard lock(impl_->mu);
    // Both callbacks own a reference to Impl, which in turn stores them; clearing them breaks that
    // cycle.
    impl_->send_on_link = nullptr;
    impl_->close_on_link = nullptr;
  }
  // Makes run() return without waiting for open connections to finish.
  impl_->io.stop();
  impl_->thread.join();
  // The suspended connections hold the node; they go with the context.
  impl_.reset();
  io_.reset();
}

std::uint16_t StoreNode::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string StoreNode::url() const {
  return (impl_->tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port()) + "/signer";
}

std::string StoreNode::node_id_hex() const { return to_hex(impl_->node_id); }

void StoreNode::expect_signer_key(Bytes wire) {
  std::lock_guard lock(impl_->mu);
  impl_->expected_signer_key = std::move(wire);
}
void StoreNode::set_misbehaviour(Misbehaviour m) {
  std::lock_guard lock(impl_->mu);
  impl_->misbehaviour = m;
}
void StoreNode::set_restore(std::optional<Backup> backup) {
  std::lock_guard lock(impl_->mu);
  impl_->restore = std::move(backup);
}
void StoreNode::set_bound_value(std::uint32_t value) {
  std::lock_guard lock(impl_->mu);
  impl_->bound_value = value;
}

// `count` is a total since the start, not a number of live links, and a link must also be up at
// the moment. To wait for a reconnect after the first link, ask for 2. Returns false on timeout.
bool StoreNode::wait_accepted(std::size_t count, std::chrono::seconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->accepted_count >= count && impl_->send_on_link; });
}
std::size_t StoreNode::accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted_count;
}
std::size_t StoreNode::verified() const {
  std::lock_guard lock(impl_->mu);
  return impl_->verified_count;
}
std::size_t StoreNode::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connection_count;
}
std::vector<std::string> StoreNode::auth_failures() const {
  std::lock_guard lock(impl_->mu);
  return impl_->failures;
}

// Copies the callbacks under the lock and calls them after releasing it. Without a link nothing is
// sent, yet an id is still returned, and waiting for it runs into the timeout.
std::uint64_t StoreNode::send_request(ByteView body) {
  std::unique_lock lock(impl_->mu);
  const std::uint64_t id = impl_->next_id++;
  auto send = impl_->send_on_link;
  // Read at send time, so CloseMidJob can be switched on while a link is already serving.
  const bool close_after = impl_->misbehaviour == Misbehaviour::CloseMidJob;
  auto close = impl_->close_on_link;
  lock.unlock();
  if (send) send(encoded(frame::Request{id, Bytes(body.begin(), body.end())}), false);
  // Posted after the request, so the strand takes up the request first.
  if (close_after && close) close();
  return id;
}

// Waits on the reply alone: a link that drops meanwhile does not cut the wait short.
Expected<Bytes, std::string> StoreNode::wait_reply(std::uint64_t id, std::chrono::seconds limit) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, limit, [&] { return impl_->replies.count(id) > 0; }))
    return Unexpected(std::string("no reply"));
  return impl_->replies[id];
}

// The check has its own scope because send_request() locks `mu` again, and a std::mutex cannot be
// locked twice by one thread.
Expected<Bytes, std::string> StoreNode::request(ByteView body, std::chrono::seconds limit) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->send_on_link) return Unexpected(std::string("no link"));
  }
  return wait_reply(send_request(body), limit);
}

// Unlike send_request(), fails at once without a link. The answer comes back as a Reply frame
// under the same id.
Expected<Bytes, std::string> StoreNode::approval(ByteView approval, ByteView signature, std::chrono::seconds limit) {
  std::unique_lock lock(impl_->mu);
  const std::uint64_t id = impl_->next_id++;
  auto send = impl_->send_on_link;
  lock.unlock();
  if (!send) return Unexpected(std::string("no link"));
  send(encoded(frame::ApprovalFrame{id, Bytes(approval.begin(), approval.end()),
                                    Bytes(signature.begin(), signature.end())}),
       false);
  return wait_reply(id, limit);
}

// Returns before the close has happened. The callbacks are cleared when the read loop sees the
// end, so wait_accepted() with the old count may still succeed for a moment.
void StoreNode::close_link() {
  std::function<void()> close;
  {
    std::lock_guard lock(impl_->mu);
    close = impl_->close_on_link;
  }
  if (close) close();
}

std::vector<Backup> StoreNode::backups() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received_backups;
}

// Counts the backups received over all links since the start, so a test waiting for a new one
// passes the earlier count plus one.
bool StoreNode::wait_backups(std::size_t count, std::chrono::seconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->received_backups.size() >= count; });
}

}  // namespace corvane::storenode
