#pragma once
// Spending locks: a kind byte and a payload. Hash-based kinds commit to keys or
// a policy by a 32-byte tagged hash behind a scheme byte or scheme mask; the
// reserved kinds 16..127 are carried without interpretation.
#include <cstdint>
#include <optional>

#include "core/codec.hpp"
#include "core/keys.hpp"

namespace corvane {

// Only the kinds a decoded lock may hold: 0..3 and the reserved 16..127.
class LockKind {
 public:
  static constexpr LockKind burn() noexcept { return LockKind(0); }
  static constexpr LockKind pubkey_hash() noexcept { return LockKind(1); }
  static constexpr LockKind multisig_hash() noexcept { return LockKind(2); }
  static constexpr LockKind policy() noexcept { return LockKind(3); }
  // nullopt outside 16..127.
  static constexpr std::optional<LockKind> reserved(std::uint8_t byte) noexcept {
    if (byte < 16 || byte > 127) return std::nullopt;
    return LockKind(byte);
  }
  // nullopt for 4..15 and 128..255.
  static constexpr std::optional<LockKind> from_byte(std::uint8_t byte) noexcept {
    if (byte <= 3) return LockKind(byte);
    return reserved(byte);
  }

  constexpr std::uint8_t byte() const noexcept { return byte_; }
  constexpr bool is_reserved() const noexcept { return byte_ >= 16; }
  friend constexpr bool operator==(LockKind, LockKind) = default;

 private:
  explicit constexpr LockKind(std::uint8_t b) noexcept : byte_(b) {}
  std::uint8_t byte_;
};

struct Lock {
  LockKind kind = LockKind::burn();
  Bytes payload;
  friend bool operator==(const Lock&, const Lock&) = default;
};

inline constexpr std::size_t kMaxBurnData = 80;
inline constexpr std::size_t kMaxReservedPayload = 64;
inline constexpr std::size_t kHashLockPayload = 33;

// Scheme-mask bits of the four schemes (1, 2, 4, 8).
inline constexpr std::uint8_t kKnownMaskBits = 0x0F;

void encode_lock(const Lock& lock, Bytes& out);
DecodeResult<Lock> decode_lock(Reader& reader);

// Kind 1: scheme byte || tagged_hash("pubkey", wire form).
Lock pubkey_hash_lock(const PublicKey& key);

}  // namespace corvane
