#pragma once
// Wiping that the optimiser cannot drop. Freestanding: no libc needed, so the
// confidential engine's wasm build can share it.
#include <stddef.h>

namespace corvane {

inline void secure_wipe(void* p, size_t n) noexcept {
  volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
  while (n--) *b++ = 0;
#if defined(__GNUC__) || defined(__clang__)
  __asm__ __volatile__("" : : "r"(p) : "memory");
#endif
}

// Wipes an object's bytes when it leaves scope.
template <class T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& obj) noexcept : obj_(obj) {}
  ~WipeOnExit() { secure_wipe(&obj_, sizeof(T)); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  T& obj_;
};

}  // namespace corvane
