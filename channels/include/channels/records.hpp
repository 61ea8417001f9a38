#pragma once
// The byte forms of the Validator's two kinds of record. Integers are little
// endian, counts are CompactSize. A value is read without a test for bytes
// after its last field; every list is read with a limit of 100,000 entries
// and grows only as entries are actually read.
//
// "chan/{index}":
//   version u8 (1) | role u8 | setup | state
//   | previous_state: presence u8, state | holder_countersigned: presence u8, state
//   | count, (number u64, hash 32) ascending | next_holder_revocation u64
//   | holder_signed: presence u8, u64 | closing u8
//   | countersigned funding: presence u8, txid 32, vout u32, value u64
// "approvals":
//   count, (payment hash 32, max u64) in list order
//   | count, (asset 32, amount u64) ascending | count, hash 32 ascending
//   | when the native allowance has been used: tag u8 (1),
//     count, (time u64, amount u64) oldest first
//   Anything else after the third list reads as no use.
// "nonces":
//   count, (nonce 16, expiry u64) ascending by nonce
#include "channels/signer_error.hpp"
#include "channels/validator.hpp"
#include "core/codec.hpp"

namespace corvane {

inline constexpr std::uint8_t kChannelRecordVersion = 1;
inline constexpr std::uint8_t kAllowanceUseTag = 1;

Bytes encode_channel_record(const ChannelRecord& record);
// A presence or closing byte other than 0 reads as present or true.
SignerResult<ChannelRecord> decode_channel_record(ByteView value);

Bytes encode_approvals_record(const ValidatorState& state);
// Replaces the approval collections and the allowance use of `state`, in
// record order.
SignerResult<void> decode_approvals_record(ByteView value, ValidatorState& state);

Bytes encode_nonces_record(const ValidatorState& state);
// Replaces `state.used_nonces`.
SignerResult<void> decode_nonces_record(ByteView value, ValidatorState& state);

}  // namespace corvane
