#pragma once
// Guard locks (kind 16) and delegated pockets (kind 18): a spending policy
// with conditions on the spending transaction itself (outflow limits, allowed
// payees, delays, ordinary locks as parties, delegated sub-budgets). The
// spender reveals the encoded guard as the first witness item; this is the
// node's own reading of the rules, kept apart from the web library so that a
// misreading on either side shows up as a disagreement.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/lock.hpp"
#include "core/transaction.hpp"
#include "devnode/witness.hpp"

namespace corvane::devnode {

enum class GuardOp : std::uint8_t {
  KEY = 1,
  MULTI = 2,
  AFTER = 3,
  OLDER = 4,
  SHA3 = 5,
  AND = 6,
  OR = 7,
  THRESH = 8,
  SHA256 = 9,
  LIMIT = 10,
  ONLYTO = 11,
  DELAY = 12,
  ADDR = 13,
  DELEGATE = 14,
};

inline constexpr std::uint8_t kGuardLockKind = 16;
inline constexpr std::uint8_t kDelegatedLockKind = 18;
inline constexpr std::size_t kMaxGuardDepth = 8;
inline constexpr std::size_t kMaxGuardKeys = 20;
inline constexpr std::size_t kMaxGuardItems = 48;
inline constexpr std::size_t kMaxGuardBytes = 65'536;
inline constexpr std::size_t kMaxGuardIds = 16;

// One node; only the fields of its op are meaningful. `subs` holds the two
// children of and/or, the subs of thresh and the cancel node of delay.
struct Guard {
  GuardOp op = GuardOp::KEY;
  std::vector<PublicKey> keys;  // key: one; multi: n
  std::uint8_t m = 0;           // multi m, thresh k
  std::uint32_t number = 0;     // after height, older / delay blocks
  Array32 digest{};             // sha3 / sha256 digest, limit / delegate asset
  std::uint64_t amount = 0;     // limit amount, delegate max limit
  std::vector<Array32> ids;     // onlyto ids, delegate payees
  Lock lock;                    // addr lock, delegate owner
  std::vector<Guard> subs;

  static Guard key(PublicKey k);
  static Guard after(std::uint32_t height);
  static Guard older(std::uint32_t blocks);
  static Guard hash(GuardOp op, const Array32& digest);
  static Guard and_(Guard l, Guard r);
  static Guard or_(Guard l, Guard r);
  static Guard limit(const Array32& asset, std::uint64_t amount);
  static Guard only_to(std::vector<Array32> ids);
  static Guard addr(Lock lock);
};

Expected<void, std::string> validate_guard(const Guard& g);
// Validates, then encodes.
Expected<Bytes, std::string> encode_guard(const Guard& g);
Expected<Guard, std::string> decode_guard(ByteView bytes, bool allow_delegate);
std::uint8_t guard_scheme_mask(const Guard& g);
bool has_delegate(const Guard& g);

Array32 guard_hash(ByteView encoding);
Array32 lock_hash(const Lock& lock);
// nullopt when the guard is invalid, or (for the guard lock) holds a delegate node.
std::optional<Lock> guard_lock(const Guard& g);
std::optional<Lock> delegated_lock(const Guard& g);

Expected<std::vector<Bytes>, std::string> decode_byte_list(ByteView bytes, std::uint64_t max_count = 255,
                                                           std::uint64_t max_item = 65'536);

// The value of a deadline or window marker, when `value` is one.
std::optional<std::uint32_t> deadline_of_marker(ByteView value);
std::optional<std::uint32_t> window_of_marker(ByteView value);

// Whether `child` is a pocket the delegate node `d` may hand out.
bool is_child_pocket(const Guard& child, const Guard& d);

// The whole check of a kind-16 or kind-18 input: the revealed guard must be
// the one `lock` commits to and the remaining items must satisfy it.
std::optional<Refusal> check_guard_witness(const Lock& lock, const WitnessStack& witness, const SpendContext& ctx);

}  // namespace corvane::devnode
