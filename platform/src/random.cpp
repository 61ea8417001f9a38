#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace corvane::platform {

Expected<void, std::string> os_random(void* buffer, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = getrandom(p + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(std::string(std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace corvane::platform
