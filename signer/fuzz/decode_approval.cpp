// Relayed approval bytes reach decode_approval once their signature has
// verified; whatever decodes is exactly 66 bytes and encodes back to itself.
#include <cstdlib>
#include <cstring>

#include "signer/approvals.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto approval = corvane::signer::decode_approval(corvane::ByteView(data, size));
  if (!approval) return 0;
  const corvane::Bytes again = corvane::signer::encode_approval(*approval);
  if (size != corvane::signer::kApprovalBytes || again.size() != size || std::memcmp(again.data(), data, size) != 0)
    std::abort();
  return 0;
}
