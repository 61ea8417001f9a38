#pragma once
// The registry of running hosted-signer sessions: one lock over a map from
// the node identifier text, exactly as the page passed it, to the handle of
// that node's session.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::signer {

// Callbacks to run when something changes; each is run outside the lock.
class WakeList {
 public:
  using Id = std::uint64_t;
  Id add(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    const Id id = next_++;
    wakers_.emplace(id, std::move(wake));
    return id;
  }
  void remove(Id id) {
    std::lock_guard lock(mu_);
    wakers_.erase(id);
  }
  void wake_all() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lock(mu_);
      now.reserve(wakers_.size());
      for (auto& [id, w] : wakers_) now.push_back(w);
    }
    for (auto& w : now) w();
  }

 private:
  std::mutex mu_;
  Id next_ = 0;
  std::map<Id, std::function<void()>> wakers_;
};

// A single-value watch channel: the sender publishes, receivers read the
// latest value. Each publication counts as a change, even of an equal value;
// each side knows whether the other still exists.
template <class T>
class Watch {
  struct Shared {
    std::mutex mu;
    T value;
    std::uint64_t version = 0;
    std::size_t receivers = 0;
    bool sender_alive = true;
    WakeList wakers;
    std::mutex send_mu;
    std::function<void(const T&)> observer;
    explicit Shared(T v) : value(std::move(v)) {}
  };

 public:
  class Receiver;
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    ~Sender() { release(); }
    // False, and nothing stored, when no receiver is left; the observer
    // still sees the value.
    bool send(T v) {
      // Held across the store and the observer, so the observer sees every
      // value in the order sent, never two at once; readers do not wait on it.
      std::lock_guard sending(s_->send_mu);
      if (s_->observer) s_->observer(v);
      {
        std::lock_guard lock(s_->mu);
        if (s_->receivers == 0) return false;
        s_->value = std::move(v);
        ++s_->version;
      }
      s_->wakers.wake_all();
      return true;
    }
    // Called with every value sent from now on. A receiver sees only the
    // latest value when it looks; this sees each one, as a log must.
    void observe(std::function<void(const T&)> observer) {
      std::lock_guard sending(s_->send_mu);
      s_->observer = std::move(observer);
    }
    Receiver subscribe() const { return Receiver(s_); }

   private:
    void release() {
      if (!s_) return;
      {
        std::lock_guard lock(s_->mu);
        s_->sender_alive = false;
      }
      s_->wakers.wake_all();
      s_.reset();
    }
    std::shared_ptr<Shared> s_;
  };
  class Receiver {
   public:
    // A new receiver has seen the value the channel holds now.
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {
      std::lock_guard lock(s_->mu);
      ++s_->receivers;
      seen_ = s_->version;
    }
    Receiver(const Receiver& o) : Receiver(o.s_) {}
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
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
    // The current value, marked seen.
    T borrow_and_mark() {
      std::lock_guard lock(s_->mu);
      seen_ = s_->version;
      return s_->value;
    }
    // Runs `f` on the current value under the channel's lock, marking it seen.
    template <class F>
    auto with_marked(F&& f) {
      std::lock_guard lock(s_->mu);
      seen_ = s_->version;
      return f(static_cast<const T&>(s_->value));
    }
    bool has_changed() const {
      std::lock_guard lock(s_->mu);
      return s_->version != seen_;
    }
    bool sender_alive() const {
      std::lock_guard lock(s_->mu);
      return s_->sender_alive;
    }
    WakeList& wakers() const { return s_->wakers; }

   private:
    std::shared_ptr<Shared> s_;
    std::uint64_t seen_ = 0;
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

// {"state","error","retry_in_secs"} in this order, without white space,
// followed by "backup_error" while the signer's records go without a
// backup.
std::string signer_status_view(const SignerStatus& status,
                               const std::optional<std::string>& backup_error = std::nullopt);
std::string stopped_status_view();

class BackupHealth;

struct SessionHandle {
  Watch<bool>::Sender stop;
  Watch<SignerStatus>::Receiver status;
  std::shared_ptr<const BackupHealth> backup;  // the session's Signer's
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
