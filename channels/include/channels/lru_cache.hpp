#pragma once
// A least-recently-used map of bounded size. Not thread-safe: its owner holds
// a lock around every call. Evicted and replaced values are destroyed in
// place, so a value type that wipes itself on destruction leaves no copy.
#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>

namespace corvane::detail {

template <class K, class V>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // The value under k, marked as most recently used; null when absent.
  const V* find(const K& k) {
    auto it = index_.find(k);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // Stores v under k as the most recently used entry, dropping the least
  // recently used one when the cache is full.
  const V& insert(const K& k, V v) {
    if (auto it = index_.find(k); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    if (order_.size() >= capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(k, std::move(v));
    index_.emplace(k, order_.begin());
    return order_.front().second;
  }

  bool contains(const K& k) const { return index_.count(k) != 0; }
  std::size_t size() const noexcept { return order_.size(); }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  using Entries = std::list<std::pair<K, V>>;
  std::size_t capacity_;
  Entries order_;  // most recently used first
  std::unordered_map<K, typename Entries::iterator> index_;
};

}  // namespace corvane::detail
