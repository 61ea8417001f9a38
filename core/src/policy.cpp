#include "core/policy.hpp"

#include <algorithm>

#include "core/hash.hpp"

namespace corvane {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

void write_key(const PublicKey& k, Bytes& out) { write_var_bytes(encode_public_key(k), out); }

void collect_keys(const Policy& p, std::vector<std::reference_wrapper<const PublicKey>>& out) {
  std::visit(Overload{
                 [&](const policy_node::Key& n) { out.emplace_back(n.key); },
                 [&](const policy_node::Multi& n) {
                   for (const auto& k : n.keys) out.emplace_back(k);
                 },
                 [&](const policy_node::And& n) {
                   collect_keys(*n.left, out);
                   collect_keys(*n.right, out);
                 },
                 [&](const policy_node::Or& n) {
                   collect_keys(*n.left, out);
                   collect_keys(*n.right, out);
                 },
                 [&](const policy_node::Thresh& n) {
                   for (const auto& s : n.subs) collect_keys(s, out);
                 },
                 [](const auto&) {},
             },
             p.node);
}

std::uint8_t mask_bit(SignatureScheme s) {
  switch (s) {
    case SignatureScheme::ML_DSA_65:
      return 1;
    case SignatureScheme::ML_DSA_87:
      return 2;
    case SignatureScheme::FN_DSA_512:
      return 4;
    default:
      return 8;
  }
}

Expected<void, std::string> fail(const char* text) { return Unexpected(std::string(text)); }

Expected<void, std::string> validate_node(const Policy& p, std::size_t depth) {
  if (depth > kMaxPolicyDepth) return fail("policy too deep");
  return std::visit(Overload{
                        [](const policy_node::Key&) -> Expected<void, std::string> { return {}; },
                        [](const policy_node::Multi& n) -> Expected<void, std::string> {
                          if (n.m < 1 || n.m > n.keys.size() || n.keys.size() > 15)
                            return fail("multi needs 1 <= m <= n <= 15");
                          return {};
                        },
                        [](const policy_node::After& n) -> Expected<void, std::string> {
                          if (n.height == 0) return fail("after needs a height > 0");
                          return {};
                        },
                        [](const policy_node::Older& n) -> Expected<void, std::string> {
                          if (n.blocks < 1 || n.blocks > 65535) return fail("older needs 1..65535 blocks");
                          return {};
                        },
                        [](const policy_node::Sha3&) -> Expected<void, std::string> { return {}; },
                        [](const policy_node::Sha256&) -> Expected<void, std::string> { return {}; },
                        [&](const policy_node::And& n) -> Expected<void, std::string> {
                          CORVANE_CHECK(validate_node(*n.left, depth + 1));
                          return validate_node(*n.right, depth + 1);
                        },
                        [&](const policy_node::Or& n) -> Expected<void, std::string> {
                          CORVANE_CHECK(validate_node(*n.left, depth + 1));
                          return validate_node(*n.right, depth + 1);
                        },
                        [&](const policy_node::Thresh& n) -> Expected<void, std::string> {
                          if (n.k < 1 || n.k > n.subs.size() || n.subs.size() > 16)
                            return fail("thresh needs 1 <= k <= n <= 16");
                          for (const auto& s : n.subs) CORVANE_CHECK(validate_node(s, depth + 1));
                          return {};
                        },
                    },
                    p.node);
}

// More than 20 keys, or any key twice, breaks the key rule.
bool keys_ok(const Policy& p) {
  auto keys = policy_keys(p);
  if (keys.size() > kMaxPolicyKeys) return false;
  std::vector<Bytes> wires;
  wires.reserve(keys.size());
  for (const PublicKey& k : keys) wires.push_back(encode_public_key(k));
    // GCC 12 at -O3 sees an impossible memcmp bound inside std::sort's byte
    // comparison and warns (a known false positive); the release build fails on it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
  std::sort(wires.begin(), wires.end());
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  return std::adjacent_find(wires.begin(), wires.end()) == wires.end();
}

}  // namespace

void encode_policy(const Policy& p, Bytes& out) {
  std::visit(Overload{
                 [&](const policy_node::Key& n) {
                   write_u8(static_cast<std::uint8_t>(PolicyTag::KEY), out);
                   write_key(n.key, out);
                 },
                 [&](const policy_node::Multi& n) {
                   write_u8(static_cast<std::uint8_t>(PolicyTag::MULTI), out);
                   write_u8(n.m, out);
                   write_varint(n.keys.size(), out);
                   for (const auto& k : n.keys) write_key(k, out);
                 },
                 [&](const policy_node::After& n) {
                   write_u8(static_cast<std::uint8_t>(PolicyTag::AFTER), out);
                   write_u32(n.height, out);
                 },
                 [&](const policy_node::Older& n) {
                   write_u8(static_cast<std::uint8_t>(PolicyTag::OLDER), out);
                   write_u32(n.blocks, out);
                 },
                 [&](const policy_node::Sha3& n) {
                   write_u8(static_cast<std::uint8_t>(PolicyTag::SHA3), out);
                   write_array32(n.digest, out);
                 },
                 [&](const policy_node::Sha256& n) {
                   write_u8(static_cast<std::uint8_t>(PolicyTag::SHA256), out);
                   write_array32(n.digest, out);
                 },
                 [&](const policy_node::And& n) {
                   write_u8(static_cast<std::uint8_t>(PolicyTag::AND), out);
                   encode_policy(*n.left, out);
                   encode_policy(*n.right, out);
                 },
                 [&](const policy_node::Or& n) {
                   write_u8(static_cast<std::uint8_t>(PolicyTag::OR), out);
                   encode_policy(*n.left, out);
                   encode_policy(*n.right, out);
                 },
                 [&](const policy_node::Thresh& n) {
                   write_u8(static_cast<std::uint8_t>(PolicyTag::THRESH), out);
                   write_u8(n.k, out);
                   write_varint(n.subs.size(), out);
                   for (const auto& s : n.subs) encode_policy(s, out);
                 },
             },
             p.node);
}

Expected<void, std::string> validate_policy(const Policy& p, std::size_t depth) {
  CORVANE_CHECK(validate_node(p, depth));
  if (depth == 1) {
    if (!keys_ok(p)) return fail("policy needs at most 20 distinct keys");
    if (policy_witness_items(p) > kMaxPolicyWitnessItems) return fail("policy needs at most 48 witness items");
  }
  return {};
}

std::vector<std::reference_wrapper<const PublicKey>> policy_keys(const Policy& p) {
  std::vector<std::reference_wrapper<const PublicKey>> out;
  collect_keys(p, out);
  return out;
}

std::size_t policy_witness_items(const Policy& p) {
  return std::visit(Overload{
                        [](const policy_node::Key&) -> std::size_t { return 1; },
                        [](const policy_node::Multi& n) -> std::size_t { return n.keys.size(); },
                        [](const policy_node::After&) -> std::size_t { return 0; },
                        [](const policy_node::Older&) -> std::size_t { return 0; },
                        [](const policy_node::Sha3&) -> std::size_t { return 1; },
                        [](const policy_node::Sha256&) -> std::size_t { return 1; },
                        [](const policy_node::And& n) -> std::size_t {
                          return policy_witness_items(*n.left) + policy_witness_items(*n.right);
                        },
                        [](const policy_node::Or& n) -> std::size_t {
                          return policy_witness_items(*n.left) + policy_witness_items(*n.right);
                        },
                        [](const policy_node::Thresh& n) -> std::size_t {
                          std::size_t sum = 0;
                          for (const auto& s : n.subs) sum += policy_witness_items(s);
                          return sum;
                        },
                    },
                    p.node);
}

std::uint8_t policy_scheme_mask(const Policy& p) {
  std::uint8_t mask = 0;
  for (const PublicKey& k : policy_keys(p)) mask = static_cast<std::uint8_t>(mask | mask_bit(k.scheme));
  return mask;
}

Expected<Lock, std::string> policy_lock(const Policy& p) {
  CORVANE_CHECK(validate_policy(p, 1));
  Bytes enc;
  enc.reserve(256);
  encode_policy(p, enc);
  Lock lock{LockKind::policy(), {}};
  lock.payload.reserve(kHashLockPayload);
  lock.payload.push_back(policy_scheme_mask(p));
  Array32 h = tagged_hash("policy", enc);
  lock.payload.insert(lock.payload.end(), h.begin(), h.end());
  return lock;
}

}  // namespace corvane
