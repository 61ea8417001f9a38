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

#include "slhdsa_tree.hpp"

namespace corvane::slhdsa {
namespace {

static_assert(kN + kForsSigBytes + kLayers * kXmssSigBytes == kSignatureBytes);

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
