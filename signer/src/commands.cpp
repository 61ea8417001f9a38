#include "signer/commands.hpp"

#include <chrono>
#include <fstream>
#include <system_error>

#include "core/secure.hpp"

namespace corvane::signer {
namespace {

constexpr std::string_view kUnavailable = "signer setup stopped: the hosted signer is not available in this build";

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case Json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// Decodes one UTF-8 code point at the front; 0 length when malformed.
std::pair<char32_t, std::size_t> front_code_point(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return {0, 0};
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  std::size_t n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || s.size() < n) return {0, 0};
  char32_t cp = c & (0x7f >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  return {cp, n};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

Expected<std::string, std::string> string_arg(const Json& args, std::string_view command, std::string_view key) {
  std::string prefix = "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
  if (!args.is_object() || !args.contains(key))
    return Unexpected(prefix + "command " + std::string(command) + " missing required key " + std::string(key));
  const Json& v = args[std::string(key)];
  if (!v.is_string()) return Unexpected(prefix + "invalid type: " + describe(v) + ", expected a string");
  return v.get<std::string>();
}

std::optional<Bytes> decode_hex_strict(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      secure_wipe(out.data(), out.size());
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  for (;;) {
    auto [cp, n] = front_code_point(text);
    if (n == 0 || !is_unicode_space(cp)) break;
    text.remove_prefix(n);
  }
  for (;;) {
    // Step back to the start of the last code point.
    std::size_t start = text.size();
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xc0) == 0x80) --start;
    if (start == 0) break;
    --start;
    auto [cp, n] = front_code_point(text.substr(start));
    if (n == 0 || start + n != text.size() || !is_unicode_space(cp)) break;
    text.remove_suffix(n);
  }
  return text;
}

bool signer_url_allowed(std::string_view url) {
  if (url.rfind("wss://", 0) == 0) return true;
  if (url.rfind("ws://", 0) != 0) return false;
  std::string_view rest = url.substr(5);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority.substr(0, authority.find(':'));
  return host == "127.0.0.1" || host == "localhost";
}

std::string log_tag(std::string_view node_id) {
  if (node_id.size() > 16 && (static_cast<unsigned char>(node_id[16]) & 0xc0) != 0x80)
    return std::string(node_id.substr(0, 16));
  return std::string(node_id);
}

void append_signer_log(const std::filesystem::path& data_dir, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  auto path = data_dir / "hosted-signer.log";
  auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > 262144) std::filesystem::remove(path, ec);
  std::ofstream out(path, std::ios::app | std::ios::binary);
  if (!out) return;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  out << now.count() << ' ' << text << '\n';
}

CommandAnswer hosted_signer_key(std::string_view seed_hex) {
  auto seed = decode_hex_strict(trim_unicode_space(seed_hex));
  if (!seed) return Unexpected(std::string("bad seed"));
  struct Wipe {
    Bytes& b;
    ~Wipe() { secure_wipe(b.data(), b.size()); }
  } wipe{*seed};
  CORVANE_TRY(Bytes wire, signer_identity_public_key(*seed));
  std::string text;
  text.reserve(wire.size() * 2 + 2);
  text += '"';
  text += to_hex(wire);
  text += '"';
  return text;
}

CommandAnswer hosted_signer_start(const Json& args, const CommandEnv& env) {
  constexpr std::string_view kName = "hosted_signer_start";
  CORVANE_TRY(std::string node_id, string_arg(args, kName, "nodeId"));
  CORVANE_TRY(std::string signer_url, string_arg(args, kName, "signerUrl"));
  CORVANE_TRY(std::string seed_hex, string_arg(args, kName, "seedHex"));
  struct WipeText {
    std::string& s;
    ~WipeText() { secure_wipe(s.data(), s.size()); }
  } wipe_text{seed_hex};

  const std::string tag = log_tag(node_id);
  auto data_dir = env.data_dir ? env.data_dir() : Expected<std::filesystem::path, std::string>(Unexpected(std::string("unknown path")));
  auto log = [&](const std::string& line) {
    if (data_dir) append_signer_log(*data_dir, line);
  };
  log("[" + tag + "] start requested (" + signer_url + ")");
  auto fail = [&](std::string text) -> CommandAnswer {
    log("[" + tag + "] start failed: " + text);
    return Unexpected(std::move(text));
  };

  auto node = decode_hex_strict(node_id);
  if (!node || node->size() != 32) return fail("bad node id");
  if (!signer_url_allowed(signer_url)) return fail("the signer connects over wss:// only");
  auto seed = decode_hex_strict(trim_unicode_space(seed_hex));
  if (!seed || seed->size() < 16 || seed->size() > 64) {
    if (seed) secure_wipe(seed->data(), seed->size());
    return fail("bad seed");
  }
  secure_wipe(seed->data(), seed->size());
  if (!data_dir) return fail(data_dir.error());
  // Opening the signer's records and running its session come with the
  // signer itself; until then every valid start stops here.
  return fail(std::string(kUnavailable));
}

bool invoke_handler(std::string_view name, const Json& args, const Respond& respond, const CommandEnv& env) {
  if (name == "hosted_signer_key") {
    auto seed = string_arg(args, name, "seedHex");
    if (!seed) {
      respond(Unexpected(std::move(seed).error()));
      return true;
    }
    respond(hosted_signer_key(*seed));
    secure_wipe(seed->data(), seed->size());
    return true;
  }
  if (name == "hosted_signer_stop") {
    auto node = string_arg(args, name, "nodeId");
    if (!node) {
      respond(Unexpected(std::move(node).error()));
      return true;
    }
    env.signers->stop(*node);
    respond(std::string("null"));
    return true;
  }
  if (name == "hosted_signer_status") {
    auto node = string_arg(args, name, "nodeId");
    if (!node) {
      respond(Unexpected(std::move(node).error()));
      return true;
    }
    respond(env.signers->status(*node));
    return true;
  }
  if (name == "hosted_signer_start") {
    env.spawn([a = Json(args), respond, env]() mutable {
      respond(hosted_signer_start(a, env));
      if (a.is_object() && a.contains("seedHex") && a["seedHex"].is_string()) {
        auto& text = a["seedHex"].get_ref<std::string&>();
        secure_wipe(text.data(), text.size());
      }
    });
    return true;
  }
  return false;
}

}  // namespace corvane::signer
