#include <string_view>
#include <utility>

#include "shell/app_context.hpp"

namespace corvane::shell {
namespace {

struct PluginCommands {
  std::string_view plugin;
  std::initializer_list<std::string_view> commands;
};

// Of the window plugin only the getters and the maximize toggle, of the
// webview plugin only the getters and the developer-tools toggle.
const PluginCommands kGranted[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
      "framework_version", "version"}},
    {"deep-link", {"get_current"}},
    {"dialog", {"message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"fs", {"read_text_file", "write_text_file"}},
    {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"opener", {"open_url"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"store",
     {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
      "set", "values"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                "scale_factor",       "scene_identifier",   "theme",           "title"}},
};

const std::pair<std::string_view, std::uint32_t> kScoped[] = {
    {"plugin:opener|open_url", 1}, {"plugin:http|fetch", 2},           {"plugin:http|fetch_cancel", 3},
    {"plugin:http|fetch_send", 4}, {"plugin:http|fetch_read_body", 5}, {"plugin:http|fetch_cancel_body", 6},
};

platform::UrlPattern pattern(const std::string& text) { return *platform::UrlPattern::parse(text); }

}  // namespace

platform::GrantTable granted_commands() {
  platform::GrantTable table;
  for (const auto& pc : kGranted)
    for (auto cmd : pc.commands) {
      platform::CommandGrant g;
      g.command = "plugin:" + std::string(pc.plugin) + "|" + std::string(cmd);
      g.windows = {"main"};
      g.local_only = true;
      for (const auto& [key, scope] : kScoped)
        if (key == g.command) g.scope = scope;
      table.grants.push_back(std::move(g));
    }
  platform::CommandScope opener;
  opener.allow = {pattern("https://" + std::string(kPaymentServiceHost) + "/*"),
                  pattern("https://*." + std::string(kMakersDomain) + "/*")};
  table.scopes[1] = opener;
  platform::CommandScope http;
  http.allow = {pattern("https://*"), pattern("http://127.0.0.1:*"), pattern("http://localhost:*")};
  for (std::uint32_t s = 2; s <= 6; ++s) table.scopes[s] = http;
  return table;
}

}  // namespace corvane::shell
