#pragma once
// Tables of embedded web files. The build compresses every file with brotli
// and lays the paths out in a perfect-hash map, so a lookup is one hash, one
// slot and one exact comparison.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/codec.hpp"
#include "core/expected.hpp"

namespace corvane::platform {

struct EmbeddedFile {
  std::string_view path;                 // "/index.html"
  std::string_view mime;                 // "text/html"
  std::span<const std::uint8_t> stored;  // brotli stream
  std::size_t plain_size;
  // Policy hashes that apply to this page only ('sha256-...').
  std::span<const std::string_view> page_script_hashes;
  std::span<const std::string_view> page_style_hashes;
};

struct AssetTable {
  std::span<const EmbeddedFile> files;
  std::span<const std::int16_t> slots;  // slot -> index into files, -1 when empty
  std::uint64_t seed = 0;
  // Policy hashes that apply to every page the table serves.
  std::span<const std::string_view> script_hashes;
  std::span<const std::string_view> style_hashes;

  // The file at exactly this path, or nullptr.
  const EmbeddedFile* find(std::string_view path) const noexcept;
};

// The slot hash that the build and the lookup share: FNV-1a over the path,
// started from the table's seed.
std::uint64_t asset_slot_hash(std::string_view path, std::uint64_t seed) noexcept;

// The file's plain bytes; an error when the stream is damaged or its size
// differs from the recorded one.
Expected<Bytes, std::string> decompress(const EmbeddedFile& file);

}  // namespace corvane::platform
