#include "platform/scheme.hpp"

namespace corvane::platform {
namespace {

std::vector<std::pair<std::string, std::string>> answer_headers(std::string policy) {
  return {{"Content-Security-Policy", std::move(policy)},
          {"X-Content-Type-Options", "nosniff"},
          {"Cache-Control", "no-store"}};
}

SchemeAnswer plain(unsigned status, const std::string& text, std::string policy) {
  return {status, "text/plain", Bytes(text.begin(), text.end()), answer_headers(std::move(policy))};
}

}  // namespace

SchemeAnswer answer_from_table(const AssetTable* table, const Csp& csp, std::string_view path) {
  if (!table) return plain(404, "not found", csp.render());
  const std::string table_policy = csp.render(table->script_hashes, table->style_hashes);
  const EmbeddedFile* f = table->find(path);
  if (!f) return plain(404, "not found", table_policy);
  auto bytes = decompress(*f);
  if (!bytes) return plain(500, bytes.error(), table_policy);
  std::vector<std::string_view> scripts(table->script_hashes.begin(), table->script_hashes.end());
  scripts.insert(scripts.end(), f->page_script_hashes.begin(), f->page_script_hashes.end());
  std::vector<std::string_view> styles(table->style_hashes.begin(), table->style_hashes.end());
  styles.insert(styles.end(), f->page_style_hashes.begin(), f->page_style_hashes.end());
  return {200, std::string(f->mime), std::move(*bytes), answer_headers(csp.render(scripts, styles))};
}

}  // namespace corvane::platform
