// The sampler's fresh randomness, straight from the kernel.
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "fndsa_internal.hpp"

namespace corvane::fndsa::detail {

void os_random(void* out, std::size_t len) noexcept {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    const ssize_t r = getrandom(p, len, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Signing must not go on without randomness.
      std::abort();
    }
    p += r;
    len -= static_cast<std::size_t>(r);
  }
}

}  // namespace corvane::fndsa::detail
