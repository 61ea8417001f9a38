#pragma once
// Memory for the engine. In the wasm module it comes from the module's own
// heap over its linear memory; natively from the C library (so sanitizers see
// every block).
#include <stddef.h>
#include <stdint.h>

namespace corvane::conf {

// max(n, 1) bytes, 8-aligned; traps when memory runs out.
void* mem_alloc(size_t n);
// Releases a block from mem_alloc, given the same n; traps on a block that
// was not handed out with that size.
void mem_free(void* p, size_t n);
// Zero-fills memory in a way the optimiser keeps.
void wipe(void* p, size_t n);

// First-fit heap with an address-ordered free list that merges neighbours.
// The region is [start, limit); `grow` may raise the limit.
class Heap {
 public:
  using Grow = bool (*)(uintptr_t need, uintptr_t* limit);
  void init(uintptr_t start, uintptr_t limit, Grow grow);
  void* alloc(size_t n);            // nullptr when memory runs out
  bool release(void* p, size_t n);  // false for a block not live with that size
  uintptr_t top() const { return top_; }
  size_t free_blocks() const;

 private:
  struct Block {
    uint32_t size;  // whole block, header included
    uint32_t state;
    union {
      Block* next;   // free blocks
      uint64_t len;  // live blocks: the length asked for
    };
  };
  void drop_last_free_at_top();
  uintptr_t start_ = 0, top_ = 0, limit_ = 0;
  Block* free_ = nullptr;
  Grow grow_ = nullptr;
};

// Owns n elements' worth of memory of type T (plain data only); wiped and
// released on destruction.
template <class T>
class Buffer {
 public:
  explicit Buffer(size_t n) : p_(static_cast<T*>(mem_alloc(n * sizeof(T)))), n_(n) {}
  ~Buffer() {
    wipe(p_, n_ * sizeof(T));
    mem_free(p_, n_ * sizeof(T));
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  T* get() const { return p_; }
  T& operator[](size_t i) const { return p_[i]; }
  size_t size() const { return n_; }

 private:
  T* p_;
  size_t n_;
};

}  // namespace corvane::conf
