#pragma once
// One command call of the page as the native side handles it, and the
// router that hands it to the plugin command or the program's own handler.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/codec.hpp"
#include "core/expected.hpp"
#include "platform/grants.hpp"

namespace corvane::platform {

using Json = nlohmann::json;
using PluginResult = Expected<Json, std::string>;
using Headers = std::map<std::string, std::string>;  // names in lower case

class App;

struct Answer {
  enum class Kind : std::uint8_t { Value, JsonText, Bytes, Error };
  Kind kind = Kind::Value;
  Json value;        // the result, or the error value (a JSON string)
  Bytes bytes;       // the raw result of Kind::Bytes
  std::string text;  // Kind::JsonText: JSON written by the handler, kept as it is
};

// Receives the one answer of a call. May be called from any thread; the
// bridge completes the page's request on the main thread.
using AnswerSink = std::function<void(Answer)>;

class Invocation {
 public:
  Invocation(std::string command, Json args, Bytes body, bool raw_body, Headers headers, CallOrigin origin,
             AnswerSink sink);

  const std::string& command() const noexcept;
  // The named arguments (an object; empty for a raw-body call).
  const Json& args() const noexcept;
  // A raw-body call's bytes (file writes); its arguments are in headers().
  const Bytes& body() const noexcept;
  bool raw_body() const noexcept;
  const Headers& headers() const noexcept;
  const CallOrigin& origin() const noexcept;
  // The URL scope of the call's grant, or nullptr.
  const CommandScope* scope() const noexcept;
  void set_scope(const CommandScope* scope) const noexcept;
  // The running application, or nullptr outside one (tests).
  App* app() const noexcept;
  void set_app(App* app) const noexcept;

  // The first answer wins; copies share it. A call whose last copy goes
  // without an answer is failed, so the page never waits forever.
  void resolve(Json value) const;
  void resolve_bytes(Bytes bytes) const;
  // For answers whose member order matters: the text must be valid JSON.
  void resolve_json_text(std::string text) const;
  void reject(std::string message) const;
  void answer(PluginResult result) const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

using CommandFn = std::function<void(const Invocation&)>;
// The program's handler of every command that is not a plugin's; false when
// it does not know the name.
using AppHandler = std::function<bool(const Invocation&)>;

class Router {
 public:
  explicit Router(const GrantTable* grants) : grants_(grants) {}

  // Registers "plugin:<name>|<command>"; a later registration replaces.
  void add_command(std::string key, CommandFn fn);
  void set_app_handler(AppHandler handler);
  bool has_command(std::string_view key) const;

  // Plugin commands pass the grant check first; everything else goes to
  // the program's handler. Unknown names fail with "Command {} not found".
  void dispatch(const Invocation& call) const;

 private:
  const GrantTable* grants_;
  std::map<std::string, CommandFn, std::less<>> commands_;
  AppHandler app_handler_;
};

// A request of the bridge's scheme, as the web view hands it over.
struct IpcRequest {
  std::string method;
  std::string path;  // "/" + the percent-encoded command name
  Headers headers;
  Bytes body;
};

struct DecodedCall {
  std::string command;
  Json args = Json::object();
  Bytes body;
  bool raw_body = false;
  Headers headers;
};

// Checks the invoke key, opens the isolation frame's sealed payload (bound
// to the command name) and parses it. The error is the text the page sees.
Expected<DecodedCall, std::string> decode_ipc_request(const IpcRequest& request, std::string_view invoke_key,
                                                      const std::array<std::uint8_t, 32>& isolation_key);

// Arguments nested deeper than this are refused when they are parsed:
// copying, printing or emitting a value recurses once per level, and the
// page must not be able to run the native stack out.
inline constexpr std::size_t kMaxJsonDepth = 256;
// True when no array or object in the JSON text lies deeper than `limit`
// (brackets inside strings do not count). Works on any text, valid or not.
bool json_depth_within(std::string_view text, std::size_t limit = kMaxJsonDepth) noexcept;

// Header names of the bridge protocol.
inline constexpr const char* kInvokeKeyHeader = "corvane-invoke-key";
inline constexpr const char* kNonceHeader = "corvane-nonce";
inline constexpr const char* kPayloadTypeHeader = "corvane-payload-type";

}  // namespace corvane::platform
