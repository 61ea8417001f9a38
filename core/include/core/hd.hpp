#pragma once
// Hardened-only key derivation from a wallet seed: HMAC-SHA3-512 master node
// and children; there is no public derivation.
#include <array>
#include <cstdint>
#include <string_view>

#include "core/codec.hpp"
#include "core/keys.hpp"
#include "core/secure.hpp"

namespace corvane {

using Array64 = std::array<std::uint8_t, 64>;

// HMAC (RFC 2104) over SHA3-512, block size 72.
Array64 hmac_sha3_512(ByteView key, ByteView message);

inline constexpr std::uint32_t kHardenedLimit = 0x80000000u;

// A derivation node. Both halves are secret; they are wiped with the node.
struct HdKey {
  Array32 key{};
  Array32 chain_code{};

  HdKey() = default;
  HdKey(const HdKey&) = default;
  HdKey& operator=(const HdKey&) = default;
  ~HdKey() {
    secure_wipe(key.data(), key.size());
    secure_wipe(chain_code.data(), chain_code.size());
  }

  // "master seed must be 16..64 bytes" outside 16..64 bytes.
  static DecodeResult<HdKey> master(ByteView seed);
  // Hardened child i; "index must be < 2^31 (all derivation is hardened)" for
  // i >= 2^31, so an index from a peer can never stop the process.
  DecodeResult<HdKey> child(std::uint32_t index) const;
};

// "m" then "/"-separated decimal indexes, each with an optional apostrophe
// (every step is hardened either way). Refusals: "bad derivation path {path}"
// and the index message above.
DecodeResult<HdKey> derive_path(const HdKey& node, std::string_view path);

// The hosted signer's identity key: ML_DSA_65 at m/9000'/2'/0'.
DecodeResult<SigningKey> signer_key_from_seed(ByteView seed);

// The master node with the scheme its wallet keys take.
struct WalletKeyRoot {
  SignatureScheme scheme = SignatureScheme::ML_DSA_65;
  HdKey master;
};

// The key of m/9000'/0'/0'/{chain}'/{index}' with the root's scheme; chain or
// index of 2^31 or more is refused with the index message.
DecodeResult<SigningKey> derive_wallet_key(const WalletKeyRoot& root, std::uint32_t chain, std::uint32_t index);

}  // namespace corvane
