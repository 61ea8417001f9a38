#pragma once
// Opening links in the user's browser, only for pages of the makers' own
// sites: the payment service's host and hosts under the makers' domain, over
// HTTPS. Both hosts are settings; the build supplies their values.
#include <string>

#include <nlohmann/json.hpp>

#include "core/expected.hpp"
#include "platform/http.hpp"

namespace corvane::platform {

struct OpenerScope {
  std::string payment_host;   // exact host
  std::string makers_domain;  // the domain itself and any host under it
  bool allows(const ParsedUrl& url) const;
};

// Checks "plugin:opener|open_url" {url} against the scope; the caller hands
// the returned URL to the desktop.
Expected<std::string, std::string> checked_open_url(const OpenerScope& scope, const nlohmann::json& args);

}  // namespace corvane::platform
