// Key generation, signing and verification, dispatched on the scheme byte.
#include <cstdio>
#include <cstdlib>

#include "core/fndsa.hpp"
#include "core/keys.hpp"
#include "core/mldsa.hpp"
#include "core/random.hpp"
#include "core/secure.hpp"
#include "core/slhdsa.hpp"

namespace corvane {
namespace {

[[noreturn]] void internal_error(const char* what) {
  std::fprintf(stderr, "internal error: %s\n", what);
  std::abort();
}

ByteView bytes_of(std::string_view s) noexcept {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// A SigningKey's scheme comes from program code, so a byte outside the table
// is a broken invariant rather than bad input.
const SchemeInfo& signing_scheme(SignatureScheme scheme) {
  static constexpr SignatureScheme kKnown[] = {SignatureScheme::ML_DSA_65, SignatureScheme::ML_DSA_87,
                                               SignatureScheme::FN_DSA_512, SignatureScheme::SLH_DSA_SHA2_128S};
  for (SignatureScheme s : kKnown)
    if (s == scheme) return scheme_info(s);
  internal_error("signing key with an unknown signature scheme");
}

template <class P>
Bytes mldsa_sign(const SigningKey& key, const Array32& message, ByteView ctx) {
  Bytes sig(P::signature_bytes);
  std::uint8_t rnd[mldsa::kRandomBytes];
  os_random(rnd, sizeof rnd);
  mldsa::sign<P>(key.seed.data(), message, ctx, rnd, sig.data());
  secure_wipe(rnd, sizeof rnd);
  return sig;
}

}  // namespace

PublicKey public_key_from_seed(const SigningKey& key) {
  const SchemeInfo& info = signing_scheme(key.scheme);
  PublicKey pk{key.scheme, Bytes(info.public_key_bytes)};
  switch (key.scheme) {
    case SignatureScheme::ML_DSA_65:
      mldsa::public_key_from_seed<mldsa::MlDsa65>(key.seed.data(), pk.raw.data());
      return pk;
    case SignatureScheme::ML_DSA_87:
      mldsa::public_key_from_seed<mldsa::MlDsa87>(key.seed.data(), pk.raw.data());
      return pk;
    case SignatureScheme::FN_DSA_512:
      fndsa::public_key_from_seed(key.seed.data(), pk.raw.data());
      return pk;
    case SignatureScheme::SLH_DSA_SHA2_128S: {
      std::uint8_t sk[slhdsa::kSecretKeyBytes];
      slhdsa::keypair_from_seed(key.seed.data(), pk.raw.data(), sk);
      secure_wipe(sk, sizeof sk);
      return pk;
    }
  }
  internal_error("signing key with an unknown signature scheme");
}

Bytes sign(const SigningKey& key, const Array32& message, std::string_view context) {
  signing_scheme(key.scheme);
  // Contexts are program constants; a longer one is a programming error, and
  // signing under a truncated or altered context would be worse.
  if (context.size() > 255) internal_error("signing context longer than 255 bytes");
  const ByteView ctx = bytes_of(context);
  switch (key.scheme) {
    case SignatureScheme::ML_DSA_65:
      return mldsa_sign<mldsa::MlDsa65>(key, message, ctx);
    case SignatureScheme::ML_DSA_87:
      return mldsa_sign<mldsa::MlDsa87>(key, message, ctx);
    case SignatureScheme::FN_DSA_512: {
      Bytes sig(fndsa::kSignatureBytes);
      std::uint8_t nonce[40];
      os_random(nonce, sizeof nonce);
      fndsa::sign(key.seed.data(), message, ctx, nonce, sig.data());
      return sig;
    }
    case SignatureScheme::SLH_DSA_SHA2_128S: {
      Bytes sig(slhdsa::kSignatureBytes);
      std::uint8_t pk[slhdsa::kPublicKeyBytes], sk[slhdsa::kSecretKeyBytes];
      slhdsa::keypair_from_seed(key.seed.data(), pk, sk);
      slhdsa::sign(sk, message, ctx, sig.data());
      secure_wipe(sk, sizeof sk);
      return sig;
    }
  }
  internal_error("signing key with an unknown signature scheme");
}

bool verify_signature(const PublicKey& key, ByteView signature, ByteView message, std::string_view context) noexcept {
  const auto info = scheme_info(static_cast<std::uint8_t>(key.scheme));
  if (!info || signature.size() != info->signature_bytes) return false;
  if (key.raw.size() != info->public_key_bytes || context.size() > 255) return false;
  const ByteView ctx = bytes_of(context);
  switch (key.scheme) {
    case SignatureScheme::ML_DSA_65:
      return mldsa::verify<mldsa::MlDsa65>(key.raw, message, ctx, signature);
    case SignatureScheme::ML_DSA_87:
      return mldsa::verify<mldsa::MlDsa87>(key.raw, message, ctx, signature);
    case SignatureScheme::FN_DSA_512:
      if (key.raw[0] != 0x09) return false;
      return fndsa::verify(key.raw, message, ctx, signature);
    case SignatureScheme::SLH_DSA_SHA2_128S:
      return slhdsa::verify(key.raw.data(), message, ctx, signature);
  }
  return false;
}

}  // namespace corvane
