#include "core/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace corvane {

void os_random(void* buf, std::size_t n) noexcept {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "fatal: the operating system's random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

}  // namespace corvane
