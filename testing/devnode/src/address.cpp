#include "devnode/address.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace corvane::devnode {
namespace {

constexpr std::size_t kLimit = 90;
constexpr std::uint32_t kBech32mConst = 0x2bc830a3u;
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
  static constexpr std::array<std::uint32_t, 5> gen{0x3b6a57b2u, 0x26508e6du, 0x1ea119fau, 0x3d4233ddu, 0x2a1462b3u};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffffu) << 5) ^ v;
    for (std::size_t i = 0; i < 5; ++i)
      if ((top >> i) & 1u) chk ^= gen[i];
  }
  return chk;
}

std::vector<std::uint8_t> hrp_expand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
  return out;
}

bool is_native_ticker(std::string_view lower) { return lower == "crvn" || lower == "tcrvn" || lower == "rcrvn"; }

bool passes_ticker_rule(std::string_view t) {
  if (t.size() < 2 || t.size() > 10 || t[0] < 'a' || t[0] > 'z') return false;
  for (char c : t)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

std::optional<std::string> lock_to_address(const Lock& lock, std::string_view hrp) {
  const std::uint8_t kind = lock.kind.byte();
  if (!(kind == 1 || kind == 2 || kind == 3 || kind == 16 || kind == 18)) return std::nullopt;
  std::vector<std::uint8_t> words{kind};
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : lock.payload) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      words.push_back(static_cast<std::uint8_t>((acc >> bits) & 31));
    }
  }
  if (bits > 0) words.push_back(static_cast<std::uint8_t>((acc << (5 - bits)) & 31));
  std::vector<std::uint8_t> values = hrp_expand(hrp);
  values.insert(values.end(), words.begin(), words.end());
  for (int i = 0; i < 6; ++i) values.push_back(0);
  const std::uint32_t mod = polymod(values) ^ kBech32mConst;
  std::string out(hrp);
  out.push_back('1');
  for (std::uint8_t w : words) out.push_back(kCharset[w]);
  for (int i = 0; i < 6; ++i) out.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
  return out;
}

Expected<Lock, std::string> address_to_lock(std::string_view address, std::string_view hrp) {
  auto fail = [](std::string m) { return Unexpected(std::move(m)); };
  bool lower = false, upper = false;
  for (char c : address) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126) return fail("invalid character");
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  if (lower && upper) return fail("mixed case");
  if (address.size() > kLimit) return fail("address too long");
  std::string text(address);
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::size_t sep = text.rfind('1');
  if (sep == std::string::npos || sep == 0) return fail("missing prefix");
  if (text.size() - sep - 1 < 6) return fail("data too short");
  const std::string prefix = text.substr(0, sep);
  std::vector<std::uint8_t> data;
  for (std::size_t i = sep + 1; i < text.size(); ++i) {
    const std::size_t v = kCharset.find(text[i]);
    if (v == std::string_view::npos) return fail("invalid character in data");
    data.push_back(static_cast<std::uint8_t>(v));
  }
  std::vector<std::uint8_t> values = hrp_expand(prefix);
  values.insert(values.end(), data.begin(), data.end());
  if (polymod(values) != kBech32mConst) return fail("invalid checksum");
  data.erase(data.end() - 6, data.end());

  if (prefix != hrp) {
    const std::string suffix = "-r";
    const bool coin = prefix.size() > suffix.size() && prefix.ends_with(suffix) &&
                      passes_ticker_rule(prefix.substr(0, prefix.size() - suffix.size())) &&
                      !is_native_ticker(prefix.substr(0, prefix.size() - suffix.size()));
    if (!coin) return fail("address is for network '" + prefix + "', expected '" + std::string(hrp) + "'");
  }
  if (data.empty()) return fail("empty address payload");
  const std::uint8_t kind = data[0];
  Bytes payload;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 1; i < data.size(); ++i) {
    acc = (acc << 5) | data[i];
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      payload.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) return fail("invalid padding");
  if (!(kind == 1 || kind == 2 || kind == 3 || kind == 16 || kind == 18))
    return fail("lock kind " + std::to_string(kind) + " has no address form");
  if (payload.size() != 33) return fail("address payload must be 33 bytes");
  Bytes wire{kind};
  write_var_bytes(payload, wire);
  Reader reader(wire);
  auto lock = decode_lock(reader);
  if (!lock) return fail("decode-error: " + lock.error().message());
  return std::move(*lock);
}

}  // namespace corvane::devnode
