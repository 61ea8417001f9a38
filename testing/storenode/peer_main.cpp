// The store-node test peer as a program, for tests outside the native test
// binaries: it listens for a hosted signer on ws://127.0.0.1, and, with
// --data DIR, also answers the hosted-signer commands as the desktop program
// would, so that a page double can start real signers against it.
//
//   corvane-storenode-peer [--node-seed HEX] [--data DIR]
//
// The first line on standard output is
//   {"ready":true,"url":"ws://127.0.0.1:PORT/signer","node_id":"HEX"}
// then one JSON line per request read from standard input:
//   {"id":N,"op":"expect-signer-key","key":HEX}   the AuthReply must carry it
//   {"id":N,"op":"wait-accepted","count":K,"secs":S}  -> true or false
//   {"id":N,"op":"state"}   -> {accepted, verified, connections, auth_failures, backups}
//   {"id":N,"op":"approval","approval":HEX,"signature":HEX}
//                            -> {accepted, code, detail} as the signer answered
//   {"id":N,"op":"close-link"}
//   {"id":N,"op":"invoke","name":CMD,"args":{...}}   (with --data only)
// answered {"id":N,"ok":true,"result":...} or {"id":N,"ok":false,"error":TEXT}.
// Requests run at once, each on its own thread. End of input ends the program.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "signer/commands.hpp"
#include "signer/response.hpp"
#include "storenode/store_node.hpp"

namespace {

using corvane::Bytes;
using Json = nlohmann::json;
namespace storenode = corvane::storenode;
namespace signer = corvane::signer;

std::mutex out_mu;

void emit(const Json& line) {
  const std::string text = line.dump();
  std::lock_guard lock(out_mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void answer(const Json& id, Json result) { emit({{"id", id}, {"ok", true}, {"result", std::move(result)}}); }
void refuse(const Json& id, const std::string& error) { emit({{"id", id}, {"ok", false}, {"error", error}}); }

std::optional<Bytes> hex_field(const Json& req, const char* name) {
  if (!req.contains(name) || !req[name].is_string()) return std::nullopt;
  auto bytes = corvane::from_hex(req[name].get<std::string>());
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

Json relay_answer(const corvane::Expected<Bytes, std::string>& reply) {
  if (!reply) return {{"accepted", false}, {"code", "signer-offline"}, {"detail", reply.error()}};
  auto decoded = corvane::decode_response(*reply);
  if (!decoded)
    return {{"accepted", false}, {"code", "signer-error"}, {"detail", "the signer's reply does not decode"}};
  if (std::holds_alternative<corvane::response::Ok>(*decoded)) return {{"accepted", true}};
  if (const auto* r = std::get_if<corvane::response::Rejected>(&*decoded))
    return {{"accepted", false}, {"code", r->code}, {"detail", r->message}};
  return {{"accepted", false}, {"code", "signer-error"}, {"detail", "the signer answered an approval oddly"}};
}

void handle(storenode::StoreNode& node, const std::optional<signer::CommandEnv>& env, const Json& req) {
  const Json id = req.value("id", Json());
  const std::string op = req.value("op", "");
  if (op == "expect-signer-key") {
    auto key = hex_field(req, "key");
    if (!key) return refuse(id, "key must be hex");
    node.expect_signer_key(std::move(*key));
    return answer(id, nullptr);
  }
  if (op == "wait-accepted") {
    const auto count = req.value("count", std::size_t{1});
    const auto secs = req.value("secs", 20);
    return answer(id, node.wait_accepted(count, std::chrono::seconds(secs)));
  }
  if (op == "state") {
    Json backups = Json::array();
    for (const auto& b : node.backups()) backups.push_back(b.generation);
    return answer(id, {{"accepted", node.accepted()},
                       {"verified", node.verified()},
                       {"connections", node.connections()},
                       {"auth_failures", node.auth_failures()},
                       {"backups", backups}});
  }
  if (op == "approval") {
    auto approval = hex_field(req, "approval");
    auto signature = hex_field(req, "signature");
    if (!approval || !signature)
      return answer(id, relay_answer(corvane::Unexpected(std::string("approval and signature must be hex"))));
    return answer(id, relay_answer(node.approval(*approval, *signature)));
  }
  if (op == "close-link") {
    node.close_link();
    return answer(id, nullptr);
  }
  if (op == "invoke") {
    if (!env) return refuse(id, "started without --data: no hosted-signer commands");
    const std::string name = req.value("name", "");
    const Json args = req.value("args", Json::object());
    const bool routed = signer::invoke_handler(
        name, args,
        [id](signer::CommandAnswer a) {
          if (!a) return refuse(id, a.error());
          Json parsed = Json::parse(*a, nullptr, false);
          if (parsed.is_discarded()) return refuse(id, "the command answered no JSON");
          answer(id, std::move(parsed));
        },
        *env);
    if (!routed) refuse(id, "Command " + name + " not found");
    return;
  }
  refuse(id, "unknown op " + op);
}

int usage() {
  std::fprintf(stderr, "usage: corvane-storenode-peer [--node-seed HEX] [--data DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  storenode::StoreNodeOptions options;
  std::optional<std::filesystem::path> data;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--node-seed") {
      auto seed = corvane::from_hex(argv[++i]);
      if (!seed) return usage();
      options.node_seed = std::move(*seed);
    } else if (arg == "--data") {
      data = argv[++i];
    } else {
      return usage();
    }
  }
  std::optional<signer::CommandEnv> env;
  if (data) {
    std::filesystem::create_directories(*data);
    env.emplace();
    env->signers = std::make_shared<signer::Signers>();
    env->spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
    env->data_dir = [dir = *data]() -> corvane::Expected<std::filesystem::path, std::string> { return dir; };
  }

  storenode::StoreNode node(std::move(options));
  emit({{"ready", true}, {"url", node.url()}, {"node_id", node.node_id_hex()}});

  std::string line;
  while (std::getline(std::cin, line)) {
    Json req = Json::parse(line, nullptr, false);
    if (!req.is_object()) {
      refuse(nullptr, "not a JSON object");
      continue;
    }
    std::thread([&node, &env, req = std::move(req)] { handle(node, env, req); }).detach();
  }
  // Sessions and request threads may still run; nothing of theirs needs to
  // finish once the test has gone.
  std::fflush(stdout);
  _exit(0);
}
