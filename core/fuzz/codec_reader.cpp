// Drives the reader with arbitrary bytes: the first byte picks the sequence of
// operations, the next eight give a limit. Any crash, over-read or oversized
// allocation is a bug.
#include <cstring>

#include "core/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  std::uint64_t limit;
  std::memcpy(&limit, data + 1, 8);
  std::uint8_t program = data[0];
  corvane::Reader rd(corvane::ByteView(data + 9, size - 9));
  for (int step = 0; step < 64 && !rd.at_end(); ++step) {
    bool ok = true;
    switch ((program + step) % 8) {
      case 0:
        ok = rd.read_varint(limit).has_value();
        break;
      case 1:
        ok = rd.read_var_bytes(limit).has_value();
        break;
      case 2:
        ok = rd.read_string(limit).has_value();
        break;
      case 3:
        ok = rd.read_u8().has_value();
        break;
      case 4:
        ok = rd.read_u32().has_value();
        break;
      case 5:
        ok = rd.read_u64().has_value();
        break;
      case 6:
        ok = rd.read_array32().has_value();
        break;
      case 7:
        ok = rd.read_bytes(limit % 64).has_value();
        break;
    }
    if (!ok) break;
  }
  (void)rd.finish();
  return 0;
}
