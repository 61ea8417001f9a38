#include "platform/grants.hpp"

#include <algorithm>
#include <charconv>

namespace corvane::platform {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_scheme_char(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Host characters we accept: registered names and IPv4 addresses. Anything
// else (percent escapes, non-ASCII, sub-delimiters) is refused outright.
bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

std::optional<int> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v > 65535) return std::nullopt;
  return v;
}

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view url) {
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '\\') return std::nullopt;
  }
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i)
    if (!is_scheme_char(url[i], i == 0)) return std::nullopt;
  if (url.substr(colon, 3) != "://") return std::nullopt;
  ParsedUrl out;
  out.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // User information ends at the last '@' of the authority; it never names the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    for (char c : host)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
        return std::nullopt;
  } else {
    if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
      host = authority.substr(0, pc);
      port = authority.substr(pc + 1);
      if (port.empty()) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    for (char c : host)
      if (!is_host_char(c)) return std::nullopt;
  }
  out.host = lower(host);
  if (!port.empty()) {
    auto p = parse_port(port);
    if (!p) return std::nullopt;
    out.port = *p == default_port(out.scheme) ? -1 : *p;
  }
  std::size_t path_end = tail.find_first_of("?#");
  out.path = std::string(tail.substr(0, path_end));
  if (out.path.empty()) out.path = "/";
  return out;
}

std::optional<UrlPattern> UrlPattern::parse(std::string_view pattern) {
  auto sep = pattern.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlPattern p;
  p.scheme = lower(pattern.substr(0, sep));
  std::string_view rest = pattern.substr(sep + 3);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (authority == "*") {
    // "scheme://*" is every host, port and path of that scheme.
    if (!path.empty()) return std::nullopt;
    return p;
  }
  std::string_view host = authority;
  p.port_kind = Port::Default;
  if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
    host = authority.substr(0, pc);
    std::string_view port = authority.substr(pc + 1);
    if (port == "*") {
      p.port_kind = Port::Any;
    } else {
      auto v = parse_port(port);
      if (!v) return std::nullopt;
      p.port_kind = Port::Exact;
      p.port = *v;
    }
  }
  if (host.substr(0, 2) == "*.") {
    p.host_kind = Host::Subdomain;
    host = host.substr(2);
  } else {
    p.host_kind = Host::Exact;
  }
  if (host.empty() || host.find('*') != std::string_view::npos) return std::nullopt;
  p.host = lower(host);
  if (path.empty() || path == "/*") {
    p.path_prefix.clear();
  } else if (path.back() == '*') {
    p.path_prefix = std::string(path.substr(0, path.size() - 1));
  } else {
    return std::nullopt;  // exact paths are not used by any scope
  }
  return p;
}

bool UrlPattern::matches(const ParsedUrl& url) const {
  if (url.scheme != scheme) return false;
  switch (host_kind) {
    case Host::Any:
      break;
    case Host::Exact:
      if (url.host != host) return false;
      break;
    case Host::Subdomain: {
      std::string suffix = "." + host;
      if (url.host.size() <= suffix.size() ||
          url.host.compare(url.host.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
      break;
    }
  }
  int effective = url.port == -1 ? default_port(url.scheme) : url.port;
  switch (port_kind) {
    case Port::Any:
      break;
    case Port::Default:
      if (url.port != -1) return false;
      break;
    case Port::Exact:
      if (effective != port) return false;
      break;
  }
  if (!path_prefix.empty() && url.path.compare(0, path_prefix.size(), path_prefix) != 0) return false;
  return true;
}

bool CommandScope::permits(std::string_view url) const {
  auto parsed = parse_url(url);
  if (!parsed) return false;
  auto hit = [&](const UrlPattern& p) { return p.matches(*parsed); };
  if (std::any_of(deny.begin(), deny.end(), hit)) return false;
  return std::any_of(allow.begin(), allow.end(), hit);
}

const CommandGrant* GrantTable::find(std::string_view command) const {
  for (const auto& g : grants)
    if (g.command == command) return &g;
  return nullptr;
}

Expected<const CommandScope*, std::string> check_grant(const GrantTable& table, std::string_view command,
                                                       const CallOrigin& origin) {
  const CommandGrant* grant = table.find(command);
  if (!grant) return Unexpected("command " + std::string(command) + " is not allowed");
  if (std::find(grant->windows.begin(), grant->windows.end(), origin.window_label) == grant->windows.end())
    return Unexpected("command " + std::string(command) + " is not allowed on window " + origin.window_label);
  if (grant->local_only && !origin.local_page)
    return Unexpected("command " + std::string(command) + " is not allowed from a remote page");
  if (!grant->scope) return static_cast<const CommandScope*>(nullptr);
  auto it = table.scopes.find(*grant->scope);
  if (it == table.scopes.end()) return Unexpected("command " + std::string(command) + " has no scope");
  return &it->second;
}

}  // namespace corvane::platform
