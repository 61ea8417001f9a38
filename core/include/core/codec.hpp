#pragma once
// The byte codec every shared format is built from: little-endian integers,
// minimal CompactSize varints read under a per-field limit, length-prefixed
// byte strings and strict UTF-8 texts. Readers never read past their input and
// never allocate from a declared length before the bytes are known to exist.
#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"

namespace corvane {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Array32 = std::array<std::uint8_t, 32>;

class DecodeError {
 public:
  DecodeError() = default;
  explicit DecodeError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }
  const std::string& text() const noexcept { return message_; }
  // Debug form: DecodeError("message").
  std::string debug() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;

 private:
  std::string message_;
};
std::ostream& operator<<(std::ostream& os, const DecodeError& e);

template <class T>
using DecodeResult = Expected<T, DecodeError>;

inline Unexpected<DecodeError> decode_error(std::string message) { return Unexpected(DecodeError(std::move(message))); }

// Strict UTF-8: no overlongs, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(ByteView bytes) noexcept;

class Reader {
 public:
  explicit Reader(ByteView data) noexcept : data_(data) {}

  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return data_.size() - pos_; }
  bool at_end() const noexcept { return pos_ == data_.size(); }

  DecodeResult<std::uint8_t> read_u8();
  DecodeResult<std::uint16_t> read_u16();
  DecodeResult<std::uint32_t> read_u32();
  DecodeResult<std::uint64_t> read_u64();
  DecodeResult<Array32> read_array32();
  DecodeResult<ByteView> read_bytes(std::size_t n);
  DecodeResult<std::uint64_t> read_varint(std::uint64_t limit);
  DecodeResult<ByteView> read_var_bytes(std::uint64_t limit);
  DecodeResult<std::string> read_string(std::uint64_t limit);

  // Refuses leftover bytes with "{n} trailing bytes"; formats with their own
  // message check remaining() themselves.
  Expected<void, DecodeError> finish() const;

 private:
  Unexpected<DecodeError> truncated(std::size_t need, std::size_t at) const;
  ByteView data_;
  std::size_t pos_ = 0;
};

// Writers append to a caller-owned buffer; encoding never fails.
void write_u8(std::uint8_t v, Bytes& out);
void write_u16(std::uint16_t v, Bytes& out);
void write_u32(std::uint32_t v, Bytes& out);
void write_u64(std::uint64_t v, Bytes& out);
void write_varint(std::uint64_t v, Bytes& out);
void write_raw(ByteView bytes, Bytes& out);
void write_var_bytes(ByteView bytes, Bytes& out);
void write_string(std::string_view text, Bytes& out);
inline void write_array32(const Array32& v, Bytes& out) { write_raw(v, out); }

// Size of write_varint's output for v.
constexpr std::size_t varint_size(std::uint64_t v) noexcept {
  return v <= 252 ? 1 : v <= 0xFFFF ? 3 : v <= 0xFFFFFFFFull ? 5 : 9;
}

// Lower-case hex, and its strict inverse (even length, 0-9a-fA-F only).
std::string to_hex(ByteView bytes);
Expected<Bytes, DecodeError> from_hex(std::string_view hex);

}  // namespace corvane
