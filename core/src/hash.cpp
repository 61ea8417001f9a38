/*
 * Computes SHA3-256 digests, plain or bound to a tag. The tagged form builds its sponge inside the
 * object's own buffer, feeds it the tag prefix, then takes data through any number of updates;
 * finish destroys the sponge, so it must be the last call.
 */
#include "core/hash.hpp"

#include <new>
#include <string>

#include "core/keccak.hpp"

namespace corvane {

static_assert(sizeof(keccak::Sha3_256) <= 256);

TaggedHasher::TaggedHasher(std::string_view tag) {
  auto* h = new (state_) keccak::Sha3_256();
  // Tags are program constants well under 253 bytes, so the prefix is one byte.
  const std::uint8_t len = static_cast<std::uint8_t>(5 + tag.size());
  // The length counts the "CRVN/" too: the tag "tx" gives 7, followed by "CRVN/tx".
  h->absorb(&len, 1);
  h->absorb(reinterpret_cast<const std::uint8_t*>("CRVN/"), 5);
  h->absorb(reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size());
}

TaggedHasher& TaggedHasher::update(ByteView data) {
  reinterpret_cast<keccak::Sha3_256*>(state_)->absorb(data.data(), data.size());
  return *this;
}

Array32 TaggedHasher::finish() {
  auto* h = reinterpret_cast<keccak::Sha3_256*>(state_);
  Array32 out;
  h->finish(out.data());
  h->~Sha3_256();
  return out;
}

Array32 tagged_hash(std::string_view tag, ByteView data) { return TaggedHasher(tag).update(data).finish(); }

Array32 sha3_256(ByteView data) {
  Array32 out;
  keccak::sha3_256(data.data(), data.size(), out.data());
  return out;
}

}  // namespace corvane
