/*
 * Turns incoming command requests into calls and routes each call to the code that answers it.
 * decode_ipc_request checks a request in fixed order (method, invoke key, command name, isolation
 * headers), then decrypts and parses it into a DecodedCall. Router::dispatch sends names starting
 * with "plugin:" through a grant check and the command table, and other names to the app handler.
 * Handlers answer through Invocation, which passes the first answer to the sink and drops later
 * ones.
 */
#include "platform/invoke.hpp"

#include <glib.h>
#include <openssl/crypto.h>

#include <atomic>
#include <mutex>

#include "core/secure.hpp"
#include "platform/isolation.hpp"

namespace corvane::platform {

// Shared through st_, so a call can be answered after dispatch has returned, for instance from a
// callback that kept a copy of the Invocation.
struct Invocation::State {
  std::string command;
  Json args;
  Bytes body;
  bool raw_body;
  Headers headers;
  CallOrigin origin;
  AnswerSink sink;
  // Raw pointers without ownership: the scope and the app must outlive their use through this
  // call. They are atomic because they are set after construction, when other threads may hold the
  // state.
  std::atomic<const CommandScope*> scope{nullptr};
  std::atomic<App*> app{nullptr};
  // Guards answered and sink while several threads may try to answer.
  std::mutex mu;
  bool answered = false;

  // Moving the sink out under the lock lets exactly one caller win. With a resolve followed by a
  // reject, the reject finds answered set and returns without effect.
  void send(Answer a) {
    AnswerSink s;
    {
      std::lock_guard lock(mu);
      if (answered) return;
      answered = true;
      s = std::move(sink);
    }
    // Called after the lock is released, so a sink that comes back to this same invocation does
    // not deadlock on mu.
    if (s) s(std::move(a));
  }
  // Runs when the last holder lets go, so no lock is needed. A handler that drops its call without
  // answering still produces an error, and the caller isn't left waiting.
  ~State() {
    if (!answered && sink) {
      Answer a;
      a.kind = Answer::Kind::Error;
      a.value = "command " + command + " ended without an answer";
      sink(std::move(a));
    }
  }
};

Invocation::Invocation(std::string command, Json args, Bytes body, bool raw_body, Headers headers, CallOrigin origin,
                       AnswerSink sink)
    : st_(std::make_shared<State>()) {
  st_->command = std::move(command);
  st_->args = std::move(args);
  st_->body = std::move(body);
  st_->raw_body = raw_body;
  st_->headers = std::move(headers);
  st_->origin = std::move(origin);
  st_->sink = std::move(sink);
}

const std::string& Invocation::command() const noexcept { return st_->command; }
const Json& Invocation::args() const noexcept { return st_->args; }
const Bytes& Invocation::body() const noexcept { return st_->body; }
bool Invocation::raw_body() const noexcept { return st_->raw_body; }
const Headers& Invocation::headers() const noexcept { return st_->headers; }
const CallOrigin& Invocation::origin() const noexcept { return st_->origin; }
const CommandScope* Invocation::scope() const noexcept { return st_->scope.load(); }
// Const because handlers and dispatch hold const references; the write goes to the shared state,
// not to the Invocation object itself.
void Invocation::set_scope(const CommandScope* scope) const noexcept { st_->scope.store(scope); }
App* Invocation::app() const noexcept { return st_->app.load(); }
void Invocation::set_app(App* app) const noexcept { st_->app.store(app); }

// Leaves kind at the default that Answer starts with; the other answer methods set it explicitly.
void Invocation::resolve(Json value) const {
  Answer a;
  a.value = std::move(value);
  st_->send(std::move(a));
}
void Invocation::resolve_bytes(Bytes bytes) const {
  Answer a;
  a.kind = Answer::Kind::Bytes;
  a.bytes = std::move(bytes);
  st_->send(std::move(a));
}
void Invocation::resolve_json_text(std::string text) const {
  Answer a;
  a.kind = Answer::Kind::JsonText;
  a.text = std::move(text);
  st_->send(std::move(a));
}
// The message travels in value, the same field resolve uses, so a sink must look at kind to tell
// an error from a result.
void Invocation::reject(std::string message) const {
  Answer a;
  a.kind = Answer::Kind::Error;
  a.value = std::move(message);
  st_->send(std::move(a));
}
void Invocation::answer(PluginResult result) const {
  if (result)
    resolve(std::move(*result));
  else
    reject(std::move(result).error());
}

// Adding a key a second time replaces the earlier handler.
void Router::add_command(std::string key, CommandFn fn) { commands_[std::move(key)] = std::move(fn); }
void Router::set_app_handler(AppHandler handler) { app_handler_ = std::move(handler); }
bool Router::has_command(std::string_view key) const { return commands_.find(key) != commands_.end(); }

void Router::dispatch(const Invocation& call) const {
  const std::string& name = call.command();
  if (name.rfind("plugin:", 0) == 0) {
    // Stands in when no grant table is set, so check_grant still runs and decides on every plugin
    // command.
    static const GrantTable kEmpty;
    auto granted = check_grant(grants_ ? *grants_ : kEmpty, name, call.origin());
    if (!granted) return call.reject(std::move(granted).error());
    // Must happen before the handler runs, since handlers read their limits through scope().
    call.set_scope(*granted);
    // Looked up only after the grant check, so a caller without a grant gets the grant error
    // whether or not the command exists.
    auto it = commands_.find(name);
    if (it == commands_.end()) return call.reject("Command " + name + " not found");
    it->second(call);
    return;
  }
  // A true return means the handler has taken the call and will answer it; false falls through to
  // the rejection.
  if (app_handler_ && app_handler_(call)) return;
  call.reject("Command " + name + " not found");
}

namespace {

// GLib returns null for a malformed escape, which becomes nullopt. For example
// "plugin%3Astore%7Cload" gives "plugin:store|load".
std::optional<std::string> percent_decode(std::string_view s) {
  std::string text(s);
  char* out = g_uri_unescape_string(text.c_str(), nullptr);
  if (!out) return std::nullopt;
  std::string r(out);
  g_free(out);
  return r;
}

std::optional<Bytes> base64_decode(const std::string& s) {
  if (s.empty()) return std::nullopt;
  // g_base64_decode skips characters outside the alphabet instead of failing, so they are refused
  // here first.
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
          c == '='))
      return std::nullopt;
  gsize len = 0;
  guchar* raw = g_base64_decode(s.c_str(), &len);
  Bytes out(raw, raw + len);
  g_free(raw);
  return out;
}

const std::string* header(const Headers& h, const char* name) {
  auto it = h.find(name);
  return it == h.end() ? nullptr : &it->second;
}

}  // namespace

// Counts open brackets outside strings without building anything. With limit 2, "[[1]]" passes and
// "[[[" fails at the third bracket, while "[\"[[[\"]" reaches only depth 1. It does not check that
// the text is valid JSON.
bool json_depth_within(std::string_view text, std::size_t limit) noexcept {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The depth > 0 condition keeps a stray closing bracket from wrapping the unsigned counter;
      // the parser deals with such text later.
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

Expected<DecodedCall, std::string> decode_ipc_request(const IpcRequest& request, std::string_view invoke_key,
                                                      const std::array<std::uint8_t, 32>& isolation_key) {
  if (request.method != "POST") return Unexpected(std::string("the command bridge takes POST requests only"));
  const std::string* key = header(request.headers, kInvokeKeyHeader);
  // Sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both sides.
  // Its running time does not depend on where the keys differ.
  if (!key || key->size() != invoke_key.size() || CRYPTO_memcmp(key->data(), invoke_key.data(), key->size()) != 0)
    return Unexpected(std::string("invalid invoke key"));
  if (request.path.size() < 2 || request.path[0] != '/')
    return Unexpected(std::string("the command bridge needs a command name"));
  auto command = percent_decode(std::string_view(request.path).substr(1));
  if (!command || command->empty()) return Unexpected(std::string("the command bridge needs a command name"));

  const std::string* nonce_text = header(request.headers, kNonceHeader);
  const std::string* type = header(request.headers, kPayloadTypeHeader);
  if (!nonce_text || !type) return Unexpected(std::string("the command did not pass the isolation frame"));
  auto nonce = base64_decode(*nonce_text);
  if (!nonce) return Unexpected(std::string("the command did not pass the isolation frame"));
  if (*type != "application/json" && *type != "application/octet-stream")
    return Unexpected("unsupported payload type " + *type);
  // Opened with the decoded command name and the payload type, so a body sealed for another
  // command or type fails here.
  CORVANE_TRY(Bytes plain, isolation_open(isolation_key, *nonce, request.body, *command, *type));

  // Holds a reference, so whatever plain still contains is wiped on every return below, including
  // the error paths.
  struct Wipe {
    Bytes& b;
    ~Wipe() { secure_wipe(b.data(), b.size()); }
  } wipe{plain};
  DecodedCall call;
  call.command = std::move(*command);
  call.headers = request.headers;
  // Handlers receive these headers, so the invoke key is taken out of the copy.
  call.headers.erase(kInvokeKeyHeader);
  if (*type == "application/json") {
    // Checked before parsing, so an overly nested body is refused before Json builds it.
    if (!json_depth_within(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size())))
      return Unexpected("invalid args for command " + call.command + ": nested deeper than " +
                        std::to_string(kMaxJsonDepth) + " levels");
    // The final false turns off exceptions; bad input comes back as a discarded value.
    auto parsed = Json::parse(plain.begin(), plain.end(), nullptr, false);
    if (parsed.is_discarded()) return Unexpected("invalid args for command " + call.command + ": not JSON");
    // A JSON null counts as a call without arguments, so handlers get an empty object.
    if (parsed.is_null()) parsed = Json::object();
    if (!parsed.is_object())
      return Unexpected("invalid args for command " + call.command + ": expected an object of named arguments");
    call.args = std::move(parsed);
  } else if (*type == "application/octet-stream") {
    call.raw_body = true;
    call.body = std::move(plain);
  } else {
    return Unexpected("unsupported payload type " + *type);
  }
  return call;
}

}  // namespace corvane::platform
