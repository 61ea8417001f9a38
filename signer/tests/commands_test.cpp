#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/keys.hpp"
#include "signer/commands.hpp"
#include "signer/signer.hpp"
#include "signer/link.hpp"
#include "signer/session.hpp"
#include "vectors.hpp"

using namespace corvane;
using namespace corvane::signer;

namespace {

struct Harness {
  std::filesystem::path dir;
  CommandEnv env;
  std::vector<CommandAnswer> answers;
  Runtime runtime{1, 2};
  std::shared_ptr<SignerServices> services = std::make_shared<SignerServices>();

  Harness() {
    dir = std::filesystem::temp_directory_path() /
          ("signer-cmd-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::remove_all(dir);
    env.signers = std::make_shared<Signers>();
    env.spawn = [](std::function<void()> task) { task(); };
    env.data_dir = [d = dir]() -> Expected<std::filesystem::path, std::string> { return d; };
    services->runtime = &runtime;
    services->timeline = std::make_shared<ManualTimeline>();
    services->clock = [] { return std::uint64_t{1'800'000'000}; };
    env.services = services;
  }
  ~Harness() {
    // A stopped session writes its last log line on its own thread; the
    // folder goes once every session started here has written it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count("] stopped") < count("] signer started") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::filesystem::remove_all(dir);
  }
  std::size_t count(const std::string& needle) const {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  CommandAnswer call(std::string_view name, const Json& args) {
    answers.clear();
    bool handled = invoke_handler(
        name, args, [&](CommandAnswer a) { answers.push_back(std::move(a)); }, env);
    EXPECT_TRUE(handled) << name;
    EXPECT_EQ(answers.size(), 1u) << name;
    return answers.empty() ? CommandAnswer(Unexpected(std::string("no answer"))) : answers.front();
  }
  std::string log() const {
    std::ifstream in(dir / "hosted-signer.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

const std::string kNode(64, 'a');
const std::string kSeed64(128, '1');
constexpr const char* kStopped = R"({"state":"stopped","error":null,"retry_in_secs":null})";

std::string err(const CommandAnswer& a) { return a ? std::string("(ok) ") + *a : a.error(); }

}  // namespace

TEST(SignerCommands, NamesAreMatchedExactly) {
  Harness h;
  for (const char* name : {"hosted_signer_Key", "hosted_signer_stat", "hosted_signer_statuss", "Hosted_signer_stop",
                           "hosted_signer", "", "plugin:app|version"})
    EXPECT_FALSE(invoke_handler(
        name, Json::object(), [](CommandAnswer) { FAIL(); }, h.env))
        << name;
}

TEST(SignerCommands, StatusAndStopWithEmptyRegistry) {
  Harness h;
  EXPECT_EQ(*h.call("hosted_signer_status", {{"nodeId", kNode}}), kStopped);
  EXPECT_EQ(*h.call("hosted_signer_stop", {{"nodeId", kNode}}), "null");
  EXPECT_EQ(*h.call("hosted_signer_stop", {{"nodeId", kNode}}), "null");
  EXPECT_EQ(*h.call("hosted_signer_status", {{"nodeId", "not even hex"}}), kStopped);
}

TEST(SignerCommands, RegistryStatusStopAndCase) {
  Harness h;
  auto [stop_tx, stop_rx] = Watch<bool>::channel(false);
  auto [status_tx, status_rx] = Watch<SignerStatus>::channel(StatusConnecting{});
  const std::string upper(64, 'A');
  auto backup = std::make_shared<BackupHealth>();
  h.env.signers->replace(upper, SessionHandle{std::move(stop_tx), std::move(status_rx), backup});
  EXPECT_EQ(*h.call("hosted_signer_status", {{"nodeId", upper}}),
            R"({"state":"connecting","error":null,"retry_in_secs":null})");
  status_tx.send(StatusRetrying{"tls: \"bad\"\n\x01 über", 8});
  EXPECT_EQ(*h.call("hosted_signer_status", {{"nodeId", upper}}),
            "{\"state\":\"retrying\",\"error\":\"tls: \\\"bad\\\"\\n\\u0001 über\",\"retry_in_secs\":8}");
  // Records saved without a backup show in the status until one is made.
  status_tx.send(StatusConnected{});
  backup->set("records of 9 bytes are \"saved\"");
  EXPECT_EQ(
      *h.call("hosted_signer_status", {{"nodeId", upper}}),
      R"({"state":"connected","error":null,"retry_in_secs":null,"backup_error":"records of 9 bytes are \"saved\""})");
  backup->clear();
  EXPECT_EQ(*h.call("hosted_signer_status", {{"nodeId", upper}}),
            R"({"state":"connected","error":null,"retry_in_secs":null})");
  // Another letter case is another node.
  EXPECT_EQ(*h.call("hosted_signer_status", {{"nodeId", std::string(64, 'a')}}), kStopped);
  EXPECT_EQ(*h.call("hosted_signer_stop", {{"nodeId", std::string(64, 'a')}}), "null");
  EXPECT_EQ(h.env.signers->size(), 1u);
  EXPECT_EQ(*h.call("hosted_signer_stop", {{"nodeId", upper}}), "null");
  EXPECT_TRUE(stop_rx.borrow());
  EXPECT_EQ(*h.call("hosted_signer_status", {{"nodeId", upper}}), kStopped);
}

TEST(SignerCommands, ArgumentRefusals) {
  Harness h;
  EXPECT_EQ(err(h.call("hosted_signer_status", Json::object())),
            "invalid args `nodeId` for command `hosted_signer_status`: command hosted_signer_status missing "
            "required key nodeId");
  EXPECT_EQ(err(h.call("hosted_signer_stop", {{"nodeId", 5}})),
            "invalid args `nodeId` for command `hosted_signer_stop`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(err(h.call("hosted_signer_key", {{"seedHex", nullptr}})),
            "invalid args `seedHex` for command `hosted_signer_key`: invalid type: null, expected a string");
  EXPECT_EQ(err(h.call("hosted_signer_start", {{"nodeId", kNode}, {"seedHex", kSeed64}})),
            "invalid args `signerUrl` for command `hosted_signer_start`: command hosted_signer_start missing "
            "required key signerUrl");
  // Argument errors of the bridge write no log line.
  EXPECT_EQ(h.log(), "");
}

TEST(SignerCommands, KeySeedChecks) {
  Harness h;
  struct Case {
    std::string seed;
    std::string answer;
  } cases[] = {
      {"abc", "bad seed"},
      {std::string(31, 'a') + "g", "bad seed"},
      {"0x" + std::string(32, '0'), "bad seed"},
      {"", "decode: master seed must be 16..64 bytes"},
      {std::string(30, 'a'), "decode: master seed must be 16..64 bytes"},
      {std::string(130, 'a'), "decode: master seed must be 16..64 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(h.call("hosted_signer_key", {{"seedHex", c.seed}})), c.answer) << c.seed;
}

TEST(SignerCommands, StartChecksInOrderAndLogs) {
  struct Case {
    std::string node, url, seed, answer;
  } cases[] = {
      {std::string(63, 'a'), "x", "x", "bad node id"},
      {std::string(65, 'a'), "wss://n", kSeed64, "bad node id"},
      {" " + kNode, "wss://n", kSeed64, "bad node id"},
      {kNode, "ws://node.example", kSeed64, "the signer connects over wss:// only"},
      {kNode, "ws://localhost.evil.example/", kSeed64, "the signer connects over wss:// only"},
      {kNode, "ws://127.0.0.1.nip.io/", kSeed64, "the signer connects over wss:// only"},
      {kNode, "ws://localhost@evil.example/", kSeed64, "the signer connects over wss:// only"},
      {kNode, "WSS://node.example", kSeed64, "the signer connects over wss:// only"},
      {kNode, "https://node.example", kSeed64, "the signer connects over wss:// only"},
      {kNode, "wss://n", std::string(30, '1'), "bad seed"},
      {kNode, "wss://n", std::string(130, '1'), "bad seed"},
      {kNode, "wss://n", std::string(127, '1'), "bad seed"},
      {kNode, "wss://n", "zz" + std::string(30, '1'), "bad seed"},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(err(h.call("hosted_signer_start", {{"nodeId", c.node}, {"signerUrl", c.url}, {"seedHex", c.seed}})),
              c.answer)
        << c.node << " " << c.url;
    std::string log = h.log();
    std::string tag = c.node.size() > 16 ? c.node.substr(0, 16) : c.node;
    EXPECT_NE(log.find("[" + tag + "] start requested (" + redact_url(c.url) + ")"), std::string::npos) << log;
    EXPECT_NE(log.find("[" + tag + "] start failed: " + c.answer), std::string::npos) << log;
  }
}

TEST(SignerCommands, ValidStartsAnswerConnectingAndRegister) {
  for (const auto& [node, url, seed] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {kNode, "wss://", kSeed64 + "\n"},
           {std::string(64, 'F'), "wss://node.invalid/ws", std::string(32, '0')},
           {kNode, "ws://127.0.0.1:9/ws", "\u00a0" + kSeed64 + "\u3000"},
           {kNode, "ws://localhost:9", kSeed64},
           {kNode, "ws://user@localhost:9?x#y", kSeed64},
       }) {
    Harness h;
    EXPECT_EQ(err(h.call("hosted_signer_start", {{"nodeId", node}, {"signerUrl", url}, {"seedHex", seed}})),
              std::string("(ok) ") + R"({"state":"connecting","error":null,"retry_in_secs":null})")
        << url;
    EXPECT_EQ(h.env.signers->size(), 1u);
    // The records live under the identifier in lower case.
    std::string lower = node;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(std::filesystem::is_directory(h.dir / "hosted-signer" / lower));
    EXPECT_EQ(*h.call("hosted_signer_stop", {{"nodeId", node}}), "null");
    EXPECT_EQ(*h.call("hosted_signer_status", {{"nodeId", node}}), kStopped);
  }
}

TEST(SignerCommands, UnresolvableDataDirectory) {
  Harness h;
  h.env.data_dir = []() -> Expected<std::filesystem::path, std::string> {
    return Unexpected(std::string("unknown path"));
  };
  EXPECT_EQ(err(h.call("hosted_signer_start", {{"nodeId", kNode}, {"signerUrl", "wss://n"}, {"seedHex", kSeed64}})),
            "unknown path");
}

TEST(SignerLog, TagsAndTrim) {
  EXPECT_EQ(log_tag("0123456789abcdef0123"), "0123456789abcdef");
  EXPECT_EQ(log_tag("0123456789abcdef"), "0123456789abcdef");
  EXPECT_EQ(log_tag("short"), "short");
  // The 17th byte inside a two-byte character: the whole text.
  std::string split = std::string(15, 'a') + "\xc3\xa9" + "zz";
  EXPECT_EQ(log_tag(split), split);
  EXPECT_EQ(trim_unicode_space(" \t\u00a0ab c\u2028\n"), "ab c");
  EXPECT_EQ(trim_unicode_space("\xc3"), "\xc3");
  EXPECT_EQ(trim_unicode_space(""), "");
}

TEST(SignerLog, LargeLogIsStartedAfresh) {
  Harness h;
  std::filesystem::create_directories(h.dir);
  {
    std::ofstream big(h.dir / "hosted-signer.log");
    big << std::string(262145, 'x');
  }
  append_signer_log(h.dir, "[t] line");
  std::string log = h.log();
  EXPECT_LT(log.size(), 100u);
  EXPECT_NE(log.find(" [t] line\n"), std::string::npos);
}

TEST(SignerCommands, KeyAnswersTheIdentityKeyOfTheSeed) {
  // The derivation vector of m/9000'/2'/0' gives the ML-DSA-65 seed whose
  // public key the command must answer.
  auto vectors = corvane::testing::load_vectors("formats.json");
  int checked = 0;
  for (const auto& c : vectors["cases"]) {
    if (c["op"] != "derive" || c["path"] != "m/9000'/2'/0'") continue;
    const std::string seed_hex = c["seed"];
    auto key_bytes = corvane::testing::hex_bytes(c["key"]);
    std::array<std::uint8_t, 32> key{};
    std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
    const std::string expected =
        to_hex(encode_public_key(public_key_from_seed(SigningKey(SignatureScheme::ML_DSA_65, key))));

    Harness h;
    auto answer = h.call("hosted_signer_key", {{"seedHex", seed_hex}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "\"" + expected + "\"");
    EXPECT_EQ(answer->size(), 3906u + 2u);
    EXPECT_EQ(answer->substr(0, 3), "\"01");
    std::string upper = seed_hex;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(*h.call("hosted_signer_key", {{"seedHex", " " + upper + "\r\n"}}), *answer);
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

TEST(SignerCommands, KeyAcceptsSixteenAndSixtyFourByteSeeds) {
  Harness h;
  for (std::size_t n : {16u, 64u}) {
    auto answer = h.call("hosted_signer_key", {{"seedHex", std::string(2 * n, '7')}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->size(), 3908u);
  }
}
