#include "shell/app_context.hpp"

#include <cmath>

#include "platform/app.hpp"
#include "core/random.hpp"

namespace corvane::shell {

const char* isolation_scheme() noexcept { return CORVANE_ISOLATION_SCHEME; }
const char* isolation_check_key() noexcept { return CORVANE_ISOLATION_CHECK_KEY; }

platform::Csp main_policy(const std::string& iso_scheme) {
  return platform::Csp{{
      {"base-uri", "'none'"},
      // The bridge's scheme only: an http origin here would let page script
      // reach whatever listens on port 80 of this machine.
      {"connect-src", "ipc:"},
      {"default-src", "'self'"},
      {"form-action", "'none'"},
      {"frame-ancestors", "'none'"},
      {"frame-src", iso_scheme + ":"},
      {"img-src", "'self' data:"},
      {"object-src", "'none'"},
      {"script-src", "'self' 'wasm-unsafe-eval'"},
      {"style-src", "'self'"},
  }};
}

platform::Csp isolation_policy() {
  return platform::Csp{{
      {"base-uri", "'none'"},
      {"connect-src", "'none'"},
      {"default-src", "'none'"},
      {"form-action", "'none'"},
      {"frame-ancestors", std::string(platform::kAppScheme) + ":"},
      {"script-src", ""},
      {"style-src", ""},
  }};
}

namespace {

// A round mark in the product's colour on a transparent ground.
platform::Icon make_icon() {
  platform::Icon icon;
  icon.width = icon.height = 32;
  icon.rgba.resize(32 * 32 * 4);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      double dx = x - 15.5, dy = y - 15.5;
      double r = std::sqrt(dx * dx + dy * dy);
      auto* p = &icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4)];
      bool ring = r <= 15.0;
      bool hole = r <= 7.0 && dx > -2.0;
      p[0] = 0x2f;
      p[1] = 0x8f;
      p[2] = 0xd8;
      p[3] = ring && !hole ? 0xff : 0x00;
    }
  return icon;
}

}  // namespace

AppContext build_app_context(const AssetTables& tables) {
  AppContext ctx;
  ctx.product_name = kProductName;
  ctx.version = kVersion;
  ctx.identifier = kIdentifier;
  ctx.package_name = "corvane-wallet-desktop";
  ctx.package_description = "Corvane reference desktop wallet";
  ctx.icon = make_icon();
  ctx.windows.push_back({"main", kProductName, "index.html", 1180, 760, 920, 600});
  ctx.csp = main_policy(isolation_scheme());
  ctx.freeze_prototype = true;
  ctx.global_api = false;
  ctx.isolation.scheme = isolation_scheme();
  ctx.isolation.check_key = isolation_check_key();
  ctx.isolation.table = tables.isolation;
  ctx.isolation.csp = isolation_policy();
  // A random source that cannot deliver stops the process.
  os_random(ctx.isolation.key.bytes.data(), ctx.isolation.key.bytes.size());
  ctx.plugin_config = platform::Json{{"deep-link", {{"desktop", {{"schemes", {"corvane", "duvuvevovo"}}}}}}};
  ctx.assets = tables.main;
  ctx.grants = granted_commands();
  return ctx;
}

}  // namespace corvane::shell
