#pragma once
// The check of one input's witness stack against the lock of the output it
// spends: public-key-hash, multisignature and policy locks are verified in
// full over the input's signature hash, and so are guard locks and delegated
// pockets (guard.hpp); the other reserved kinds only need a non-empty witness,
// since their rules live in the web application.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/lock.hpp"
#include "core/policy.hpp"
#include "core/transaction.hpp"

namespace corvane::devnode {

// The context every transaction input signature is made under.
inline constexpr std::string_view kTxSigningContext = "HGNU-QB-g9";

struct Refusal {
  std::string code;
  std::string detail;
};

struct SpendContext {
  Array32 sighash{};
  std::uint32_t lock_time = 0;
  std::uint32_t tx_version = 1;
  std::uint32_t sequence = kSequenceFinal;
  // What guard conditions read: the spending transaction's outputs, the
  // outputs all of its inputs spend, its expiry, the spent coin's height, and
  // whether deadline and window markers are enforced.
  const std::vector<TxOutput>* outputs = nullptr;
  const std::vector<TxOutput>* spent = nullptr;
  std::uint32_t valid_until = 0;
  std::optional<std::uint32_t> coin_height;
  bool deadlines = false;
  bool windows = false;
};

std::optional<Refusal> check_lock_witness(const Lock& lock, const WitnessStack& witness, const SpendContext& ctx);

// Blocks of the input's relative lock, when it has one.
std::optional<std::uint32_t> relative_lock_blocks(std::uint32_t tx_version, std::uint32_t sequence);

// The strict decoders behind the check (exposed for tests).
struct Multisig {
  std::uint8_t m = 0;
  std::vector<PublicKey> keys;
};
Expected<Multisig, std::string> decode_multisig(ByteView bytes);
Expected<Policy, std::string> decode_policy(ByteView bytes);

}  // namespace corvane::devnode
