#pragma once
// A hosted signer session: link attempt after link attempt with a back-off
// that doubles up to a minute, its status published for the screens and the
// log, until its stop flag is set or loses its sender.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "signer/link.hpp"
#include "signer/registry.hpp"
#include "signer/runtime.hpp"
#include "signer/signer.hpp"

namespace corvane::signer {

inline constexpr std::uint64_t kMaxBackoffSecs = 60;

// One Signer per records file: a new one of the same node waits until the
// earlier one is gone, and tells it to stop first.
class RecordsLeases : public std::enable_shared_from_this<RecordsLeases> {
 public:
  // Blocks until nobody else holds `key`. `evict` is set when a later start
  // of the same records wants them. The lease lasts while the handle lives.
  std::shared_ptr<void> acquire(const std::string& key, std::shared_ptr<Event> evict);

 private:
  struct Slot {
    bool held = false;
    std::uint64_t latest = 0;
    std::uint64_t holder = 0;
    std::shared_ptr<Event> evict;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Slot> slots_;
};

// Everything the start and its sessions run on; tests build their own.
struct SignerServices {
  Runtime* runtime = nullptr;
  std::shared_ptr<Timeline> timeline;
  LinkLimits limits;
  Clock clock;  // Unix seconds for approval expiry; default the real clock
  std::shared_ptr<RecordsLeases> leases = std::make_shared<RecordsLeases>();

  // The process-wide runtime with the steady clock.
  static std::shared_ptr<SignerServices> process_default();
};

// The text of a status in the log: "connecting", "connected",
// "retrying in {}s: {}" or "stopped".
std::string status_log_text(const SignerStatus& status);

struct SessionArgs {
  SessionSettings settings;
  SignerUrl url;
  std::shared_ptr<Signer> signer;
  Watch<bool>::Receiver stop;
  Watch<SignerStatus>::Sender status;
  std::shared_ptr<Event> evicted;  // a later start of the same records
};

Task<void> run_session(std::shared_ptr<SignerServices> services, std::shared_ptr<SessionArgs> args);

}  // namespace corvane::signer
