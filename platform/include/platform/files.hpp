#pragma once
// File access for the page, limited to the files the user picked in an open
// or save dialog during this run: a page can never name a path by itself.
#include <filesystem>
#include <mutex>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/codec.hpp"
#include "core/expected.hpp"

namespace corvane::platform {

// Paths are compared in their resolved form (every symbolic link followed,
// "." and ".." applied by the file system), when a file is picked and again
// at every access, so a link in the spelling of a path never leads to a
// file the user did not pick.
class FsScope {
 public:
  enum class Access : std::uint8_t { Read = 1, Write = 2 };
  // A file picked in the open dialog may be read, one picked in the save
  // dialog may be written.
  void allow(const std::filesystem::path& picked, Access access);
  // The resolved path to open, when `path` names a file picked for `access`.
  std::optional<std::filesystem::path> resolve(const std::filesystem::path& path, Access access) const;
  bool allows(const std::filesystem::path& path, Access access) const { return resolve(path, access).has_value(); }

  // The path with every existing component resolved; a missing last part
  // (a file about to be saved) is kept as it is named.
  static std::optional<std::filesystem::path> canonical(const std::filesystem::path& p);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::uint8_t> picked_;  // resolved path -> access bits
};

class FsPlugin {
 public:
  explicit FsPlugin(FsScope& scope) : scope_(scope) {}
  // "plugin:fs|read_text_file" {path, options}: the file's bytes.
  Expected<Bytes, std::string> read_text_file(const nlohmann::json& args) const;
  // "plugin:fs|write_text_file": the text arrives as the raw body, the path
  // URL-encoded in the `path` header.
  Expected<void, std::string> write_text_file(const std::string& path_header, ByteView body) const;

  static constexpr std::uintmax_t kMaxReadBytes = 64u << 20;

 private:
  FsScope& scope_;
};

// Percent-decoding of a header value; refuses malformed escapes and NUL.
Expected<std::string, std::string> url_decode(std::string_view text);

}  // namespace corvane::platform
