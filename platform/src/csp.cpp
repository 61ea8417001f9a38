/*
 * Joins the policy's directives into one string, in stored order. A hash is added only where its
 * directive exists: script-src 'self' with hash H gives "script-src 'self' H".
 */
#include "platform/csp.hpp"

namespace corvane::platform {

std::string Csp::render(std::span<const std::string_view> script_hashes,
                        std::span<const std::string_view> style_hashes) const {
  std::string out;
  for (const auto& [name, value] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    if (!value.empty()) out += ' ' + value;
    auto extra = name == "script-src"  ? script_hashes
                 : name == "style-src" ? style_hashes
                                       : std::span<const std::string_view>{};
    for (auto h : extra) {
      out += ' ';
      out += h;
    }
  }
  return out;
}

}  // namespace corvane::platform
