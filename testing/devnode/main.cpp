// corvane-devnode: a local regtest node for the wallet's tests and for trying
// the wallet by hand. Listens on 127.0.0.1 only.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "devnode/api.hpp"
#include "devnode/chain.hpp"
#include "devnode/server.hpp"

namespace fs = std::filesystem;
using namespace corvane::devnode;

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: corvane-devnode [--port N] [--data-dir DIR]\n"
               "  --port N        port on 127.0.0.1 (default 28332; 0 picks a free one)\n"
               "  --data-dir DIR  keep the chain in DIR/chain.json across restarts\n");
}

bool write_snapshot(const fs::path& dir, const Json& snap) {
  const fs::path tmp = dir / "chain.json.tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << snap.dump();
    out.flush();
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(tmp, dir / "chain.json", ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  ServerOptions options;
  std::string data_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      const long p = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || p < 0 || p > 65535) {
        usage();
        return 2;
      }
      options.port = static_cast<std::uint16_t>(p);
    } else if (a == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else {
      usage();
      return 2;
    }
  }

  Chain chain([] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  });
  if (!data_dir.empty()) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    const fs::path file = fs::path(data_dir) / "chain.json";
    if (fs::exists(file)) {
      std::ifstream in(file);
      Json snap = Json::parse(in, nullptr, false);
      auto r = snap.is_discarded() ? corvane::Expected<void, std::string>(corvane::Unexpected(std::string("not JSON")))
                                   : chain.restore(snap);
      if (!r) {
        std::fprintf(stderr, "corvane-devnode: cannot load %s: %s\n", file.c_str(), r.error().c_str());
        return 1;
      }
    }
  }
  std::mutex save_mutex;  // requests run on several workers; one writer at a time
  Api api(chain, [&] {
    std::lock_guard lock(save_mutex);
    if (!data_dir.empty() && !write_snapshot(data_dir, chain.snapshot()))
      std::fprintf(stderr, "corvane-devnode: cannot write %s/chain.json\n", data_dir.c_str());
  });

  // Workers inherit the mask, so only this thread takes the stop signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto server = Server::start(chain, api, options);
  if (!server) {
    std::fprintf(stderr, "corvane-devnode: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("corvane-devnode listening on http://127.0.0.1:%u (regtest, height %u)\n",
              static_cast<unsigned>((*server)->port()), chain.height());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*server)->stop();
  return 0;
}
