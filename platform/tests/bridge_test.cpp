#include <gtest/gtest.h>
#include <glib.h>

#include <set>

#include "platform/csp.hpp"
#include "platform/deep_link.hpp"
#include "platform/events.hpp"
#include "platform/invoke.hpp"
#include "platform/isolation.hpp"
#include "platform/z85.hpp"

using namespace corvane;
using namespace corvane::platform;

TEST(Z85, KnownVectorAndRoundTrip) {
  // The example of the Z85 definition.
  const Bytes hello = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(*z85_encode(hello), "HelloWorld");
  EXPECT_EQ(*z85_decode("HelloWorld"), hello);

  Bytes key(16);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 255);
  auto text = z85_encode(key);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 20u);
  EXPECT_EQ(text->find_first_of("'\"\\ "), std::string::npos);
  EXPECT_EQ(*z85_decode(*text), key);

  EXPECT_FALSE(z85_encode(Bytes(3)));
  EXPECT_FALSE(z85_decode("Hell"));
  EXPECT_FALSE(z85_decode("Hello World"));
  EXPECT_FALSE(z85_decode("%%%%%"));  // above 2^32
}

TEST(Csp, HashesJoinScriptAndStyleDirectives) {
  Csp csp{{{"default-src", "'self'"}, {"script-src", "'self'"}, {"style-src", ""}}};
  const std::string_view scripts[] = {"'sha256-a'", "'sha256-b'"};
  const std::string_view styles[] = {"'sha256-c'"};
  EXPECT_EQ(csp.render(scripts, styles),
            "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; style-src 'sha256-c'");
  EXPECT_EQ(csp.render(), "default-src 'self'; script-src 'self'; style-src");
}

namespace {

const std::array<std::uint8_t, 32> kKey = [] {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 1);
  return k;
}();
const Bytes kNonce(12, 7);

std::string b64(const Bytes& b) {
  gchar* t = g_base64_encode(b.data(), b.size());
  std::string s(t);
  g_free(t);
  return s;
}

IpcRequest sealed_request(const std::string& command, const std::string& body, const std::string& type,
                          const std::string& sealed_as = "", const std::string& sealed_type = "") {
  IpcRequest r;
  r.method = "POST";
  char* esc = g_uri_escape_string(command.c_str(), nullptr, FALSE);
  r.path = std::string("/") + esc;
  g_free(esc);
  r.headers[kInvokeKeyHeader] = "HelloWorldHelloWorld";
  r.headers[kNonceHeader] = b64(kNonce);
  r.headers[kPayloadTypeHeader] = type;
  r.body = isolation_seal(kKey, kNonce, Bytes(body.begin(), body.end()), sealed_as.empty() ? command : sealed_as,
                          sealed_type.empty() ? type : sealed_type);
  return r;
}

}  // namespace

TEST(Isolation, OpensOnlyWithTheKeyTheSameCommandAndTheSameType) {
  const Bytes plain = {'{', '}'};
  const char* json = "application/json";
  Bytes sealed = isolation_seal(kKey, kNonce, plain, "plugin:app|version", json);
  EXPECT_EQ(*isolation_open(kKey, kNonce, sealed, "plugin:app|version", json), plain);
  EXPECT_FALSE(isolation_open(kKey, kNonce, sealed, "plugin:fs|remove", json));
  EXPECT_FALSE(isolation_open(kKey, kNonce, sealed, "plugin:app|version", "application/octet-stream"));
  auto other = kKey;
  other[0] ^= 1;
  EXPECT_FALSE(isolation_open(other, kNonce, sealed, "plugin:app|version", json));
  Bytes tampered = sealed;
  tampered[0] ^= 1;
  EXPECT_FALSE(isolation_open(kKey, kNonce, tampered, "plugin:app|version", json));
  EXPECT_FALSE(isolation_open(kKey, Bytes(11), sealed, "plugin:app|version", json));
  EXPECT_FALSE(isolation_open(kKey, kNonce, Bytes(15), "plugin:app|version", json));
}

TEST(IpcRequest, DecodesJsonAndRawCalls) {
  auto json = decode_ipc_request(sealed_request("plugin:store|set", R"({"rid":1,"key":"k"})", "application/json"),
                                 "HelloWorldHelloWorld", kKey);
  ASSERT_TRUE(json) << json.error();
  EXPECT_EQ(json->command, "plugin:store|set");
  EXPECT_EQ(json->args["rid"], 1);
  EXPECT_FALSE(json->raw_body);
  EXPECT_EQ(json->headers.count(kInvokeKeyHeader), 0u);

  auto req = sealed_request("plugin:fs|write_text_file", "text\xff", "application/octet-stream");
  req.headers["path"] = "%2Ftmp%2Fa.pst";
  auto raw = decode_ipc_request(req, "HelloWorldHelloWorld", kKey);
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_TRUE(raw->raw_body);
  EXPECT_EQ(raw->body, (Bytes{'t', 'e', 'x', 't', 0xff}));
  EXPECT_EQ(raw->headers.at("path"), "%2Ftmp%2Fa.pst");
}

TEST(IpcRequest, Refusals) {
  const std::string key = "HelloWorldHelloWorld";
  auto expect_refused = [&](IpcRequest r, const std::string& text) {
    auto d = decode_ipc_request(r, key, kKey);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), text);
  };
  auto good = sealed_request("hosted_signer_status", R"({"nodeId":"x"})", "application/json");

  auto no_key = good;
  no_key.headers.erase(kInvokeKeyHeader);
  expect_refused(no_key, "invalid invoke key");
  auto wrong_key = good;
  wrong_key.headers[kInvokeKeyHeader] = "HelloWorldHelloWorlD";
  expect_refused(wrong_key, "invalid invoke key");
  auto get = good;
  get.method = "GET";
  expect_refused(get, "the command bridge takes POST requests only");
  auto unsealed = good;
  unsealed.headers.erase(kNonceHeader);
  expect_refused(unsealed, "the command did not pass the isolation frame");
  // A call the hook allowed, relabelled by the page as another command.
  expect_refused(sealed_request("plugin:fs|remove", "{}", "application/json", "plugin:app|version"),
                 "the command's payload did not decrypt");
  // Raw bytes the frame sealed, relabelled by the page as JSON arguments.
  expect_refused(sealed_request("plugin:fs|write_text_file", R"({"path":"/etc/x"})", "application/json", "",
                                "application/octet-stream"),
                 "the command's payload did not decrypt");
  expect_refused(sealed_request("plugin:app|version", "[1]", "application/json"),
                 "invalid args for command plugin:app|version: expected an object of named arguments");
  expect_refused(sealed_request("plugin:app|version", "{", "application/json"),
                 "invalid args for command plugin:app|version: not JSON");
  expect_refused(sealed_request("plugin:app|version", "{}", "text/plain"), "unsupported payload type text/plain");
}

TEST(IpcRequest, ArgumentsNestedTooDeepAreRefusedForEveryCommand) {
  auto nested = [](std::size_t depth, const std::string& open = "[", const std::string& close = "]") {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  const std::string key = "HelloWorldHelloWorld";
  for (const char* cmd : {"plugin:event|emit", "plugin:store|set", "hosted_signer_start"}) {
    // 200,000 levels, as an event payload or a store value would carry them.
    auto deep = decode_ipc_request(
        sealed_request(cmd, R"({"event":"x","key":"k","payload":)" + nested(200000, "{\"a\":", "}") + "}",
                       "application/json"),
        key, kKey);
    ASSERT_FALSE(deep) << cmd;
    EXPECT_EQ(deep.error(), std::string("invalid args for command ") + cmd + ": nested deeper than 256 levels");
  }
  // The object of named arguments is the first level.
  EXPECT_TRUE(decode_ipc_request(sealed_request("plugin:event|emit", "{\"p\":" + nested(255) + "}", "application/json"),
                                 key, kKey));
  EXPECT_FALSE(decode_ipc_request(
      sealed_request("plugin:event|emit", "{\"p\":" + nested(256) + "}", "application/json"), key, kKey));
  // Brackets inside strings, escaped quotes included, are text.
  const std::string text = "{\"p\":\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"}";
  auto strings = decode_ipc_request(sealed_request("plugin:event|emit", text, "application/json"), key, kKey);
  ASSERT_TRUE(strings) << strings.error();
  EXPECT_EQ(strings->args["p"].get<std::string>().size(), 2001u);
  EXPECT_TRUE(json_depth_within(nested(3), 3));
  EXPECT_FALSE(json_depth_within(nested(4), 3));
  EXPECT_TRUE(json_depth_within("]]]][", 1));
}

TEST(Router, GrantsApplyToPluginCommandsOnly) {
  GrantTable grants;
  grants.grants.push_back({"plugin:app|version", {"main"}, true, std::nullopt});
  grants.grants.push_back({"plugin:image|new", {"main"}, true, std::nullopt});
  Router router(&grants);
  router.add_command("plugin:app|version", [](const Invocation& c) { c.resolve("1.0"); });
  router.add_command("plugin:window|set_title", [](const Invocation& c) { c.resolve(nullptr); });
  router.set_app_handler([](const Invocation& c) {
    if (c.command() != "hosted_signer_status") return false;
    c.resolve("stopped");
    return true;
  });

  auto call = [&](const std::string& name, CallOrigin origin = {"main", true}) {
    Answer got;
    bool answered = false;
    router.dispatch(Invocation(name, Json::object(), {}, false, {}, origin, [&](Answer a) {
      got = std::move(a);
      answered = true;
    }));
    EXPECT_TRUE(answered) << name;
    return got;
  };
  EXPECT_EQ(call("plugin:app|version").value, "1.0");
  auto setter = call("plugin:window|set_title");
  EXPECT_EQ(setter.kind, Answer::Kind::Error);
  EXPECT_EQ(setter.value, "command plugin:window|set_title is not allowed");
  auto granted_missing = call("plugin:image|new");
  EXPECT_EQ(granted_missing.value, "Command plugin:image|new not found");
  EXPECT_EQ(call("plugin:app|version", {"main", false}).kind, Answer::Kind::Error);
  // The program's own commands need no grant, from any page of the app.
  EXPECT_EQ(call("hosted_signer_status").value, "stopped");
  auto unknown = call("hosted_signer_Status");
  EXPECT_EQ(unknown.value, "Command hosted_signer_Status not found");
}

TEST(Invocation, FirstAnswerWinsAndADroppedCallFails) {
  std::vector<Answer> answers;
  {
    Invocation c("x", Json::object(), {}, false, {}, {}, [&](Answer a) { answers.push_back(std::move(a)); });
    Invocation copy = c;
    copy.resolve(1);
    c.reject("late");
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value, 1);
  answers.clear();
  {
    Invocation c("x", Json::object(), {}, false, {}, {}, [&](Answer a) { answers.push_back(std::move(a)); });
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].kind, Answer::Kind::Error);
}

TEST(Events, ListenUnlistenAndForget) {
  Events ev;
  auto a = ev.listen("deep-link://new-url", "main", 5);
  auto b = ev.listen("deep-link://new-url", "main", 6);
  ev.listen("other", "main", 7);
  EXPECT_NE(a, b);
  EXPECT_EQ(ev.listeners_of("deep-link://new-url").size(), 2u);
  EXPECT_FALSE(ev.unlisten("other", a));
  EXPECT_TRUE(ev.unlisten("deep-link://new-url", a));
  EXPECT_EQ(ev.listeners_of("deep-link://new-url").size(), 1u);
  ev.forget_window("main");
  EXPECT_TRUE(ev.listeners_of("other").empty());
  EXPECT_TRUE(Events::valid_name("deep-link://new-url"));
  EXPECT_FALSE(Events::valid_name("a b"));
  EXPECT_FALSE(Events::valid_name("x');alert(1);('"));
  EXPECT_FALSE(Events::valid_name(""));
}

TEST(DeepLink, LaunchLinkNeedsExactlyOneLinkOfAConfiguredScheme) {
  const std::vector<std::string> schemes = {"corvane", "duvuvevovo"};
  EXPECT_EQ(*launch_link({"prog", "corvane://pay?x=1"}, schemes), "corvane://pay?x=1");
  EXPECT_EQ(*launch_link({"prog", "duvuvevovo:abc"}, schemes), "duvuvevovo:abc");
  EXPECT_FALSE(launch_link({"prog"}, schemes));
  EXPECT_FALSE(launch_link({"prog", "corvane:a", "corvane:b"}, schemes));
  EXPECT_FALSE(launch_link({"prog", "https://x"}, schemes));
  EXPECT_FALSE(launch_link({"prog", "CORVANE:x"}, schemes));
  EXPECT_FALSE(launch_link({"prog", "/home/file"}, schemes));
  EXPECT_FALSE(launch_link({"prog", "corvane:a\nb"}, schemes));
}
