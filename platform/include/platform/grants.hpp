#pragma once
// The grant table: which plugin commands the page may call, from which
// window, and which URLs the URL-taking commands may touch.
//
// URL scopes are matched on the parsed URL (scheme, exact host, port), never
// on its text: a text glob such as "http://localhost:*" would also admit
// "http://localhost:80@evil.example/", whose host is evil.example.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"

namespace corvane::platform {

// A URL reduced to what scopes compare. Scheme and host are lower case.
struct ParsedUrl {
  std::string scheme;
  std::string host;  // IPv6 literals without their brackets
  int port = -1;     // -1: the scheme's default
  std::string path;
};

// Parses an absolute http(s)-style URL with an authority. Refuses text that
// different URL parsers could read differently: controls, blanks,
// backslashes, percent-encoded or empty hosts.
std::optional<ParsedUrl> parse_url(std::string_view url);

// One scope entry, written like "https://*", "http://127.0.0.1:*",
// "https://*.example.net/*" or "https://pay.example.net/*".
struct UrlPattern {
  enum class Host : std::uint8_t { Any, Exact, Subdomain };
  enum class Port : std::uint8_t { Any, Default, Exact };

  std::string scheme;
  Host host_kind = Host::Any;
  std::string host;  // the exact host, or the parent domain of Subdomain
  Port port_kind = Port::Any;
  int port = -1;
  std::string path_prefix;  // empty: any path

  static std::optional<UrlPattern> parse(std::string_view pattern);
  bool matches(const ParsedUrl& url) const;
};

struct CommandScope {
  std::vector<UrlPattern> allow;
  std::vector<UrlPattern> deny;
  // True when the URL parses, matches an allow entry and no deny entry.
  bool permits(std::string_view url) const;
};

struct CommandGrant {
  std::string command;               // "plugin:<plugin>|<command>"
  std::vector<std::string> windows;  // window labels that may call it
  bool local_only = true;            // only pages served from the embedded tables
  std::optional<std::uint32_t> scope;
};

struct GrantTable {
  std::vector<CommandGrant> grants;
  std::map<std::uint32_t, CommandScope> scopes;

  const CommandGrant* find(std::string_view command) const;
};

struct CallOrigin {
  std::string window_label;
  bool local_page = false;
};

// Checks one plugin call. On success gives the scope that the plugin must
// apply (nullptr when the grant has none); otherwise the refusal text.
Expected<const CommandScope*, std::string> check_grant(const GrantTable& table, std::string_view command,
                                                       const CallOrigin& origin);

}  // namespace corvane::platform
