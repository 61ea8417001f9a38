#include "platform/single_instance.hpp"

#include <gtk/gtk.h>

#include <cstdlib>

namespace corvane::platform {
namespace {

class SingleInstance final : public Plugin {
 public:
  explicit SingleInstance(SecondLaunchFn cb) : cb_(std::move(cb)) {}
  std::string name() const override { return {}; }
  void setup(App& app, const Json&) override {
    GError* err = nullptr;
    if (!g_application_register(G_APPLICATION(app.gtk()), nullptr, &err)) {
      std::string msg = err ? err->message : "the session bus refused the application";
      if (err) g_error_free(err);
      fatal("error while running the Corvane wallet", msg);
    }
    if (g_application_get_is_remote(G_APPLICATION(app.gtk()))) {
      // Hands the command line and working directory to the running
      // instance; its answer does not change this launch's status.
      g_application_run(G_APPLICATION(app.gtk()), app.argc(), app.argv());
      std::exit(0);
    }
    auto cb = cb_;
    app.on_second_launch([cb](const std::vector<std::string>& args, const std::string& cwd) {
      if (cb) cb(args, cwd);
    });
  }

 private:
  SecondLaunchFn cb_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(SecondLaunchFn callback) {
  return std::make_unique<SingleInstance>(std::move(callback));
}

}  // namespace corvane::platform
