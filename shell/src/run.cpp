#include "shell/run.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/app.hpp"
#include "platform/deep_link.hpp"
#include "platform/plugins.hpp"
#include "platform/single_instance.hpp"
#include "shell/app_context.hpp"
#include "shell/embedded.hpp"
#include "signer/commands.hpp"

namespace corvane::shell {
namespace {

constexpr std::size_t kContextStack = 8u << 20;

struct ContextJob {
  AssetTables tables;
  std::optional<AppContext> result;
};

AppContext build_on_own_thread(const AssetTables& tables) {
  ContextJob job{tables, std::nullopt};
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0)
    platform::fatal("unable to create thread with 8MiB stack", std::strerror(e));
  if (int e = pthread_attr_setstacksize(&attr, kContextStack); e != 0)
    platform::fatal("unable to create thread with 8MiB stack", std::strerror(e));
  pthread_t thread;
  int e = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<ContextJob*>(p);
        j->result.emplace(build_app_context(j->tables));
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (e != 0) platform::fatal("unable to create thread with 8MiB stack", std::strerror(e));
  if (int je = pthread_join(thread, nullptr); je != 0)
    platform::fatal("failed to wait for the application context", std::strerror(je));
  if (!job.result) platform::fatal("the application context failed to build");
  return std::move(*job.result);
}

// The hosted signer's start runs off the main thread; its answer is handed
// back to the main thread by the bridge.
void spawn_task(std::function<void()> task) { std::thread(std::move(task)).detach(); }

bool handle_command(const platform::Invocation& call) {
  platform::App* app = call.app();
  if (!app) return false;
  signer::CommandEnv env;
  env.signers = app->state<signer::Signers>();
  env.spawn = spawn_task;
  env.data_dir = [app] { return app->data_dir(); };
  auto respond = [call](signer::CommandAnswer answer) {
    if (answer)
      call.resolve_json_text(std::move(*answer));
    else
      call.reject(std::move(answer).error());
  };
  return signer::invoke_handler(call.command(), call.args(), respond, env);
}

}  // namespace

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (n >= 0 && n != fd) {
        dup2(n, fd);
        close(n);
      }
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
}

void run(int argc, char** argv) {
  platform::Builder builder;
  auto resources = std::make_shared<platform::ResourceTable>();
  auto picked = std::make_shared<platform::FsScope>();
  builder.plugin(platform::single_instance_plugin([](const std::vector<std::string>&, const std::string&) {}));
  builder.plugin(platform::deep_link_plugin());
  builder.plugin(platform::opener_plugin());
  builder.plugin(platform::store_plugin(resources));
  builder.plugin(platform::dialog_plugin(picked));
  builder.plugin(platform::fs_plugin(picked));
  builder.plugin(platform::http_plugin(resources));
  builder.manage(std::make_shared<signer::Signers>());
  builder.invoke_handler(handle_command);
  AppContext context = build_on_own_thread({&main_asset_table(), &isolation_asset_table()});
  builder.run(std::move(context), argc, argv);
}

}  // namespace corvane::shell
