#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::platform {
namespace fs = std::filesystem;

namespace {
Unexpected<std::string> fail(std::string text) { return Unexpected(std::move(text)); }
}  // namespace

std::optional<fs::path> FsScope::canonical(const fs::path& p) {
  if (p.empty() || !p.is_absolute()) return std::nullopt;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec || resolved.empty()) return std::nullopt;
  return resolved;
}

void FsScope::allow(const fs::path& picked, Access access) {
  auto resolved = canonical(picked);
  if (!resolved) return;
  std::lock_guard lock(mu_);
  picked_[resolved->string()] |= static_cast<std::uint8_t>(access);
}

std::optional<fs::path> FsScope::resolve(const fs::path& path, Access access) const {
  auto resolved = canonical(path);
  if (!resolved) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = picked_.find(resolved->string());
  if (it == picked_.end() || (it->second & static_cast<std::uint8_t>(access)) == 0) return std::nullopt;
  return resolved;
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
  auto resolved = scope_.resolve(path, FsScope::Access::Read);
  if (!resolved) return fail("forbidden path: " + path.string());
  // The resolved path is opened, and a link put in its place since is not followed.
  int fd = ::open(resolved->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail("cannot read " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("cannot read " + path.string() + ": not a regular file");
  }
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxReadBytes) {
    ::close(fd);
    return fail("file is too large: " + path.string());
  }
  Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return fail("cannot read " + path.string() + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
    if (out.size() > kMaxReadBytes) {
      ::close(fd);
      return fail("file is too large: " + path.string());
    }
  }
  ::close(fd);
  return out;
}

Expected<void, std::string> FsPlugin::write_text_file(const std::string& path_header, ByteView body) const {
  CORVANE_TRY(std::string decoded, url_decode(path_header));
  fs::path path = decoded;
  auto resolved = scope_.resolve(path, FsScope::Access::Write);
  if (!resolved) return fail("forbidden path: " + decoded);
  int fd = ::open(resolved->c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return fail("cannot write " + decoded + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return fail("cannot write " + decoded + ": not a regular file");
  }
  const auto* p = body.data();
  std::size_t left = body.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail("cannot write " + decoded + ": " + std::strerror(e));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail("cannot write " + decoded + ": " + std::strerror(errno));
  return {};
}

}  // namespace corvane::platform
