#pragma once
// The signer's policy state machine: for every channel what the signer has
// already agreed to, the merchant approvals that let payments and outflows
// pass, the locks that are the signer's own addresses, and a version for
// every persistent record. Every operation runs under one state lock from its
// first check to its last change, works on copies and stores them only as its
// last step, so a refusal leaves no trace; each change is announced to the
// records sink, which lets the signer save and back up its records.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channels/keys.hpp"
#include "channels/signer_error.hpp"
#include "channels/types.hpp"
#include "core/lock.hpp"

namespace corvane {

// Every list and map of a record reads back with at most this many entries,
// so none is ever filled beyond it.
inline constexpr std::uint64_t kRecordListLimit = 100'000;
// Opening a channel needs no approval, so a node could open channels until
// the records no longer fit in one backup (16 MiB). A channel record takes
// at most about 36 KB (ten of the largest keys, three states of 60 HTLCs),
// so this many leave over 10 MB for the approvals and nonces, all three
// lists full: the records of a full signer always seal into one backup.
inline constexpr std::size_t kMaxChannels = 160;

inline constexpr std::string_view kChannelRecordPrefix = "chan/";
inline constexpr std::string_view kApprovalsRecordKey = "approvals";
// The nonces of accepted merchant approvals with their expiry, kept until
// they expire so that no approval is accepted twice, across restarts too.
inline constexpr std::string_view kNoncesRecordKey = "nonces";

// The native allowance is a budget over a rolling window: what on-chain
// spends sent away without an approval in the last 24 hours counts against
// it. The use is kept in 15-minute slots, each counted until 24 hours after
// its latest spend, so it is never forgotten early and the list stays short.
inline constexpr std::uint64_t kAllowanceWindowSecs = 86'400;
inline constexpr std::uint64_t kAllowanceSlotSecs = 900;
// Slots of one window plus room for a clock that jumped: beyond it a spend
// joins the latest slot, which only makes it count longer.
inline constexpr std::size_t kMaxAllowanceSlots = 256;

struct ValidatorConfig {
  // Locks counted as the signer's own besides its wallet keys.
  std::vector<Lock> own_locks;
  // Largest channel value a new channel may have.
  std::uint64_t funding_max = UINT64_MAX;
  // Native coin that on-chain spends may send away without an approval in
  // any 24 hours, all spends together.
  std::uint64_t unapproved_native_allowance = 10'000'000;
  // Wallet keys per chain (0 and 1) whose pubkey-hash locks are own.
  std::uint32_t address_lookahead = 20;
  bool allow_forwarding = false;
  bool skip_payment_approvals = false;
  bool skip_spend_approvals = false;
};

struct ChannelRecord {
  Role role = Role::Side0;  // fixed when the record is created
  ChannelSetup setup;       // as last accepted
  CommitmentState state;    // the latest accepted state
  // What `state` replaced when the number last advanced: the base for a
  // second, different state under the same number.
  std::optional<CommitmentState> previous_state;
  // The newest holder commitment whose peer signatures were verified.
  std::optional<CommitmentState> holder_countersigned;
  // Counterparty commitments signed and not yet revoked: number to hash.
  std::map<std::uint64_t, Array32> counterparty_revocation_hashes;
  // Secrets of every holder commitment below this number were released.
  std::uint64_t next_holder_revocation = 0;
  // The lowest holder commitment ever signed for broadcast.
  std::optional<std::uint64_t> holder_signed;
  bool closing = false;
  // The funding that the peer's signatures of `holder_countersigned` were
  // made on: a splice is signed only when it creates exactly this output.
  struct Funding {
    OutPoint outpoint;
    std::uint64_t value = 0;
    friend bool operator==(const Funding&, const Funding&) = default;
  };
  std::optional<Funding> countersigned_funding;
  friend bool operator==(const ChannelRecord&, const ChannelRecord&) = default;
};

using ApprovalNonce = std::array<std::uint8_t, 16>;

struct PaymentApproval {
  Array32 payment_hash{};
  std::uint64_t max_amount = 0;
  friend bool operator==(const PaymentApproval&, const PaymentApproval&) = default;
};

// One persistent record: what the records file holds and the sink receives.
struct SignerRecord {
  std::string key;
  std::uint64_t version = 0;
  Bytes value;
  friend bool operator==(const SignerRecord&, const SignerRecord&) = default;
};

// Receives the changed records, with the state lock held: it must not call
// back into the Validator.
using RecordsSink = std::function<void(const std::vector<SignerRecord>&)>;

struct LockLess {
  bool operator()(const Lock& a, const Lock& b) const noexcept {
    if (a.kind.byte() != b.kind.byte()) return a.kind.byte() < b.kind.byte();
    return a.payload < b.payload;
  }
};

// Native coin sent away without an approval by the spends of one slot.
struct AllowanceUse {
  std::uint64_t time = 0;    // Unix seconds of the slot's latest spend
  std::uint64_t amount = 0;  // their sum
  friend bool operator==(const AllowanceUse&, const AllowanceUse&) = default;
};

// Everything the state lock guards.
struct ValidatorState {
  std::vector<PaymentApproval> payment_approvals;  // in order of arrival
  std::map<std::uint32_t, ChannelRecord> channels;
  std::map<Array32, std::uint64_t> approved_amounts;  // asset id to what may still leave
  std::map<std::string, std::uint64_t, std::less<>> record_versions;
  std::set<Array32> forwarded_hashes;  // only grows
  // The native allowance's use, kept with the approvals; oldest first.
  std::vector<AllowanceUse> allowance_use;
  // Accepted approval nonces to their expiry (Unix seconds).
  std::map<ApprovalNonce, std::uint64_t> used_nonces;
  friend bool operator==(const ValidatorState&, const ValidatorState&) = default;
};

// "chan/{index}" in canonical decimal.
std::string channel_record_key(std::uint32_t channel);
// The index of a canonical "chan/" key: decimal digits only, no sign, no
// leading zero, at most 2^32 - 1. Anything else names no channel, so that
// one channel has exactly one key and one version.
std::optional<std::uint32_t> parse_channel_record_key(std::string_view key);

class Validator {
 public:
  Validator(ValidatorConfig config, std::unique_ptr<SignerKeys> keys, RecordsSink sink = {});
  Validator(const Validator&) = delete;
  Validator& operator=(const Validator&) = delete;

  const ValidatorConfig& config() const noexcept { return config_; }
  const SignerKeys& keys() const noexcept { return *keys_; }
  // Never changes after construction, so it needs no lock.
  bool is_known_lock(const Lock& lock) const { return own_lock_set_.count(lock) != 0; }
  std::size_t own_lock_count() const noexcept { return own_lock_set_.size(); }

  // The state lock with what it guards. Operations hold one from their
  // first check to their last change; a caller that also holds the signer's
  // save lock took that one first.
  class Locked {
   public:
    ValidatorState& state() noexcept { return *state_; }
    const ValidatorState& state() const noexcept { return *state_; }
    const Validator& validator() const noexcept { return *validator_; }

    // The record under a key with its current version (0 before its first
    // change): a "chan/" key names a channel, which must exist; "nonces" the
    // used approval nonces; every other key gives "approvals".
    std::optional<SignerRecord> channel_record(std::string_view key) const;
    // Bumps the versions of the named records and hands them, re-encoded and
    // in this order, to the sink in one call.
    void touch_records(std::span<const std::string> keys);
    void touch_records(std::initializer_list<std::string> keys) {
      touch_records(std::span<const std::string>(keys.begin(), keys.size()));
    }
    // The approved amount of an asset, inserted at 0 when absent.
    std::uint64_t& allowance_entry(const Array32& asset) { return state_->approved_amounts[asset]; }

    // Native coin sent away without an approval in the 24 hours up to `now`.
    std::uint64_t allowance_used(std::uint64_t now) const;
    // Counts `amount` against the allowance at `now`, first dropping the
    // slots whose 24 hours have passed.
    void use_allowance(std::uint64_t amount, std::uint64_t now);

    // Marks an approval's nonce as used until `expires_at`, after dropping
    // the nonces that expired by `now` (an approval with such a nonce fails
    // its expiry test anyway). False when the nonce is in use already;
    // refused with "approval-limit" when the set is full.
    SignerResult<bool> use_approval_nonce(const ApprovalNonce& nonce, std::uint64_t expires_at, std::uint64_t now);
    // A merchant's payment approval, kept until an HTLC uses it. Refused
    // with "approval-limit" once the list is full.
    SignerResult<void> add_payment_approval(const Array32& payment_hash, std::uint64_t max_amount);
    // A merchant's spend approval raises the asset's approved amount (at most
    // to 2^64 - 1: no output can carry more, so a higher sum permits nothing
    // that the largest amount does not). A new asset when the map is full first makes room by
    // dropping assets at 0, and is refused with "approval-limit" when none is.
    SignerResult<void> add_spend_approval(const Array32& asset, std::uint64_t amount);

   private:
    friend class Validator;
    Locked(Validator& v) : guard_(v.state_mutex_), validator_(&v), state_(&v.state_) {}
    std::unique_lock<std::mutex> guard_;
    Validator* validator_;
    ValidatorState* state_;
  };

  Locked lock() { return Locked(*this); }

  // Rebuilds the state from records. Each record replaces what it names;
  // channels it does not name stay. A failure (a Decode error) leaves the
  // state exactly as it was: the records are applied to a copy that replaces
  // the state only when all of them loaded. The sink is not called.
  SignerResult<void> load_records(std::span<const SignerRecord> records);

  std::size_t channel_count();

 private:
  ValidatorConfig config_;
  std::unique_ptr<SignerKeys> keys_;
  std::set<Lock, LockLess> own_lock_set_;
  RecordsSink sink_;
  std::mutex state_mutex_;
  ValidatorState state_;
};

}  // namespace corvane
