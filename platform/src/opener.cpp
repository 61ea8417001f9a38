/*
 * Decides whether a URL may be opened: https only, on the payment host, the makers domain or a
 * subdomain of it.
 */
#include "platform/opener.hpp"

namespace corvane::platform {

bool OpenerScope::allows(const ParsedUrl& url) const {
  if (url.scheme != "https" || url.host.empty()) return false;
  if (!payment_host.empty() && url.host == payment_host) return true;
  if (makers_domain.empty()) return false;
  if (url.host == makers_domain) return true;
  // The dot check keeps lookalikes out. With makers_domain "shop.test", "eu.shop.test" passes, but
  // "myshop.test" has 'y' before the suffix and fails.
  return url.host.size() > makers_domain.size() + 1 &&
         url.host.compare(url.host.size() - makers_domain.size(), makers_domain.size(), makers_domain) == 0 &&
         url.host[url.host.size() - makers_domain.size() - 1] == '.';
}

Expected<std::string, std::string> checked_open_url(const OpenerScope& scope, const nlohmann::json& args) {
  if (!args.is_object() || !args.contains("url") || !args["url"].is_string())
    return Unexpected(std::string("invalid args: url must be a string"));
  CORVANE_TRY(ParsedUrl url, parse_url(args["url"].get<std::string>()));
  if (!scope.allows(url)) return Unexpected("url not allowed on the configured scope: " + url.url);
  return url.url;
}

}  // namespace corvane::platform
