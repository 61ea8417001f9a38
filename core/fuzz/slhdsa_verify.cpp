// Feeds arbitrary keys, messages, contexts and signatures to the SLH-DSA
// verifier. Most inputs have the wrong signature length and must be turned
// away at once; when the first byte is odd the input is stretched to a
// correctly sized signature so the whole hypertree walk runs on garbage.
// Any crash or out-of-bounds read is a bug; a random signature that verifies
// would be one too.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/keccak.hpp"
#include "core/slhdsa.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvane::ByteView;
  namespace slhdsa = corvane::slhdsa;
  if (size < 1 + slhdsa::kPublicKeyBytes + 2) return 0;
  const bool full = (data[0] & 1) != 0;
  const std::uint8_t* pk = data + 1;
  std::size_t pos = 1 + slhdsa::kPublicKeyBytes;
  // Contexts up to 300 bytes, so the over-long refusal is reached as well.
  const std::size_t ctx_len = std::min<std::size_t>(data[pos] + (data[pos + 1] & 1) * 45u, size - pos - 2);
  pos += 2;
  ByteView ctx(data + pos, ctx_len);
  pos += ctx_len;
  ByteView rest(data + pos, size - pos);
  const std::size_t msg_len = rest.empty() ? 0 : std::min<std::size_t>(rest[0], rest.size() - 1);
  ByteView msg = rest.empty() ? rest : rest.subspan(1, msg_len);
  ByteView sig = rest.empty() ? rest : rest.subspan(1 + msg_len);

  if (!full) {
    bool ok = slhdsa::verify(pk, msg, ctx, sig);
    if (ok && sig.size() != slhdsa::kSignatureBytes) std::abort();
    return 0;
  }
  std::vector<std::uint8_t> stretched(slhdsa::kSignatureBytes);
  corvane::keccak::shake256(sig.data(), sig.size(), stretched.data(), stretched.size());
  std::copy_n(sig.begin(), std::min(sig.size(), stretched.size()), stretched.begin());
  if (slhdsa::verify(pk, msg, ctx, stretched)) std::abort();
  return 0;
}
