#include "dispatch.hpp"

#include <atomic>

namespace corvane::dispatch {
namespace {
std::atomic<Limit> g_limit{Limit::none};
}

void set_limit(Limit l) noexcept { g_limit.store(l, std::memory_order_relaxed); }
Limit limit() noexcept { return g_limit.load(std::memory_order_relaxed); }

}  // namespace corvane::dispatch
