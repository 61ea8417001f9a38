// Witness stacks and policy trees from arbitrary bytes. The first byte picks
// the mode: witness stacks are read back and re-encoded; otherwise the bytes
// drive a tree builder (the native side never decodes policies, it builds
// them) and policy_lock must agree with validate_policy, never crash, and
// commit to the encoding.
#include <cstdlib>

#include "core/hash.hpp"
#include "core/policy.hpp"
#include "core/transaction.hpp"

namespace {

using namespace corvane;

struct Source {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t next() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | next();
    return v;
  }
};

PublicKey key(Source& s) {
  // A handful of distinct keys so duplicates happen often.
  std::uint8_t id = s.next() % 24;
  if (id == 23) {
    Bytes raw(897, 1);
    raw[0] = 9;
    return PublicKey{SignatureScheme::FN_DSA_512, raw};
  }
  return PublicKey{SignatureScheme::SLH_DSA_SHA2_128S, Bytes(32, id)};
}

Policy build(Source& s, int depth) {
  std::uint8_t op = s.next();
  // Past depth 10 only leaves: deep enough to exercise "policy too deep".
  if (depth > 10) op = static_cast<std::uint8_t>(op % 6);
  switch (op % 9) {
    case 0:
      return Policy::key(key(s));
    case 1: {
      std::uint8_t m = s.next() % 18;
      std::vector<PublicKey> ks;
      for (std::uint8_t i = 0, n = s.next() % 18; i < n; ++i) ks.push_back(key(s));
      return Policy::multi(m, std::move(ks));
    }
    case 2:
      return Policy::after(s.u32() % 3);
    case 3:
      return Policy::older(s.u32() % 70000);
    case 4:
      return Policy::sha3(Array32{s.next()});
    case 5:
      return Policy::sha256(Array32{s.next()});
    case 6: {
      Policy l = build(s, depth + 1);
      return Policy::and_(std::move(l), build(s, depth + 1));
    }
    case 7: {
      Policy l = build(s, depth + 1);
      return Policy::or_(std::move(l), build(s, depth + 1));
    }
    default: {
      std::uint8_t k = s.next() % 19;
      std::vector<Policy> subs;
      for (std::uint8_t i = 0, n = s.next() % 19; i < n && s.n; ++i) subs.push_back(build(s, depth + 1));
      return Policy::thresh(k, std::move(subs));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    Reader r(ByteView(data + 1, size - 1));
    while (!r.at_end()) {
      std::size_t start = r.position();
      auto stack = read_witness(r);
      if (!stack) break;
      Bytes again;
      write_witness(*stack, again);
      if (again.size() != r.position() - start || !std::equal(again.begin(), again.end(), data + 1 + start))
        std::abort();
    }
    return 0;
  }
  Source s{data + 1, size - 1};
  Policy p = build(s, 1);
  auto valid = validate_policy(p, 1);
  auto lock = policy_lock(p);
  if (valid.has_value() != lock.has_value()) std::abort();
  if (!lock) {
    if (lock.error() != valid.error()) std::abort();
    return 0;
  }
  if (policy_keys(p).size() > kMaxPolicyKeys || policy_witness_items(p) > kMaxPolicyWitnessItems) std::abort();
  Bytes enc;
  encode_policy(p, enc);
  Array32 h = tagged_hash("policy", enc);
  if (lock->payload.size() != 33 || !std::equal(h.begin(), h.end(), lock->payload.begin() + 1)) std::abort();
  return 0;
}
