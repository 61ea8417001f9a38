#pragma once
// Spending policies: trees of key, multi, after, older, sha3, sha256, and, or
// and thresh nodes, committed by a policy lock (kind 3) to their exact
// encoding. The order of children and keys is part of the commitment.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/codec.hpp"
#include "core/keys.hpp"
#include "core/lock.hpp"

namespace corvane {

struct Policy;

namespace policy_node {
struct Key {
  PublicKey key;
};
struct Multi {
  std::uint8_t m;
  std::vector<PublicKey> keys;
};
struct After {
  std::uint32_t height;
};
struct Older {
  std::uint32_t blocks;
};
struct Sha3 {
  Array32 digest;
};
struct Sha256 {
  Array32 digest;
};
struct And {
  std::unique_ptr<Policy> left, right;
};
struct Or {
  std::unique_ptr<Policy> left, right;
};
struct Thresh {
  std::uint8_t k;
  std::vector<Policy> subs;
};
}  // namespace policy_node

enum class PolicyTag : std::uint8_t {
  KEY = 1,
  MULTI = 2,
  AFTER = 3,
  OLDER = 4,
  SHA3 = 5,
  AND = 6,
  OR = 7,
  THRESH = 8,
  SHA256 = 9,
};

struct Policy {
  using Node =
      std::variant<policy_node::Key, policy_node::Multi, policy_node::After, policy_node::Older, policy_node::Sha3,
                   policy_node::Sha256, policy_node::And, policy_node::Or, policy_node::Thresh>;
  Node node;

  static Policy key(PublicKey k) { return {policy_node::Key{std::move(k)}}; }
  static Policy multi(std::uint8_t m, std::vector<PublicKey> keys) { return {policy_node::Multi{m, std::move(keys)}}; }
  static Policy after(std::uint32_t height) { return {policy_node::After{height}}; }
  static Policy older(std::uint32_t blocks) { return {policy_node::Older{blocks}}; }
  static Policy sha3(const Array32& digest) { return {policy_node::Sha3{digest}}; }
  static Policy sha256(const Array32& digest) { return {policy_node::Sha256{digest}}; }
  static Policy and_(Policy l, Policy r) {
    return {policy_node::And{std::make_unique<Policy>(std::move(l)), std::make_unique<Policy>(std::move(r))}};
  }
  static Policy or_(Policy l, Policy r) {
    return {policy_node::Or{std::make_unique<Policy>(std::move(l)), std::make_unique<Policy>(std::move(r))}};
  }
  static Policy thresh(std::uint8_t k, std::vector<Policy> subs) { return {policy_node::Thresh{k, std::move(subs)}}; }
};

inline constexpr std::size_t kMaxPolicyDepth = 8;
inline constexpr std::size_t kMaxPolicyKeys = 20;
inline constexpr std::size_t kMaxPolicyWitnessItems = 48;

// Appends the encoding; never fails (validate first: an invalid tree encodes
// but is no policy).
void encode_policy(const Policy& policy, Bytes& out);

// The structural rules, the node at `depth` (1 for the root). At the root the
// key and witness-item limits are tested too. Returns the first failure's text.
Expected<void, std::string> validate_policy(const Policy& policy, std::size_t depth = 1);

// Keys in tree order, duplicates kept.
std::vector<std::reference_wrapper<const PublicKey>> policy_keys(const Policy& policy);
std::size_t policy_witness_items(const Policy& policy);
std::uint8_t policy_scheme_mask(const Policy& policy);

// Validates, then the kind-3 lock: mask || tagged_hash("policy", encoding).
Expected<Lock, std::string> policy_lock(const Policy& policy);

}  // namespace corvane
