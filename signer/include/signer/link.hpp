#pragma once
// One attempt of the signer link: connect to the store node over WebSocket
// (TLS for wss, plain TCP only to the local host), make the node prove it
// holds the paired node's key, prove the signer's identity in return, wait
// for the node to accept, then serve its requests and approvals on the
// blocking pool while a writer sends their answers.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "signer/registry.hpp"
#include "signer/runtime.hpp"
#include "signer/signer.hpp"

namespace corvane::signer {

// The signer URL, parsed once: the start's check and the connection use the
// same host and port.
struct SignerUrl {
  bool scheme_ok = false;  // "wss://" or "ws://", written in lower case
  bool tls = false;
  std::string host;         // as connected to (no brackets, no user information)
  std::string port;         // decimal; the scheme's default when none is written
  std::string host_header;  // host and port as the URL writes them
  std::string target;       // path and query, "/" when empty
  std::string error;        // why the URL cannot be connected to, if it cannot
};

SignerUrl parse_signer_url(std::string_view url);
// "wss://" anything, or "ws://" with the host exactly 127.0.0.1 or localhost.
bool signer_url_allowed(const SignerUrl& url);

// The URL without user information, query or fragment, for the log.
std::string redact_url(std::string_view url);

struct LinkLimits {
  // Resolution, TCP, TLS and the opening handshake together.
  Timeline::Duration connect_timeout = std::chrono::seconds(30);
  Timeline::Duration challenge_wait = std::chrono::seconds(15);
  Timeline::Duration accept_wait = std::chrono::seconds(15);
  // While serving: a ping after this much silence, and the link given up
  // when nothing at all has come for the idle limit.
  Timeline::Duration ping_interval = std::chrono::seconds(20);
  Timeline::Duration idle_limit = std::chrono::seconds(60);
  // The link stops reading while either is reached.
  std::size_t max_jobs = 64;
  std::size_t max_queued_bytes = 32u << 20;
  std::size_t max_message_bytes = 64u << 20;
};

struct LinkOutcome {
  bool closed = false;  // the node ended a served link cleanly
  std::string error;    // else why the attempt failed
};

// What a running attempt shares with its session.
class LinkAttempt {
 public:
  explicit LinkAttempt(Watch<SignerStatus>::Sender* status) : status_(status) {}

  // Ends the attempt where it stands: before serving the connection is
  // closed; while serving, reading stops and the writer sends what running
  // jobs still queue, then closes. After this the attempt publishes nothing.
  void abandon();
  bool abandoned() const;

  Event& finished() { return finished_; }
  LinkOutcome outcome() const;

  // Used by the link itself.
  bool publish_connected();
  void set_abandon_hooks(std::function<void()> before_serving, std::function<void()> while_serving);
  void finish(LinkOutcome outcome);
  WakeList& wakers() { return wakers_; }

 private:
  mutable std::mutex mu_;
  Watch<SignerStatus>::Sender* status_;
  bool abandoned_ = false;
  bool serving_ = false;
  std::function<void()> close_before_serving_;
  std::function<void()> stop_serving_;
  LinkOutcome outcome_;
  Event finished_;
  WakeList wakers_;
};

struct LinkContext {
  Runtime* runtime = nullptr;
  Timeline* timeline = nullptr;
  LinkLimits limits;
};

// Starts one attempt as a task of its own. `status` must stay valid until
// the attempt has finished or been abandoned.
std::shared_ptr<LinkAttempt> start_link(const LinkContext& context, const SessionSettings& settings,
                                        const SignerUrl& url, std::shared_ptr<Signer> signer,
                                        Watch<SignerStatus>::Sender* status);

// The identity key of the seed, or its refusal as display text.
Expected<SigningKey, std::string> link_error_text(DecodeResult<SigningKey> key);

}  // namespace corvane::signer
