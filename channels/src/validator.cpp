/*
 * Keeps the validator's state and its persistent records in step. Operations work through a Locked
 * handle: they change the state, then call touch_records, which raises the versions and hands the
 * encoded records to the sink. The allowance, nonce and approval methods change only the state, so
 * their callers must touch the matching record afterwards. load_records goes the other way and
 * rebuilds state from saved records.
 */
#include "channels/validator.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "channels/records.hpp"

namespace corvane {
namespace {

Unexpected<SignerError> approval_limit(std::string_view what) {
  return Unexpected(SignerError::rejected(
      "approval-limit", std::to_string(kRecordListLimit) + " " + std::string(what) + " are waiting already"));
}

}  // namespace

std::string channel_record_key(std::uint32_t channel) {
  return std::string(kChannelRecordPrefix) + std::to_string(channel);
}

std::optional<std::uint32_t> parse_channel_record_key(std::string_view key) {
  if (!key.starts_with(kChannelRecordPrefix)) return std::nullopt;
  const std::string_view digits = key.substr(kChannelRecordPrefix.size());
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  // Leading zeros are refused so that each channel has exactly one key: "7" parses, "07" does not.
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Ten digits cannot overflow the 64-bit value, so the range is checked once at the end:
  // 4294967295 passes and 4294967296 is refused.
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

Validator::Validator(ValidatorConfig config, std::unique_ptr<SignerKeys> keys, RecordsSink sink)
    : config_(std::move(config)), keys_(std::move(keys)), sink_(std::move(sink)) {
  // The set joins the configured locks with those of derived wallet keys on chains 0 and 1. A
  // lookahead of 20 derives 40 keys; wallet addresses past it are not added here.
  for (const Lock& lock : config_.own_locks) own_lock_set_.insert(lock);
  for (std::uint32_t chain = 0; chain < 2; ++chain) {
    for (std::uint32_t index = 0; index < config_.address_lookahead; ++index) {
      auto key = derive_wallet_key(keys_->wallet_root(), chain, index);
      if (!key) {
        // A lookahead of 2^31 or more is a configuration fault, not input.
        std::fprintf(stderr, "cannot derive wallet key %u/%u: %s\n", chain, index, key.error().message().c_str());
        std::abort();
      }
      own_lock_set_.insert(pubkey_hash_lock(public_key_from_seed(*key)));
    }
  }
}

std::size_t Validator::channel_count() {
  Locked locked = lock();
  return locked.state().channels.size();
}

std::optional<SignerRecord> Validator::Locked::channel_record(std::string_view key) const {
  SignerRecord record;
  record.key = std::string(key);
  if (auto it = state_->record_versions.find(key); it != state_->record_versions.end()) record.version = it->second;
  if (key.starts_with(kChannelRecordPrefix)) {
    const auto index = parse_channel_record_key(key);
    if (!index) return std::nullopt;
    const auto it = state_->channels.find(*index);
    if (it == state_->channels.end()) return std::nullopt;
    record.value = encode_channel_record(it->second);
  } else if (key == kNoncesRecordKey) {
    record.value = encode_nonces_record(*state_);
  } else {
    // A key that is neither a channel's nor the nonces key yields the approvals record, so callers
    // must pass only known keys.
    record.value = encode_approvals_record(*state_);
  }
  return record;
}

void Validator::Locked::touch_records(std::span<const std::string> keys) {
  // Versions rise before the records are built, so the sink receives the new numbers. They rise
  // even without a sink. A key listed twice is raised twice.
  for (const std::string& key : keys) {
    auto [it, inserted] = state_->record_versions.try_emplace(key, 0);
    it->second += 1;
  }
  const RecordsSink& sink = validator_->sink_;
  if (!sink) return;
  std::vector<SignerRecord> records;
  records.reserve(keys.size());
  for (const std::string& key : keys) {
    auto record = channel_record(key);
    if (!record) {
      // Operations touch only the channels they have just stored.
      std::fprintf(stderr, "internal error: touched record %s does not exist\n", key.c_str());
      std::abort();
    }
    records.push_back(std::move(*record));
  }
  sink(records);
}

namespace {
// A slot counts while `now` is before the end of the 24 hours after its
// latest spend; a slot stamped later than `now` (the clock went back) counts.
bool counts_at(const AllowanceUse& use, std::uint64_t now) {
  // The first test also guards the subtraction: with a stamp later than now, the unsigned
  // difference would wrap to a huge value and the spend would stop counting.
  return now < use.time || now - use.time < kAllowanceWindowSecs;
}
}  // namespace

std::uint64_t Validator::Locked::allowance_used(std::uint64_t now) const {
  std::uint64_t used = 0;
  for (const AllowanceUse& use : state_->allowance_use)
    if (counts_at(use, now)) used = use.amount > UINT64_MAX - used ? UINT64_MAX : used + use.amount;
  return used;
}

void Validator::Locked::use_allowance(std::uint64_t amount, std::uint64_t now) {
  auto& uses = state_->allowance_use;
  // Expired slots go first, which frees room before the slot limit is tested.
  std::erase_if(uses, [now](const AllowanceUse& use) { return !counts_at(use, now); });
  auto slot = std::find_if(uses.begin(), uses.end(), [now](const AllowanceUse& use) {
    return use.time / kAllowanceSlotSecs == now / kAllowanceSlotSecs;
  });
  // With no room for a new slot, the spend joins the latest one. The merged slot keeps the later
  // time, so an older amount may count longer than 24 hours but neither amount drops out early.
  if (slot == uses.end() && uses.size() >= kMaxAllowanceSlots)
    slot = std::max_element(uses.begin(), uses.end(),
                            [](const AllowanceUse& a, const AllowanceUse& b) { return a.time < b.time; });
  if (slot == uses.end()) {
    uses.push_back(AllowanceUse{now, amount});
    return;
  }
  slot->time = std::max(slot->time, now);
  slot->amount = amount > UINT64_MAX - slot->amount ? UINT64_MAX : slot->amount + amount;
}

SignerResult<bool> Validator::Locked::use_approval_nonce(const ApprovalNonce& nonce, std::uint64_t expires_at,
                                                         std::uint64_t now) {
  auto& nonces = state_->used_nonces;
  // Expired nonces are dropped first, so they neither block reuse nor fill the list. A false
  // result means the nonce is still held; a full list is an error instead.
  std::erase_if(nonces, [now](const auto& entry) { return entry.second <= now; });
  if (nonces.contains(nonce)) return false;
  if (nonces.size() >= kRecordListLimit) return approval_limit("approvals");
  nonces.emplace(nonce, expires_at);
  return true;
}

SignerResult<void> Validator::Locked::add_payment_approval(const Array32& payment_hash, std::uint64_t max_amount) {
  if (state_->payment_approvals.size() >= kRecordListLimit) return approval_limit("payment approvals");
  // Approvals for the same payment hash are kept as separate entries, and each one counts towards
  // the limit.
  state_->payment_approvals.push_back(PaymentApproval{payment_hash, max_amount});
  return {};
}

SignerResult<void> Validator::Locked::add_spend_approval(const Array32& asset, std::uint64_t amount) {
  auto& amounts = state_->approved_amounts;
  // An asset already listed can be topped up even when the list is full. For a new one, entries
  // used down to zero are cleared before the limit is tested again.
  if (!amounts.contains(asset) && amounts.size() >= kRecordListLimit) {
    std::erase_if(amounts, [](const auto& entry) { return entry.second == 0; });
    if (amounts.size() >= kRecordListLimit) return approval_limit("approved assets");
  }
  std::uint64_t& entry = amounts[asset];
  entry = amount > UINT64_MAX - entry ? UINT64_MAX : entry + amount;
  return {};
}

SignerResult<void> Validator::load_records(std::span<const SignerRecord> records) {
  Locked locked = lock();
  // Records are decoded into a copy that replaces the state only at the end, so one bad record
  // leaves the state untouched. Channels not named in the input keep their current values.
  ValidatorState scratch = locked.state();
  for (const SignerRecord& record : records) {
    if (record.key.starts_with(kChannelRecordPrefix)) {
      const auto index = parse_channel_record_key(record.key);
      if (!index) return signer_decode_error("bad record key " + record.key);
      CORVANE_TRY(ChannelRecord channel, decode_channel_record(record.value));
      scratch.channels.insert_or_assign(*index, std::move(channel));
    } else if (record.key == kApprovalsRecordKey) {
      CORVANE_CHECK(decode_approvals_record(record.value, scratch));
    } else if (record.key == kNoncesRecordKey) {
      CORVANE_CHECK(decode_nonces_record(record.value, scratch));
    } else {
      return signer_decode_error("unknown record " + record.key);
    }
    // The saved version is taken over as it is, so later touches count on from it; loading does
    // not call the sink.
    scratch.record_versions.insert_or_assign(record.key, record.version);
  }
  std::swap(locked.state(), scratch);
  return {};
}

}  // namespace corvane
