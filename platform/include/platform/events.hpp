#pragma once
// The page's event listeners: "plugin:event|listen" registers a callback of
// the page under an event name; the native side emits to every listener.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace corvane::platform {

struct Listener {
  std::uint32_t id;  // the event id the page unlistens with
  std::string event;
  std::string window;     // the window whose page registered it
  std::uint32_t handler;  // the page's callback id
};

class Events {
 public:
  // Event names are letters, digits and "-/:_"; false for anything else.
  static bool valid_name(const std::string& event) noexcept;

  std::uint32_t listen(std::string event, std::string window, std::uint32_t handler);
  // Removes one listener of that event; false when there was none.
  bool unlisten(const std::string& event, std::uint32_t id);
  // Forgets a window's listeners (its page reloaded or closed).
  void forget_window(const std::string& window);
  std::vector<Listener> listeners_of(const std::string& event) const;

 private:
  mutable std::mutex mu_;
  std::vector<Listener> listeners_;
  std::uint32_t next_ = 1;
};

}  // namespace corvane::platform
