#pragma once
// SLH-DSA-SHA2-128s (the stateless hash-based signature of FIPS 205): key
// generation from seeds, deterministic pure signing with a context, and
// verification. Signing regenerates nothing itself: callers pass the 64-byte
// secret key that keygen produced and wipe it afterwards.
#include <cstddef>
#include <cstdint>

#include "core/codec.hpp"

namespace corvane::slhdsa {

inline constexpr size_t kPublicKeyBytes = 32, kSecretKeyBytes = 64, kSignatureBytes = 7856;

// The wallet's expansion of a 32-byte signing seed: S = SHAKE256("CRVN-SLH-DSA/keygen"
// || seed)[0..48] split into SK.seed, SK.prf and PK.seed, then keygen_internal.
void keypair_from_seed(const uint8_t seed[32], uint8_t pk[32], uint8_t sk[64]) noexcept;

// slh_keygen_internal: pk = PK.seed || PK.root, sk = SK.seed || SK.prf || pk.
void keygen_internal(const uint8_t sk_seed[16], const uint8_t sk_prf[16], const uint8_t pk_seed[16], uint8_t pk[32],
                     uint8_t sk[64]) noexcept;

// Pure slh_sign, deterministic (opt_rand = PK.seed): the same key, message and
// context always give the same signature. Contexts are program constants of at
// most 255 bytes; a longer one is a programming error and aborts the process
// rather than produce a signature under some other context.
void sign(const uint8_t sk[64], ByteView message, ByteView context, uint8_t sig[7856]) noexcept;

// Pure slh_verify. Answers false for a signature of the wrong length or a
// context longer than 255 bytes, before hashing anything.
bool verify(const uint8_t pk[32], ByteView message, ByteView context, ByteView sig) noexcept;

}  // namespace corvane::slhdsa
