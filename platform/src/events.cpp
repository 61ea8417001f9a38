#include "platform/events.hpp"

#include <algorithm>

namespace corvane::platform {

bool Events::valid_name(const std::string& event) noexcept {
  if (event.empty()) return false;
  return std::all_of(event.begin(), event.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

std::uint32_t Events::listen(std::string event, std::string window, std::uint32_t handler) {
  std::lock_guard lock(mu_);
  std::uint32_t id = next_++;
  listeners_.push_back({id, std::move(event), std::move(window), handler});
  return id;
}

bool Events::unlisten(const std::string& event, std::uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(listeners_.begin(), listeners_.end(),
                         [&](const Listener& l) { return l.id == id && l.event == event; });
  if (it == listeners_.end()) return false;
  listeners_.erase(it);
  return true;
}

void Events::forget_window(const std::string& window) {
  std::lock_guard lock(mu_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.window == window; });
}

std::vector<Listener> Events::listeners_of(const std::string& event) const {
  std::lock_guard lock(mu_);
  std::vector<Listener> out;
  for (const auto& l : listeners_)
    if (l.event == event) out.push_back(l);
  return out;
}

}  // namespace corvane::platform
