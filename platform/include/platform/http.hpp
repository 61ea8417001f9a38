#pragma once
// The page's HTTP client. Every request and every redirect hop is checked
// against the URL scope before anything is sent; certificates are always
// verified; response bodies stream in bounded chunks so a large or endless
// body (an event stream) never has to fit in memory.
#include <chrono>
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
  std::string http;      // HTTP_PROXY / http_proxy
  std::string https;     // HTTPS_PROXY / https_proxy
  std::string all;       // ALL_PROXY / all_proxy
  std::string no_proxy;  // NO_PROXY / no_proxy
  static ProxySettings from_environment();
  // The proxy for a URL of this scheme, empty for a direct connection.
  std::string for_scheme(std::string_view scheme) const;
};

// What one hostile server, or a page that forgets its requests, can make the
// client hold. Each limit ends the request with its own error text.
struct HttpLimits {
  // From fetch_send until the final response head has arrived (redirects
  // included); a server that trickles its head is cut off here. Once the
  // head is in, a body may stream for as long as the page keeps reading.
  std::chrono::milliseconds head_timeout{60000};
  // A request never sent, or a body with no read pending, is released
  // after this long: the page has dropped it.
  std::chrono::milliseconds idle_timeout{60000};
  std::size_t max_open = 32;                // requests open at once
  std::size_t max_head_bytes = 256u << 10;  // one response head
  std::size_t max_buffered = 64u << 20;     // body bytes waiting for the page, all requests together
  // The monotonic clock; steady_clock when empty. Tests move their own.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// A request header name the page may not set: the fetch standard's
// forbidden request headers and every "Proxy-" and "Sec-" name. These frame
// the request on the wire, so a page could smuggle a second request with them.
bool is_forbidden_request_header(std::string_view name, std::string_view value);
// The local host by name or address: "localhost" and names under it, the
// IPv4 loopback network (in any form a resolver accepts), 0.0.0.0, ::1, ::
// and their IPv4-mapped forms.
bool is_loopback_host(std::string_view host);

// NO_PROXY's rule: "*", or a listed name that is the host or a parent
// domain of it (a leading dot is ignored), compared without case.
bool no_proxy_matches(std::string_view list, std::string_view host);

class HttpPlugin {
 public:
  HttpPlugin(std::shared_ptr<ResourceTable> resources, ProxySettings proxies = ProxySettings::from_environment(),
             HttpLimits limits = {});
  ~HttpPlugin();
  HttpPlugin(const HttpPlugin&) = delete;
  HttpPlugin& operator=(const HttpPlugin&) = delete;

  // Replies may come from the client's worker thread; the bridge moves them
  // to the main thread.
  // The request and every redirect it follows must stay inside `scope`
  // (the grant's URL scope); without one nothing is fetched.
  PluginResult fetch(const Json& args, const CommandScope* scope);  // -> request rid
  void fetch_send(const Json& args, JsonReply reply);               // -> {status, statusText, url, headers, rid}
  void fetch_read_body(const Json& args, BytesReply reply);         // -> chunk + one byte (1 at the end)
  PluginResult fetch_cancel(const Json& args);
  PluginResult fetch_cancel_body(const Json& args);

  // Runs the timers now rather than at the worker's next round (tests that
  // move an injected clock).
  void check_timers();
  // Requests that hold a handle or a connection.
  std::size_t open_requests() const;
  // Body bytes that wait for the page, all requests together.
  std::size_t buffered_bytes() const;

  struct Engine;

 private:
  std::shared_ptr<ResourceTable> resources_;
  ProxySettings proxies_;
  HttpLimits limits_;
  std::shared_ptr<Engine> engine_;
};

}  // namespace corvane::platform
