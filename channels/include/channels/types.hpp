#pragma once
// The values a node uses to describe a payment channel to the signer, and
// their byte forms. Decoders read from the caller's Reader, leave it just
// after what they consumed, check each field as soon as it is read and never
// size storage from a declared count: lists grow as elements arrive, so a
// huge count in a short body ends at the first missing element.
#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "channels/signer_error.hpp"
#include "core/codec.hpp"
#include "core/keys.hpp"
#include "core/transaction.hpp"

namespace corvane {

inline constexpr std::uint64_t kMaxChannelKeyBytes = 8192;
inline constexpr std::uint64_t kMaxHtlcs = 60;
inline constexpr std::uint64_t kMaxSignatures = 10000;
inline constexpr std::uint64_t kMaxSignatureBytes = 1048576;
inline constexpr std::uint64_t kMaxSpentOutputs = 10000;
inline constexpr std::uint64_t kMaxEmbeddedTransactionBytes = 4194304;

// One side's five keys, in key-slot order (funding 0 .. anchor 4).
struct ChannelPublicKeys {
  PublicKey funding_key;
  PublicKey payment_key;
  PublicKey delayed_key;
  PublicKey revocation_key;
  PublicKey anchor_key;
  friend bool operator==(const ChannelPublicKeys&, const ChannelPublicKeys&) = default;
};

struct ChannelSetup {
  std::uint32_t network_magic = 0;
  Array32 asset{};  // all zero: the native coin
  std::uint64_t value = 0;
  OutPoint funding_outpoint;
  std::optional<OutPoint> reserve_outpoint;
  std::array<ChannelPublicKeys, 2> keys;  // by side
  std::uint64_t side1_opening_balance = 0;
  std::array<std::uint32_t, 2> delays{};  // by side
  friend bool operator==(const ChannelSetup&, const ChannelSetup&) = default;
};

enum class Role : std::uint8_t { Side0 = 0, Side1 = 1 };

struct Htlc {
  std::uint64_t id = 0;
  Role offerer = Role::Side0;
  std::uint64_t amount = 0;
  Array32 payment_hash{};
  std::uint32_t expiry = 0;
  friend bool operator==(const Htlc&, const Htlc&) = default;
};

struct CommitmentState {
  std::uint64_t number = 0;
  std::array<std::uint64_t, 2> balances{};  // by side
  std::vector<Htlc> htlcs;
  friend bool operator==(const CommitmentState&, const CommitmentState&) = default;
};

// A key the signer holds: a slot of a channel's keys, or a wallet key.
struct ChannelKeyRef {
  std::uint32_t channel = 0;
  std::uint8_t slot = 0;  // 0..4
  friend bool operator==(const ChannelKeyRef&, const ChannelKeyRef&) = default;
};
struct WalletKeyRef {
  std::uint32_t chain = 0;
  std::uint32_t index = 0;
  friend bool operator==(const WalletKeyRef&, const WalletKeyRef&) = default;
};
struct KeyRef {
  using ChannelKey = ChannelKeyRef;
  using WalletKey = WalletKeyRef;
  std::variant<ChannelKey, WalletKey> ref;
  friend bool operator==(const KeyRef&, const KeyRef&) = default;
};

SignerResult<OutPoint> decode_outpoint(Reader& rd);
SignerResult<ChannelPublicKeys> decode_channel_public_keys(Reader& rd);
SignerResult<ChannelSetup> decode_channel_setup(Reader& rd);
SignerResult<Role> decode_role(std::uint8_t byte);
SignerResult<Htlc> decode_htlc(Reader& rd);
SignerResult<std::vector<Htlc>> decode_htlcs(Reader& rd, std::uint64_t count);
SignerResult<CommitmentState> decode_commitment_state(Reader& rd);
SignerResult<KeyRef> decode_key_ref(Reader& rd);
SignerResult<std::vector<KeyRef>> decode_key_ref_list(Reader& rd, std::uint64_t count);
SignerResult<std::vector<std::uint32_t>> decode_u32_list(Reader& rd, std::uint64_t count);
// A count of at most 10,000, then that many signatures of at most 1 MiB each.
SignerResult<std::vector<Bytes>> decode_signature_list(Reader& rd);
// A count of at most 10,000, then that many outputs.
SignerResult<std::vector<TxOutput>> decode_spent_outputs(Reader& rd);
// Length-prefixed bytes (at most 4 MiB) holding exactly one whole transaction.
SignerResult<Transaction> decode_embedded_transaction(Reader& rd);
SignerResult<Array32> read_hash32(Reader& rd);
SignerResult<std::array<std::uint8_t, 16>> read_nonce16(Reader& rd);
SignerResult<std::uint32_t> read_magic(Reader& rd);

// Never fail. encode_commitment_state writes any number of HTLCs; a state
// with more than 60 would not read back, so callers keep within that.
void encode_commitment_state(Bytes& out, const CommitmentState& state);
void encode_channel_public_keys(Bytes& out, const ChannelPublicKeys& keys);

// The forms the decoders above read; used by records and request encoders.
// OutPoint is the transaction's own type, with the same 36-byte form.
void encode_outpoint(Bytes& out, const OutPoint& outpoint);
void encode_channel_setup(Bytes& out, const ChannelSetup& setup);
void encode_key_ref(Bytes& out, const KeyRef& ref);

}  // namespace corvane
