#pragma once
// FN-DSA-512: the Falcon lattice signature at degree 512, as the network uses
// it. Keys come from a 32-byte seed (never stored expanded), signatures are
// made over a 64-byte message representative that binds the verifying key
// and the context, and always take the fixed-length 666-byte padded form.
#include <cstddef>
#include <cstdint>

#include "core/codec.hpp"

namespace corvane::fndsa {

inline constexpr std::size_t kPublicKeyBytes = 897, kSignatureBytes = 666;
inline constexpr std::size_t kN = 512;
inline constexpr std::size_t kNonceBytes = 40;
inline constexpr std::size_t kRepresentativeBytes = 64;
inline constexpr std::uint8_t kPublicKeyHeader = 0x09;  // degree exponent 9
inline constexpr std::uint8_t kSignatureHeader = 0x39;  // compressed, degree exponent 9

// Verifying key of the signing seed.
void public_key_from_seed(const std::uint8_t seed[32], std::uint8_t pk[kPublicKeyBytes]) noexcept;

// Signs `message` under `context` with the key pair regenerated from `seed`,
// using the caller's nonce; the sampler draws its own randomness from the
// operating system. A context longer than 255 bytes cannot be encoded into
// the representative: the signature is then all zeros, which never verifies.
void sign(const std::uint8_t seed[32], ByteView message, ByteView context, const std::uint8_t nonce[kNonceBytes],
          std::uint8_t sig[kSignatureBytes]) noexcept;

// False for any malformed key or signature, a context over 255 bytes, or a
// signature that does not check.
bool verify(ByteView pk, ByteView message, ByteView context, ByteView sig) noexcept;

// ---- Lower layers, exposed for tests and interop checks ----

// The 32-byte generation seed: the first draw from SHAKE256 over
// "CRVN/fn-dsa/keygen" || seed.
void generation_seed(const std::uint8_t seed[32], std::uint8_t out[32]) noexcept;

// An expanded key pair. Wipes itself.
struct KeyPair {
  std::int8_t f[kN], g[kN], F[kN], G[kN];
  std::uint8_t pk[kPublicKeyBytes];
  KeyPair() noexcept = default;
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  ~KeyPair();
};

// Falcon key generation driven by SHAKE256 over the generation seed.
void keygen(const std::uint8_t gen_seed[32], KeyPair& out) noexcept;

// First 64 bytes of SHAKE256(SHAKE256(pk)[0..64] || 0x00 || len(ctx) || ctx || message).
// Returns false (and writes nothing) for a context over 255 bytes.
bool message_representative(ByteView pk, ByteView message, ByteView context,
                            std::uint8_t out[kRepresentativeBytes]) noexcept;

// Falcon signing and verification with `repr` as the signed message.
void sign_representative(const KeyPair& key, const std::uint8_t repr[kRepresentativeBytes],
                         const std::uint8_t nonce[kNonceBytes], std::uint8_t sig[kSignatureBytes]) noexcept;
bool verify_representative(ByteView pk, const std::uint8_t repr[kRepresentativeBytes], ByteView sig) noexcept;

}  // namespace corvane::fndsa
