#include "channels/keys.hpp"

#include "core/hash.hpp"

namespace corvane {
namespace {

constexpr std::uint32_t kWalletPurpose = 9000;
constexpr std::uint32_t kChannelBranch = 1;
constexpr std::uint64_t kShachainMask = (std::uint64_t{1} << 48) - 1;

HdKey channel_root_of(const HdKey& master) {
  // Both indexes are below 2^31, so neither step can fail.
  return *(*master.child(kWalletPurpose)).child(kChannelBranch);
}

// m/9000'/1'/{channel}'/{slot}' for the five slots and slot 5. Derived from
// the shared m/9000'/1' node: the same nodes as the full paths, in fewer
// steps.
SignerResult<ChannelKeys> derive_channel_keys(const HdKey& channel_root, SignatureScheme scheme,
                                              std::uint32_t channel) {
  CORVANE_TRY(const HdKey channel_node, channel_root.child(channel));
  CORVANE_TRY(const HdKey shachain_node, channel_node.child(kShachainSlot));
  std::array<Array32, kChannelKeySlots> seeds;
  for (std::uint32_t slot = 0; slot < kChannelKeySlots; ++slot) {
    CORVANE_TRY(const HdKey node, channel_node.child(slot));
    seeds[slot] = node.key;
  }
  const std::array<SigningKey, kChannelKeySlots> slot_keys = {
      SigningKey(scheme, seeds[0]), SigningKey(scheme, seeds[1]), SigningKey(scheme, seeds[2]),
      SigningKey(scheme, seeds[3]), SigningKey(scheme, seeds[4])};
  secure_wipe(seeds.data(), sizeof seeds);
  Array32 shachain_seed = tagged_hash("corvane/channel/shachain", shachain_node.key);
  ChannelKeys keys(slot_keys, shachain_seed);
  secure_wipe(shachain_seed.data(), shachain_seed.size());
  return keys;
}

}  // namespace

SignerKeys::SignerKeys(const HdKey& master, std::size_t key_cache_capacity, std::size_t public_key_cache_capacity)
    : wallet_root_{SignatureScheme::ML_DSA_65, master},
      channel_root_(channel_root_of(master)),
      cache_(key_cache_capacity),
      public_cache_(public_key_cache_capacity) {}

std::size_t SignerKeys::cached_channel_count() const {
  std::lock_guard lock(cache_mutex_);
  return cache_.size();
}

bool SignerKeys::is_cached(std::uint32_t channel) const {
  std::lock_guard lock(cache_mutex_);
  return cache_.contains(channel);
}

SignerResult<ChannelKeys> channel_keys(const SignerKeys& keys, std::uint32_t channel) {
  // Held across lookup, derivation and insertion, so that two first requests
  // for one channel derive it once.
  std::lock_guard lock(keys.cache_mutex_);
  if (const ChannelKeys* hit = keys.cache_.find(channel)) return *hit;
  CORVANE_TRY(ChannelKeys derived, derive_channel_keys(keys.channel_root_, keys.channel_key_scheme(), channel));
  return keys.cache_.insert(channel, std::move(derived));
}

SignerResult<ChannelPublicKeys> channel_public_keys(const SignerKeys& keys, std::uint32_t channel) {
  {
    std::lock_guard lock(keys.public_mutex_);
    if (const ChannelPublicKeys* hit = keys.public_cache_.find(channel)) return *hit;
  }
  // Key generation runs without either lock; two racing first requests both
  // generate, and both get the same keys.
  CORVANE_TRY(const ChannelKeys secret, channel_keys(keys, channel));
  ChannelPublicKeys pub{
      public_key_from_seed(secret.slot_keys[kFundingSlot]), public_key_from_seed(secret.slot_keys[kPaymentSlot]),
      public_key_from_seed(secret.slot_keys[kDelayedSlot]), public_key_from_seed(secret.slot_keys[kRevocationSlot]),
      public_key_from_seed(secret.slot_keys[kAnchorSlot])};
  std::lock_guard lock(keys.public_mutex_);
  return keys.public_cache_.insert(channel, std::move(pub));
}

Array32 per_commitment_secret(const Array32& shachain_seed, std::uint64_t number) {
  const std::uint64_t index = (kShachainMask - number) & kShachainMask;
  Array32 v = shachain_seed;
  for (int bit = 47; bit >= 0; --bit) {
    if (((index >> bit) & 1u) == 0) continue;
    const auto b = static_cast<std::size_t>(bit);
    v[b / 8] = static_cast<std::uint8_t>(v[b / 8] ^ (1u << (b % 8)));
    v = sha3_256(v);
  }
  return v;
}

Array32 commitment_point(const Array32& shachain_seed, std::uint64_t number) {
  Array32 secret = per_commitment_secret(shachain_seed, number);
  const Array32 point = sha3_256(secret);
  secure_wipe(secret.data(), secret.size());
  return point;
}

SignerResult<SigningKey> signing_key_for_ref(const SignerKeys& keys, const KeyRef& ref) {
  if (const auto* c = std::get_if<KeyRef::ChannelKey>(&ref.ref)) {
    // The decoder refuses larger slots; a reference built in memory is held
    // to the same bound.
    if (c->slot >= kChannelKeySlots) return signer_decode_error("bad channel key");
    CORVANE_TRY(const ChannelKeys channel, channel_keys(keys, c->channel));
    return channel.slot_keys[c->slot];
  }
  const auto& w = std::get<KeyRef::WalletKey>(ref.ref);
  CORVANE_TRY(SigningKey key, derive_wallet_key(keys.wallet_root(), w.chain, w.index));
  return key;
}

SignerResult<Bytes> resolve_key_ref(const SignerKeys& keys, const KeyRef& ref) {
  CORVANE_TRY(const SigningKey key, signing_key_for_ref(keys, ref));
  return encode_public_key(public_key_from_seed(key));
}

}  // namespace corvane
