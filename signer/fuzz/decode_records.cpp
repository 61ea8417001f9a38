// A records file or an opened backup passes decode_records before anything
// loads it. Besides crashes, over-reads and allocations sized from declared
// counts, records that decode must encode back to the bytes they came from
// when those were in key order with nothing after the last record.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "signer/records_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto records = corvane::signer::decode_records(corvane::ByteView(data, size));
  if (!records) return 0;
  // Strictly ascending keys: a repeated key may come out in either order.
  const bool ordered = std::adjacent_find(records->begin(), records->end(), [](const auto& a, const auto& b) {
                         return !(a.key < b.key);
                       }) == records->end();
  const corvane::Bytes again = corvane::signer::encode_records(*records);
  if (again.size() > size || std::memcmp(again.data(), data, again.size()) != 0) {
    // Only a non-minimal spelling, which the decoder refuses, or another
    // order could make the encoding differ from the prefix it read.
    if (ordered) std::abort();
  }
  return 0;
}
