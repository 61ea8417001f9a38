#include "platform/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

namespace corvane::platform {
namespace fs = std::filesystem;

namespace {

Unexpected<std::string> fail(std::string text) { return Unexpected(std::move(text)); }

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

bool is_plain_file_name(const std::string& name) noexcept {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

Expected<void, std::string> check_store_name(const std::string& name) {
  if (!is_plain_file_name(name)) return fail("store path must be a plain file name: " + name);
  if (name.size() > kMaxStoreNameBytes)
    return fail("store name is too long: at most " + std::to_string(kMaxStoreNameBytes) + " bytes");
  // The hosted signer's folder and log, and the web view's own storage.
  for (const char* reserved : {"hosted-signer", "hosted-signer.log", "webview", kInstanceLockName})
    if (name == reserved) return fail("store name is reserved: " + name);
  return {};
}

Expected<void, std::string> make_private_dir(const fs::path& path) {
  if (path.empty() || !path.is_absolute()) return fail("cannot create data directory: not an absolute path");
  fs::path prefix;
  for (const auto& part : path.lexically_normal()) {
    prefix /= part;
    if (part == prefix.root_path() || part.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text("cannot create data directory"));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(errno_text("cannot create data directory"));
  // A link the user put there is theirs to keep; a directory of theirs is made private.
  if (S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
    return fail(errno_text("cannot make the data directory private"));
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return fail("cannot create data directory: not a directory");
  return {};
}

namespace {

// A save's temporary sibling: "." + name + ".tmp-" + the six characters mkstemp picks.
constexpr std::string_view kTempMark = ".tmp-";
constexpr std::size_t kTempSuffixBytes = 6;

std::string temp_prefix(const std::string& name) { return "." + name + std::string(kTempMark); }

}  // namespace

Expected<void, std::string> write_file_atomic(const fs::path& path, const std::string& data) {
  fs::path dir = path.parent_path();
  std::string tmpl = (dir / (temp_prefix(path.filename().string()) + std::string(kTempSuffixBytes, 'X'))).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail(errno_text("cannot create temporary file"));
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, data.data(), data.size()) && ::fsync(fd) == 0;
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok || ::rename(tmpl.c_str(), path.c_str()) != 0) {
    if (ok) saved = errno;
    ::unlink(tmpl.c_str());
    errno = saved;
    return fail(errno_text("cannot write store file"));
  }
  // The rename is durable only once the directory entry is on disk too.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

void remove_stale_temporaries(const fs::path& path) {
  const std::string prefix = temp_prefix(path.filename().string());
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.size() == prefix.size() + kTempSuffixBytes && entry.compare(0, prefix.size(), prefix) == 0 &&
        it->symlink_status(ec).type() == fs::file_type::regular)
      fs::remove(it->path(), ec);
  }
}

namespace {

// The file's text, nothing when there is no file. Its size is known before
// anything is read, so an oversized file costs no time; what is not a
// plain file (a pipe would never end) is refused.
Expected<std::optional<std::string>, std::string> read_store_file(const fs::path& path, const std::string& name) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(errno_text(("cannot read store file " + name).c_str()));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("store file " + name + " is not a regular file; it was left untouched");
  }
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxStoreFileBytes) {
    ::close(fd);
    return fail("store file " + name + " is larger than " + std::to_string(kMaxStoreFileBytes) +
                " bytes; it was left untouched");
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      errno = e;
      return fail(errno_text(("cannot read store file " + name).c_str()));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxStoreFileBytes) {
      ::close(fd);
      return fail("store file " + name + " is larger than " + std::to_string(kMaxStoreFileBytes) +
                  " bytes; it was left untouched");
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

}  // namespace

class StorePlugin::Store : public Resource {
 public:
  Store(fs::path path, Json values) : path_(std::move(path)), values_(std::move(values)) {}

  Json get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return Json::array({nullptr, false});
    return Json::array({*it, true});
  }

  void set(const std::string& key, Json value) {
    std::lock_guard lock(mu_);
    values_[key] = std::move(value);
  }

  void remove(const std::string& key) {
    std::lock_guard lock(mu_);
    values_.erase(key);
  }

  Expected<void, std::string> save() {
    std::string text;
    {
      std::lock_guard lock(mu_);
      // Compact: indentation would grow with the square of a value's depth.
      text = values_.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    if (text.size() > kMaxStoreFileBytes)
      return fail("store " + path_.filename().string() + " would be larger than " + std::to_string(kMaxStoreFileBytes) +
                  " bytes; it was not saved");
    std::lock_guard lock(save_mu_);
    return write_file_atomic(path_, text);
  }

 private:
  fs::path path_;
  std::mutex mu_;
  std::mutex save_mu_;  // keeps saves in order
  Json values_;
};

StorePlugin::StorePlugin(fs::path data_dir, std::shared_ptr<ResourceTable> resources)
    : dir_(std::move(data_dir)), resources_(std::move(resources)) {}

PluginResult StorePlugin::load(const Json& args) {
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string())
    return fail("invalid args: path must be a string");
  std::string name = args["path"].get<std::string>();
  CORVANE_CHECK(check_store_name(name));

  std::lock_guard lock(mu_);
  std::shared_ptr<Store> store = open_[name].lock();
  if (!store) {
    CORVANE_CHECK(make_private_dir(dir_));
    fs::path path = dir_ / name;
    Json values = Json::object();
    if (args.contains("options") && args["options"].is_object() && args["options"].contains("defaults") &&
        args["options"]["defaults"].is_object())
      values = args["options"]["defaults"];
    // A save killed before its rename left its temporary sibling behind; no
    // save of this store runs now (the store is not open, and the folder's
    // lock keeps other instances out), so every one of them is stale.
    remove_stale_temporaries(path);
    CORVANE_TRY(auto text, read_store_file(path, name));
    if (text) {
      // A damaged file is refused rather than replaced: it may hold the vault.
      if (!json_depth_within(*text)) return fail("store file " + name + " is nested too deep; it was left untouched");
      Json parsed = Json::parse(*text, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object())
        return fail("store file " + name + " is not a JSON object; it was left untouched");
      values = std::move(parsed);
    }
    store = std::make_shared<Store>(path, std::move(values));
    open_[name] = store;
  }
  return Json(resources_->add(store));
}

Expected<std::shared_ptr<StorePlugin::Store>, std::string> StorePlugin::store_of(const Json& args) const {
  CORVANE_TRY(std::uint32_t rid, rid_arg(args));
  auto store = resources_->get<Store>(rid);
  if (!store) return fail("resource id " + std::to_string(rid) + " is invalid");
  return store;
}

namespace {
Expected<std::string, std::string> key_of(const Json& args) {
  if (!args.contains("key") || !args["key"].is_string()) return fail("invalid args: key must be a string");
  return args["key"].get<std::string>();
}
}  // namespace

PluginResult StorePlugin::get(const Json& args) {
  CORVANE_TRY(auto store, store_of(args));
  CORVANE_TRY(auto key, key_of(args));
  return store->get(key);
}

PluginResult StorePlugin::set(const Json& args) {
  CORVANE_TRY(auto store, store_of(args));
  CORVANE_TRY(auto key, key_of(args));
  store->set(key, args.contains("value") ? args["value"] : Json(nullptr));
  return Json(nullptr);
}

PluginResult StorePlugin::remove(const Json& args) {
  CORVANE_TRY(auto store, store_of(args));
  CORVANE_TRY(auto key, key_of(args));
  store->remove(key);
  return Json(nullptr);
}

PluginResult StorePlugin::save(const Json& args) {
  CORVANE_TRY(auto store, store_of(args));
  CORVANE_CHECK(store->save());
  return Json(nullptr);
}

}  // namespace corvane::platform
