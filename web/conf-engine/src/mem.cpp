#include "conf_engine/mem.hpp"

#include "conf_engine/ring.hpp"

#if !defined(__wasm__)
#include <stdlib.h>
#endif

namespace corvane::conf {
namespace {
constexpr uint32_t kLive = 0xA110C8EDu;
constexpr uint32_t kFree = 0xF7EEB10Cu;
constexpr size_t kHeader = 16;  // keeps payloads 16-aligned
constexpr size_t kMinBlock = 32;
}  // namespace

void Heap::init(uintptr_t start, uintptr_t limit, Grow grow) {
  start_ = top_ = (start + 15) & ~uintptr_t{15};
  limit_ = limit;
  free_ = nullptr;
  grow_ = grow;
}

void* Heap::alloc(size_t n) {
  if (n == 0) n = 1;
  if (n > 0x7FFF0000u) return nullptr;
  size_t need = (n + kHeader + 15) & ~size_t{15};
  Block* b = nullptr;
  for (Block** link = &free_; *link != nullptr; link = &(*link)->next) {
    Block* f = *link;
    if (f->size < need) continue;
    if (f->size - need >= kMinBlock) {
      Block* rest = reinterpret_cast<Block*>(reinterpret_cast<uint8_t*>(f) + need);
      rest->size = static_cast<uint32_t>(f->size - need);
      rest->state = kFree;
      rest->next = f->next;
      *link = rest;
      f->size = static_cast<uint32_t>(need);
    } else {
      *link = f->next;
    }
    b = f;
    break;
  }
  if (b == nullptr) {
    if (limit_ - top_ < need && (grow_ == nullptr || !grow_(top_ + need, &limit_) || limit_ - top_ < need))
      return nullptr;
    b = reinterpret_cast<Block*>(top_);
    top_ += need;
    b->size = static_cast<uint32_t>(need);
  }
  b->state = kLive;
  b->len = n;
  return reinterpret_cast<uint8_t*>(b) + kHeader;
}

void Heap::drop_last_free_at_top() {
  Block* prev = nullptr;
  Block* last = free_;
  if (last == nullptr) return;
  while (last->next != nullptr) {
    prev = last;
    last = last->next;
  }
  if (reinterpret_cast<uintptr_t>(last) + last->size != top_) return;
  top_ = reinterpret_cast<uintptr_t>(last);
  if (prev != nullptr) {
    prev->next = nullptr;
  } else {
    free_ = nullptr;
  }
}

bool Heap::release(void* p, size_t n) {
  if (n == 0) n = 1;
  uintptr_t at = reinterpret_cast<uintptr_t>(p) - kHeader;
  if (p == nullptr || at < start_ || at >= top_ || (at & 15) != 0) return false;
  Block* b = reinterpret_cast<Block*>(at);
  if (b->state != kLive || b->len != n) return false;
  b->state = kFree;
  if (at + b->size == top_) {
    // The end of the carved region goes back to the untouched part.
    top_ = at;
    drop_last_free_at_top();
    return true;
  }
  Block* prev = nullptr;
  Block* next = free_;
  while (next != nullptr && next < b) {
    prev = next;
    next = next->next;
  }
  b->next = next;
  if (prev != nullptr) {
    prev->next = b;
  } else {
    free_ = b;
  }
  if (next != nullptr && at + b->size == reinterpret_cast<uintptr_t>(next)) {
    b->size += next->size;
    b->next = next->next;
  }
  if (prev != nullptr && reinterpret_cast<uintptr_t>(prev) + prev->size == at) {
    prev->size += b->size;
    prev->next = b->next;
  }
  return true;
}

size_t Heap::free_blocks() const {
  size_t n = 0;
  for (Block* b = free_; b != nullptr; b = b->next) ++n;
  return n;
}

void wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

#if defined(__wasm__)

extern "C" unsigned char __heap_base;

namespace {
Heap g_heap;
bool g_heap_ready = false;

// Sizes in 64 bits: the full 65,536 pages are 2^32 bytes, one past what a
// 32-bit address holds, so the heap stops 16 bytes short of the end.
uintptr_t usable_end(uint64_t pages) {
  uint64_t bytes = pages * 65536;
  return static_cast<uintptr_t>(bytes > 0xFFFFFFF0ull ? 0xFFFFFFF0ull : bytes);
}

bool grow_memory(uintptr_t need, uintptr_t* limit) {
  uint64_t have = __builtin_wasm_memory_size(0);
  uint64_t want = (uint64_t{need} + 65535) / 65536;
  if (want > have && __builtin_wasm_memory_grow(0, static_cast<size_t>(want - have)) == static_cast<size_t>(-1))
    return false;
  *limit = usable_end(__builtin_wasm_memory_size(0));
  return true;
}

Heap& heap() {
  if (!g_heap_ready) {
    g_heap.init(reinterpret_cast<uintptr_t>(&__heap_base), usable_end(__builtin_wasm_memory_size(0)), grow_memory);
    g_heap_ready = true;
  }
  return g_heap;
}
}  // namespace

void* mem_alloc(size_t n) {
  void* p = heap().alloc(n);
  if (p == nullptr) trap();
  return p;
}

void mem_free(void* p, size_t n) {
  if (!heap().release(p, n)) trap();
}

void trap() noexcept { __builtin_trap(); }

#else

void* mem_alloc(size_t n) {
  void* p = malloc(n == 0 ? 1 : n);
  if (p == nullptr) trap();
  return p;
}

void mem_free(void* p, size_t) { free(p); }

void trap() noexcept { abort(); }

#endif

}  // namespace corvane::conf
