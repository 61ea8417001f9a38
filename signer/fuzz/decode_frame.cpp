// Every message the node sends passes decode_frame first. Besides crashes and
// over-reads, a frame that decodes must encode back to exactly the message:
// the wire form has one spelling per frame.
#include <cstdlib>
#include <cstring>

#include "signer/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::ByteView message(data, size);
  auto frame = corvane::decode_frame(message);
  if (!frame) return 0;
  auto again = corvane::encode_frame(*frame);
  if (!again || again->size() != size || (size && std::memcmp(again->data(), data, size) != 0)) std::abort();
  return 0;
}
