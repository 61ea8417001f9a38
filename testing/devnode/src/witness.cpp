/*
 * Decides whether a witness stack satisfies the lock on the coin being spent. check_lock_witness
 * picks a checker from the lock's kind byte. The pubkey-hash, multisig and policy checkers each
 * decode the first witness item, match it against the scheme byte and hash in the lock payload,
 * and only then judge signatures. Policies are read as a recursive tree and evaluated by one
 * object that moves a shared cursor over the remaining items. An empty optional means the spend is
 * accepted, and a Refusal carries the code and detail for the caller.
 */
#include "devnode/witness.hpp"

#include <algorithm>
#include <openssl/sha.h>

#include "core/hash.hpp"
#include "devnode/guard.hpp"

namespace corvane::devnode {
namespace {

constexpr std::size_t kMaxPolicyBytes = 65'536;

std::uint8_t mask_bit(SignatureScheme s) { return scheme_info(s).mask_bit; }

Refusal refuse(std::string code, std::string detail = {}) { return Refusal{std::move(code), std::move(detail)}; }

bool verify(const PublicKey& key, const Bytes& sig, const SpendContext& ctx) {
  return verify_signature(key, sig, ctx.sighash, kTxSigningContext);
}

DecodeResult<PublicKey> read_key(Reader& r) {
  CORVANE_TRY(ByteView wire, r.read_var_bytes(kMaxPublicKeyWire));
  return decode_public_key(wire);
}

// Reads one node and, by recursion, its children. The root enters at depth 1 and children at depth
// + 1, so the check before the first read bounds how deep the recursion goes. The relation of m or
// k to the number of children is not checked here; decode_policy runs validate_policy on the
// finished tree.
DecodeResult<Policy> read_node(Reader& r, std::size_t depth) {
  if (depth > kMaxPolicyDepth) return decode_error("policy too deep");
  CORVANE_TRY(std::uint8_t tag, r.read_u8());
  switch (tag) {
    case static_cast<std::uint8_t>(PolicyTag::KEY): {
      CORVANE_TRY(PublicKey k, read_key(r));
      return Policy::key(std::move(k));
    }
    case static_cast<std::uint8_t>(PolicyTag::MULTI): {
      CORVANE_TRY(std::uint8_t m, r.read_u8());
      CORVANE_TRY(std::uint64_t n, r.read_varint(15));
      std::vector<PublicKey> keys;
      for (std::uint64_t i = 0; i < n; ++i) {
        CORVANE_TRY(PublicKey k, read_key(r));
        keys.push_back(std::move(k));
      }
      return Policy::multi(m, std::move(keys));
    }
    case static_cast<std::uint8_t>(PolicyTag::AFTER): {
      CORVANE_TRY(std::uint32_t h, r.read_u32());
      return Policy::after(h);
    }
    case static_cast<std::uint8_t>(PolicyTag::OLDER): {
      CORVANE_TRY(std::uint32_t b, r.read_u32());
      return Policy::older(b);
    }
    case static_cast<std::uint8_t>(PolicyTag::SHA3): {
      CORVANE_TRY(Array32 d, r.read_array32());
      return Policy::sha3(d);
    }
    case static_cast<std::uint8_t>(PolicyTag::SHA256): {
      CORVANE_TRY(Array32 d, r.read_array32());
      return Policy::sha256(d);
    }
    case static_cast<std::uint8_t>(PolicyTag::AND):
    case static_cast<std::uint8_t>(PolicyTag::OR): {
      // Both operators have the same wire form, tag, left, right. The left side must be read first
      // because the reader only moves forward.
      CORVANE_TRY(Policy left, read_node(r, depth + 1));
      CORVANE_TRY(Policy right, read_node(r, depth + 1));
      return tag == static_cast<std::uint8_t>(PolicyTag::AND) ? Policy::and_(std::move(left), std::move(right))
                                                              : Policy::or_(std::move(left), std::move(right));
    }
    case static_cast<std::uint8_t>(PolicyTag::THRESH): {
      CORVANE_TRY(std::uint8_t k, r.read_u8());
      CORVANE_TRY(std::uint64_t n, r.read_varint(16));
      std::vector<Policy> subs;
      for (std::uint64_t i = 0; i < n; ++i) {
        CORVANE_TRY(Policy sub, read_node(r, depth + 1));
        subs.push_back(std::move(sub));
      }
      return Policy::thresh(k, std::move(subs));
    }
    default:
      return decode_error("unknown policy op " + std::to_string(tag));
  }
}

// Evaluates a policy tree against the witness items after the encoding,
// consuming them from the front; every leaf takes its items whether or not its
// branch is needed.
class PolicyEvaluator {
 public:
  PolicyEvaluator(const WitnessStack& w, const SpendContext& ctx) : w_(w), ctx_(ctx) {}

  // There are three outcomes. True and false are ordinary answers that a parent node combines,
  // while a Refusal ends the whole evaluation through CORVANE_TRY, whatever the other branches
  // would say.
  Expected<bool, Refusal> eval(const Policy& p) {
    return std::visit([this](const auto& n) { return this->node(n); }, p.node);
  }
  bool exhausted() const { return next_ == w_.size(); }

 private:
  // Hands out a pointer into the caller's stack, not a copy, and moves the cursor on by one.
  // Running past the end is a refusal and not false, so a missing item is not the same as an empty
  // one.
  Expected<const Bytes*, Refusal> take() {
    if (next_ >= w_.size()) return Unexpected(refuse("policy-witness-short", "not enough witness items"));
    return &w_[next_++];
  }
  Expected<bool, Refusal> node(const policy_node::Key& n) {
    CORVANE_TRY(const Bytes* item, take());
    // An empty item means this key does not sign, which leaves an OR or THRESH above free to
    // succeed by another branch. A non-empty item that fails to verify refuses the spend outright.
    if (item->empty()) return false;
    if (!verify(n.key, *item, ctx_)) return Unexpected(refuse("bad-signature", "policy signature verification failed"));
    return true;
  }
  Expected<bool, Refusal> node(const policy_node::Multi& n) {
    // All slots are taken before any is judged, so the cursor moves by the full key count even
    // when the group turns out to be unsigned.
    std::vector<const Bytes*> slots;
    for (std::size_t i = 0; i < n.keys.size(); ++i) {
      CORVANE_TRY(const Bytes* item, take());
      slots.push_back(item);
    }
    const auto present =
        static_cast<std::size_t>(std::count_if(slots.begin(), slots.end(), [](const Bytes* s) { return !s->empty(); }));
    if (present == 0) return false;
    // With m = 2 and three keys, no signatures gives false, two go on to be verified, and one or
    // three are refused.
    if (present != n.m)
      return Unexpected(refuse("multisig-count", "need exactly " + std::to_string(n.m) + " signatures or none"));
    for (std::size_t i = 0; i < slots.size(); ++i)
      if (!slots[i]->empty() && !verify(n.keys[i], *slots[i], ctx_))
        return Unexpected(refuse("bad-signature", "policy multisig signature verification failed"));
    return true;
  }
  Expected<bool, Refusal> preimage(const Array32& digest, bool sha3) {
    CORVANE_TRY(const Bytes* item, take());
    if (item->empty()) return false;
    Array32 h{};
    // Only a 32-byte preimage is hashed. For other lengths h keeps its initial value, and the size
    // test below refuses before h is compared.
    if (item->size() == 32) {
      if (sha3)
        h = sha3_256(*item);
      else
        SHA256(item->data(), item->size(), h.data());
    }
    if (item->size() != 32 || h != digest) return Unexpected(refuse("bad-preimage", "preimage does not match"));
    return true;
  }
  Expected<bool, Refusal> node(const policy_node::Sha3& n) { return preimage(n.digest, true); }
  Expected<bool, Refusal> node(const policy_node::Sha256& n) { return preimage(n.digest, false); }
  // Takes no witness item. For after(50), a lock_time of 50 or more is true and 49 is false.
  Expected<bool, Refusal> node(const policy_node::After& n) { return ctx_.lock_time >= n.height; }
  Expected<bool, Refusal> node(const policy_node::Older& n) {
    auto rel = relative_lock_blocks(ctx_.tx_version, ctx_.sequence);
    // A transaction without a relative lock yields false here and not a refusal, so another branch
    // can still satisfy the policy.
    return rel.has_value() && *rel >= n.blocks;
  }
  Expected<bool, Refusal> node(const policy_node::And& n) {
    CORVANE_TRY(bool l, eval(*n.left));
    CORVANE_TRY(bool r, eval(*n.right));
    return l && r;
  }
  Expected<bool, Refusal> node(const policy_node::Or& n) {
    // Both sides run before the results are combined. For or(key a, key b) with the stack [policy,
    // empty, sig b], the left takes item 1 and the right takes item 2. Stopping early after a true
    // left side would leave items untaken, and exhausted() would then report false.
    CORVANE_TRY(bool l, eval(*n.left));
    CORVANE_TRY(bool r, eval(*n.right));
    return l || r;
  }
  Expected<bool, Refusal> node(const policy_node::Thresh& n) {
    std::size_t ok = 0;
    // The loop does not stop at k, so later children still take their items. More than k true
    // children is accepted, unlike the exact count that Multi demands.
    for (const Policy& sub : n.subs) {
      CORVANE_TRY(bool s, eval(sub));
      if (s) ++ok;
    }
    return ok >= n.k;
  }

  // Both references are borrowed, so the stack and context must outlive the evaluator.
  const WitnessStack& w_;
  const SpendContext& ctx_;
  std::size_t next_ = 1;  // item 0 is the policy encoding
};

std::optional<Refusal> check_pubkey_hash(const Lock& lock, const WitnessStack& w, const SpendContext& ctx) {
  if (w.size() != 2) return refuse("witness-shape", "pubkey-hash witness needs [pubkey, sig]");
  auto key = decode_public_key(w[0]);
  if (!key) return refuse("witness-pubkey", key.error().message());
  // The payload is one scheme byte followed by the tagged hash of the key's wire bytes. Indexing
  // it relies on the size check in check_lock_witness. The temporary digest lives until the end of
  // the full expression, so its iterator stays valid for the comparison.
  if (static_cast<std::uint8_t>(key->scheme) != lock.payload[0] ||
      !std::equal(lock.payload.begin() + 1, lock.payload.end(), tagged_hash("pubkey", w[0]).begin()))
    return refuse("witness-pubkey-mismatch", "public key does not match lock");
  if (!verify(*key, w[1], ctx)) return refuse("bad-signature", "signature verification failed");
  return std::nullopt;
}

std::optional<Refusal> check_multisig(const Lock& lock, const WitnessStack& w, const SpendContext& ctx) {
  if (w.empty()) return refuse("witness-shape", "multisig witness missing policy");
  auto ms = decode_multisig(w[0]);
  if (!ms) return refuse("witness-policy", ms.error());
  std::uint8_t mask = 0;
  // The lock commits to the union of the schemes used. Keys of a single scheme give just that
  // scheme's bit, however many there are.
  for (const PublicKey& k : ms->keys) mask = static_cast<std::uint8_t>(mask | mask_bit(k.scheme));
  const Array32 h = tagged_hash("multisig", w[0]);
  if (mask != lock.payload[0] || !std::equal(lock.payload.begin() + 1, lock.payload.end(), h.begin()))
    return refuse("witness-policy-mismatch", "policy does not match lock");
  // Slots are matched to keys by position, item i to key i - 1, so a key that does not sign still
  // needs an empty item.
  if (w.size() - 1 != ms->keys.size()) return refuse("witness-shape", "need one slot per policy key");
  std::size_t present = 0;
  for (std::size_t i = 1; i < w.size(); ++i) present += w[i].empty() ? 0u : 1u;
  // The count is settled before any signature is verified. Since decode_multisig requires m >= 1,
  // a stack of empty slots is refused here.
  if (present != ms->m) return refuse("multisig-count", "need exactly " + std::to_string(ms->m) + " signatures");
  for (std::size_t i = 1; i < w.size(); ++i)
    if (!w[i].empty() && !verify(ms->keys[i - 1], w[i], ctx))
      return refuse("bad-signature", "multisig signature verification failed");
  return std::nullopt;
}

std::optional<Refusal> check_policy(const Lock& lock, const WitnessStack& w, const SpendContext& ctx) {
  if (w.empty()) return refuse("witness-shape", "policy witness missing the policy");
  auto policy = decode_policy(w[0]);
  if (!policy) return refuse("witness-policy", policy.error());
  const Array32 h = tagged_hash("policy", w[0]);
  if (policy_scheme_mask(*policy) != lock.payload[0] ||
      !std::equal(lock.payload.begin() + 1, lock.payload.end(), h.begin()))
    return refuse("witness-policy-mismatch", "policy does not match lock");
  PolicyEvaluator ev(w, ctx);
  auto ok = ev.eval(*policy);
  if (!ok) return ok.error();
  if (!*ok) return refuse("policy-unsatisfied", "witness does not satisfy the spending policy");
  // Checked only after the policy is satisfied, so a failed policy is reported as unsatisfied even
  // if items are also left over.
  if (!ev.exhausted()) return refuse("policy-witness-long", "unused witness items");
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> relative_lock_blocks(std::uint32_t tx_version, std::uint32_t sequence) {
  // No relative lock applies below version 2 or when the top bit of sequence is set. Otherwise the
  // low 16 bits are the block count: sequence 10 gives 10, and 0x8000000A gives nothing.
  if (tx_version < 2 || (sequence & 0x80000000u) != 0) return std::nullopt;
  return sequence & 0xFFFFu;
}

Expected<Multisig, std::string> decode_multisig(ByteView bytes) {
  Reader r(bytes);
  auto m = r.read_u8();
  if (!m) return Unexpected(m.error().message());
  auto n = r.read_varint(15);
  if (!n) return Unexpected(n.error().message());
  Multisig out{*m, {}};
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto k = read_key(r);
    if (!k) return Unexpected(k.error().message());
    out.keys.push_back(std::move(*k));
  }
  if (auto fin = r.finish(); !fin) return Unexpected(fin.error().message());
  // This also catches a key count of zero, since any m of at least 1 is then above it.
  if (out.m < 1 || out.m > out.keys.size()) return Unexpected(std::string("multisig requires 1 <= m <= n <= 15"));
  // Without the pairwise comparison, one holder listed twice could fill two of the m slots with
  // the same signature.
  for (std::size_t i = 0; i < out.keys.size(); ++i)
    for (std::size_t j = i + 1; j < out.keys.size(); ++j)
      if (out.keys[i] == out.keys[j]) return Unexpected(std::string("duplicate keys in multisig policy"));
  return out;
}

Expected<Policy, std::string> decode_policy(ByteView bytes) {
  // The size is tested before parsing, so an oversized encoding costs no tree building.
  if (bytes.size() > kMaxPolicyBytes) return Unexpected(std::string("policy too large"));
  Reader r(bytes);
  auto root = read_node(r, 1);
  if (!root) return Unexpected(root.error().message());
  if (auto fin = r.finish(); !fin) return Unexpected(fin.error().message());
  if (auto v = validate_policy(*root); !v) return Unexpected(v.error());
  return std::move(*root);
}

std::optional<Refusal> check_lock_witness(const Lock& lock, const WitnessStack& w, const SpendContext& ctx) {
  const std::uint8_t kind = lock.kind.byte();
  if (kind == 0) return refuse("spend-burn", "burn outputs are unspendable");
  // These two kinds are routed before the reserved test and the payload size test, so neither
  // applies to them.
  if (kind == kGuardLockKind || kind == kDelegatedLockKind) return check_guard_witness(lock, w, ctx);
  if (lock.kind.is_reserved()) {
    if (w.empty()) return refuse("witness-shape", "reserved lock kinds need a non-empty witness");
    return std::nullopt;
  }
  // The three checkers below index payload[0] and compare the rest without looking at the length,
  // so this test must stay ahead of them.
  if (lock.payload.size() != kHashLockPayload) return refuse("unknown-lock");
  if (kind == 1) return check_pubkey_hash(lock, w, ctx);
  if (kind == 2) return check_multisig(lock, w, ctx);
  if (kind == 3) return check_policy(lock, w, ctx);
  return refuse("unknown-lock");
}

}  // namespace corvane::devnode
