#include "platform/files.hpp"

#include <fstream>
#include <sstream>

namespace corvane::platform {
namespace fs = std::filesystem;

namespace {
Unexpected<std::string> fail(std::string text) { return Unexpected(std::move(text)); }
}  // namespace

std::string FsScope::key(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal().string();
}

void FsScope::allow(const fs::path& picked) {
  std::lock_guard lock(mu_);
  picked_.insert(key(picked));
}

bool FsScope::allows(const fs::path& path) const {
  if (path.empty() || !path.is_absolute()) return false;
  std::lock_guard lock(mu_);
  return picked_.count(key(path)) > 0;
}

Expected<std::string, std::string> url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return fail("malformed path header");
      int h = hex(text[i + 1]), l = hex(text[i + 2]);
      if (h < 0 || l < 0) return fail("malformed path header");
      c = static_cast<char>(h * 16 + l);
      i += 2;
    }
    if (c == '\0') return fail("malformed path header");
    out += c;
  }
  return out;
}

Expected<Bytes, std::string> FsPlugin::read_text_file(const nlohmann::json& args) const {
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string())
    return fail("invalid args: path must be a string");
  fs::path path = args["path"].get<std::string>();
  if (!scope_.allows(path)) return fail("forbidden path: " + path.string());
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return fail("cannot read " + path.string() + ": " + ec.message());
  if (size > kMaxReadBytes) return fail("file is too large: " + path.string());
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  return Bytes(text.begin(), text.end());
}

Expected<void, std::string> FsPlugin::write_text_file(const std::string& path_header, ByteView body) const {
  CORVANE_TRY(std::string decoded, url_decode(path_header));
  fs::path path = decoded;
  if (!scope_.allows(path)) return fail("forbidden path: " + decoded);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail("cannot write " + decoded);
  out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  out.close();
  if (!out) return fail("cannot write " + decoded);
  return {};
}

}  // namespace corvane::platform
