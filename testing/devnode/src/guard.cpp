/*
 * Encodes, decodes, hashes and evaluates spend guards, small trees of conditions that decide
 * whether a coin may be spent. A guard turns into a lock by encoding the tree, hashing the
 * encoding and storing that hash behind one byte of scheme bits. To spend, check_guard_witness
 * decodes the guard from witness item 0, matches it against the lock and runs GuardEvaluator over
 * the items that follow. Both encode_guard and decode_guard validate, so a tree that gets hashed
 * into a lock or evaluated has passed the same limits. DELAY and DELEGATE nodes also look into the
 * guards behind the transaction's outputs.
 */
#include "devnode/guard.hpp"

#include <algorithm>
#include <cstring>
#include <openssl/sha.h>
#include <set>

#include "core/hash.hpp"

namespace corvane::devnode {
namespace {

// Byte limits handed to the reader for one encoded key and one encoded lock inside a guard.
constexpr std::uint64_t kMaxKeyWire = 8192;
constexpr std::uint64_t kMaxLockWire = 128;

Refusal refuse(std::string code, std::string detail) { return Refusal{std::move(code), std::move(detail)}; }

Array32 sha256_of(ByteView b) {
  Array32 h{};
  SHA256(b.data(), b.size(), h.data());
  return h;
}

// ADDR and DELEGATE nodes accept just these two lock kinds; validate_node refuses a node holding
// another one.
bool is_party_lock(const Lock& l) { return l.kind.byte() == 1 || l.kind.byte() == 2; }

// Scheme-mask bits a party lock stands for.
std::uint8_t lock_mask_bits(const Lock& l) {
  // The first payload byte is read below, so an empty payload has to leave here; it adds no bits.
  if (l.payload.empty()) return 0;
  if (l.kind.byte() == 1) {
    // Kind 1 stores a scheme id, which must be translated into its mask bit; an id that
    // scheme_info does not know adds nothing.
    auto info = scheme_info(l.payload[0]);
    return info ? info->mask_bit : 0;
  }
  // These kinds already store a mask in the first byte, so it is used directly, cut down to the
  // known bits.
  if (l.kind.byte() == 2 || l.kind.byte() == 3 || l.kind.byte() == kGuardLockKind)
    return static_cast<std::uint8_t>(l.payload[0] & kKnownMaskBits);
  return 0;
}

// Visits a node before its subs, left to right. DELAY's cancel branch is a sub too, so its keys
// count toward the key limit and the scheme mask.
template <class F>
void walk(const Guard& g, F&& f) {
  f(g);
  for (const Guard& s : g.subs) walk(s, f);
}

// Counts the witness items a guard may need, for the limit in validate_guard. It indexes subs[0]
// of a DELAY, so the tree must have the shape that the factories and read_node give it.
std::size_t witness_items(const Guard& g) {
  switch (g.op) {
    case GuardOp::KEY:
    case GuardOp::SHA3:
    case GuardOp::SHA256:
    case GuardOp::ADDR:
    case GuardOp::DELEGATE:
      return 1;
    // One slot per key, not per required signature: a 2 of 3 counts 3, because an unused key still
    // takes an empty item.
    case GuardOp::MULTI:
      return g.keys.size();
    // One item for the recipient list plus those of the cancel branch. GuardEvaluator takes only
    // the list for a DELAY, so this is an upper bound: a DELAY over a KEY counts 2 but consumes 1.
    case GuardOp::DELAY:
      return 1 + witness_items(g.subs[0]);
    // AND, OR and THRESH add up their subs. AFTER, OLDER, LIMIT and ONLYTO have none and come out
    // as 0, since they are judged from the transaction alone.
    default: {
      std::size_t n = 0;
      for (const Guard& s : g.subs) n += witness_items(s);
      return n;
    }
  }
}

// A set drops duplicates, so equal sizes mean there were none; an empty list is distinct.
bool distinct(const std::vector<Array32>& ids) {
  std::set<Array32> s(ids.begin(), ids.end());
  return s.size() == ids.size();
}

// Checks the limits of one node, then its subs one level deeper; the root is depth 1. KEY must
// hold one key and AND and OR two subs, which is how they are built here, as later code indexes
// them directly.
Expected<void, std::string> validate_node(const Guard& g, std::size_t depth) {
  using U = Unexpected<std::string>;
  // Tested before descending, which also bounds the recursion of the walks that validate_guard
  // makes afterwards.
  if (depth > kMaxGuardDepth) return U("guard too deep");
  switch (g.op) {
    case GuardOp::MULTI:
      // With no keys, m is either below 1 or above n, so an empty MULTI is refused without a test
      // of its own.
      if (g.keys.size() > 15 || g.m < 1 || g.m > g.keys.size()) return U("multi needs 1 <= m <= n <= 15");
      break;
    case GuardOp::AFTER:
      if (g.number == 0) return U("after needs a height > 0");
      break;
    case GuardOp::OLDER:
    case GuardOp::DELAY:
      if (g.number < 1 || g.number > 65535) return U("older / delay need 1..65535 blocks");
      break;
    case GuardOp::THRESH:
      if (g.subs.size() > 16 || g.m < 1 || g.m > g.subs.size()) return U("thresh needs 1 <= k <= n <= 16");
      break;
    case GuardOp::ONLYTO:
      if (g.ids.empty() || g.ids.size() > kMaxGuardIds) return U("onlyto needs 1..16 lock ids");
      if (!distinct(g.ids)) return U("onlyto lock ids must be distinct");
      break;
    case GuardOp::ADDR:
      if (!is_party_lock(g.lock)) return U("addr takes a pubkey-hash or multisig address");
      break;
    case GuardOp::DELEGATE:
      if (!is_party_lock(g.lock)) return U("addr takes a pubkey-hash or multisig address");
      if (g.amount == 0 || g.ids.size() > kMaxGuardIds || !distinct(g.ids))
        return U("delegate needs a positive limit and at most 16 distinct payees");
      break;
    default:
      break;
  }
  // The first failing sub ends the check and its message is passed up unchanged.
  for (const Guard& s : g.subs) CORVANE_CHECK(validate_node(s, depth + 1));
  return {};
}

// The order of the ids is part of the encoding, so the same ids in another order give another
// guard hash.
void write_ids(const std::vector<Array32>& ids, Bytes& out) {
  write_varint(ids.size(), out);
  for (const Array32& id : ids) write_array32(id, out);
}

// The plain encoding of a lock, used both inside guards and as the input of lock_hash.
Bytes lock_wire(const Lock& l) {
  Bytes b;
  encode_lock(l, b);
  return b;
}

// Writes the op as a tag byte, then the op's fields, then any subs in order. read_node must read
// the same fields in the same order, and a change here changes guard hashes and so the locks built
// from them.
void write_node(const Guard& g, Bytes& out) {
  write_u8(static_cast<std::uint8_t>(g.op), out);
  switch (g.op) {
    case GuardOp::KEY:
      write_var_bytes(encode_public_key(g.keys[0]), out);
      return;
    case GuardOp::MULTI:
      write_u8(g.m, out);
      write_varint(g.keys.size(), out);
      for (const PublicKey& k : g.keys) write_var_bytes(encode_public_key(k), out);
      return;
    case GuardOp::AFTER:
    case GuardOp::OLDER:
      write_u32(g.number, out);
      return;
    case GuardOp::SHA3:
    case GuardOp::SHA256:
      write_array32(g.digest, out);
      return;
    // No count is written: AND and OR have exactly two subs, and the reader relies on that.
    case GuardOp::AND:
    case GuardOp::OR:
      write_node(g.subs[0], out);
      write_node(g.subs[1], out);
      return;
    case GuardOp::THRESH:
      write_u8(g.m, out);
      write_varint(g.subs.size(), out);
      for (const Guard& s : g.subs) write_node(s, out);
      return;
    // LIMIT keeps its asset id in the digest field, as DELEGATE does below.
    case GuardOp::LIMIT:
      write_array32(g.digest, out);
      write_u64(g.amount, out);
      return;
    case GuardOp::ONLYTO:
      write_ids(g.ids, out);
      return;
    case GuardOp::DELAY:
      write_u32(g.number, out);
      write_node(g.subs[0], out);
      return;
    case GuardOp::ADDR:
      write_var_bytes(lock_wire(g.lock), out);
      return;
    case GuardOp::DELEGATE:
      write_var_bytes(lock_wire(g.lock), out);
      write_array32(g.digest, out);
      write_u64(g.amount, out);
      write_ids(g.ids, out);
      return;
  }
}

DecodeResult<PublicKey> read_key(Reader& r) {
  CORVANE_TRY(ByteView wire, r.read_var_bytes(kMaxKeyWire));
  return decode_public_key(wire);
}

// The lock gets a Reader over just its own length-prefixed bytes, so decoding it cannot run into
// the guard fields that follow; finish() must then accept the end of that inner range.
DecodeResult<Lock> read_lock(Reader& r) {
  CORVANE_TRY(ByteView wire, r.read_var_bytes(kMaxLockWire));
  Reader inner(wire);
  CORVANE_TRY(Lock l, decode_lock(inner));
  CORVANE_CHECK(inner.finish());
  return l;
}

DecodeResult<std::vector<Array32>> read_ids(Reader& r) {
  CORVANE_TRY(std::uint64_t n, r.read_varint(kMaxGuardIds));
  std::vector<Array32> ids;
  for (std::uint64_t i = 0; i < n; ++i) {
    CORVANE_TRY(Array32 id, r.read_array32());
    ids.push_back(id);
  }
  return ids;
}

// Mirrors write_node. Depth is tested before a byte is read, so nested input cannot recurse past
// kMaxGuardDepth. Semantic limits, such as m against n, are left to validate_guard, which
// decode_guard runs on the finished tree.
DecodeResult<Guard> read_node(Reader& r, std::size_t depth, bool allow_delegate) {
  if (depth > kMaxGuardDepth) return decode_error("guard too deep");
  CORVANE_TRY(std::uint8_t tag, r.read_u8());
  Guard g;
  g.op = static_cast<GuardOp>(tag);
  switch (g.op) {
    case GuardOp::KEY: {
      CORVANE_TRY(PublicKey k, read_key(r));
      g.keys.push_back(std::move(k));
      return g;
    }
    case GuardOp::MULTI: {
      CORVANE_TRY(g.m, r.read_u8());
      // The limit repeats the one in validate_node, so an oversized count stops before keys are
      // decoded.
      CORVANE_TRY(std::uint64_t n, r.read_varint(15));
      for (std::uint64_t i = 0; i < n; ++i) {
        CORVANE_TRY(PublicKey k, read_key(r));
        g.keys.push_back(std::move(k));
      }
      return g;
    }
    case GuardOp::AFTER:
    case GuardOp::OLDER: {
      CORVANE_TRY(g.number, r.read_u32());
      return g;
    }
    case GuardOp::SHA3:
    case GuardOp::SHA256: {
      CORVANE_TRY(g.digest, r.read_array32());
      return g;
    }
    case GuardOp::AND:
    case GuardOp::OR: {
      // allow_delegate is handed down unchanged, so a DELEGATE buried deep in the tree is refused
      // just like one at the root.
      CORVANE_TRY(Guard left, read_node(r, depth + 1, allow_delegate));
      CORVANE_TRY(Guard right, read_node(r, depth + 1, allow_delegate));
      g.subs.push_back(std::move(left));
      g.subs.push_back(std::move(right));
      return g;
    }
    case GuardOp::THRESH: {
      CORVANE_TRY(g.m, r.read_u8());
      CORVANE_TRY(std::uint64_t n, r.read_varint(16));
      for (std::uint64_t i = 0; i < n; ++i) {
        CORVANE_TRY(Guard s, read_node(r, depth + 1, allow_delegate));
        g.subs.push_back(std::move(s));
      }
      return g;
    }
    case GuardOp::LIMIT: {
      CORVANE_TRY(g.digest, r.read_array32());
      CORVANE_TRY(g.amount, r.read_u64());
      return g;
    }
    case GuardOp::ONLYTO: {
      CORVANE_TRY(g.ids, read_ids(r));
      return g;
    }
    case GuardOp::DELAY: {
      CORVANE_TRY(g.number, r.read_u32());
      CORVANE_TRY(Guard cancel, read_node(r, depth + 1, allow_delegate));
      g.subs.push_back(std::move(cancel));
      return g;
    }
    case GuardOp::ADDR: {
      CORVANE_TRY(g.lock, read_lock(r));
      return g;
    }
    case GuardOp::DELEGATE: {
      // Where delegation is not allowed the tag is treated as an unknown op: the break leads to
      // the error below.
      if (!allow_delegate) break;
      CORVANE_TRY(g.lock, read_lock(r));
      CORVANE_TRY(g.digest, r.read_array32());
      CORVANE_TRY(g.amount, r.read_u64());
      CORVANE_TRY(g.ids, read_ids(r));
      return g;
    }
  }
  return decode_error("unknown guard op " + std::to_string(tag));
}

// Builds the lock that commits to a guard: one scheme mask byte, then the 32 byte guard hash, 33
// bytes in all. check_guard_witness reads the same layout back. A guard that fails validation
// gives no lock.
std::optional<Lock> committed_lock(std::uint8_t kind, const Guard& g) {
  auto enc = encode_guard(g);
  if (!enc) return std::nullopt;
  Lock l{*LockKind::reserved(kind), {}};
  l.payload.push_back(guard_scheme_mask(g));
  const Array32 h = guard_hash(*enc);
  l.payload.insert(l.payload.end(), h.begin(), h.end());
  return l;
}

// Reads a number hidden in a 32 byte preimage: the tag padded with zeros to 28 bytes, then four
// big-endian bytes. Ending in 00 00 01 2C it yields 300. The tag must not exceed 28 bytes, as it
// is copied whole into the prefix.
std::optional<std::uint32_t> marker_value(ByteView value, std::string_view tag) {
  if (value.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 28> prefix{};
  std::memcpy(prefix.data(), tag.data(), tag.size());
  // The zero padding is compared too, so a preimage that merely starts with the tag is not taken
  // for a marker.
  if (!std::equal(prefix.begin(), prefix.end(), value.begin())) return std::nullopt;
  return std::uint32_t(value[28]) << 24 | std::uint32_t(value[29]) << 16 | std::uint32_t(value[30]) << 8 |
         std::uint32_t(value[31]);
}

// True for an empty ids list, so callers for whom empty means "no restriction" have to test that
// first.
bool within(const std::vector<Array32>& ids, const std::vector<Array32>& allowed) {
  return std::all_of(ids.begin(), ids.end(),
                     [&](const Array32& id) { return std::find(allowed.begin(), allowed.end(), id) != allowed.end(); });
}

// Evaluates the guard against the items after its encoding, consuming them
// depth first; every leaf takes its items whether or not its branch is needed.
class GuardEvaluator {
 public:
  GuardEvaluator(const WitnessStack& w, const Lock& lock, const SpendContext& ctx) : w_(w), lock_(lock), ctx_(ctx) {}

  // There are three outcomes: true, false for a branch left unused or unmet, and a refusal that
  // ends the whole evaluation. An empty item is how a spender skips a leaf; a wrong item is
  // refused even when the other side of an OR holds. For OR(KEY a, KEY b) signed by b, the items
  // after the guard are an empty one and b's signature.
  Expected<bool, Refusal> eval(const Guard& g) {
    switch (g.op) {
      case GuardOp::KEY: {
        CORVANE_TRY(const Bytes* sig, take());
        if (sig->empty()) return false;
        if (!verify(g.keys[0], *sig)) return Unexpected(refuse("bad-signature", "guard signature verification failed"));
        return true;
      }
      case GuardOp::MULTI: {
        // Slots match keys by position, so they are all taken before anything is judged, which
        // keeps the cursor right for the next leaf.
        std::vector<const Bytes*> slots;
        for (std::size_t i = 0; i < g.keys.size(); ++i) {
          CORVANE_TRY(const Bytes* s, take());
          slots.push_back(s);
        }
        const auto present = static_cast<std::size_t>(
            std::count_if(slots.begin(), slots.end(), [](const Bytes* s) { return !s->empty(); }));
        if (present == 0) return false;
        // Exactly m, not at least m. For 2 of 3, signatures in slots 0 and 2 with slot 1 empty go
        // on to verification, while three signatures are refused.
        if (present != g.m)
          return Unexpected(refuse("multisig-count", "need exactly " + std::to_string(g.m) + " signatures or none"));
        for (std::size_t i = 0; i < slots.size(); ++i)
          if (!slots[i]->empty() && !verify(g.keys[i], *slots[i]))
            return Unexpected(refuse("bad-signature", "guard multisig signature verification failed"));
        return true;
      }
      case GuardOp::SHA3:
      case GuardOp::SHA256: {
        CORVANE_TRY(const Bytes* pre, take());
        if (pre->empty()) return false;
        // The length is tested first, so only 32 byte preimages are hashed.
        if (pre->size() != 32 || (g.op == GuardOp::SHA3 ? sha3_256(*pre) : sha256_of(*pre)) != g.digest)
          return Unexpected(refuse("bad-preimage", "preimage does not match"));
        // Only SHA256 preimages can carry a deadline or window marker; a SHA3 preimage is never
        // searched for one.
        if (g.op == GuardOp::SHA256) CORVANE_CHECK(marker_check(*pre));
        return true;
      }
      case GuardOp::AFTER:
        return ctx_.lock_time >= g.number;
      case GuardOp::OLDER: {
        // No relative lock in the version and sequence means the condition is unmet, not that the
        // spend is refused.
        auto rel = relative_lock_blocks(ctx_.tx_version, ctx_.sequence);
        return rel.has_value() && *rel >= g.number;
      }
      case GuardOp::AND:
      case GuardOp::OR: {
        // Both sides are evaluated before they are combined. Skipping the right one once the left
        // decides would leave its items unconsumed and shift the following leaves.
        CORVANE_TRY(bool l, eval(g.subs[0]));
        CORVANE_TRY(bool r, eval(g.subs[1]));
        return g.op == GuardOp::AND ? (l && r) : (l || r);
      }
      case GuardOp::THRESH: {
        std::size_t ok = 0;
        // Runs through all subs even once m are met, for the same cursor reason. More than m may
        // hold here, unlike the signatures of a MULTI.
        for (const Guard& s : g.subs) {
          CORVANE_TRY(bool v, eval(s));
          if (v) ++ok;
        }
        return ok >= g.m;
      }
      case GuardOp::LIMIT:
        return net_outflow(g.digest) <= g.amount;
      case GuardOp::ONLYTO:
        // Outputs back to the same lock are not in outgoing(), so change needs no listed id. With
        // no outgoing output the condition holds.
        return std::all_of(outgoing().begin(), outgoing().end(), [&](const TxOutput* o) {
          return std::find(g.ids.begin(), g.ids.end(), lock_hash(o->lock)) != g.ids.end();
        });
      case GuardOp::DELAY:
        return delay(g);
      case GuardOp::DELEGATE:
        return delegate(g);
      case GuardOp::ADDR: {
        CORVANE_TRY(const Bytes* item, take());
        if (item->empty()) return false;
        // The item wraps a complete witness for the inner lock, at most 32 items of up to 65,536
        // bytes.
        auto inner = decode_byte_list(*item, 32, 65'536);
        if (!inner) return Unexpected(refuse("guard-addr", "bad inner witness: " + inner.error()));
        // Just these four fields are passed on; the others, outputs and deadline settings among
        // them, keep the defaults of a fresh SpendContext.
        SpendContext plain;
        plain.sighash = ctx_.sighash;
        plain.lock_time = ctx_.lock_time;
        plain.tx_version = ctx_.tx_version;
        plain.sequence = ctx_.sequence;
        if (auto r = check_lock_witness(g.lock, *inner, plain)) return Unexpected(std::move(*r));
        return true;
      }
    }
    return false;
  }
  // Means something only after eval, when the cursor has moved past the items that the leaves
  // took.
  bool exhausted() const { return next_ == w_.size(); }

 private:
  // Hands out the next item as a pointer into the witness stack, which must therefore outlive the
  // evaluator.
  Expected<const Bytes*, Refusal> take() {
    if (next_ >= w_.size()) return Unexpected(refuse("guard-witness-short", "not enough witness items"));
    return &w_[next_++];
  }
  bool verify(const PublicKey& key, const Bytes& sig) const {
    return verify_signature(key, sig, ctx_.sighash, kTxSigningContext);
  }
  // Collects the outputs that leave this lock, once, on first use. Their order is that of the
  // transaction, and the lists of delay and delegate are matched against it by index. The pointers
  // refer to ctx_.outputs, so that must stay in place meanwhile.
  const std::vector<const TxOutput*>& outgoing() {
    if (!outgoing_) {
      outgoing_.emplace();
      if (ctx_.outputs)
        for (const TxOutput& o : *ctx_.outputs)
          if (!(o.lock == lock_)) outgoing_->push_back(&o);
    }
    return *outgoing_;
  }
  // Sums saturate: a total beyond 64 bits is over every limit anyway, and a
  // hostile transaction must not wrap it into a small one.
  static std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
  // What this lock loses of one asset: its spent coins minus what returns to it. Spending 70 and
  // 30 with 60 coming back is 40. A gain counts as 0 because the unsigned difference would wrap.
  std::uint64_t net_outflow(const Array32& asset) const {
    std::uint64_t in = 0, back = 0;
    if (ctx_.spent)
      for (const TxOutput& o : *ctx_.spent)
        if (o.lock == lock_ && o.asset == asset) in = add_sat(in, o.amount);
    if (ctx_.outputs)
      for (const TxOutput& o : *ctx_.outputs)
        if (o.lock == lock_ && o.asset == asset) back = add_sat(back, o.amount);
    return back >= in ? 0 : in - back;
  }
  Expected<void, Refusal> marker_check(const Bytes& pre) const {
    if (ctx_.deadlines) {
      // The deadline height itself still counts. For 500, a validUntil of 500 passes, while 501 or
      // 0, meaning unset, is refused.
      if (auto h = deadline_of_marker(pre); h && (ctx_.valid_until == 0 || ctx_.valid_until > *h)) {
        const std::string n = std::to_string(*h);
        return Unexpected(
            refuse("deadline-passed", "this branch ends at height " + n + ": validUntil must be set and at most " + n));
      }
    }
    // The network reads a window wherever the coin's height is known once
    // deadlines are enforced; the windows flag alone counts a missing height as 0.
    const bool windows = ctx_.windows || (ctx_.deadlines && ctx_.coin_height.has_value());
    if (windows) {
      if (auto n = window_of_marker(pre)) {
        // Added in 64 bits so that height plus window cannot wrap. A coin at height 100 with a
        // window of 10 ends at 110, and validUntil may be 109 at most, one stricter than the
        // deadline rule above.
        const std::uint64_t end = std::uint64_t(ctx_.coin_height.value_or(0)) + *n;
        if (ctx_.valid_until == 0 || ctx_.valid_until >= end)
          return Unexpected(refuse("window-ended", "this branch ends when the coin is " + std::to_string(*n) +
                                                       " blocks old: validUntil must be set and below " +
                                                       std::to_string(end)));
      }
    }
    return {};
  }
  // Lets coins leave only into a waiting lock. The item lists one recipient guard per outgoing
  // output; each is wrapped with the cancel branch and the waiting time, and the resulting lock
  // must equal the output's.
  Expected<bool, Refusal> delay(const Guard& g) {
    CORVANE_TRY(const Bytes* item, take());
    if (item->empty()) return false;
    auto list = decode_byte_list(*item);
    if (!list) return Unexpected(refuse("guard-delay", "bad recipient list: " + list.error()));
    const auto& out = outgoing();
    if (list->size() != out.size())
      return Unexpected(refuse("guard-delay", "need one recipient policy per outgoing output"));
    for (std::size_t i = 0; i < out.size(); ++i) {
      auto recipient = decode_guard((*list)[i], false);
      if (!recipient) return Unexpected(refuse("guard-delay", "bad recipient policy: " + recipient.error()));
      // OR(cancel, AND(recipient, OLDER n)): the cancel branch can spend at once, the recipient
      // only after n blocks. The nesting and order must stay as they are, since they decide the
      // hash.
      Guard pending = Guard::or_(g.subs[0], Guard::and_(std::move(*recipient), Guard::older(g.number)));
      // Fails when the combined tree breaks a guard limit, for instance if the recipient repeats a
      // key of the cancel branch, because keys must be distinct across the tree.
      auto lock = guard_lock(pending);
      if (!lock || !(out[i]->lock == *lock))
        return Unexpected(refuse("guard-delay", "an outgoing output is not the delayed pending lock"));
    }
    return true;
  }
  // Requires each outgoing output to be a child pocket of this DELEGATE node, revealed in the item
  // by its guard. No signature is checked here; in the form is_child_pocket accepts, the agent's
  // ADDR beside it in the AND does that.
  Expected<bool, Refusal> delegate(const Guard& g) {
    CORVANE_TRY(const Bytes* item, take());
    if (item->empty()) return false;
    auto list = decode_byte_list(*item);
    if (!list) return Unexpected(refuse("guard-delegate", "bad child list: " + list.error()));
    const auto& out = outgoing();
    if (list->size() != out.size())
      return Unexpected(refuse("guard-delegate", "need one child pocket per outgoing output"));
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Children may delegate further, so DELEGATE is allowed when decoding them.
      auto child = decode_guard((*list)[i], true);
      if (!child) return Unexpected(refuse("guard-delegate", "bad child pocket: " + child.error()));
      auto pocket = delegated_lock(*child);
      // Two separate facts are needed: that the output really commits to the revealed guard, and
      // that this guard stays within the budget of g.
      if (!pocket || !(out[i]->lock == *pocket) || !is_child_pocket(*child, g))
        return Unexpected(refuse("guard-delegate", "an outgoing output is not a child pocket within this budget"));
    }
    return true;
  }

  const WitnessStack& w_;
  const Lock& lock_;
  const SpendContext& ctx_;
  std::optional<std::vector<const TxOutput*>> outgoing_;
  std::size_t next_ = 1;  // item 0 is the guard encoding
};

}  // namespace

// The factories set only the fields their op uses and check nothing; limits are applied once the
// tree is encoded.
Guard Guard::key(PublicKey k) {
  Guard g;
  g.op = GuardOp::KEY;
  g.keys.push_back(std::move(k));
  return g;
}
Guard Guard::after(std::uint32_t height) {
  Guard g;
  g.op = GuardOp::AFTER;
  g.number = height;
  return g;
}
Guard Guard::older(std::uint32_t blocks) {
  Guard g;
  g.op = GuardOp::OLDER;
  g.number = blocks;
  return g;
}
// The caller picks the op, SHA3 or SHA256, which decides how the preimage is hashed later.
Guard Guard::hash(GuardOp op, const Array32& digest) {
  Guard g;
  g.op = op;
  g.digest = digest;
  return g;
}
Guard Guard::and_(Guard l, Guard r) {
  Guard g;
  g.op = GuardOp::AND;
  g.subs.push_back(std::move(l));
  g.subs.push_back(std::move(r));
  return g;
}
Guard Guard::or_(Guard l, Guard r) {
  Guard g = and_(std::move(l), std::move(r));
  g.op = GuardOp::OR;
  return g;
}
Guard Guard::limit(const Array32& asset, std::uint64_t amount) {
  Guard g;
  g.op = GuardOp::LIMIT;
  g.digest = asset;
  g.amount = amount;
  return g;
}
Guard Guard::only_to(std::vector<Array32> ids) {
  Guard g;
  g.op = GuardOp::ONLYTO;
  g.ids = std::move(ids);
  return g;
}
Guard Guard::addr(Lock lock) {
  Guard g;
  g.op = GuardOp::ADDR;
  g.lock = std::move(lock);
  return g;
}

// validate_node has to come first: it bounds the depth and the shape that the walk and
// witness_items then rely on.
Expected<void, std::string> validate_guard(const Guard& g) {
  CORVANE_CHECK(validate_node(g, 1));
  std::vector<Bytes> keys;
  walk(g, [&](const Guard& n) {
    if (n.op == GuardOp::KEY || n.op == GuardOp::MULTI)
      for (const PublicKey& k : n.keys) keys.push_back(encode_public_key(k));
  });
  // Keys are compared by encoding over the whole tree, so one key in two branches is refused even
  // when only one branch would be used.
  std::set<Bytes> unique(keys.begin(), keys.end());
  if (keys.size() > kMaxGuardKeys || unique.size() < keys.size())
    return Unexpected(std::string("guard needs at most 20 distinct keys"));
  if (witness_items(g) > kMaxGuardItems) return Unexpected(std::string("guard needs at most 48 witness items"));
  return {};
}

Expected<Bytes, std::string> encode_guard(const Guard& g) {
  CORVANE_CHECK(validate_guard(g));
  Bytes out;
  write_node(g, out);
  return out;
}

// The size limit comes before parsing, finish() has to accept the end of input, and the limits are
// checked last on the complete tree.
Expected<Guard, std::string> decode_guard(ByteView bytes, bool allow_delegate) {
  if (bytes.size() > kMaxGuardBytes) return Unexpected(std::string("guard too large"));
  Reader r(bytes);
  auto g = read_node(r, 1, allow_delegate);
  if (!g) return Unexpected(g.error().message());
  if (auto fin = r.finish(); !fin) return Unexpected(fin.error().message());
  CORVANE_CHECK(validate_guard(*g));
  return std::move(*g);
}

// Joins the scheme bits of the keys and party locks anywhere in the tree. The result is stored in
// the lock and compared when spending, so a change here makes existing locks mismatch.
std::uint8_t guard_scheme_mask(const Guard& g) {
  std::uint8_t mask = 0;
  walk(g, [&](const Guard& n) {
    if (n.op == GuardOp::KEY || n.op == GuardOp::MULTI)
      for (const PublicKey& k : n.keys) mask = static_cast<std::uint8_t>(mask | scheme_info(k.scheme).mask_bit);
    if (n.op == GuardOp::ADDR || n.op == GuardOp::DELEGATE)
      mask = static_cast<std::uint8_t>(mask | lock_mask_bits(n.lock));
  });
  return mask;
}

bool has_delegate(const Guard& g) {
  bool found = false;
  walk(g, [&](const Guard& n) { found = found || n.op == GuardOp::DELEGATE; });
  return found;
}

Array32 guard_hash(ByteView encoding) { return tagged_hash("guard", encoding); }

// The id that ONLYTO and DELEGATE lists hold. Its tag differs from the guard tag, which keeps the
// two kinds of hash apart.
Array32 lock_hash(const Lock& lock) { return tagged_hash("lock", lock_wire(lock)); }

// A guard with a DELEGATE gets no plain guard lock, because check_guard_witness decodes DELEGATE
// only under the delegated kind.
std::optional<Lock> guard_lock(const Guard& g) {
  if (has_delegate(g)) return std::nullopt;
  return committed_lock(kGuardLockKind, g);
}

std::optional<Lock> delegated_lock(const Guard& g) { return committed_lock(kDelegatedLockKind, g); }

// Reads a count, then that many length-prefixed items, and must end exactly there. The items are
// copied, so the result does not depend on the input buffer.
Expected<std::vector<Bytes>, std::string> decode_byte_list(ByteView bytes, std::uint64_t max_count,
                                                           std::uint64_t max_item) {
  Reader r(bytes);
  auto n = r.read_varint(max_count);
  if (!n) return Unexpected(n.error().message());
  std::vector<Bytes> out;
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto item = r.read_var_bytes(max_item);
    if (!item) return Unexpected(item.error().message());
    out.emplace_back(item->begin(), item->end());
  }
  if (auto fin = r.finish(); !fin) return Unexpected(fin.error().message());
  return out;
}

std::optional<std::uint32_t> deadline_of_marker(ByteView value) { return marker_value(value, "CRVN-DEADLINE-v1"); }
std::optional<std::uint32_t> window_of_marker(ByteView value) { return marker_value(value, "CRVN-WINDOW-v1"); }

// Decides whether child is a pocket that d may fund: OR(ADDR owner, X), where X is AND(ADDR agent,
// LIMIT), optionally wrapped in ONLYTO and then in DELEGATE. Limits and payees may shrink on the
// way down but not grow. If d allows 100 to P and Q, a child with LIMIT 60 and ONLYTO P fits;
// LIMIT 120, or no ONLYTO, does not.
bool is_child_pocket(const Guard& child, const Guard& d) {
  if (child.op != GuardOp::OR || child.subs[0].op != GuardOp::ADDR || !(child.subs[0].lock == d.lock)) return false;
  const Guard* r = &child.subs[1];
  const Guard* sub = nullptr;
  const std::vector<Array32>* payees = nullptr;
  // Peeled from the outside in, DELEGATE before ONLYTO; the other order is not recognised and
  // fails at the core test below.
  if (r->op == GuardOp::AND && r->subs[1].op == GuardOp::DELEGATE) {
    sub = &r->subs[1];
    r = &r->subs[0];
  }
  if (r->op == GuardOp::AND && r->subs[1].op == GuardOp::ONLYTO) {
    payees = &r->subs[1].ids;
    r = &r->subs[0];
  }
  if (r->op != GuardOp::AND || r->subs[0].op != GuardOp::ADDR || r->subs[1].op != GuardOp::LIMIT) return false;
  const Lock& agent = r->subs[0].lock;
  const std::uint64_t amount = r->subs[1].amount;
  if (r->subs[1].digest != d.digest || amount == 0 || amount > d.amount) return false;
  // An empty list in d means any payee. Otherwise the child must name its payees, or it would be
  // wider than its parent.
  if (!d.ids.empty() && (!payees || !within(*payees, d.ids))) return false;
  if (sub) {
    // The onward budget is measured against the child's own LIMIT, not against d's larger amount.
    if (!(sub->lock == d.lock) || sub->digest != d.digest || sub->amount > amount) return false;
    const std::vector<Array32>& allowed = payees ? *payees : d.ids;
    // An empty list in the onward DELEGATE would again mean any payee, so it is refused whenever
    // payees are restricted.
    if (!allowed.empty() && (sub->ids.empty() || !within(sub->ids, allowed))) return false;
  }
  // Nothing but the one canonical nesting is a child pocket.
  Guard canonical = Guard::and_(Guard::addr(agent), Guard::limit(d.digest, amount));
  if (payees && !payees->empty()) canonical = Guard::and_(std::move(canonical), Guard::only_to(*payees));
  if (sub) canonical = Guard::and_(std::move(canonical), *sub);
  canonical = Guard::or_(Guard::addr(d.lock), std::move(canonical));
  // Comparing encodings also covers whatever the peeling did not look at. Encoding validates, so a
  // child that breaks a guard limit is no pocket either.
  auto a = encode_guard(child);
  auto b = encode_guard(canonical);
  return a && b && *a == *b;
}

// Returns nothing when the spend is accepted, otherwise the reason. The steps go from cheap to
// costly: decode the guard, match it to the lock, and only then verify signatures.
std::optional<Refusal> check_guard_witness(const Lock& lock, const WitnessStack& w, const SpendContext& ctx) {
  if (w.empty()) return refuse("witness-shape", "guard witness missing the guard");
  auto guard = decode_guard(w[0], lock.kind.byte() == kDelegatedLockKind);
  if (!guard) return refuse("witness-guard", guard.error());
  // Hashes the bytes as supplied, not a new encoding of the decoded tree.
  const Array32 h = guard_hash(w[0]);
  // The payload size is tested before its bytes are read. The mask must match as well as the hash,
  // so a lock cannot announce other schemes than its guard uses.
  const bool committed = (lock.kind.byte() == kGuardLockKind || lock.kind.byte() == kDelegatedLockKind) &&
                         lock.payload.size() == kHashLockPayload && lock.payload[0] == guard_scheme_mask(*guard) &&
                         std::equal(h.begin(), h.end(), lock.payload.begin() + 1);
  if (!committed) return refuse("witness-guard-mismatch", "guard does not match lock");
  GuardEvaluator ev(w, lock, ctx);
  auto ok = ev.eval(*guard);
  if (!ok) return ok.error();
  if (!*ok) return refuse("guard-unsatisfied", "witness does not satisfy the spend guard");
  // Leftover items are refused, so nothing can be appended to a valid witness.
  if (!ev.exhausted()) return refuse("guard-witness-long", "unused witness items");
  return std::nullopt;
}

}  // namespace corvane::devnode
