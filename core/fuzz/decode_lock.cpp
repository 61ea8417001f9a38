// Locks from arbitrary bytes: decoding must never over-read, and whatever
// decodes must encode back to exactly the bytes it was read from.
#include <cstdlib>

#include "core/lock.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::Reader r(corvane::ByteView(data, size));
  auto lock = corvane::decode_lock(r);
  if (!lock) return 0;
  corvane::Bytes again;
  corvane::encode_lock(*lock, again);
  if (again.size() != r.position() || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
