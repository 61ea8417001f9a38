#pragma once
// The key-value store plugin: JSON files in the application data directory,
// one per name. The vault lives in one of them, so a save never rewrites a
// file in place: it writes a private sibling, flushes it and renames it over.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/expected.hpp"
#include "platform/invoke.hpp"
#include "platform/resources.hpp"

namespace corvane::platform {

// Refuses anything but a plain file name (no separators, no dot names).
bool is_plain_file_name(const std::string& name) noexcept;

// Writes `data` to `path` atomically with mode 0600: temporary sibling,
// fsync, rename, fsync of the directory. Returns an error text on failure.
Expected<void, std::string> write_file_atomic(const std::filesystem::path& path, const std::string& data);

class StorePlugin {
 public:
  StorePlugin(std::filesystem::path data_dir, std::shared_ptr<ResourceTable> resources);

  // The commands, each taking the page's named arguments.
  PluginResult load(const Json& args);
  PluginResult get(const Json& args);
  PluginResult set(const Json& args);
  PluginResult remove(const Json& args);  // "plugin:store|delete"
  PluginResult save(const Json& args);

 private:
  class Store;
  Expected<std::shared_ptr<Store>, std::string> store_of(const Json& args) const;

  std::filesystem::path dir_;
  std::shared_ptr<ResourceTable> resources_;
  std::mutex mu_;
  // Two loads of one path share one store (weakly, so closing every handle frees it).
  std::unordered_map<std::string, std::weak_ptr<Store>> open_;
};

}  // namespace corvane::platform
