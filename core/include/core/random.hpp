#pragma once
// The operating system's random source. There is no failure result: a caller
// that needs randomness must never go on without it, so a source that cannot
// deliver stops the process.
#include <cstddef>

namespace corvane {

// Fills buf with n bytes from getrandom(2), retrying interrupted calls.
void os_random(void* buf, std::size_t n) noexcept;

}  // namespace corvane
