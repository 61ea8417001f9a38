#pragma once
// The key material of one open signer: every channel's five signing keys and
// its shachain seed, derived on demand from the wallet seed under
// m/9000'/1'/{channel}'/{slot}' and never stored. Derived channels are kept in
// a bounded cache, so a node that asks for ever new channel indexes cannot
// grow memory without limit; an evicted channel is simply derived again and
// gives the same bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "channels/lru_cache.hpp"
#include "channels/signer_error.hpp"
#include "channels/types.hpp"
#include "core/hd.hpp"
#include "core/keys.hpp"

namespace corvane {

inline constexpr std::size_t kChannelKeySlots = 5;
inline constexpr std::uint8_t kFundingSlot = 0;
inline constexpr std::uint8_t kPaymentSlot = 1;
inline constexpr std::uint8_t kDelayedSlot = 2;
inline constexpr std::uint8_t kRevocationSlot = 3;
inline constexpr std::uint8_t kAnchorSlot = 4;
// The node of slot 5 only feeds the shachain seed; it is never a signing key.
inline constexpr std::uint32_t kShachainSlot = 5;

// Channels whose seeds stay cached (about 200 bytes each).
inline constexpr std::size_t kChannelKeyCacheCapacity = 4096;
// Channels whose five public keys stay cached (about 10 KB each).
inline constexpr std::size_t kChannelPublicKeyCacheCapacity = 512;

// The secret material of one channel. Every copy wipes itself.
struct ChannelKeys {
  std::array<SigningKey, kChannelKeySlots> slot_keys;  // slot order: funding .. anchor
  Array32 shachain_seed{};

  ChannelKeys(const std::array<SigningKey, kChannelKeySlots>& keys, const Array32& seed) noexcept
      : slot_keys(keys), shachain_seed(seed) {}
  ChannelKeys(const ChannelKeys&) = default;
  ChannelKeys& operator=(const ChannelKeys&) = default;
  ~ChannelKeys() { secure_wipe(shachain_seed.data(), shachain_seed.size()); }

  const SigningKey& funding_key() const noexcept { return slot_keys[kFundingSlot]; }
};

class SignerKeys {
 public:
  // Channel and wallet keys both take ML_DSA_65.
  explicit SignerKeys(const HdKey& master, std::size_t key_cache_capacity = kChannelKeyCacheCapacity,
                      std::size_t public_key_cache_capacity = kChannelPublicKeyCacheCapacity);
  SignerKeys(const SignerKeys&) = delete;
  SignerKeys& operator=(const SignerKeys&) = delete;

  SignatureScheme channel_key_scheme() const noexcept { return SignatureScheme::ML_DSA_65; }
  const WalletKeyRoot& wallet_root() const noexcept { return wallet_root_; }

  // What the caches hold at this moment (for diagnostics and tests).
  std::size_t cached_channel_count() const;
  bool is_cached(std::uint32_t channel) const;

 private:
  friend SignerResult<ChannelKeys> channel_keys(const SignerKeys& keys, std::uint32_t channel);
  friend SignerResult<ChannelPublicKeys> channel_public_keys(const SignerKeys& keys, std::uint32_t channel);

  WalletKeyRoot wallet_root_;  // the master node, with the wallet-key scheme
  HdKey channel_root_;         // m/9000'/1'
  mutable std::mutex cache_mutex_;
  mutable detail::LruCache<std::uint32_t, ChannelKeys> cache_;
  mutable std::mutex public_mutex_;
  mutable detail::LruCache<std::uint32_t, ChannelPublicKeys> public_cache_;
};

// The caller's own copy of the channel's keys. A channel of 2^31 or more
// cannot be derived: a Decode error with the derivation's message, and the
// cache is left as it was.
SignerResult<ChannelKeys> channel_keys(const SignerKeys& keys, std::uint32_t channel);
// The public keys of slots 0 to 4; fails like channel_keys.
SignerResult<ChannelPublicKeys> channel_public_keys(const SignerKeys& keys, std::uint32_t channel);

// Secret n of the 48-bit shachain: only the low 48 bits of 2^48 - 1 - n
// (wrapping) count, so secrets of rising n come from falling indexes.
Array32 per_commitment_secret(const Array32& shachain_seed, std::uint64_t number);
// Plain SHA3-256 of the secret: the revocation hash of commitment n.
Array32 commitment_point(const Array32& shachain_seed, std::uint64_t number);

// The key a reference names: a channel's slot 0..4, or the wallet key at
// m/9000'/0'/0'/{chain}'/{index}'. Underivable indexes are Decode errors.
SignerResult<SigningKey> signing_key_for_ref(const SignerKeys& keys, const KeyRef& ref);
// That key's public key in wire form.
SignerResult<Bytes> resolve_key_ref(const SignerKeys& keys, const KeyRef& ref);

}  // namespace corvane
