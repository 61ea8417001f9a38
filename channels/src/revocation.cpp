/*
 * Handles the per-commitment secrets that revoke old channel states, for the holder's side and the
 * counterparty's. Each public operation on a channel takes the validator's lock, looks the channel
 * up and works on its stored record. Changes are made on a copy, which replaces the stored record
 * before touch_records reports it. Holder secrets are derived on demand from the channel's seed
 * rather than read from the record.
 */
#include "channels/revocation.hpp"

#include <string>

#include "channels/keys.hpp"
#include "core/hash.hpp"
#include "core/secure.hpp"

namespace corvane {
namespace {

using namespace revocation_rule;

SignerResult<Array32> holder_secret(const Validator& validator, std::uint32_t channel, std::uint64_t number) {
  CORVANE_TRY(const ChannelKeys keys, channel_keys(validator.keys(), channel));
  return per_commitment_secret(keys.shachain_seed, number);
}

}  // namespace

// Folds the XOR of each byte pair into one value and has no early exit, so the running time does
// not show where the arrays first differ. The volatile accumulator keeps the compiler from adding
// a shortcut.
bool secrets_equal(const Array32& a, const Array32& b) noexcept {
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

SignerResult<Array32> revoke_holder_commitment(Validator& validator, std::uint32_t channel, std::uint64_t number) {
  Validator::Locked locked = validator.lock();
  ValidatorState& st = locked.state();
  const auto found = st.channels.find(channel);
  if (found == st.channels.end()) return refuse(kUnknownChannel);
  const ChannelRecord& stored = found->second;
  const std::string n = std::to_string(number);
  // A number already revoked gets its secret again without a state change, so a caller can repeat
  // a request. With next_holder_revocation at 5 and a countersigned number of 6, 4 is repeated, 5
  // is revealed and moves the counter to 6, and 6 is refused.
  if (number < stored.next_holder_revocation) return holder_secret(validator, channel, number);
  if (stored.holder_signed && number >= *stored.holder_signed) return refuse(kHolderSigned, {n});
  if (number != stored.next_holder_revocation || !stored.holder_countersigned ||
      stored.holder_countersigned->number <= number)
    return refuse(kNotCountersigned, {n});
  CORVANE_TRY(Array32 secret, holder_secret(validator, channel, number));
  ChannelRecord record = stored;
  // This cannot overflow: the countersigned number is greater than number.
  record.next_holder_revocation = number + 1;
  st.channels.insert_or_assign(channel, std::move(record));
  locked.touch_records({channel_record_key(channel)});
  return secret;
}

SignerResult<bool> check_holder_secret(Validator& validator, std::uint32_t channel, std::uint64_t number,
                                       const Array32& secret) {
  Validator::Locked locked = validator.lock();
  const ValidatorState& st = locked.state();
  const auto found = st.channels.find(channel);
  if (found == st.channels.end() || number >= found->second.next_holder_revocation) return false;
  CORVANE_TRY(Array32 ours, holder_secret(validator, channel, number));
  const bool equal = secrets_equal(ours, secret);
  secure_wipe(ours.data(), ours.size());
  return equal;
}

SignerResult<void> validate_counterparty_revocation(Validator& validator, std::uint32_t channel, std::uint64_t number,
                                                    const Array32& secret) {
  Validator::Locked locked = validator.lock();
  ValidatorState& st = locked.state();
  const auto found = st.channels.find(channel);
  if (found == st.channels.end()) return refuse(kUnknownChannel);
  const auto& hashes = found->second.counterparty_revocation_hashes;
  const auto entry = hashes.find(number);
  if (entry == hashes.end()) return {};
  if (!secrets_equal(sha3_256(secret), entry->second)) return refuse(kMismatch, {std::to_string(number)});
  ChannelRecord record = found->second;
  record.counterparty_revocation_hashes.erase(number);
  st.channels.insert_or_assign(channel, std::move(record));
  locked.touch_records({channel_record_key(channel)});
  return {};
}

}  // namespace corvane
