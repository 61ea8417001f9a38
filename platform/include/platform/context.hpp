#pragma once
// What the framework needs to run the program: the configuration compiled
// into the executable and the values made from it at start.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/secure.hpp"
#include "platform/assets.hpp"
#include "platform/csp.hpp"
#include "platform/grants.hpp"

namespace corvane::platform {

using Json = nlohmann::json;

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // relative to the app scheme's root
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
};

// A key that is wiped when it goes.
struct SecretKey32 {
  std::array<std::uint8_t, 32> bytes{};
  SecretKey32() = default;
  SecretKey32(const SecretKey32&) = default;
  SecretKey32& operator=(const SecretKey32&) = default;
  ~SecretKey32() { secure_wipe(bytes.data(), bytes.size()); }
};

struct IsolationPattern {
  std::string scheme;     // "isolation-" + a UUID fixed at build time
  std::string check_key;  // a UUID fixed at build time
  SecretKey32 key;        // AES-256-GCM, fresh at every start
  const AssetTable* table = nullptr;
  Csp csp;  // the frame's own policy; the table's hashes are added when served
};

struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string package_description;
  Icon icon;
  std::vector<WindowConfig> windows;
  Csp csp;
  bool freeze_prototype = true;
  IsolationPattern isolation;
  bool global_api = false;
  Json plugin_config = Json::object();
  const AssetTable* assets = nullptr;
  GrantTable grants;
};

// The scheme and host under which the main table is served: pages load from
// "app://localhost/".
inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAppOrigin = "app://localhost";
// The command bridge's scheme.
inline constexpr const char* kIpcScheme = "ipc";

}  // namespace corvane::platform
