// Verification over arbitrary keys, signatures and contexts: the first byte
// picks how the rest is split. Any crash or over-read is a bug; a true answer
// for random bytes would be one too.
#include <algorithm>
#include <cstring>

#include "core/fndsa.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  ByteView rest(data + 1, size - 1);
  // Mode bit 0: use a well-formed key header and lengths, so decoding goes deep.
  std::uint8_t pk[fndsa::kPublicKeyBytes] = {};
  std::uint8_t sig[fndsa::kSignatureBytes] = {};
  ByteView key, signature, ctx, msg;
  if (mode & 1) {
    const std::size_t kn = std::min(rest.size(), sizeof pk - 1);
    std::memcpy(pk + 1, rest.data(), kn);
    pk[0] = fndsa::kPublicKeyHeader;
    rest = rest.subspan(kn);
    const std::size_t sn = std::min(rest.size(), sizeof sig - 1);
    std::memcpy(sig + 1, rest.data(), sn);
    sig[0] = fndsa::kSignatureHeader;
    rest = rest.subspan(sn);
    key = ByteView(pk, sizeof pk);
    signature = ByteView(sig, sizeof sig);
  } else {
    // Free lengths: the key's from two bytes, the signature's near 666.
    if (rest.size() < 2) return 0;
    std::size_t kn = ((std::size_t{rest[0]} << 8) | rest[1]) % 1024;
    rest = rest.subspan(2);
    kn = std::min(kn, rest.size());
    key = rest.first(kn);
    rest = rest.subspan(kn);
    const std::size_t sn = std::min<std::size_t>(rest.size(), fndsa::kSignatureBytes - 1 + (mode >> 6));
    signature = rest.first(sn);
    rest = rest.subspan(sn);
  }
  const std::size_t cn = std::min<std::size_t>(rest.size(), (mode >> 1) & 0x1f);
  ctx = rest.first(cn);
  msg = rest.subspan(cn);
  (void)fndsa::verify(key, msg, ctx, signature);
  if (signature.size() == fndsa::kSignatureBytes && key.size() == fndsa::kPublicKeyBytes) {
    std::uint8_t repr[fndsa::kRepresentativeBytes] = {};
    std::memcpy(repr, msg.data(), std::min(msg.size(), sizeof repr));
    (void)fndsa::verify_representative(key, repr, signature);
  }
  return 0;
}
