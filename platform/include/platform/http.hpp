#pragma once
// The page's HTTP client. Every request and every redirect hop is checked
// against the URL scope before anything is sent; certificates are always
// verified; response bodies stream in bounded chunks so a large or endless
// body (an event stream) never has to fit in memory.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/codec.hpp"
#include "core/expected.hpp"
#include "platform/resources.hpp"

namespace corvane::platform {

using Json = nlohmann::json;
using PluginResult = Expected<Json, std::string>;
using JsonReply = std::function<void(PluginResult)>;
using BytesReply = std::function<void(Expected<Bytes, std::string>)>;

// Parsed absolute URL, as the scope matcher sees it.
struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets for IPv6
  int port = -1;       // -1 when the URL names none
  std::string url;     // normalised text
};
Expected<ParsedUrl, std::string> parse_url(std::string_view url);

// HTTPS to any host; plain HTTP only to 127.0.0.1 or localhost, any port.
bool http_scope_allows(const ParsedUrl& url) noexcept;

struct ProxySettings {
  std::string http;     // HTTP_PROXY / http_proxy
  std::string https;    // HTTPS_PROXY / https_proxy
  std::string all;      // ALL_PROXY / all_proxy
  std::string no_proxy; // NO_PROXY / no_proxy
  static ProxySettings from_environment();
  // The proxy for a URL of this scheme, empty for a direct connection.
  std::string for_scheme(std::string_view scheme) const;
};

class HttpPlugin {
 public:
  using ScopeCheck = std::function<bool(const ParsedUrl&)>;

  HttpPlugin(std::shared_ptr<ResourceTable> resources, ScopeCheck scope = http_scope_allows,
             ProxySettings proxies = ProxySettings::from_environment());
  ~HttpPlugin();
  HttpPlugin(const HttpPlugin&) = delete;
  HttpPlugin& operator=(const HttpPlugin&) = delete;

  // Replies may come from the client's worker thread; the bridge moves them
  // to the main thread.
  PluginResult fetch(const Json& args);                   // -> request rid
  void fetch_send(const Json& args, JsonReply reply);     // -> {status, statusText, url, headers, rid}
  void fetch_read_body(const Json& args, BytesReply reply);  // -> chunk + one byte (1 at the end)
  PluginResult fetch_cancel(const Json& args);
  PluginResult fetch_cancel_body(const Json& args);

  struct Engine;

 private:
  std::shared_ptr<ResourceTable> resources_;
  ScopeCheck scope_;
  ProxySettings proxies_;
  std::shared_ptr<Engine> engine_;
};

}  // namespace corvane::platform
