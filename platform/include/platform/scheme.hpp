#pragma once
// The answers of the schemes that serve embedded files. Every answer, a
// missing file's or a damaged one's included, carries the policy, nosniff
// and no-store: a page must never get an answer that the policy does not
// cover.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec.hpp"
#include "platform/assets.hpp"
#include "platform/csp.hpp"

namespace corvane::platform {

struct SchemeAnswer {
  unsigned status = 200;
  std::string mime;
  Bytes body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The file at `path` in `table` (nullptr: nothing is found), with the
// table's and the file's hashes added to the policy.
SchemeAnswer answer_from_table(const AssetTable* table, const Csp& csp, std::string_view path);

}  // namespace corvane::platform
