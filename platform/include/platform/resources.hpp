#pragma once
// Numbered handles the page holds for native objects (open stores, HTTP
// requests and response bodies). One table serves every plugin, so
// "plugin:resources|close" can drop any of them.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/expected.hpp"

namespace corvane::platform {

struct Resource {
  virtual ~Resource() = default;
  // Called when the page closes the handle; releases what the object holds.
  virtual void close() {}
};

class ResourceTable {
 public:
  std::uint32_t add(std::shared_ptr<Resource> r) {
    std::lock_guard lock(mu_);
    std::uint32_t rid = next_++;
    items_.emplace(rid, std::move(r));
    return rid;
  }

  template <class T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    std::lock_guard lock(mu_);
    auto it = items_.find(rid);
    return it == items_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
  }

  // Removes the handle; false when there was none.
  bool close(std::uint32_t rid) {
    std::shared_ptr<Resource> r;
    {
      std::lock_guard lock(mu_);
      auto it = items_.find(rid);
      if (it == items_.end()) return false;
      r = std::move(it->second);
      items_.erase(it);
    }
    r->close();
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::uint32_t, std::shared_ptr<Resource>> items_;
  std::uint32_t next_ = 1;
};

// The `rid` argument of a command: a whole number naming a handle.
inline Expected<std::uint32_t, std::string> rid_arg(const nlohmann::json& args) {
  if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_integer() ||
      args["rid"].get<std::int64_t>() < 0 || args["rid"].get<std::int64_t>() > UINT32_MAX)
    return Unexpected(std::string("invalid args: rid must be a resource id"));
  return static_cast<std::uint32_t>(args["rid"].get<std::int64_t>());
}

}  // namespace corvane::platform
