#include "core/codec.hpp"

#include <cstring>

namespace corvane {

std::string DecodeError::debug() const {
  std::string out = "DecodeError(\"";
  for (char c : message_) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

std::ostream& operator<<(std::ostream& os, const DecodeError& e) { return os << e.debug(); }

bool is_valid_utf8(ByteView s) noexcept {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

Unexpected<DecodeError> Reader::truncated(std::size_t need, std::size_t at) const {
  return decode_error("truncated: need " + std::to_string(need) + " bytes at offset " + std::to_string(at));
}

DecodeResult<std::uint8_t> Reader::read_u8() {
  if (remaining() < 1) return truncated(1, pos_);
  return data_[pos_++];
}

namespace {
template <class T>
T load_le(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v | (static_cast<T>(p[i]) << (8 * i)));
  return v;
}
}  // namespace

DecodeResult<std::uint16_t> Reader::read_u16() {
  if (remaining() < 2) return truncated(2, pos_);
  auto v = load_le<std::uint16_t>(data_.data() + pos_);
  pos_ += 2;
  return v;
}

DecodeResult<std::uint32_t> Reader::read_u32() {
  if (remaining() < 4) return truncated(4, pos_);
  auto v = load_le<std::uint32_t>(data_.data() + pos_);
  pos_ += 4;
  return v;
}

DecodeResult<std::uint64_t> Reader::read_u64() {
  if (remaining() < 8) return truncated(8, pos_);
  auto v = load_le<std::uint64_t>(data_.data() + pos_);
  pos_ += 8;
  return v;
}

DecodeResult<Array32> Reader::read_array32() {
  if (remaining() < 32) return truncated(32, pos_);
  Array32 v;
  std::memcpy(v.data(), data_.data() + pos_, 32);
  pos_ += 32;
  return v;
}

DecodeResult<ByteView> Reader::read_bytes(std::size_t n) {
  if (remaining() < n) return truncated(n, pos_);
  ByteView v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

DecodeResult<std::uint64_t> Reader::read_varint(std::uint64_t limit) {
  CORVANE_TRY(std::uint8_t first, read_u8());
  std::uint64_t v = first;
  if (first == 0xFD) {
    CORVANE_TRY(std::uint16_t x, read_u16());
    if (x < 253) return decode_error("non-minimal varint");
    v = x;
  } else if (first == 0xFE) {
    CORVANE_TRY(std::uint32_t x, read_u32());
    if (x < 0x10000u) return decode_error("non-minimal varint");
    v = x;
  } else if (first == 0xFF) {
    CORVANE_TRY(std::uint64_t x, read_u64());
    if (x < 0x100000000ull) return decode_error("non-minimal varint");
    v = x;
  }
  if (v > limit) return decode_error("varint " + std::to_string(v) + " exceeds limit " + std::to_string(limit));
  return v;
}

DecodeResult<ByteView> Reader::read_var_bytes(std::uint64_t limit) {
  CORVANE_TRY(std::uint64_t n, read_varint(limit));
  if (n > remaining()) {
    return decode_error("truncated: need " + std::to_string(n) + " bytes at offset " + std::to_string(pos_));
  }
  return read_bytes(static_cast<std::size_t>(n));
}

DecodeResult<std::string> Reader::read_string(std::uint64_t limit) {
  CORVANE_TRY(ByteView b, read_var_bytes(limit));
  if (!is_valid_utf8(b)) return decode_error("invalid utf-8");
  return std::string(b.begin(), b.end());
}

Expected<void, DecodeError> Reader::finish() const {
  if (remaining() != 0) return decode_error(std::to_string(remaining()) + " trailing bytes");
  return {};
}

void write_u8(std::uint8_t v, Bytes& out) { out.push_back(v); }

namespace {
template <class T>
void store_le(T v, Bytes& out) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
}  // namespace

void write_u16(std::uint16_t v, Bytes& out) { store_le(v, out); }
void write_u32(std::uint32_t v, Bytes& out) { store_le(v, out); }
void write_u64(std::uint64_t v, Bytes& out) { store_le(v, out); }

void write_varint(std::uint64_t v, Bytes& out) {
  if (v <= 252) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v <= 0xFFFF) {
    out.push_back(0xFD);
    store_le(static_cast<std::uint16_t>(v), out);
  } else if (v <= 0xFFFFFFFFull) {
    out.push_back(0xFE);
    store_le(static_cast<std::uint32_t>(v), out);
  } else {
    out.push_back(0xFF);
    store_le(v, out);
  }
}

void write_raw(ByteView bytes, Bytes& out) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void write_var_bytes(ByteView bytes, Bytes& out) {
  write_varint(bytes.size(), out);
  write_raw(bytes, out);
}

void write_string(std::string_view text, Bytes& out) {
  write_var_bytes(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), out);
}

std::string to_hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

Expected<Bytes, DecodeError> from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2) return decode_error("invalid hex string");
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int h = nibble(hex[2 * i]), l = nibble(hex[2 * i + 1]);
    if (h < 0 || l < 0) return decode_error("invalid hex string");
    out[i] = static_cast<std::uint8_t>(h << 4 | l);
  }
  return out;
}

}  // namespace corvane
