/*
 * Accepts a link given as the sole launch argument and keeps the latest one for the page. The
 * first launch stores its link during setup, where get_current can fetch it. A later launch
 * replaces the stored link and also emits an event.
 */
#include "platform/deep_link.hpp"

#include <algorithm>
#include <mutex>

#include "platform/grants.hpp"

namespace corvane::platform {

// Returns the whole argument, not just the scheme, or nothing if any check fails. For "app:open"
// the scheme is "app"; ":open" and "1app:open" are refused.
std::optional<std::string> launch_link(const std::vector<std::string>& argv, const std::vector<std::string>& schemes) {
  if (argv.size() != 2) return std::nullopt;
  const std::string& arg = argv[1];
  auto colon = arg.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string scheme = arg.substr(0, colon);
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  for (char ch : arg) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  // The match is case-sensitive: "App:" does not match a configured "app".
  if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) return std::nullopt;
  return arg;
}

namespace {

class DeepLink final : public Plugin {
 public:
  std::string name() const override { return "deep-link"; }
  void setup(App& app, const Json& config) override {
    if (config.contains("desktop") && config["desktop"].contains("schemes") && config["desktop"]["schemes"].is_array())
      for (const auto& s : config["desktop"]["schemes"])
        if (s.is_string()) schemes_.push_back(s.get<std::string>());
    std::vector<std::string> own(app.argv(), app.argv() + app.argc());
    // Runs after schemes_ is filled, since an empty list would refuse every link.
    if (auto link = launch_link(own, schemes_)) current_ = std::vector<std::string>{*link};

    app.router().add_command("plugin:deep-link|get_current", [this](const Invocation& c) {
      std::lock_guard lock(mu_);
      if (current_)
        c.resolve(*current_);
      else
        c.resolve(nullptr);
    });
    App* a = &app;
    app.on_second_launch([this, a](const std::vector<std::string>& args, const std::string&) {
      auto link = launch_link(args, schemes_);
      if (!link) return;
      {
        std::lock_guard lock(mu_);
        current_ = std::vector<std::string>{*link};
      }
      // Emitted after the lock is released, so a listener that calls get_current from within emit
      // would not block on mu_, which is not recursive.
      a->emit(kDeepLinkEvent, Json::array({*link}));
    });
  }

 private:
  std::vector<std::string> schemes_;
  std::mutex mu_;
  std::optional<std::vector<std::string>> current_;
};

}  // namespace

std::unique_ptr<Plugin> deep_link_plugin() { return std::make_unique<DeepLink>(); }

}  // namespace corvane::platform
