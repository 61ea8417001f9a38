#pragma once
// Deep links: the links of the program's own launch, and links that later
// launches hand over, emitted to the page as "deep-link://new-url".
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.hpp"

namespace corvane::platform {

inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";

// The link of a launch: exactly one argument after the program's path, and
// it is a URL whose scheme is one of `schemes` (compared exactly).
std::optional<std::string> launch_link(const std::vector<std::string>& argv, const std::vector<std::string>& schemes);

// Configured by {"desktop": {"schemes": [...]}}.
std::unique_ptr<Plugin> deep_link_plugin();

}  // namespace corvane::platform
