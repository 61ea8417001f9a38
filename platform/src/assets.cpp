/*
 * Looks up embedded files by path with a single probe into a seeded hash table, and unpacks their
 * Brotli data into a buffer of the recorded size.
 */
#include "platform/assets.hpp"

#include <brotli/decode.h>

namespace corvane::platform {

std::uint64_t asset_slot_hash(std::string_view path, std::uint64_t seed) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (char c : path) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 32;
  return h;
}

const EmbeddedFile* AssetTable::find(std::string_view path) const noexcept {
  if (slots.empty()) return nullptr;
  std::size_t slot = static_cast<std::size_t>(asset_slot_hash(path, seed) % slots.size());
  std::int16_t index = slots[slot];
  if (index < 0 || static_cast<std::size_t>(index) >= files.size()) return nullptr;
  const EmbeddedFile& f = files[static_cast<std::size_t>(index)];
  // No other slot is tried, so two stored paths must not share one; the comparison rejects an
  // unknown path that lands on a used slot.
  return f.path == path ? &f : nullptr;
}

Expected<Bytes, std::string> decompress(const EmbeddedFile& file) {
  Bytes out(file.plain_size);
  std::size_t size = out.size();
  // size goes in as the buffer's capacity and comes back as the bytes written, so output shorter
  // than plain_size also fails.
  if (BrotliDecoderDecompress(file.stored.size(), file.stored.data(), &size, out.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != file.plain_size)
    return Unexpected("embedded file " + std::string(file.path) + " is damaged");
  return out;
}

}  // namespace corvane::platform
