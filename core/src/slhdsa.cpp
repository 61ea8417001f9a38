#include "core/slhdsa.hpp"

// The per-call overhead of OpenSSL's EVP interface would dominate here (a
// signature takes about 2.5 million one-block hashes), so the low-level SHA-256
// interface is used: its block function picks the CPU's SHA extensions.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>

#include "core/keccak.hpp"
#include "core/secure.hpp"

namespace corvane::slhdsa {
namespace {

constexpr uint32_t kN = 16;
constexpr uint32_t kLayers = 7;        // d
constexpr uint32_t kTreeHeight = 9;    // h' = h / d
constexpr uint32_t kForsHeight = 12;   // a
constexpr uint32_t kForsTrees = 14;    // k
constexpr uint32_t kW = 16;            // 2^lg_w
constexpr uint32_t kLen1 = 32, kLen2 = 3, kLen = kLen1 + kLen2;
constexpr size_t kDigestBytes = 30;    // m
constexpr size_t kMdBytes = 21;        // ceil(k * a / 8)
constexpr size_t kTreeIdxBytes = 7;    // ceil((h - h') / 8)
constexpr size_t kForsSigBytes = kForsTrees * (1 + kForsHeight) * kN;
constexpr size_t kXmssSigBytes = (kLen + kTreeHeight) * kN;
static_assert(kN + kForsSigBytes + kLayers * kXmssSigBytes == kSignatureBytes);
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

void put32(uint8_t* p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t get32(const uint8_t* p) noexcept {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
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
    std::memset(b + 10, 0, 12);
  }
  void keypair(uint32_t k) noexcept { put32(b + 10, k); }
  uint32_t keypair() const noexcept { return get32(b + 10); }
  void chain(uint32_t c) noexcept { put32(b + 14, c); }
  void height(uint32_t z) noexcept { put32(b + 14, z); }
  void index(uint32_t i) noexcept { put32(b + 18, i); }
};
constexpr size_t kHashAddrOffset = 18;

// The tweakable hashes F, H, T_l and PRF, all keyed by PK.seed. Each begins
// with PK.seed padded to a full 64-byte block, so that block is compressed
// once per key; F, H and PRF then need a single further compression of one
// hand-padded block.
class Hasher {
 public:
  Hasher(const uint8_t pk_seed[16], const uint8_t* sk_seed) noexcept {
    uint8_t first[64] = {};
    std::memcpy(first, pk_seed, kN);
    SHA256_Init(&seeded_);
    SHA256_Update(&seeded_, first, sizeof first);
    work_ = seeded_;
    if (sk_seed != nullptr) std::memcpy(sk_seed_, sk_seed, kN);
  }
  ~Hasher() {
    secure_wipe(sk_seed_, sizeof sk_seed_);
    secure_wipe(block_, sizeof block_);
    secure_wipe(&work_, sizeof work_);
  }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // F (len 16) and H (len 32); out may alias in.
  void f(const Adrs& a, const uint8_t* in, size_t len, uint8_t out[16]) noexcept {
    std::memcpy(block_, a.b, sizeof a.b);
    std::memcpy(block_ + sizeof a.b, in, len);
    pad(sizeof a.b + len);
    compress();
    output(out);
  }

  void prf(const Adrs& a, uint8_t out[16]) noexcept { f(a, sk_seed_, kN, out); }

  // `steps` applications of F to x in place, with hash addresses from `start`.
  void chain(const Adrs& a, uint8_t x[16], uint32_t start, uint32_t steps) noexcept {
    if (steps == 0) return;
    std::memcpy(block_, a.b, sizeof a.b);
    std::memcpy(block_ + sizeof a.b, x, kN);
    pad(sizeof a.b + kN);
    for (uint32_t j = start; j < start + steps; ++j) {
      put32(block_ + kHashAddrOffset, j);
      compress();
      output(block_ + sizeof a.b);
    }
    std::memcpy(x, block_ + sizeof a.b, kN);
  }

  // T_l over any number of n-byte values.
  void t(const Adrs& a, const uint8_t* in, size_t len, uint8_t out[16]) const noexcept {
    SHA256_CTX c = seeded_;
    uint8_t d[32];
    SHA256_Update(&c, a.b, sizeof a.b);
    SHA256_Update(&c, in, len);
    SHA256_Final(d, &c);
    std::memcpy(out, d, kN);
  }

 private:
  void pad(size_t len) noexcept {
    block_[len] = 0x80;
    std::memset(block_ + len + 1, 0, 56 - len - 1);
    const uint64_t bits = (64 + len) * 8;
    for (int i = 0; i < 8; ++i) block_[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  }
  void compress() noexcept {
    std::memcpy(work_.h, seeded_.h, sizeof work_.h);
    SHA256_Transform(&work_, block_);
  }
  void output(uint8_t* out) const noexcept {
    for (size_t i = 0; i < kN / 4; ++i) put32(out + 4 * i, work_.h[i]);
  }

  SHA256_CTX seeded_;
  SHA256_CTX work_;
  uint8_t block_[64] = {};
  uint8_t sk_seed_[16] = {};
};

void base_2b(const uint8_t* x, uint32_t b, uint32_t out_len, uint32_t* out) noexcept {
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
void wots_digits(const uint8_t msg[16], uint32_t digits[kLen]) noexcept {
  base_2b(msg, 4, kLen1, digits);
  uint32_t csum = 0;
  for (uint32_t i = 0; i < kLen1; ++i) csum += kW - 1 - digits[i];
  csum <<= 4;  // (8 - len2 * lg_w % 8) % 8
  const uint8_t bytes[2] = {static_cast<uint8_t>(csum >> 8), static_cast<uint8_t>(csum)};
  base_2b(bytes, 4, kLen2, digits + kLen1);
}

// `base` carries the layer and tree address.
void wots_pk(Hasher& hs, const Adrs& base, uint32_t kp, uint8_t out[16]) noexcept {
  Adrs sk = base, ch = base, pk = base;
  sk.type_and_clear(kWotsPrf);
  sk.keypair(kp);
  ch.type_and_clear(kWotsHash);
  ch.keypair(kp);
  uint8_t tops[kLen * kN];
  for (uint32_t i = 0; i < kLen; ++i) {
    sk.chain(i);
    hs.prf(sk, tops + i * kN);
    ch.chain(i);
    hs.chain(ch, tops + i * kN, 0, kW - 1);
  }
  pk.type_and_clear(kWotsPk);
  pk.keypair(kp);
  hs.t(pk, tops, sizeof tops, out);
}

void wots_sign(Hasher& hs, const Adrs& base, uint32_t kp, const uint8_t msg[16], uint8_t* sig) noexcept {
  uint32_t digits[kLen];
  wots_digits(msg, digits);
  Adrs sk = base, ch = base;
  sk.type_and_clear(kWotsPrf);
  sk.keypair(kp);
  ch.type_and_clear(kWotsHash);
  ch.keypair(kp);
  for (uint32_t i = 0; i < kLen; ++i) {
    sk.chain(i);
    hs.prf(sk, sig + i * kN);
    ch.chain(i);
    hs.chain(ch, sig + i * kN, 0, digits[i]);
  }
}

void wots_pk_from_sig(Hasher& hs, const Adrs& base, uint32_t kp, const uint8_t* sig, const uint8_t msg[16],
                      uint8_t out[16]) noexcept {
  uint32_t digits[kLen];
  wots_digits(msg, digits);
  Adrs ch = base, pk = base;
  ch.type_and_clear(kWotsHash);
  ch.keypair(kp);
  uint8_t tops[kLen * kN];
  std::memcpy(tops, sig, sizeof tops);
  for (uint32_t i = 0; i < kLen; ++i) {
    ch.chain(i);
    hs.chain(ch, tops + i * kN, digits[i], kW - 1 - digits[i]);
  }
  pk.type_and_clear(kWotsPk);
  pk.keypair(kp);
  hs.t(pk, tops, sizeof tops, out);
}

// Root of a tree of 2^height leaves by the stack-based tree hash. The
// leftmost leaf has index `offset` in its layer (FORS trees share one index
// space); `node` is the address for inner nodes, of which only height and
// index change. When `auth` is given it receives the authentication path of
// the leaf `target` (relative to the tree).
template <class Leaf>
void tree_root(Hasher& hs, Adrs node, uint32_t height, uint32_t offset, uint32_t target, uint8_t* auth,
               uint8_t root[16], Leaf&& leaf) noexcept {
  uint8_t stack[kForsHeight + 1][kN];  // consecutive entries form H's input
  uint32_t heights[kForsHeight + 1];
  size_t sp = 0;
  for (uint32_t i = 0; i < (1u << height); ++i) {
    leaf(i, stack[sp]);
    heights[sp] = 0;
    if (auth != nullptr && i == (target ^ 1)) std::memcpy(auth, stack[sp], kN);
    ++sp;
    while (sp >= 2 && heights[sp - 1] == heights[sp - 2]) {
      const uint32_t z = heights[sp - 1] + 1;
      const uint32_t rel = i >> z;
      node.height(z);
      node.index((offset >> z) + rel);
      hs.f(node, stack[sp - 2], 2 * kN, stack[sp - 2]);
      heights[sp - 2] = z;
      --sp;
      if (auth != nullptr && z < height && rel == ((target >> z) ^ 1))
        std::memcpy(auth + z * kN, stack[sp - 1], kN);
    }
  }
  std::memcpy(root, stack[0], kN);
}

void xmss_root(Hasher& hs, uint32_t layer, uint64_t tree, uint32_t target, uint8_t* auth,
               uint8_t root[16]) noexcept {
  Adrs base;
  base.layer(layer);
  base.tree(tree);
  Adrs node = base;
  node.type_and_clear(kTree);
  tree_root(hs, node, kTreeHeight, 0, target, auth, root,
            [&](uint32_t i, uint8_t* out) { wots_pk(hs, base, i, out); });
}

// Signs msg with leaf idx of one XMSS tree; root receives the tree's root
// (the message the layer above signs). msg and root may alias.
void xmss_sign(Hasher& hs, uint32_t layer, uint64_t tree, uint32_t idx, const uint8_t msg[16], uint8_t* sig,
               uint8_t root[16]) noexcept {
  Adrs base;
  base.layer(layer);
  base.tree(tree);
  wots_sign(hs, base, idx, msg, sig);
  xmss_root(hs, layer, tree, idx, sig + kLen * kN, root);
}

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
      std::memcpy(buf + kN, auth + z * kN, kN);
    } else {
      std::memcpy(buf + kN, buf, kN);
      std::memcpy(buf, auth + z * kN, kN);
    }
    hs.f(node, buf, 2 * kN, buf);
  }
  std::memcpy(out, buf, kN);
}

// `fa` is the FORS_TREE address with tree and key-pair address set.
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
    tree_root(hs, fa, kForsHeight, offset, indices[i], s + kN, roots + i * kN, [&](uint32_t j, uint8_t* out) {
      Adrs leaf = fa;
      prf.index(offset + j);
      hs.prf(prf, out);
      leaf.height(0);
      leaf.index(offset + j);
      hs.f(leaf, out, kN, out);
    });
    prf.index(offset + indices[i]);
    hs.prf(prf, s);
  }
  Adrs pa = fa;
  pa.type_and_clear(kForsRoots);
  pa.keypair(fa.keypair());
  hs.t(pa, roots, sizeof roots, pk);
}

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
        std::memcpy(buf + kN, auth + z * kN, kN);
      } else {
        std::memcpy(buf + kN, buf, kN);
        std::memcpy(buf, auth + z * kN, kN);
      }
      hs.f(node, buf, 2 * kN, buf);
    }
    std::memcpy(roots + i * kN, buf, kN);
  }
  Adrs pa = fa;
  pa.type_and_clear(kForsRoots);
  pa.keypair(fa.keypair());
  hs.t(pa, roots, sizeof roots, pk);
}

// M' = 0x00 || len(ctx) || ctx || M, the pure form's message.
void absorb_message(SHA256_CTX* c, ByteView context, ByteView message) noexcept {
  const uint8_t prefix[2] = {0, static_cast<uint8_t>(context.size())};
  SHA256_Update(c, prefix, sizeof prefix);
  SHA256_Update(c, context.data(), context.size());
  SHA256_Update(c, message.data(), message.size());
}

// PRF_msg = Trunc_n(HMAC-SHA-256(SK.prf, opt_rand || M')).
void prf_msg(const uint8_t sk_prf[16], const uint8_t opt_rand[16], ByteView context, ByteView message,
             uint8_t r[16]) noexcept {
  uint8_t key[64];
  uint8_t inner[32];
  SHA256_CTX c;
  std::memset(key, 0x36, sizeof key);
  for (size_t i = 0; i < kN; ++i) key[i] ^= sk_prf[i];
  SHA256_Init(&c);
  SHA256_Update(&c, key, sizeof key);
  SHA256_Update(&c, opt_rand, kN);
  absorb_message(&c, context, message);
  SHA256_Final(inner, &c);
  std::memset(key, 0x5c, sizeof key);
  for (size_t i = 0; i < kN; ++i) key[i] ^= sk_prf[i];
  SHA256_Init(&c);
  SHA256_Update(&c, key, sizeof key);
  SHA256_Update(&c, inner, sizeof inner);
  SHA256_Final(inner, &c);
  std::memcpy(r, inner, kN);
  secure_wipe(key, sizeof key);
  secure_wipe(inner, sizeof inner);
  secure_wipe(&c, sizeof c);
}

struct Digest {
  uint8_t md[kMdBytes];
  uint64_t tree;
  uint32_t leaf;
};

// H_msg = MGF1-SHA-256(R || PK.seed || SHA-256(R || PK.seed || PK.root || M'), m),
// split into the FORS message, the tree index and the leaf index.
Digest hash_message(const uint8_t r[16], const uint8_t pk[32], ByteView context, ByteView message) noexcept {
  uint8_t seed[2 * kN + 32 + 4] = {};
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, r, kN);
  SHA256_Update(&c, pk, 2 * kN);
  absorb_message(&c, context, message);
  std::memcpy(seed, r, kN);
  std::memcpy(seed + kN, pk, kN);
  SHA256_Final(seed + 2 * kN, &c);  // the MGF1 counter 0 follows
  uint8_t mask[32];
  SHA256(seed, sizeof seed, mask);
  Digest d{};
  std::memcpy(d.md, mask, kMdBytes);
  for (size_t i = 0; i < kTreeIdxBytes; ++i) d.tree = d.tree << 8 | mask[kMdBytes + i];
  d.tree &= (uint64_t{1} << (kTreeHeight * (kLayers - 1))) - 1;
  d.leaf = (static_cast<uint32_t>(mask[kMdBytes + kTreeIdxBytes]) << 8 | mask[kMdBytes + kTreeIdxBytes + 1]) &
           ((1u << kTreeHeight) - 1);
  return d;
}

Adrs fors_address(const Digest& d) noexcept {
  Adrs fa;
  fa.tree(d.tree);
  fa.type_and_clear(kForsTree);
  fa.keypair(d.leaf);
  return fa;
}

constexpr char kKeygenDomain[] = "CRVN-SLH-DSA/keygen";

}  // namespace

void keygen_internal(const uint8_t sk_seed[16], const uint8_t sk_prf[16], const uint8_t pk_seed[16],
                     uint8_t pk[32], uint8_t sk[64]) noexcept {
  uint8_t out[kSecretKeyBytes];
  std::memcpy(out, sk_seed, kN);
  std::memcpy(out + kN, sk_prf, kN);
  std::memcpy(out + 2 * kN, pk_seed, kN);
  {
    Hasher hs(pk_seed, sk_seed);
    xmss_root(hs, kLayers - 1, 0, 0, nullptr, out + 3 * kN);
  }
  std::memcpy(pk, out + 2 * kN, kPublicKeyBytes);
  std::memcpy(sk, out, kSecretKeyBytes);
  secure_wipe(out, sizeof out);
}

void keypair_from_seed(const uint8_t seed[32], uint8_t pk[32], uint8_t sk[64]) noexcept {
  uint8_t s[3 * kN];
  {
    keccak::Shake256 x;
    x.absorb(reinterpret_cast<const uint8_t*>(kKeygenDomain), sizeof kKeygenDomain - 1);
    x.absorb(seed, 32);
    x.squeeze(s, sizeof s);
  }
  keygen_internal(s, s + kN, s + 2 * kN, pk, sk);
  secure_wipe(s, sizeof s);
}

void sign(const uint8_t sk[64], ByteView message, ByteView context, uint8_t sig[7856]) noexcept {
  // Every caller passes a constant context; a longer one cannot be encoded
  // and signing anything else in its place would be worse than stopping.
  if (context.size() > 255) std::abort();
  const uint8_t* sk_seed = sk;
  const uint8_t* sk_prf = sk + kN;
  const uint8_t* pk = sk + 2 * kN;
  prf_msg(sk_prf, pk, context, message, sig);  // opt_rand = PK.seed: deterministic
  const Digest d = hash_message(sig, pk, context, message);

  Hasher hs(pk, sk_seed);
  uint8_t root[kN];
  fors_sign(hs, fors_address(d), d.md, sig + kN, root);
  uint8_t* p = sig + kN + kForsSigBytes;
  uint64_t tree = d.tree;
  uint32_t leaf = d.leaf;
  for (uint32_t layer = 0; layer < kLayers; ++layer, p += kXmssSigBytes) {
    xmss_sign(hs, layer, tree, leaf, root, p, root);
    leaf = static_cast<uint32_t>(tree & ((1u << kTreeHeight) - 1));
    tree >>= kTreeHeight;
  }
}

bool verify(const uint8_t pk[32], ByteView message, ByteView context, ByteView sig) noexcept {
  if (sig.size() != kSignatureBytes || context.size() > 255) return false;
  const uint8_t* s = sig.data();
  const Digest d = hash_message(s, pk, context, message);

  Hasher hs(pk, nullptr);
  uint8_t node[kN];
  fors_pk_from_sig(hs, fors_address(d), d.md, s + kN, node);
  const uint8_t* p = s + kN + kForsSigBytes;
  uint64_t tree = d.tree;
  uint32_t leaf = d.leaf;
  for (uint32_t layer = 0; layer < kLayers; ++layer, p += kXmssSigBytes) {
    xmss_pk_from_sig(hs, layer, tree, leaf, p, node, node);
    leaf = static_cast<uint32_t>(tree & ((1u << kTreeHeight) - 1));
    tree >>= kTreeHeight;
  }
  return std::memcmp(node, pk + kN, kN) == 0;
}

}  // namespace corvane::slhdsa
