#include <cstdio>

#include "core/hash.hpp"
#include "core/keys.hpp"

namespace corvane {
namespace {

constexpr SchemeInfo kSchemes[] = {
    {SignatureScheme::ML_DSA_65, "ML_DSA_65", 1952, 3309, 1},
    {SignatureScheme::ML_DSA_87, "ML_DSA_87", 2592, 4627, 2},
    {SignatureScheme::FN_DSA_512, "FN_DSA_512", 897, 666, 4},
    {SignatureScheme::SLH_DSA_SHA2_128S, "SLH_DSA_SHA2_128S", 32, 7856, 8},
};

}  // namespace

std::optional<SchemeInfo> scheme_info(std::uint8_t byte) noexcept {
  for (const auto& s : kSchemes)
    if (static_cast<std::uint8_t>(s.scheme) == byte) return s;
  return std::nullopt;
}

const SchemeInfo& scheme_info(SignatureScheme scheme) noexcept {
  for (const auto& s : kSchemes)
    if (s.scheme == scheme) return s;
  // A SignatureScheme value outside the table cannot be built from bytes.
  __builtin_trap();
}

Bytes encode_public_key(const PublicKey& key) {
  Bytes out;
  out.reserve(1 + key.raw.size());
  out.push_back(static_cast<std::uint8_t>(key.scheme));
  write_raw(key.raw, out);
  return out;
}

DecodeResult<PublicKey> decode_public_key(ByteView wire) {
  if (wire.empty()) return decode_error("empty public key");
  auto info = scheme_info(wire[0]);
  if (!info) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", wire[0]);
    return decode_error(std::string("unknown signature scheme 0x") + hex);
  }
  if (wire.size() - 1 != info->public_key_bytes) {
    return decode_error(std::string(info->name) + " public key must be " + std::to_string(info->public_key_bytes) +
                        " bytes");
  }
  return PublicKey{info->scheme, Bytes(wire.begin() + 1, wire.end())};
}

Array32 key_id(const PublicKey& key) { return sha3_256(encode_public_key(key)); }

Array32 public_key_hash(const PublicKey& key) { return tagged_hash("pubkey", encode_public_key(key)); }

}  // namespace corvane
