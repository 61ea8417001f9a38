#include "core/slhdsa.hpp"

// The per-call overhead of OpenSSL's EVP interface would dominate here (a
// signature takes about 2.5 million one-block hashes), so the low-level SHA-256
// interface is used: its block function picks the CPU's SHA extensions.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/keccak.hpp"
#include "core/secure.hpp"
#include "dispatch.hpp"
#include "sha256_x2.hpp"
#include "sha256_x8.hpp"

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
// hand-padded block. Independent hashes go through several lanes at once:
// two with the SHA extensions, eight with AVX2 otherwise; without either
// (or when tests lower the limit) one at a time through OpenSSL.
class Hasher {
 public:
  enum class Engine { one, sha_ext, avx2 };

  Hasher(const uint8_t pk_seed[16], const uint8_t* sk_seed) noexcept : engine_(pick_engine()) {
    uint8_t first[64] = {};
    std::memcpy(first, pk_seed, kN);
    SHA256_Init(&seeded_);
    SHA256_Update(&seeded_, first, sizeof first);
    work_ = seeded_;
    for (int i = 0; i < 8; ++i) mid_[i] = static_cast<uint32_t>(seeded_.h[i]);
    if (sk_seed != nullptr) std::memcpy(sk_seed_, sk_seed, kN);
  }
  ~Hasher() {
    secure_wipe(sk_seed_, sizeof sk_seed_);
    secure_wipe(block_, sizeof block_);
    secure_wipe(lanes_, sizeof lanes_);
    secure_wipe(spare_, sizeof spare_);
    secure_wipe(&work_, sizeof work_);
  }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // F (len 16) and H (len 32); out may alias in.
  void f(const Adrs& a, const uint8_t* in, size_t len, uint8_t out[16]) noexcept {
    std::memcpy(block_, a.b, sizeof a.b);
    std::memcpy(block_ + sizeof a.b, in, len);
    pad(block_, sizeof a.b + len);
    compress();
    output(work_.h, out);
  }

  void prf(const Adrs& a, uint8_t out[16]) noexcept { f(a, sk_seed_, kN, out); }

  // `count` independent F or H: job i hashes adrs[i] || in + i * in_step
  // (len bytes) into out + i * out_step. A job's output may overwrite its own
  // input or those of earlier jobs (a tree level hashed in place).
  void many(const Adrs* adrs, const uint8_t* in, size_t in_step, uint8_t* out, size_t out_step, size_t len,
            uint32_t count) noexcept {
    const uint32_t width = engine_ == Engine::avx2 ? 8 : engine_ == Engine::sha_ext ? 2 : 1;
    uint32_t i = 0;
    while (count - i >= 2 && width > 1) {
      const uint32_t n = std::min(width, count - i);
      for (uint32_t k = 0; k < n; ++k) {
        uint8_t* b = lanes_[k].block;
        std::memcpy(b, adrs[i + k].b, sizeof adrs[i + k].b);
        std::memcpy(b + sizeof adrs[i + k].b, in + (i + k) * in_step, len);
        pad(b, sizeof adrs[i + k].b + len);
      }
      if (engine_ == Engine::sha_ext) {
        std::memcpy(lanes_[0].h, mid_, sizeof mid_);
        std::memcpy(lanes_[1].h, mid_, sizeof mid_);
        sha256x2::compress2(lanes_[0].h, lanes_[0].block, lanes_[1].h, lanes_[1].block);
        output(lanes_[0].h, out + i * out_step);
        output(lanes_[1].h, out + (i + 1) * out_step);
      } else {
        const uint8_t* blocks[8];
        uint8_t* outs[8];
        for (uint32_t k = 0; k < 8; ++k) {
          blocks[k] = k < n ? lanes_[k].block : lanes_[0].block;  // idle lanes redo job 0
          outs[k] = k < n ? out + (i + k) * out_step : spare_[k];
        }
        sha256x8::heads8(mid_, blocks, outs);
      }
      i += n;
    }
    for (; i < count; ++i) f(adrs[i], in + i * in_step, len, out + i * out_step);
  }

  // PRF for each address into out + i * 16.
  void prfs(const Adrs* adrs, uint8_t* out, uint32_t count) noexcept { many(adrs, sk_seed_, 0, out, kN, kN, count); }

  // `steps` applications of F to x in place, with hash addresses from `start`.
  void chain(const Adrs& a, uint8_t x[16], uint32_t start, uint32_t steps) noexcept {
    if (steps == 0) return;
    std::memcpy(block_, a.b, sizeof a.b);
    std::memcpy(block_ + sizeof a.b, x, kN);
    pad(block_, sizeof a.b + kN);
    for (uint32_t j = start; j < start + steps; ++j) {
      put32(block_ + kHashAddrOffset, j);
      compress();
      output(work_.h, block_ + sizeof a.b);
    }
    std::memcpy(x, block_ + sizeof a.b, kN);
  }

  // The WOTS+ chains 0..count-1 of one key pair: chain i (address `a` with
  // chain address i) runs steps[i] steps from start[i] on x + i * 16. Each
  // lane takes the next unfinished chain as soon as its own ends, so chains
  // of different lengths still keep the lanes busy.
  void chains(const Adrs& a, uint8_t* x, const uint32_t* start, const uint32_t* steps, uint32_t count) noexcept {
    if (engine_ == Engine::one) {
      Adrs c = a;
      for (uint32_t i = 0; i < count; ++i) {
        c.chain(i);
        chain(c, x + i * kN, start[i], steps[i]);
      }
      return;
    }
    const uint32_t width = engine_ == Engine::avx2 ? 8 : 2;
    struct Run {
      Adrs adrs;
      uint32_t chain, pos, end;
      bool on;
    } run[8];
    uint32_t next = 0;
    auto load = [&](Run& r) {
      while (next < count && steps[next] == 0) ++next;
      r.on = next < count;
      if (!r.on) return;
      r.chain = next++;
      r.adrs = a;
      r.adrs.chain(r.chain);
      r.pos = start[r.chain];
      r.end = r.pos + steps[r.chain];
    };
    for (uint32_t k = 0; k < width; ++k) load(run[k]);
    for (;;) {
      uint32_t active = 0, n = kW;
      for (uint32_t k = 0; k < width; ++k)
        if (run[k].on) ++active, n = std::min(n, run[k].end - run[k].pos);
      if (active == 0) break;
      if (active == 1) {
        for (uint32_t k = 0; k < width; ++k)
          if (run[k].on) chain(run[k].adrs, x + run[k].chain * kN, run[k].pos, run[k].end - run[k].pos);
        break;
      }
      if (engine_ == Engine::sha_ext) {
        sha256x2::chains2(mid_, run[0].adrs.b, x + run[0].chain * kN, run[0].pos, run[1].adrs.b, x + run[1].chain * kN,
                          run[1].pos, n);
      } else {
        const uint8_t* adrs[8];
        uint8_t* xs[8];
        uint32_t firsts[8];
        for (uint32_t k = 0; k < 8; ++k) {
          adrs[k] = run[k].on ? run[k].adrs.b : a.b;  // idle lanes hash scratch
          xs[k] = run[k].on ? x + run[k].chain * kN : spare_[k];
          firsts[k] = run[k].on ? run[k].pos : 0;
        }
        sha256x8::chains8(mid_, adrs, xs, firsts, n);
      }
      for (uint32_t k = 0; k < width; ++k) {
        if (!run[k].on) continue;
        run[k].pos += n;
        if (run[k].pos == run[k].end) load(run[k]);
      }
    }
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
  static Engine pick_engine() noexcept {
    const dispatch::Limit limit = dispatch::limit();
    if (limit == dispatch::Limit::portable) return Engine::one;
    if (limit == dispatch::Limit::none && sha256x2::available()) return Engine::sha_ext;
    if (sha256x8::available()) return Engine::avx2;
    return Engine::one;
  }

  struct Lane {
    uint8_t block[64];
    uint32_t h[8];
  };

  // Pads a message of 64 + len bytes (the PK.seed block first) ending in this block.
  static void pad(uint8_t* block, size_t len) noexcept {
    block[len] = 0x80;
    std::memset(block + len + 1, 0, 56 - len - 1);
    const uint64_t bits = (64 + len) * 8;
    for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  }
  void compress() noexcept {
    std::memcpy(work_.h, seeded_.h, sizeof work_.h);
    SHA256_Transform(&work_, block_);
  }
  template <class Word>
  static void output(const Word* h, uint8_t* out) noexcept {
    for (size_t i = 0; i < kN / 4; ++i) put32(out + 4 * i, static_cast<uint32_t>(h[i]));
  }

  const Engine engine_;
  SHA256_CTX seeded_;
  SHA256_CTX work_;
  uint32_t mid_[8];
  uint8_t block_[64] = {};
  Lane lanes_[8] = {};
  uint8_t spare_[8][kN] = {};  // outputs of idle lanes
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

// The secret starts of the chains of key pair kp.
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

Adrs chain_address(const Adrs& base, uint32_t kp) noexcept {
  Adrs ch = base;
  ch.type_and_clear(kWotsHash);
  ch.keypair(kp);
  return ch;
}

void wots_compress(Hasher& hs, const Adrs& base, uint32_t kp, const uint8_t* tops, uint8_t out[16]) noexcept {
  Adrs pk = base;
  pk.type_and_clear(kWotsPk);
  pk.keypair(kp);
  hs.t(pk, tops, kLen * kN, out);
}

// `base` carries the layer and tree address.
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

void wots_sign(Hasher& hs, const Adrs& base, uint32_t kp, const uint8_t msg[16], uint8_t* sig) noexcept {
  static constexpr uint32_t kZero[kLen] = {};
  uint32_t digits[kLen];
  wots_digits(msg, digits);
  wots_secrets(hs, base, kp, sig);
  hs.chains(chain_address(base, kp), sig, kZero, digits, kLen);
}

void wots_pk_from_sig(Hasher& hs, const Adrs& base, uint32_t kp, const uint8_t* sig, const uint8_t msg[16],
                      uint8_t out[16]) noexcept {
  uint32_t digits[kLen], steps[kLen];
  wots_digits(msg, digits);
  for (uint32_t i = 0; i < kLen; ++i) steps[i] = kW - 1 - digits[i];
  uint8_t tops[kLen * kN];
  std::memcpy(tops, sig, sizeof tops);
  hs.chains(chain_address(base, kp), tops, digits, steps, kLen);
  wots_compress(hs, base, kp, tops, out);
}

constexpr uint32_t kChunk = 6;

// The nodes of one level (heights z, relative indices first, first + 1, ...)
// hashed pairwise up the tree until one is left, in place, a level at a time.
// Picks up the authentication path of leaf `target` on the way.
void reduce(Hasher& hs, const Adrs& node, uint8_t (*nodes)[kN], uint32_t count, uint32_t z, uint32_t first,
            uint32_t offset, uint32_t target, uint8_t* auth) noexcept {
  for (; count > 1; count /= 2, first /= 2, ++z) {
    if (auth != nullptr) {
      const uint32_t sibling = (target >> z) ^ 1;
      if (sibling >= first && sibling < first + count) std::memcpy(auth + z * kN, nodes[sibling - first], kN);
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
template <class Leaves>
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
    std::memcpy(tops[c], buf[0], kN);
  }
  reduce(hs, node, tops, chunks, chunk, 0, offset, target, auth);
  std::memcpy(root, tops[0], kN);
  secure_wipe(buf, sizeof buf);
}
static_assert(kTreeHeight - kChunk <= kForsHeight - kChunk && kForsHeight - kChunk <= kChunk);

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

void keygen_internal(const uint8_t sk_seed[16], const uint8_t sk_prf[16], const uint8_t pk_seed[16], uint8_t pk[32],
                     uint8_t sk[64]) noexcept {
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
