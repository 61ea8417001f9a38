#pragma once
// The one signature hash every input signature signs: network magic, txid,
// input index and the hash of all spent outputs.
#include <cstdint>
#include <span>
#include <string>

#include "core/transaction.hpp"

namespace corvane {

// The four magic bytes read little-endian (a7 7e 4a 01 -> 0x014A7EA7).
inline constexpr std::uint32_t kMagicMainnet = 0x014A7EA7u;
inline constexpr std::uint32_t kMagicTestnet = 0x024A7EA7u;
inline constexpr std::uint32_t kMagicRegtest = 0xFF4A7EA7u;

// tagged_hash("spent-outputs", every output's encoding in input order).
Array32 spent_outputs_hash(std::span<const TxOutput> spent);

// Index and spent outputs often arrive from a peer, so a mismatch (not one
// spent output per input, or an index past the inputs) is an error value:
// "spent outputs must match inputs".
Expected<Array32, std::string> signature_hash(const Transaction& tx, std::uint32_t input_index,
                                              std::span<const TxOutput> spent, std::uint32_t network_magic);

}  // namespace corvane
