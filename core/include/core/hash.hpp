#pragma once
// Tagged SHA3-256: every protocol hash is domain-separated by a "CRVN/" tag.
#include <string_view>

#include "core/codec.hpp"

namespace corvane {

// SHA3-256 over varint(len("CRVN/" + tag)) || "CRVN/" + tag || data.
Array32 tagged_hash(std::string_view tag, ByteView data);
Array32 sha3_256(ByteView data);

// Streaming form for data assembled from pieces (no copy of the whole).
class TaggedHasher {
 public:
  explicit TaggedHasher(std::string_view tag);
  TaggedHasher& update(ByteView data);
  Array32 finish();

 private:
  alignas(8) unsigned char state_[256];
};

}  // namespace corvane
