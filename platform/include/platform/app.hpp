#pragma once
// The application framework: a builder that collects plugins, managed state
// and the command handler, and the running application on GTK with one web
// view per window.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/context.hpp"
#include "platform/events.hpp"
#include "platform/invoke.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace corvane::platform {

class App;

// A plugin: set up once, in queue order, with its own section of the
// context's plugin configuration. It registers its commands on the router
// ("plugin:<name>|<command>") and may add page scripts.
class Plugin {
 public:
  virtual ~Plugin() = default;
  // The name the page addresses it by; empty for a plugin without commands.
  virtual std::string name() const = 0;
  virtual void setup(App& app, const Json& config) = 0;
  // Called once every plugin is set up and the windows' pages have begun to
  // load, before the event loop runs: for what may overlap the page's load.
  virtual void pages_loading(App& /*app*/) {}
};

// Writes the message and the underlying error to the standard error stream
// and aborts: start-up failures are never reported with an exit status.
[[noreturn]] void fatal(const std::string& message, const std::string& error = {});

// Hooks that only the test build of the program installs, to observe the page.
struct TestObserver {
  std::function<void(AppContext&)> configure_context;
  std::function<void(WebKitWebView*, WebKitUserContentManager*)> configure_view;
  std::function<void(const std::string& command)> on_command;
  std::function<void(const std::string& uri)> on_load_finished;
};
void set_test_observer(TestObserver observer);

class Builder {
 public:
  // Draws the invoke key (fatal when the random source fails).
  Builder();

  // Queues a plugin; one queued under the same name replaces the earlier one.
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  // Keeps one value per type, reachable from command handlers.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    state_[std::type_index(typeid(T))] = std::move(value);
    return *this;
  }
  Builder& invoke_handler(AppHandler handler);

  const std::string& invoke_key() const noexcept { return invoke_key_; }

  // Builds the application from the context and runs its event loop; ends
  // the process with the loop's exit status.
  [[noreturn]] void run(AppContext context, int argc, char** argv);

 private:
  friend class App;
  std::string invoke_key_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
  AppHandler handler_;
};

class App {
 public:
  const AppContext& context() const noexcept { return ctx_; }
  Router& router() noexcept { return router_; }
  Events& events() noexcept { return events_; }
  GtkApplication* gtk() const noexcept { return gtk_; }
  int argc() const noexcept { return argc_; }
  char** argv() const noexcept { return argv_; }

  template <class T>
  std::shared_ptr<T> state() const {
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // The application data directory: $XDG_DATA_HOME (when absolute) or
  // ~/.local/share, then the identifier. Fails with "unknown path".
  Expected<std::filesystem::path, std::string> data_dir() const;

  // A script every page of the app runs at document start, after the
  // bridge (plugins' page scripts).
  void add_page_script(std::string source);
  // Called in the running instance with the command line of a later launch.
  void on_second_launch(std::function<void(const std::vector<std::string>& args, const std::string& cwd)> fn);
  void notify_second_launch(const std::vector<std::string>& args, const std::string& cwd);
  // Runs a function on the main thread.
  static void run_on_main(std::function<void()> fn);

  // Hands a page event to every listener of that event in every window.
  void emit(const std::string& event, const Json& payload);

  struct Window;

 private:
  friend class Builder;
  App(Builder& builder, AppContext ctx, int argc, char** argv);
  // Makes the web context and views and starts their pages' loads.
  void load_pages();
  // Puts the views into their windows and shows them.
  void create_windows();
  void serve_app_scheme(void* request);
  void serve_isolation_scheme(void* request);
  void serve_ipc(void* request);
  std::string bridge_script() const;

  AppContext ctx_;
  std::string invoke_key_;
  Router router_;
  Events events_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
  std::vector<std::string> page_scripts_;
  std::vector<std::function<void(const std::vector<std::string>&, const std::string&)>> second_launch_;
  std::vector<std::unique_ptr<Window>> windows_;
  GtkApplication* gtk_ = nullptr;
  int argc_ = 0;
  char** argv_ = nullptr;
  bool started_ = false;
};

}  // namespace corvane::platform
