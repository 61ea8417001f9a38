#include "dispatch.hpp"

#include <atomic>

namespace corvane::dispatch {
namespace {
std::atomic<bool> g_portable{false};
}

void force_portable(bool on) noexcept { g_portable.store(on, std::memory_order_relaxed); }
bool portable_forced() noexcept { return g_portable.load(std::memory_order_relaxed); }

}  // namespace corvane::dispatch
