#include "core/lock.hpp"

#include <cstdio>
#include <string>

#include "core/hash.hpp"

namespace corvane {
namespace {

std::string hex2(std::uint8_t b) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02x", b);
  return buf;
}

std::uint64_t payload_limit(LockKind kind) {
  if (kind == LockKind::burn()) return kMaxBurnData;
  if (kind.is_reserved()) return kMaxReservedPayload;
  return kHashLockPayload;
}

Expected<void, DecodeError> check_payload(LockKind kind, ByteView payload) {
  switch (kind.byte()) {
    case 0:
      return {};
    case 1:
      if (payload.size() != kHashLockPayload) return decode_error("pubkey-hash lock payload must be 33 bytes");
      if (!scheme_info(payload[0])) return decode_error("unknown signature scheme 0x" + hex2(payload[0]));
      return {};
    case 2:
      if (payload.size() != kHashLockPayload) return decode_error("multisig lock payload must be 33 bytes");
      if (payload[0] == 0 || (payload[0] & ~kKnownMaskBits) != 0)
        return decode_error("invalid scheme mask 0x" + hex2(payload[0]));
      return {};
    case 3:
      if (payload.size() != kHashLockPayload) return decode_error("policy lock payload must be 33 bytes");
      if ((payload[0] & ~kKnownMaskBits) != 0) return decode_error("invalid scheme mask 0x" + hex2(payload[0]));
      return {};
    default:
      if (payload.empty() || payload.size() > kMaxReservedPayload)
        return decode_error("reserved-kind payload must be 1..64 bytes");
      return {};
  }
}

}  // namespace

void encode_lock(const Lock& lock, Bytes& out) {
  write_u8(lock.kind.byte(), out);
  write_var_bytes(lock.payload, out);
}

DecodeResult<Lock> decode_lock(Reader& reader) {
  CORVANE_TRY(std::uint8_t byte, reader.read_u8());
  // The kind is refused before any payload byte is consumed.
  auto kind = LockKind::from_byte(byte);
  if (!kind) return decode_error("unknown lock kind " + std::to_string(byte));
  CORVANE_TRY(ByteView payload, reader.read_var_bytes(payload_limit(*kind)));
  CORVANE_CHECK(check_payload(*kind, payload));
  return Lock{*kind, Bytes(payload.begin(), payload.end())};
}

Lock pubkey_hash_lock(const PublicKey& key) {
  Lock lock{LockKind::pubkey_hash(), {}};
  lock.payload.reserve(kHashLockPayload);
  lock.payload.push_back(static_cast<std::uint8_t>(key.scheme));
  Array32 h = public_key_hash(key);
  lock.payload.insert(lock.payload.end(), h.begin(), h.end());
  return lock;
}

}  // namespace corvane
