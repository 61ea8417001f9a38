#pragma once
// Content security policies, kept as ordered directives so the header that a
// page is served with is stable text.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::platform {

struct Csp {
  std::vector<std::pair<std::string, std::string>> directives;  // name, value

  // The header value with the given hashes appended to script-src and
  // style-src (each added to the directive only if it exists).
  std::string render(std::span<const std::string_view> script_hashes = {},
                     std::span<const std::string_view> style_hashes = {}) const;
};

}  // namespace corvane::platform
