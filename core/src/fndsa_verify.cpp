// Verification: recompute s1 = c - s2*h mod q and check the norm of (s1, s2).
#include "core/secure.hpp"
#include "fndsa_internal.hpp"

namespace corvane::fndsa {

using namespace detail;

// The sizes are tested first because the header, nonce and compressed s2 are then read at fixed
// offsets: one byte, kNonceBytes, and kCompBytes.
bool verify_representative(ByteView pk, const std::uint8_t repr[kRepresentativeBytes], ByteView sig) noexcept {
  if (pk.size() != kPublicKeyBytes || sig.size() != kSignatureBytes) return false;
  if (sig[0] != kSignatureHeader) return false;
  std::uint16_t h[kN];
  if (!decode_public_key(pk.data(), h)) return false;
  std::int16_t s2[kN];
  const std::uint8_t* comp = sig.data() + 1 + kNonceBytes;
  // A result of 0 means decoding failed; otherwise it is the number of bytes read, which is where
  // the padding check starts.
  const std::size_t used = decompress(comp, kCompBytes, s2);
  if (used == 0) return false;
  // The padding after the compressed value is all zeros.
  for (std::size_t i = used; i < kCompBytes; ++i)
    if (comp[i] != 0) return false;

  std::uint16_t c[kN];
  hash_to_point(sig.data() + 1, repr, kRepresentativeBytes, c);

  std::uint16_t t[kN];
  for (std::size_t u = 0; u < kN; ++u)
    t[u] = static_cast<std::uint16_t>(s2[u] < 0 ? static_cast<int>(kQ) + s2[u] : s2[u]);
  // The product s2*h is taken value by value between the transforms, so both operands have to be
  // transformed first.
  ntt(t);
  ntt(h);
  mul_pointwise(t, h);
  intt(t);

  std::uint64_t norm = 0;
  for (std::size_t u = 0; u < kN; ++u) {
    // c - t centred in (-q/2, q/2].
    std::int32_t s1 = static_cast<std::int32_t>(c[u]) - static_cast<std::int32_t>(t[u]);
    // The comparison becomes an all-ones or zero mask, so q is added or subtracted without a
    // branch: c = 2 and t = 5 give -3, then q - 3, then -3 again.
    s1 += static_cast<std::int32_t>(kQ) & -static_cast<std::int32_t>(s1 < 0);
    s1 -= static_cast<std::int32_t>(kQ) & -static_cast<std::int32_t>(s1 > static_cast<std::int32_t>(kQ / 2));
    norm += static_cast<std::uint64_t>(s1 * s1);
    norm += static_cast<std::uint64_t>(std::int32_t{s2[u]} * s2[u]);
  }
  return norm <= kSigBound;
}

bool verify(ByteView pk, ByteView message, ByteView context, ByteView sig) noexcept {
  if (sig.size() != kSignatureBytes) return false;
  if (pk.size() != kPublicKeyBytes || pk[0] != kPublicKeyHeader) return false;
  std::uint8_t repr[kRepresentativeBytes];
  if (!message_representative(pk, message, context, repr)) return false;
  return verify_representative(pk, repr, sig);
}

}  // namespace corvane::fndsa
