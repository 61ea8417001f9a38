#pragma once
// Confidential sections as the node reads them: the pool and ticket locks,
// the section with its hidden inputs' witnesses and its groups' balance
// proofs, the hashes that bind it to its transaction, and the check of one
// group's proof with the confidential engine's native build.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/lock.hpp"
#include "core/transaction.hpp"

namespace corvane::devnode {

inline constexpr std::uint8_t kConfLockKind = 17;
inline constexpr std::size_t kConfCoinBytes = 7168;
inline constexpr std::size_t kConfEnvelopeBytes = 1146;
inline constexpr std::size_t kConfChunkBytes = 65'536;
inline constexpr std::size_t kConfMaxInputs = 64;
inline constexpr std::size_t kConfMaxOutputs = 64;
inline constexpr std::size_t kConfMaxEnvelopes = 4;
inline constexpr std::size_t kConfMaxGroups = 16;
inline constexpr std::size_t kConfMaxGroupSide = 8;
inline constexpr std::size_t kConfMaxProofBytes = 262'144;

bool is_pool_lock(const Lock& lock);
bool is_ticket_lock(const Lock& lock);
Lock pool_lock();
// The pubkey-hash lock whose key owns a ticket lock.
Lock ticket_owner(const Lock& ticket);
Lock ticket_lock_of(const Lock& owner);
// The burn output that commits to a section: "CRVC" and the section hash.
std::optional<Array32> commitment_of(const TxOutput& out);

struct ConfOutput {
  Array32 asset{};
  Lock lock;
  Bytes coin;
  std::vector<Bytes> envelopes;
};
struct ConfGroup {
  Array32 asset{};
  std::vector<std::uint8_t> inputs, outputs;
};
struct ConfSection {
  std::vector<OutPoint> inputs;  // hidden coins: txid and section output index
  std::vector<ConfOutput> outputs;
  std::vector<ConfGroup> groups;
  std::vector<WitnessStack> witnesses;  // one per input
  std::vector<Bytes> proofs;            // one per group
  Array32 hash{};                       // over the section without witnesses and proofs
};

// The chunks joined (every chunk but the last of 65,536 bytes), then the
// section with proofs, leftovers refused.
Expected<ConfSection, std::string> decode_conf_chunks(const std::vector<Bytes>& chunks);

// Tagged hashes over the network magic and the transaction id.
Array32 conf_statement(std::uint32_t magic, const Array32& txid);
Array32 conf_signature_hash(std::uint32_t magic, const Array32& txid, std::uint32_t index, const OutPoint& coin_ref,
                            std::uint32_t height, const Array32& asset, const Lock& lock, const Bytes& coin);

// Whether the shape (counts and signed delta) is one a proof can have.
bool conf_shape_ok(std::size_t n_in, std::size_t n_out, bool negative, std::uint64_t magnitude);
// A group's balance proof on the regtest parameters. Not reentrant: the
// engine's parameter cache is shared, so callers hold the chain's lock.
bool verify_group_proof(const Array32& statement, const std::vector<const Bytes*>& in_coins,
                        const std::vector<const Bytes*>& out_coins, bool negative, std::uint64_t magnitude,
                        const Bytes& proof);

}  // namespace corvane::devnode
