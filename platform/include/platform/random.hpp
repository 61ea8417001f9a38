#pragma once
// The operating system's random source.
#include <cstddef>
#include <string>

#include "core/expected.hpp"

namespace corvane::platform {

// Fills the buffer from getrandom(2), repeating short reads and reads
// interrupted by a signal until every byte has arrived. The error is the
// system's description of the failure.
Expected<void, std::string> os_random(void* buffer, std::size_t size);

}  // namespace corvane::platform
