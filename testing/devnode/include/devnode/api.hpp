#pragma once
// The node's REST answers, independent of the socket layer: one request in,
// one response out. Reads under "/v1" carry an ETag and answer 304 to a
// matching if-none-match; control operations live under "/devnode".
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "devnode/chain.hpp"

namespace corvane::devnode {

// Largest request body: a transaction pair as hex with room to spare.
inline constexpr std::size_t kMaxRequestBody = 8u << 20;
inline constexpr std::size_t kMaxTxBytes = 2u << 20;

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string host;
  std::string content_type;
  std::string if_none_match;
  std::string body;
};

struct Response {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  // A cached answer is shared rather than copied for every request.
  std::shared_ptr<const std::string> shared;
  std::string etag;
  const std::string& text() const { return shared ? *shared : body; }
};

class Api {
 public:
  // `on_change` runs after every request that changed the chain.
  explicit Api(Chain& chain, std::function<void()> on_change = {});
  Response handle(const Request& req);

  // Only local names: a page that reaches 127.0.0.1 through a name of its own
  // (DNS rebinding) sends that name and is turned away.
  static bool host_allowed(const std::string& host);

  // Answers that are not JSON objects of the chain: refusals and errors.
  static Response problem(unsigned status, const std::string& code, const std::string& title,
                          const std::string& detail);

 private:
  Response route_get(const std::string& path, const std::map<std::string, std::string>& query);
  Response route_post(const std::string& path, const std::string& body);
  Response cached_get(const Request& req, const std::string& path, const std::map<std::string, std::string>& query);

  struct CacheEntry {
    std::uint64_t version = 0;
    std::string etag;
    std::shared_ptr<const std::string> body;
  };
  Chain& chain_;
  std::function<void()> on_change_;
  std::mutex cache_mutex_;
  std::map<std::string, CacheEntry> cache_;
  std::size_t cache_bytes_ = 0;
};

// "1.5" coins -> 150000000 units; nullopt for anything but plain decimal text
// with at most 8 decimals that fits in 64 bits.
std::optional<std::uint64_t> parse_coins(std::string_view text);

}  // namespace corvane::devnode
