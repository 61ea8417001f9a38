#pragma once
// The asynchronous runtime of the hosted signer: coroutine tasks on a few
// worker threads, a pool for blocking work (signing, saving), waits that wake
// on any of several change lists, and a clock that tests can drive by hand.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "signer/registry.hpp"

namespace corvane::signer {

namespace asio = boost::asio;
template <class T>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  Runtime(std::size_t workers, std::size_t blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, started on first use and never stopped.
  static Runtime& shared();

  asio::io_context& io() noexcept { return io_; }
  // A strand of its own for each task that owns state.
  asio::strand<asio::io_context::executor_type> strand() { return asio::make_strand(io_); }
  asio::thread_pool& blocking() noexcept { return blocking_; }

  // Starts a task that nobody awaits.
  template <class F>
  void spawn(F&& make_task) {
    asio::co_spawn(strand(), std::forward<F>(make_task), asio::detached);
  }
  // Hands a job to the blocking pool; nobody waits for it.
  template <class F>
  void run_job(F&& job) {
    asio::post(blocking_, std::forward<F>(job));
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

// A list of wake lists built without an initializer list, which GCC 12
// mishandles inside coroutines.
template <class... L>
std::vector<WakeList*> wake_lists(L*... lists) {
  std::vector<WakeList*> v;
  v.reserve(sizeof...(lists));
  (v.push_back(lists), ...);
  return v;
}

// Waits until `ready()` holds, re-checking whenever one of `lists` wakes.
// The calling task must run on a strand: the wake is posted to it.
Task<void> wait_until(std::function<bool()> ready, std::vector<WakeList*> lists);

// A flag with a wake list, for one-shot events between tasks and threads.
class Event {
 public:
  void set() {
    flag_.store(true);
    wakers_.wake_all();
  }
  bool is_set() const { return flag_.load(); }
  WakeList& wakers() { return wakers_; }

 private:
  std::atomic<bool> flag_{false};
  WakeList wakers_;
};

// Monotonic time as the session and the link see it.
class Timeline {
 public:
  using Duration = std::chrono::milliseconds;
  virtual ~Timeline() = default;
  virtual Duration now() const = 0;
  // Calls `fire` once `at` has come, unless the returned handle is released
  // first. `fire` may run on any thread.
  virtual std::shared_ptr<void> call_at(Duration at, std::function<void()> fire) = 0;
};

// The steady clock, with timers on the runtime.
class SteadyTimeline final : public Timeline {
 public:
  explicit SteadyTimeline(asio::io_context& io) : io_(io) {}
  Duration now() const override;
  std::shared_ptr<void> call_at(Duration at, std::function<void()> fire) override;

 private:
  asio::io_context& io_;
};

// Time that moves only when told: tests see every wait and end it at will.
class ManualTimeline final : public Timeline {
 public:
  Duration now() const override;
  std::shared_ptr<void> call_at(Duration at, std::function<void()> fire) override;
  void advance(Duration by);
  // The lengths of the waits still pending, measured from now.
  std::vector<Duration> pending() const;
  // Blocks the calling (test) thread until `n` waits of length `length` are
  // pending, or `limit` of real time has passed.
  bool wait_for_pending(std::size_t n, Duration length, std::chrono::seconds limit = std::chrono::seconds(20)) const;

 private:
  struct Entry {
    Duration at;
    std::function<void()> fire;
    bool done = false;
  };
  mutable std::mutex mu_;
  Duration now_{0};
  std::vector<std::weak_ptr<Entry>> entries_;
};

// Waits `length` on the timeline, or less when `stop()` holds first, re-checked
// whenever one of `lists` wakes. True when the time ran out.
Task<bool> sleep_unless(Timeline& timeline, Timeline::Duration length, std::function<bool()> stop,
                        std::vector<WakeList*> lists);

}  // namespace corvane::signer
