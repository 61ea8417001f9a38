#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/store.hpp"

namespace corvane::platform {
namespace {

class SingleInstance final : public Plugin {
 public:
  explicit SingleInstance(SecondLaunchFn cb) : cb_(std::move(cb)) {}
  ~SingleInstance() override {
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  std::string name() const override { return {}; }
  void setup(App& app, const Json&) override {
    // The folder's lock first: a launch that holds it is the only one on
    // this data folder, so its page may begin to load while the bus is asked
    // (pages_loading). Any other launch asks the bus before anything else.
    locked_ = lock_folder(app);
    if (!locked_) register_on_bus(app);
    auto cb = cb_;
    app.on_second_launch([cb](const std::vector<std::string>& args, const std::string& cwd) {
      if (cb) cb(args, cwd);
    });
  }
  void pages_loading(App& app) override {
    if (locked_) register_on_bus(app);
  }

 private:
  // Another instance on this session's bus gets this launch's command line
  // and working directory, and this launch ends; its answer does not change
  // this launch's status.
  static void register_on_bus(App& app) {
    GError* err = nullptr;
    if (!g_application_register(G_APPLICATION(app.gtk()), nullptr, &err)) {
      std::string msg = err ? err->message : "the session bus refused the application";
      if (err) g_error_free(err);
      fatal("error while running the Corvane wallet", msg);
    }
    if (g_application_get_is_remote(G_APPLICATION(app.gtk()))) {
      g_application_run(G_APPLICATION(app.gtk()), app.argc(), app.argv());
      std::exit(0);
    }
  }

  // The bus name alone does not keep a second instance off the data folder:
  // without a bus, or on another session's bus, registering succeeds there
  // too. Without a data folder nothing is kept on disk, so nothing is shared.
  // True when this launch holds the folder's lock.
  bool lock_folder(App& app) {
    auto dir = app.data_dir();
    if (!dir || !make_private_dir(*dir)) return false;
    auto lock = lock_data_folder(*dir);
    if (!lock) {
      register_on_bus(app);
      fatal("error while running the Corvane wallet", lock.error());
    }
    if (*lock < 0) {
      // The usual case: the running instance is on this bus and takes over.
      register_on_bus(app);
      std::fprintf(stderr, "The Corvane wallet is already running with the data folder %s; this launch ends.\n",
                   dir->c_str());
      std::fflush(stderr);
      std::exit(1);
    }
    lock_fd_ = *lock;  // held until the process ends
    return true;
  }

  SecondLaunchFn cb_;
  int lock_fd_ = -1;
  bool locked_ = false;
};

}  // namespace

Expected<int, std::string> lock_data_folder(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / kInstanceLockName;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Unexpected("cannot open the data folder's lock " + file.string() + ": " + std::strerror(errno));
  int r;
  do r = ::flock(fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  if (r == 0) return fd;
  int e = errno;
  ::close(fd);
  if (e == EWOULDBLOCK) return -1;
  return Unexpected("cannot lock the data folder " + dir.string() + ": " + std::strerror(e));
}

std::unique_ptr<Plugin> single_instance_plugin(SecondLaunchFn callback) {
  return std::make_unique<SingleInstance>(std::move(callback));
}

}  // namespace corvane::platform
