#pragma once
// Signature schemes, public keys and signing keys. A signing key is only a
// scheme byte and a 32-byte seed; its key pair is regenerated on every use.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/codec.hpp"
#include "core/secure.hpp"

namespace corvane {

enum class SignatureScheme : std::uint8_t {
  ML_DSA_65 = 1,
  ML_DSA_87 = 2,
  FN_DSA_512 = 3,
  SLH_DSA_SHA2_128S = 16,
};

struct SchemeInfo {
  SignatureScheme scheme;
  std::string_view name;  // as error messages print it
  std::size_t public_key_bytes;
  std::size_t signature_bytes;
  std::uint8_t mask_bit;
};

// The scheme's entry, or nullopt for an unknown byte.
std::optional<SchemeInfo> scheme_info(std::uint8_t byte) noexcept;
const SchemeInfo& scheme_info(SignatureScheme s) noexcept;

// Longest public key wire form carried inside other structures.
inline constexpr std::uint64_t kMaxPublicKeyWire = 8192;

struct PublicKey {
  SignatureScheme scheme;
  Bytes raw;  // exactly scheme_info(scheme).public_key_bytes long
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

Bytes encode_public_key(const PublicKey& key);
DecodeResult<PublicKey> decode_public_key(ByteView wire);

// Plain SHA3-256 of the wire form: names nodes, signers and issuers.
Array32 key_id(const PublicKey& key);
// Tagged "pubkey" hash of the wire form.
Array32 public_key_hash(const PublicKey& key);

struct SigningKey {
  SignatureScheme scheme;
  std::array<std::uint8_t, 32> seed;

  SigningKey(SignatureScheme s, const std::array<std::uint8_t, 32>& sd) noexcept : scheme(s), seed(sd) {}
  SigningKey(const SigningKey&) = default;
  SigningKey& operator=(const SigningKey&) = default;
  ~SigningKey() { secure_wipe(seed.data(), seed.size()); }
};

PublicKey public_key_from_seed(const SigningKey& key);
// Signs a 32-byte digest under a context of at most 255 bytes. ML-DSA and
// FN-DSA are hedged with fresh OS randomness; SLH-DSA is deterministic.
Bytes sign(const SigningKey& key, const Array32& message, std::string_view context);
// Never fails: any malformed input answers false.
bool verify_signature(const PublicKey& key, ByteView signature, ByteView message, std::string_view context) noexcept;

}  // namespace corvane
