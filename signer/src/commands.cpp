#include "signer/commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <future>
#include <system_error>

#include "core/secure.hpp"
#include "signer/error.hpp"
#include "signer/link.hpp"
#include "signer/session.hpp"

namespace corvane::signer {
namespace {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean `" + v.dump() + "`";
    case Json::value_t::number_integer:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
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

bool signer_url_allowed(std::string_view url) { return signer_url_allowed(parse_signer_url(url)); }

std::string log_tag(std::string_view node_id) {
  if (node_id.size() > 16 && (static_cast<unsigned char>(node_id[16]) & 0xc0) != 0x80)
    return std::string(node_id.substr(0, 16));
  return std::string(node_id);
}

static std::string escape_log_text(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '\\') {
      out += c == '\\' ? "\\\\" : "\\x";
      if (c != '\\') {
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    } else {
      out += ch;
    }
  }
  return out;
}

void append_signer_log(const std::filesystem::path& data_dir, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  const auto path = data_dir / "hosted-signer.log";
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > 262144) std::filesystem::remove(path, ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = std::to_string(system_unix_seconds()) + " " + escape_log_text(text) + "\n";
  // One write per line, so lines of concurrent appenders never interleave.
  [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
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

namespace {

std::string lower_hex(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Creates the node's folder and opens its records; the failure as text.
Expected<std::shared_ptr<Signer>, std::string> open_signer(const SessionSettings& settings, SignerEnv env) {
  std::error_code ec;
  std::filesystem::create_directories(settings.directory, ec);
  if (ec) return Unexpected(ec.message());
  auto opened = Signer::open(settings.seed, settings.directory / kRecordsFileName, settings.config, std::move(env));
  if (!opened) return Unexpected(signer_error_to_string(opened.error()));
  return std::move(*opened);
}

std::atomic<std::uint64_t> next_task_number{1};

}  // namespace

CommandAnswer hosted_signer_start(const Json& args, const CommandEnv& env) {
  constexpr std::string_view kName = "hosted_signer_start";
  CORVANE_TRY(std::string node_id, string_arg(args, kName, "nodeId"));
  CORVANE_TRY(std::string signer_url, string_arg(args, kName, "signerUrl"));
  CORVANE_TRY(std::string seed_hex, string_arg(args, kName, "seedHex"));
  struct WipeText {
    std::string& s;
    ~WipeText() { secure_wipe(s.data(), s.size()); }
  } wipe_text{seed_hex};
  const std::shared_ptr<SignerServices> services = env.services ? env.services : SignerServices::process_default();

  const std::string tag = log_tag(node_id);
  auto data_dir = env.data_dir ? env.data_dir()
                               : Expected<std::filesystem::path, std::string>(Unexpected(std::string("unknown path")));
  auto log = [data_dir](const std::string& line) {
    if (data_dir) append_signer_log(*data_dir, line);
  };
  log("[" + tag + "] start requested (" + redact_url(signer_url) + ")");
  auto fail = [&](std::string text) -> CommandAnswer {
    log("[" + tag + "] start failed: " + text);
    return Unexpected(std::move(text));
  };

  auto node = decode_hex_strict(node_id);
  if (!node || node->size() != 32) return fail("bad node id");
  // Parsed once: the connection goes to the host and port checked here.
  const SignerUrl url = parse_signer_url(signer_url);
  if (!signer_url_allowed(url)) return fail("the signer connects over wss:// only");
  auto seed = decode_hex_strict(trim_unicode_space(seed_hex));
  if (!seed || seed->size() < 16 || seed->size() > 64) {
    if (seed) secure_wipe(seed->data(), seed->size());
    return fail("bad seed");
  }
  SessionSettings settings;
  settings.seed = std::move(*seed);
  secure_wipe(seed->data(), seed->size());
  if (!data_dir) return fail(data_dir.error());
  // One folder, and one Signer at a time, per node whatever the letter case
  // of its identifier: two signers on one records file could each sign what
  // the other has already revoked.
  auto directory = signer_directory(*data_dir, lower_hex(node_id));
  if (!directory) return fail(directory.error());
  settings.signer_url = signer_url;
  settings.directory = *directory;
  settings.config = ValidatorConfig{};
  std::copy(node->begin(), node->end(), settings.node_id.begin());

  // An earlier session of these records is told to stop, and its Signer is
  // gone (its last job finished) before this one reads the file.
  auto evicted = std::make_shared<Event>();
  auto lease = services->leases->acquire((settings.directory / kRecordsFileName).string(), evicted);

  SignerEnv signer_env;
  signer_env.clock = services->clock;
  signer_env.log = [log, tag](std::string_view line) { log("[" + tag + "] " + std::string(line)); };
  auto promise = std::make_shared<std::promise<Expected<std::shared_ptr<Signer>, std::string>>>();
  auto opened_future = promise->get_future();
  const std::uint64_t task_number = next_task_number.fetch_add(1);
  services->runtime->run_job(
      [promise, &settings, signer_env]() mutable { promise->set_value(open_signer(settings, std::move(signer_env))); });
  promise.reset();
  Expected<std::shared_ptr<Signer>, std::string> opened = Unexpected(std::string());
  try {
    opened = opened_future.get();
  } catch (const std::future_error&) {
    return fail("signer setup stopped: task " + std::to_string(task_number) + " was cancelled");
  }
  if (!opened) return fail(opened.error());
  std::shared_ptr<Signer> signer = std::move(*opened);
  signer->hold_until_released(std::move(lease));

  auto [stop_tx, stop_rx] = Watch<bool>::channel(false);
  auto [status_tx, status_rx] = Watch<SignerStatus>::channel(StatusConnecting{});
  status_tx.observe([log, tag](const SignerStatus& status) { log("[" + tag + "] " + status_log_text(status)); });
  env.signers->replace(node_id, SessionHandle{std::move(stop_tx), std::move(status_rx), signer->backup_health()});

  auto session = std::make_shared<SessionArgs>(
      SessionArgs{std::move(settings), url, std::move(signer), std::move(stop_rx), std::move(status_tx), evicted});
  services->runtime->spawn([services, session]() mutable { return run_session(services, std::move(session)); });

  log("[" + tag + "] signer started");
  return signer_status_view(StatusConnecting{});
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
