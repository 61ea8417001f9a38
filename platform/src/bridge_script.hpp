#pragma once
#include <string>

namespace corvane::platform {

std::string freeze_script();
// The invoke key is Z85 text; Z85 has no quote or backslash, so it sits in
// a single-quoted literal as it is. The scheme names are fixed identifiers.
std::string bridge_script(const std::string& invoke_key, const std::string& isolation_scheme,
                          const std::string& ipc_scheme);

}  // namespace corvane::platform
