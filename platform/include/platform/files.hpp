#pragma once
// File access for the page, limited to the files the user picked in an open
// or save dialog during this run: a page can never name a path by itself.
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/codec.hpp"
#include "core/expected.hpp"

namespace corvane::platform {

class FsScope {
 public:
  void allow(const std::filesystem::path& picked);
  bool allows(const std::filesystem::path& path) const;

 private:
  static std::string key(const std::filesystem::path& p);
  mutable std::mutex mu_;
  std::set<std::string> picked_;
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
