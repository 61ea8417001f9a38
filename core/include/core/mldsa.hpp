#pragma once
// ML-DSA (FIPS 204) for the parameter sets ML-DSA-65 and ML-DSA-87.
//
// Keys are never stored expanded: key generation runs from the 32-byte seed ξ
// (ML-DSA.KeyGen_internal) and signing regenerates the key pair from the same
// seed every time. Signing is the pure, hedged form with a context; the
// caller supplies the 32 random bytes. Everything secret is wiped before a
// call returns; apart from the standard's own rejection loops no branch or
// memory index depends on secret data.
#include <cstddef>
#include <cstdint>

#include "core/codec.hpp"

namespace corvane::mldsa {

struct MlDsa65 {
  static constexpr int k = 6;
  static constexpr int l = 5;
  static constexpr int eta = 4;
  static constexpr int tau = 49;
  static constexpr int omega = 55;
  static constexpr std::size_t ctilde_bytes = 48;  // lambda / 4
  static constexpr std::size_t public_key_bytes = 1952;
  static constexpr std::size_t signature_bytes = 3309;
};

struct MlDsa87 {
  static constexpr int k = 8;
  static constexpr int l = 7;
  static constexpr int eta = 2;
  static constexpr int tau = 60;
  static constexpr int omega = 75;
  static constexpr std::size_t ctilde_bytes = 64;
  static constexpr std::size_t public_key_bytes = 2592;
  static constexpr std::size_t signature_bytes = 4627;
};

inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kRandomBytes = 32;
inline constexpr std::size_t kMaxContextBytes = 255;

// Writes the encoded public key (P::public_key_bytes) of the key pair of seed ξ.
template <class P>
void public_key_from_seed(const std::uint8_t seed[kSeedBytes], std::uint8_t* public_key) noexcept;

// Signs msg under ctx with the key pair of seed ξ, hedged with rnd; writes
// P::signature_bytes. ctx must be at most 255 bytes: a longer one is a broken
// calling contract and stops the process.
template <class P>
void sign(const std::uint8_t seed[kSeedBytes], ByteView msg, ByteView ctx, const std::uint8_t rnd[kRandomBytes],
          std::uint8_t* signature) noexcept;

// ML-DSA.Verify. Any length mismatch, a context over 255 bytes or a malformed
// signature answers false.
template <class P>
bool verify(ByteView public_key, ByteView msg, ByteView ctx, ByteView signature) noexcept;

extern template void public_key_from_seed<MlDsa65>(const std::uint8_t*, std::uint8_t*) noexcept;
extern template void public_key_from_seed<MlDsa87>(const std::uint8_t*, std::uint8_t*) noexcept;
extern template void sign<MlDsa65>(const std::uint8_t*, ByteView, ByteView, const std::uint8_t*,
                                   std::uint8_t*) noexcept;
extern template void sign<MlDsa87>(const std::uint8_t*, ByteView, ByteView, const std::uint8_t*,
                                   std::uint8_t*) noexcept;
extern template bool verify<MlDsa65>(ByteView, ByteView, ByteView, ByteView) noexcept;
extern template bool verify<MlDsa87>(ByteView, ByteView, ByteView, ByteView) noexcept;

}  // namespace corvane::mldsa
