#pragma once
// The registry of running hosted-signer sessions: one lock over a map from
// the node identifier text, exactly as the page passed it, to the handle of
// that node's session.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace corvane::signer {

// A single-value watch channel: the sender publishes, receivers read the
// latest value. Each side knows whether the other still exists.
template <class T>
class Watch {
  struct Shared {
    std::mutex mu;
    T value;
    std::size_t receivers = 0;
    bool sender_alive = true;
    explicit Shared(T v) : value(std::move(v)) {}
  };

 public:
  class Receiver;
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    Sender(const Sender&) = delete;
    ~Sender() {
      if (s_) {
        std::lock_guard lock(s_->mu);
        s_->sender_alive = false;
      }
    }
    // False, and nothing stored, when no receiver is left.
    bool send(T v) {
      std::lock_guard lock(s_->mu);
      if (s_->receivers == 0) return false;
      s_->value = std::move(v);
      return true;
    }
    Receiver subscribe() const { return Receiver(s_); }

   private:
    std::shared_ptr<Shared> s_;
  };
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {
      std::lock_guard lock(s_->mu);
      ++s_->receivers;
    }
    Receiver(const Receiver& o) : Receiver(o.s_) {}
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (s_) {
        std::lock_guard lock(s_->mu);
        --s_->receivers;
      }
    }
    // The current value, without waiting and without marking it seen.
    T borrow() const {
      std::lock_guard lock(s_->mu);
      return s_->value;
    }
    bool sender_alive() const {
      std::lock_guard lock(s_->mu);
      return s_->sender_alive;
    }

   private:
    std::shared_ptr<Shared> s_;
  };

  static std::pair<Sender, Receiver> channel(T initial) {
    auto s = std::make_shared<Shared>(std::move(initial));
    Receiver r(s);
    return {Sender(s), std::move(r)};
  }
};

struct StatusConnecting {};
struct StatusConnected {};
struct StatusRetrying {
  std::string error;
  std::uint64_t retry_in_secs = 0;
};
struct StatusStopped {};
using SignerStatus = std::variant<StatusConnecting, StatusConnected, StatusRetrying, StatusStopped>;

// {"state","error","retry_in_secs"} in this order, without white space.
std::string signer_status_view(const SignerStatus& status);
std::string stopped_status_view();

struct SessionHandle {
  Watch<bool>::Sender stop;
  Watch<SignerStatus>::Receiver status;
};

class Signers {
 public:
  // The view of the node's session; "stopped" for a node without one.
  std::string status(const std::string& node_id) const;
  // Removes the node's entry, telling its session to stop.
  void stop(const std::string& node_id);
  // Puts a new session in place of any earlier one of the same node, which
  // is told to stop.
  void replace(const std::string& node_id, SessionHandle handle);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, SessionHandle> sessions_;
};

}  // namespace corvane::signer
