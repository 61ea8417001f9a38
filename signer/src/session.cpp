#include "signer/session.hpp"

#include <algorithm>

namespace corvane::signer {

std::shared_ptr<void> RecordsLeases::acquire(const std::string& key, std::shared_ptr<Event> evict) {
  struct Lease {
    std::shared_ptr<RecordsLeases> owner;
    std::string key;
    ~Lease() {
      {
        std::lock_guard lock(owner->mu_);
        auto& slot = owner->slots_[key];
        slot.held = false;
        slot.evict.reset();
      }
      owner->cv_.notify_all();
    }
  };
  std::unique_lock lock(mu_);
  Slot& slot = slots_[key];
  const std::uint64_t ticket = ++slot.latest;
  while (slot.held) {
    if (slot.evict) slot.evict->set();
    cv_.wait(lock);
  }
  slot.held = true;
  slot.holder = ticket;
  slot.evict = evict;
  // A later start is already waiting: this one gives way at once.
  if (slot.latest != ticket) evict->set();
  lock.unlock();
  return std::shared_ptr<Lease>(new Lease{shared_from_this(), key});
}

std::shared_ptr<SignerServices> SignerServices::process_default() {
  static std::shared_ptr<SignerServices> services = [] {
    auto s = std::make_shared<SignerServices>();
    s->runtime = &Runtime::shared();
    s->timeline = std::make_shared<SteadyTimeline>(s->runtime->io());
    s->clock = system_unix_seconds;
    return s;
  }();
  return services;
}

std::string status_log_text(const SignerStatus& status) {
  struct V {
    std::string operator()(const StatusConnecting&) const { return "connecting"; }
    std::string operator()(const StatusConnected&) const { return "connected"; }
    std::string operator()(const StatusRetrying& r) const {
      return "retrying in " + std::to_string(r.retry_in_secs) + "s: " + r.error;
    }
    std::string operator()(const StatusStopped&) const { return "stopped"; }
  };
  return std::visit(V{}, status);
}

Task<void> run_session(std::shared_ptr<SignerServices> services, std::shared_ptr<SessionArgs> args) {
  Timeline& timeline = *services->timeline;
  LinkContext link_context{services->runtime, services->timeline.get(), services->limits};
  auto& stop = args->stop;
  auto stopped = [&] { return stop.has_changed() || !stop.sender_alive() || args->evicted->is_set(); };
  std::vector<WakeList*> stop_lists = wake_lists(&stop.wakers(), &args->evicted->wakers());

  std::uint64_t backoff = 1;
  for (;;) {
    if (stop.borrow() || stopped()) break;
    args->status.send(StatusConnecting{});
    auto attempt = start_link(link_context, args->settings, args->url, args->signer, &args->status);
    std::vector<WakeList*> lists = stop_lists;
    lists.push_back(&attempt->finished().wakers());
    co_await wait_until([&] { return stopped() || attempt->finished().is_set(); }, lists);
    // The attempt publishes nothing once abandoned, so Stopped stays last.
    attempt->abandon();
    if (stopped()) break;
    const LinkOutcome outcome = attempt->outcome();
    attempt.reset();
    if (outcome.closed) {
      backoff = 1;
      args->status.send(StatusRetrying{"the node closed the link", 1});
    } else {
      args->status.send(StatusRetrying{outcome.error, backoff});
    }
    const bool waited = co_await sleep_unless(timeline, std::chrono::seconds(backoff), stopped, stop_lists);
    if (!waited) break;
    backoff = std::min(backoff * 2, kMaxBackoffSecs);
  }
  args->status.send(StatusStopped{});
  // Releasing the arguments releases the status sender and this session's
  // share of the Signer.
  args.reset();
}

}  // namespace corvane::signer
