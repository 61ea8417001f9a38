#pragma once
// The embedded web files, generated at build time from the web build.
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/assets.hpp"

namespace corvane::shell {

const platform::AssetTable& main_asset_table();
const platform::AssetTable& isolation_asset_table();

}  // namespace corvane::shell
