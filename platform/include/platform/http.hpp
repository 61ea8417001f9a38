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

#include "core/codec.hpp"
#include "core/expected.hpp"
#include "platform/invoke.hpp"
#include "platform/resources.hpp"

namespace corvane::platform {

using JsonReply = std::function<void(PluginResult)>;
using BytesReply = std::function<void(Expected<Bytes, std::string>)>;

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
  HttpPlugin(std::shared_ptr<ResourceTable> resources, ProxySettings proxies = ProxySettings::from_environment());
  ~HttpPlugin();
  HttpPlugin(const HttpPlugin&) = delete;
  HttpPlugin& operator=(const HttpPlugin&) = delete;

  // Replies may come from the client's worker thread; the bridge moves them
  // to the main thread.
  // The request and every redirect it follows must stay inside `scope`
  // (the grant's URL scope); without one nothing is fetched.
  PluginResult fetch(const Json& args, const CommandScope* scope);  // -> request rid
  void fetch_send(const Json& args, JsonReply reply);     // -> {status, statusText, url, headers, rid}
  void fetch_read_body(const Json& args, BytesReply reply);  // -> chunk + one byte (1 at the end)
  PluginResult fetch_cancel(const Json& args);
  PluginResult fetch_cancel_body(const Json& args);

  struct Engine;

 private:
  std::shared_ptr<ResourceTable> resources_;
  ProxySettings proxies_;
  std::shared_ptr<Engine> engine_;
};

}  // namespace corvane::platform
