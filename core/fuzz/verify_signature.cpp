// Arbitrary public keys, signatures, messages and contexts into
// verify_signature: it must answer, never crash or over-read. The first byte
// picks the scheme and whether key and signature are forced to their scheme's
// lengths (so the verifier itself runs) or taken as given (so the decoder and
// the length checks see every shape).
#include <algorithm>
#include <string_view>

#include "core/keys.hpp"

namespace {

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  corvane::Bytes take(std::size_t want) {
    const std::size_t got = std::min(want, n);
    corvane::Bytes out(p, p + got);
    p += got;
    n -= got;
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  Input in{data, size};
  const std::uint8_t mode = in.byte();
  static constexpr std::uint8_t kSchemes[] = {1, 2, 3, 16};
  const std::uint8_t scheme = kSchemes[mode & 3];
  const bool raw_wire = mode & 4;
  const bool exact_sig = mode & 8;
  const std::size_t ctx_len = in.byte() + ((mode & 16) ? 256u : 0u);
  const Bytes ctx = in.take(ctx_len);
  const Bytes msg = in.take(in.byte());

  Bytes wire;
  if (raw_wire) {
    const std::size_t len = static_cast<std::size_t>(in.byte()) << 8 | in.byte();
    wire = in.take(len);
  } else {
    const auto info = scheme_info(scheme);
    wire.push_back(scheme);
    Bytes raw = in.take(info->public_key_bytes);
    raw.resize(info->public_key_bytes);
    wire.insert(wire.end(), raw.begin(), raw.end());
  }
  auto key = decode_public_key(wire);
  if (!key) return 0;

  Bytes sig = in.take(in.n);
  if (exact_sig) sig.resize(scheme_info(key->scheme).signature_bytes);
  const std::string_view context(reinterpret_cast<const char*>(ctx.data()), ctx.size());
  (void)verify_signature(*key, sig, msg, context);
  return 0;
}
