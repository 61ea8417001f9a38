#include "signer/runtime.hpp"

#include <algorithm>
#include <condition_variable>

#include <boost/asio/this_coro.hpp>

namespace corvane::signer {

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  blocking_.stop();
  blocking_.join();
}

Runtime& Runtime::shared() {
  // Sessions outlive every caller, so the runtime is never torn down.
  static Runtime* runtime = new Runtime(2, 8);
  return *runtime;
}

Task<void> wait_until(std::function<bool()> ready, std::vector<WakeList*> lists) {
  struct Waiter {
    asio::steady_timer timer;
    std::atomic<bool> woken{false};
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  };
  struct Registration {
    std::vector<std::pair<WakeList*, WakeList::Id>> ids;
    ~Registration() {
      for (auto& [list, id] : ids) list->remove(id);
    }
  };
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  while (!ready()) {
    auto waiter = std::make_shared<Waiter>(ex);
    Registration registration;
    std::weak_ptr<Waiter> weak = waiter;
    for (WakeList* list : lists)
      registration.ids.emplace_back(list, list->add([weak, ex] {
        if (auto w = weak.lock()) {
          w->woken.store(true);
          asio::post(ex, [w] { w->timer.cancel(); });
        }
      }));
    // The wake is posted to this task's strand, so one that comes after the
    // check below still finds the timer waiting.
    if (ready()) break;
    if (!waiter->woken.load()) co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Timeline::Duration SteadyTimeline::now() const {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

std::shared_ptr<void> SteadyTimeline::call_at(Duration at, std::function<void()> fire) {
  struct Armed {
    std::shared_ptr<asio::steady_timer> timer;
    ~Armed() {
      auto t = timer;
      asio::post(t->get_executor(), [t] { t->cancel(); });
    }
  };
  auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(io_));
  timer->expires_at(asio::steady_timer::time_point(std::chrono::duration_cast<asio::steady_timer::duration>(at)));
  asio::post(timer->get_executor(), [timer, fire = std::move(fire)]() mutable {
    timer->async_wait([timer, fire = std::move(fire)](const boost::system::error_code& ec) {
      if (!ec) fire();
    });
  });
  return std::shared_ptr<Armed>(new Armed{timer});
}

Timeline::Duration ManualTimeline::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::shared_ptr<void> ManualTimeline::call_at(Duration at, std::function<void()> fire) {
  auto entry = std::make_shared<Entry>(Entry{at, std::move(fire)});
  bool due = false;
  {
    std::lock_guard lock(mu_);
    if (at <= now_) {
      due = true;
      entry->done = true;
    } else {
      entries_.push_back(entry);
    }
  }
  if (due) entry->fire();
  return entry;
}

void ManualTimeline::advance(Duration by) {
  std::vector<std::shared_ptr<Entry>> due;
  {
    std::lock_guard lock(mu_);
    now_ += by;
    std::vector<std::weak_ptr<Entry>> keep;
    for (auto& weak : entries_) {
      auto e = weak.lock();
      if (!e || e->done) continue;
      if (e->at <= now_) {
        e->done = true;
        due.push_back(e);
      } else {
        keep.push_back(weak);
      }
    }
    entries_ = std::move(keep);
  }
  for (auto& e : due) e->fire();
}

std::vector<Timeline::Duration> ManualTimeline::pending() const {
  std::lock_guard lock(mu_);
  std::vector<Duration> out;
  for (auto& weak : entries_)
    if (auto e = weak.lock(); e && !e->done) out.push_back(e->at - now_);
  return out;
}

bool ManualTimeline::wait_for_pending(std::size_t n, Duration length, std::chrono::seconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto p = pending();
    if (static_cast<std::size_t>(std::count(p.begin(), p.end(), length)) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

Task<bool> sleep_unless(Timeline& timeline, Timeline::Duration length, std::function<bool()> stop,
                        std::vector<WakeList*> lists) {
  auto done = std::make_shared<Event>();
  auto armed = timeline.call_at(timeline.now() + length, [done] { done->set(); });
  lists.push_back(&done->wakers());
  co_await wait_until([&] { return done->is_set() || stop(); }, std::move(lists));
  co_return !stop();
}

}  // namespace corvane::signer
