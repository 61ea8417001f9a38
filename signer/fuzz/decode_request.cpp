// Every Request body from the node passes decode_request first. Besides
// crashes, over-reads and allocations sized from declared counts, a body that
// decodes must encode back to exactly itself: one spelling per request.
#include <cstdlib>
#include <cstring>

#include "signer/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = corvane::decode_request(corvane::ByteView(data, size));
  if (!request) return 0;
  auto again = corvane::encode_request(*request);
  if (!again || again->size() != size || (size && std::memcmp(again->data(), data, size) != 0)) std::abort();
  return 0;
}
