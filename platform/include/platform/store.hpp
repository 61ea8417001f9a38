#pragma once
// The key-value store plugin: JSON files in the application data directory,
// one per name. The vault lives in one of them, so a save never rewrites a
// file in place: it writes a private sibling, flushes it and renames it over.
#include <cstdint>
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

// A store's name: a plain file name short enough that its temporary sibling
// (".<name>.tmp-XXXXXX") is a valid file name too, and none of the names that
// other parts of the program keep in the data directory.
inline constexpr std::size_t kMaxStoreNameBytes = 255 - 12;
// The single-instance lock's file in the data directory.
inline constexpr char kInstanceLockName[] = "instance.lock";
Expected<void, std::string> check_store_name(const std::string& name);

// A store file larger than this is refused when it is loaded (and left on
// disk as it is) and never written.
inline constexpr std::uintmax_t kMaxStoreFileBytes = 32u << 20;

// Writes `data` to `path` atomically with mode 0600: temporary sibling,
// fsync, rename, fsync of the directory. Returns an error text on failure.
Expected<void, std::string> write_file_atomic(const std::filesystem::path& path, const std::string& data);

// Removes the temporary siblings that saves of `path` killed before their
// rename left behind; the store file itself and other files stay.
void remove_stale_temporaries(const std::filesystem::path& path);

// Creates the directory and every missing parent with mode 0700 (each one
// made private as it is made, never widened and narrowed after), and makes
// an existing directory of the user's private.
Expected<void, std::string> make_private_dir(const std::filesystem::path& path);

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
