#pragma once
// The four commands of the hosted signer as the page calls them, and the
// handler that the start-up installs for every command that is not a
// plugin's.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/codec.hpp"
#include "core/expected.hpp"
#include "signer/registry.hpp"

namespace corvane::signer {

using Json = nlohmann::json;

// A command's answer: its JSON text on success, else the failure text
// (which the bridge hands to the page as a JSON string).
using CommandAnswer = Expected<std::string, std::string>;
using Respond = std::function<void(CommandAnswer)>;
// Runs a task of the asynchronous runtime.
using Spawn = std::function<void(std::function<void()>)>;
// The application data directory, or the framework's failure text.
using DataDir = std::function<Expected<std::filesystem::path, std::string>()>;

struct SignerServices;

struct CommandEnv {
  std::shared_ptr<Signers> signers;
  Spawn spawn;
  DataDir data_dir;
  // The runtime, clock and limits the sessions run with; the process-wide
  // ones when not given.
  std::shared_ptr<SignerServices> services;
};

// Routes the four names (compared exactly); false for any other name. The
// start runs as a spawned task and answers when it ends; the other three
// answer before this returns.
bool invoke_handler(std::string_view name, const Json& args, const Respond& respond, const CommandEnv& env);

// A string argument by name, with the bridge's texts for a missing or
// mistyped one.
Expected<std::string, std::string> string_arg(const Json& args, std::string_view command, std::string_view key);

// Hex as the commands read it: pairs of 0-9a-fA-F, nothing else.
std::optional<Bytes> decode_hex_strict(std::string_view text);
// Removes Unicode white space from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// The start's check of the signer URL: "wss://" anything, or "ws://" with the
// host exactly 127.0.0.1 or localhost.
bool signer_url_allowed(std::string_view url);

// The log tag of a node identifier text: its first 16 bytes when it is longer
// and its 17th byte begins a character, else the whole text.
std::string log_tag(std::string_view node_id);

// Appends "<unix seconds> <text>" to "hosted-signer.log" in the data
// directory, in one write, with control characters escaped; the file is
// created readable by its owner only, and one past 262,144 bytes is deleted
// first. Failures are ignored.
void append_signer_log(const std::filesystem::path& data_dir, std::string_view text);

CommandAnswer hosted_signer_key(std::string_view seed_hex);
CommandAnswer hosted_signer_start(const Json& args, const CommandEnv& env);

// The signer's identity public key in wire form (ML-DSA-65 at
// m/9000'/2'/0'), or the display text of the derivation's refusal.
Expected<Bytes, std::string> signer_identity_public_key(ByteView seed);

}  // namespace corvane::signer
