#pragma once
// The trees of SLH-DSA-SHA2-128s (addresses, WOTS+, FORS and XMSS), written
// once over any tweakable-hash engine: the native build hashes through
// OpenSSL and the CPU's SHA lanes, the page's wasm module through its own
// SIMD lanes, and both must build exactly the same trees. Freestanding: no
// libc, so the wasm module can include it.
#include <stddef.h>
#include <stdint.h>

#include "core/secure.hpp"

namespace corvane::slhdsa {
namespace {

constexpr uint32_t kN = 16;
constexpr uint32_t kLayers = 7;       // d
constexpr uint32_t kTreeHeight = 9;   // h' = h / d
constexpr uint32_t kForsHeight = 12;  // a
constexpr uint32_t kForsTrees = 14;   // k
constexpr uint32_t kW = 16;           // 2^lg_w
constexpr uint32_t kLen1 = 32, kLen2 = 3, kLen = kLen1 + kLen2;
constexpr size_t kDigestBytes = 30;  // m
constexpr size_t kMdBytes = 21;      // ceil(k * a / 8)
constexpr size_t kTreeIdxBytes = 7;  // ceil((h - h') / 8)
constexpr size_t kForsSigBytes = kForsTrees * (1 + kForsHeight) * kN;
constexpr size_t kXmssSigBytes = (kLen + kTreeHeight) * kN;
static_assert(kMdBytes + kTreeIdxBytes + 2 == kDigestBytes);

enum AdrsType : uint8_t {
  kWotsHash = 0,
  kWotsPk = 1,
  kTree = 2,
  kForsTree = 3,
  kForsRoots = 4,
  kWotsPrf = 5,
  kForsPrf = 6,
};

inline void put32(uint8_t* p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline uint32_t get32(const uint8_t* p) noexcept {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// The address in the 22-byte compressed form that the SHA-2 instances hash:
// layer (1 byte), tree (8), type (1), then the three 4-byte words (key pair;
// chain or tree height; hash step or tree index).
struct Adrs {
  uint8_t b[22] = {};
  void layer(uint32_t l) noexcept { b[0] = static_cast<uint8_t>(l); }
  void tree(uint64_t t) noexcept {
    for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<uint8_t>(t >> (56 - 8 * i));
  }
  void type_and_clear(AdrsType t) noexcept {
    b[9] = t;
    __builtin_memset(b + 10, 0, 12);
  }
  void keypair(uint32_t k) noexcept { put32(b + 10, k); }
  uint32_t keypair() const noexcept { return get32(b + 10); }
  void chain(uint32_t c) noexcept { put32(b + 14, c); }
  void height(uint32_t z) noexcept { put32(b + 14, z); }
  void index(uint32_t i) noexcept { put32(b + 18, i); }
};
constexpr size_t kHashAddrOffset = 18;

inline void base_2b(const uint8_t* x, uint32_t b, uint32_t out_len, uint32_t* out) noexcept {
  size_t in = 0;
  uint32_t bits = 0, total = 0;
  for (uint32_t o = 0; o < out_len; ++o) {
    while (bits < b) {
      total = (total << 8) | x[in++];
      bits += 8;
    }
    bits -= b;
    out[o] = (total >> bits) & ((1u << b) - 1);
  }
}

// The message digits and checksum digits that a WOTS+ signature reveals.
inline void wots_digits(const uint8_t msg[16], uint32_t digits[kLen]) noexcept {
  base_2b(msg, 4, kLen1, digits);
  uint32_t csum = 0;
  for (uint32_t i = 0; i < kLen1; ++i) csum += kW - 1 - digits[i];
  csum <<= 4;  // (8 - len2 * lg_w % 8) % 8
  const uint8_t bytes[2] = {static_cast<uint8_t>(csum >> 8), static_cast<uint8_t>(csum)};
  base_2b(bytes, 4, kLen2, digits + kLen1);
}

// The secret starts of the chains of key pair kp.
template <class Hasher>
void wots_secrets(Hasher& hs, const Adrs& base, uint32_t kp, uint8_t* out) noexcept {
  Adrs sk[kLen];
  for (uint32_t i = 0; i < kLen; ++i) {
    sk[i] = base;
    sk[i].type_and_clear(kWotsPrf);
    sk[i].keypair(kp);
    sk[i].chain(i);
  }
  hs.prfs(sk, out, kLen);
}

inline Adrs chain_address(const Adrs& base, uint32_t kp) noexcept {
  Adrs ch = base;
  ch.type_and_clear(kWotsHash);
  ch.keypair(kp);
  return ch;
}

template <class Hasher>
void wots_compress(Hasher& hs, const Adrs& base, uint32_t kp, const uint8_t* tops, uint8_t out[16]) noexcept {
  Adrs pk = base;
  pk.type_and_clear(kWotsPk);
  pk.keypair(kp);
  hs.t(pk, tops, kLen * kN, out);
}

// `base` carries the layer and tree address.
template <class Hasher>
void wots_pk(Hasher& hs, const Adrs& base, uint32_t kp, uint8_t out[16]) noexcept {
  static constexpr uint32_t kZero[kLen] = {};
  static constexpr auto kFull = [] {
    struct {
      uint32_t v[kLen];
    } f{};
    for (auto& x : f.v) x = kW - 1;
    return f;
  }();
  uint8_t tops[kLen * kN];
  wots_secrets(hs, base, kp, tops);
  hs.chains(chain_address(base, kp), tops, kZero, kFull.v, kLen);
  wots_compress(hs, base, kp, tops, out);
  secure_wipe(tops, sizeof tops);
}

template <class Hasher>
void wots_sign(Hasher& hs, const Adrs& base, uint32_t kp, const uint8_t msg[16], uint8_t* sig) noexcept {
  static constexpr uint32_t kZero[kLen] = {};
  uint32_t digits[kLen];
  wots_digits(msg, digits);
  wots_secrets(hs, base, kp, sig);
  hs.chains(chain_address(base, kp), sig, kZero, digits, kLen);
}

template <class Hasher>
void wots_pk_from_sig(Hasher& hs, const Adrs& base, uint32_t kp, const uint8_t* sig, const uint8_t msg[16],
                      uint8_t out[16]) noexcept {
  uint32_t digits[kLen], steps[kLen];
  wots_digits(msg, digits);
  for (uint32_t i = 0; i < kLen; ++i) steps[i] = kW - 1 - digits[i];
  uint8_t tops[kLen * kN];
  __builtin_memcpy(tops, sig, sizeof tops);
  hs.chains(chain_address(base, kp), tops, digits, steps, kLen);
  wots_compress(hs, base, kp, tops, out);
}

constexpr uint32_t kChunk = 6;

// The nodes of one level (heights z, relative indices first, first + 1, ...)
// hashed pairwise up the tree until one is left, in place, a level at a time.
// Picks up the authentication path of leaf `target` on the way.
template <class Hasher>
void reduce(Hasher& hs, const Adrs& node, uint8_t (*nodes)[kN], uint32_t count, uint32_t z, uint32_t first,
            uint32_t offset, uint32_t target, uint8_t* auth) noexcept {
  for (; count > 1; count /= 2, first /= 2, ++z) {
    if (auth != nullptr) {
      const uint32_t sibling = (target >> z) ^ 1;
      if (sibling >= first && sibling < first + count) __builtin_memcpy(auth + z * kN, nodes[sibling - first], kN);
    }
    Adrs parents[1u << (kChunk - 1)];
    const uint32_t base = (offset >> (z + 1)) + first / 2;
    for (uint32_t p = 0; p < count / 2; ++p) {
      parents[p] = node;
      parents[p].height(z + 1);
      parents[p].index(base + p);
    }
    hs.many(parents, nodes[0], 2 * kN, nodes[0], kN, 2 * kN, count / 2);
  }
}

// Root of a tree of 2^height leaves, built level by level over chunks of at
// most 2^kChunk leaves, so that the hashes of a level go several at a time. The
// leftmost leaf has index `offset` in its layer (FORS trees share one index
// space); `node` is the address for inner nodes, of which only height and
// index change. leaves(first, count, out) writes leaves first.. (relative to
// the tree). When `auth` is given it receives the authentication path of the
// leaf `target` (relative to the tree).
template <class Hasher, class Leaves>
void tree_root(Hasher& hs, Adrs node, uint32_t height, uint32_t offset, uint32_t target, uint8_t* auth,
               uint8_t root[16], Leaves&& leaves) noexcept {
  const uint32_t chunk = height < kChunk ? height : kChunk;
  const uint32_t chunks = 1u << (height - chunk);
  uint8_t tops[1u << (kForsHeight - kChunk)][kN];
  uint8_t buf[1u << kChunk][kN];
  for (uint32_t c = 0; c < chunks; ++c) {
    const uint32_t first = c << chunk;
    leaves(first, 1u << chunk, buf);
    reduce(hs, node, buf, 1u << chunk, 0, first, offset, target, auth);
    __builtin_memcpy(tops[c], buf[0], kN);
  }
  reduce(hs, node, tops, chunks, chunk, 0, offset, target, auth);
  __builtin_memcpy(root, tops[0], kN);
  secure_wipe(buf, sizeof buf);
}
static_assert(kTreeHeight - kChunk <= kForsHeight - kChunk && kForsHeight - kChunk <= kChunk);

template <class Hasher>
void xmss_root(Hasher& hs, uint32_t layer, uint64_t tree, uint32_t target, uint8_t* auth, uint8_t root[16]) noexcept {
  Adrs base;
  base.layer(layer);
  base.tree(tree);
  Adrs node = base;
  node.type_and_clear(kTree);
  tree_root(hs, node, kTreeHeight, 0, target, auth, root, [&](uint32_t first, uint32_t count, uint8_t(*out)[kN]) {
    for (uint32_t i = 0; i < count; ++i) wots_pk(hs, base, first + i, out[i]);
  });
}

// Signs msg with leaf idx of one XMSS tree; root receives the tree's root
// (the message the layer above signs). msg and root may alias.
template <class Hasher>
void xmss_sign(Hasher& hs, uint32_t layer, uint64_t tree, uint32_t idx, const uint8_t msg[16], uint8_t* sig,
               uint8_t root[16]) noexcept {
  Adrs base;
  base.layer(layer);
  base.tree(tree);
  wots_sign(hs, base, idx, msg, sig);
  xmss_root(hs, layer, tree, idx, sig + kLen * kN, root);
}

template <class Hasher>
void xmss_pk_from_sig(Hasher& hs, uint32_t layer, uint64_t tree, uint32_t idx, const uint8_t* sig,
                      const uint8_t msg[16], uint8_t out[16]) noexcept {
  Adrs base;
  base.layer(layer);
  base.tree(tree);
  uint8_t buf[2 * kN];
  wots_pk_from_sig(hs, base, idx, sig, msg, buf);
  Adrs node = base;
  node.type_and_clear(kTree);
  const uint8_t* auth = sig + kLen * kN;
  for (uint32_t z = 0; z < kTreeHeight; ++z) {
    node.height(z + 1);
    node.index(idx >> (z + 1));
    if (((idx >> z) & 1) == 0) {
      __builtin_memcpy(buf + kN, auth + z * kN, kN);
    } else {
      __builtin_memcpy(buf + kN, buf, kN);
      __builtin_memcpy(buf, auth + z * kN, kN);
    }
    hs.f(node, buf, 2 * kN, buf);
  }
  __builtin_memcpy(out, buf, kN);
}

// `fa` is the FORS_TREE address with tree and key-pair address set.
template <class Hasher>
void fors_sign(Hasher& hs, const Adrs& fa, const uint8_t md[kMdBytes], uint8_t* sig, uint8_t pk[16]) noexcept {
  uint32_t indices[kForsTrees];
  base_2b(md, kForsHeight, kForsTrees, indices);
  Adrs prf = fa;
  prf.type_and_clear(kForsPrf);
  prf.keypair(fa.keypair());
  uint8_t roots[kForsTrees * kN];
  for (uint32_t i = 0; i < kForsTrees; ++i) {
    const uint32_t offset = i << kForsHeight;
    uint8_t* s = sig + i * (1 + kForsHeight) * kN;
    tree_root(hs, fa, kForsHeight, offset, indices[i], s + kN, roots + i * kN,
              [&](uint32_t first, uint32_t count, uint8_t(*out)[kN]) {
                Adrs secrets[1u << kChunk], leaves[1u << kChunk];
                for (uint32_t j = 0; j < count; ++j) {
                  secrets[j] = prf;
                  secrets[j].index(offset + first + j);
                  leaves[j] = fa;
                  leaves[j].height(0);
                  leaves[j].index(offset + first + j);
                }
                hs.prfs(secrets, out[0], count);
                hs.many(leaves, out[0], kN, out[0], kN, kN, count);
              });
    prf.index(offset + indices[i]);
    hs.prf(prf, s);
  }
  Adrs pa = fa;
  pa.type_and_clear(kForsRoots);
  pa.keypair(fa.keypair());
  hs.t(pa, roots, sizeof roots, pk);
}

template <class Hasher>
void fors_pk_from_sig(Hasher& hs, const Adrs& fa, const uint8_t md[kMdBytes], const uint8_t* sig,
                      uint8_t pk[16]) noexcept {
  uint32_t indices[kForsTrees];
  base_2b(md, kForsHeight, kForsTrees, indices);
  uint8_t roots[kForsTrees * kN];
  for (uint32_t i = 0; i < kForsTrees; ++i) {
    const uint8_t* s = sig + i * (1 + kForsHeight) * kN;
    const uint8_t* auth = s + kN;
    const uint32_t leaf = (i << kForsHeight) + indices[i];
    Adrs node = fa;
    node.height(0);
    node.index(leaf);
    uint8_t buf[2 * kN];
    hs.f(node, s, kN, buf);
    for (uint32_t z = 0; z < kForsHeight; ++z) {
      node.height(z + 1);
      node.index(leaf >> (z + 1));
      if (((indices[i] >> z) & 1) == 0) {
        __builtin_memcpy(buf + kN, auth + z * kN, kN);
      } else {
        __builtin_memcpy(buf + kN, buf, kN);
        __builtin_memcpy(buf, auth + z * kN, kN);
      }
      hs.f(node, buf, 2 * kN, buf);
    }
    __builtin_memcpy(roots + i * kN, buf, kN);
  }
  Adrs pa = fa;
  pa.type_and_clear(kForsRoots);
  pa.keypair(fa.keypair());
  hs.t(pa, roots, sizeof roots, pk);
}

}  // namespace
}  // namespace corvane::slhdsa
