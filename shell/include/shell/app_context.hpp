#pragma once
// The application context: the program's configuration compiled into the
// executable, and the values made from it at each start.
#include <string>

#include "platform/assets.hpp"
#include "platform/context.hpp"

namespace corvane::shell {

using AppContext = platform::AppContext;

struct AssetTables {
  const platform::AssetTable* main = nullptr;
  const platform::AssetTable* isolation = nullptr;
};

inline constexpr const char* kProductName = "Corvane Wallet";
inline constexpr const char* kVersion = "0.1.32";
inline constexpr const char* kIdentifier = "net.corvane.wallet";
// Hosts of the opener's scope: the payment service, and the makers' domain.
inline constexpr const char* kPaymentServiceHost = "pay.corvane.net";
inline constexpr const char* kMakersDomain = "corvane.net";

// "isolation-" and a UUID, and the check key, both fixed when the program
// is built.
const char* isolation_scheme() noexcept;
const char* isolation_check_key() noexcept;

// The page's policy: the isolation frame's scheme is the only frame source.
platform::Csp main_policy(const std::string& isolation_scheme);
// The isolation frame's own policy: scripts and styles only by hash, no
// network, and framed only by the app's pages.
platform::Csp isolation_policy();

// The granted plugin commands and their URL scopes.
platform::GrantTable granted_commands();

// Builds the whole context; the isolation key is drawn from the operating
// system's random source, and a failure there is fatal.
AppContext build_app_context(const AssetTables& tables);

}  // namespace corvane::shell
