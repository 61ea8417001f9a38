// The page's SLH-DSA-SHA2-128s key generation: the same trees as the native
// build (slhdsa_tree.hpp), hashed four at a time in the 32-bit lanes of wasm
// SIMD, or one at a time where the view has no SIMD. Only the public root of
// a key pair is computed here; the caller keeps every other part of the key.
// Freestanding: no libc, no imports, its memory its own.
#include <stddef.h>
#include <stdint.h>

#ifdef __wasm_simd128__
#include <wasm_simd128.h>
#endif

#include "../src/slhdsa_tree.hpp"

extern "C" {
// clang lowers copies and fills to these even with -nostdlib.
void* memcpy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  while (n--) *d++ = *s++;
  return dst;
}
void* memset(void* dst, int v, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  while (n--) *d++ = static_cast<uint8_t>(v);
  return dst;
}
}

namespace corvane::slhdsa {
namespace {

constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};
constexpr uint32_t kIv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

void compress1(uint32_t h[8], const uint8_t block[64]) noexcept {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = get32(block + 4 * i);
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
    const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
}

#ifdef __wasm_simd128__
using V = v128_t;
inline V splat(uint32_t x) { return wasm_i32x4_splat(static_cast<int32_t>(x)); }

}  // namespace
// 2^k at [k]. The optimizing tier of the view's engine compiles every vector
// shift, even by a constant, as a count moved over from a general register for
// each shift, which held the rounds to about half the speed of other engines;
// a multiply by 2^k is a single vector instruction there (Node's engine loses
// a little by it, but the page runs in the view). Neither const nor local to
// this file, so that the compiler cannot see the values and turn the
// multiplies back into shifts.
extern "C" uint32_t slh_pow2[32];
uint32_t slh_pow2[32] = {1u << 0,  1u << 1,  1u << 2,  1u << 3,  1u << 4,  1u << 5,  1u << 6,  1u << 7,
                         1u << 8,  1u << 9,  1u << 10, 1u << 11, 1u << 12, 1u << 13, 1u << 14, 1u << 15,
                         1u << 16, 1u << 17, 1u << 18, 1u << 19, 1u << 20, 1u << 21, 1u << 22, 1u << 23,
                         1u << 24, 1u << 25, 1u << 26, 1u << 27, 1u << 28, 1u << 29, 1u << 30, 1u << 31};
namespace {

// The left half of a rotation as a multiply (above); the right half stays a shift.
inline V vrotr(V x, int n) { return wasm_v128_or(wasm_u32x4_shr(x, n), wasm_i32x4_mul(x, splat(slh_pow2[32 - n]))); }

// The 64 rounds on four lanes, the message schedule kept as a ring of 16.
inline void rounds4(V s[8], V w[16]) noexcept {
  V a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], hh = s[7];
  for (int i = 0; i < 64; ++i) {
    V wi;
    if (i < 16) {
      wi = w[i];
    } else {
      const V w15 = w[(i - 15) & 15], w2 = w[(i - 2) & 15];
      const V s0 = wasm_v128_xor(wasm_v128_xor(vrotr(w15, 7), vrotr(w15, 18)), wasm_u32x4_shr(w15, 3));
      const V s1 = wasm_v128_xor(wasm_v128_xor(vrotr(w2, 17), vrotr(w2, 19)), wasm_u32x4_shr(w2, 10));
      wi = w[i & 15] = wasm_i32x4_add(wasm_i32x4_add(w[i & 15], s0), wasm_i32x4_add(w[(i - 7) & 15], s1));
    }
    const V S1 = wasm_v128_xor(wasm_v128_xor(vrotr(e, 6), vrotr(e, 11)), vrotr(e, 25));
    const V ch = wasm_v128_xor(wasm_v128_and(e, f), wasm_v128_andnot(g, e));
    const V t1 = wasm_i32x4_add(wasm_i32x4_add(hh, S1), wasm_i32x4_add(ch, wasm_i32x4_add(wi, splat(kK[i]))));
    const V S0 = wasm_v128_xor(wasm_v128_xor(vrotr(a, 2), vrotr(a, 13)), vrotr(a, 22));
    const V maj = wasm_v128_or(wasm_v128_and(a, b), wasm_v128_and(c, wasm_v128_or(a, b)));
    hh = g, g = f, f = e, e = wasm_i32x4_add(d, t1), d = c, c = b, b = a,
    a = wasm_i32x4_add(t1, wasm_i32x4_add(S0, maj));
  }
  s[0] = wasm_i32x4_add(s[0], a), s[1] = wasm_i32x4_add(s[1], b), s[2] = wasm_i32x4_add(s[2], c);
  s[3] = wasm_i32x4_add(s[3], d), s[4] = wasm_i32x4_add(s[4], e), s[5] = wasm_i32x4_add(s[5], f);
  s[6] = wasm_i32x4_add(s[6], g), s[7] = wasm_i32x4_add(s[7], hh);
}

inline V gather(const uint8_t* const p[4], int off) noexcept {
  return wasm_i32x4_make(static_cast<int32_t>(get32(p[0] + off)), static_cast<int32_t>(get32(p[1] + off)),
                         static_cast<int32_t>(get32(p[2] + off)), static_cast<int32_t>(get32(p[3] + off)));
}

inline void scatter(V v, uint8_t* const out[4], int off) noexcept {
  uint32_t lane[4];
  wasm_v128_store(lane, v);
  for (int l = 0; l < 4; ++l) put32(out[l] + off, lane[l]);
}

// The two functions that do nearly all the hashing are kept out of line:
// the view's engine then compiles each on its own, soon after its first calls,
// rather than the whole key generation at once from within its first run, and
// the code it makes of them is a little quicker too.
#define SLH_HOT __attribute__((noinline))

// Four compressions from one midstate; out[k] receives the first 16 bytes of lane k's digest.
SLH_HOT void compress4(const uint32_t mid[8], const uint8_t* const blocks[4], uint8_t* const out[4]) noexcept {
  V w[16], s[8];
  for (int i = 0; i < 16; ++i) w[i] = gather(blocks, 4 * i);
  for (int i = 0; i < 8; ++i) s[i] = splat(mid[i]);
  rounds4(s, w);
  for (int k = 0; k < 4; ++k) scatter(s[k], out, 4 * k);
}

// Four hash chains `steps` steps long, the 16-byte values kept in registers:
// a step hashes adrs (22 bytes, hash address from first[k] on) || x || padding.
SLH_HOT void chains4(const uint32_t mid[8], const uint8_t* const adrs[4], uint8_t* const x[4], const uint32_t first[4],
                     uint32_t steps) noexcept {
  V fixed[5];
  for (int i = 0; i < 5; ++i) fixed[i] = gather(adrs, 4 * i);  // bytes 0..19: all but the hash address's low half
  V j = wasm_i32x4_make(static_cast<int32_t>(first[0]), static_cast<int32_t>(first[1]), static_cast<int32_t>(first[2]),
                        static_cast<int32_t>(first[3]));
  V xs[4];
  for (int i = 0; i < 4; ++i) xs[i] = gather(x, 4 * i);
  const V one = splat(1), pad_tail = splat(0x8000), len = splat((64 + 22 + 16) * 8), zero = splat(0);
  for (uint32_t step = 0; step < steps; ++step) {
    // Hash addresses stay below 2^16 (at most 15 here), so bytes 18..19 are zero.
    V w[16] = {fixed[0],
               fixed[1],
               fixed[2],
               fixed[3],
               wasm_v128_and(fixed[4], splat(0xffff0000u)),
               wasm_v128_or(wasm_i32x4_shl(j, 16), wasm_u32x4_shr(xs[0], 16)),
               wasm_v128_or(wasm_i32x4_shl(xs[0], 16), wasm_u32x4_shr(xs[1], 16)),
               wasm_v128_or(wasm_i32x4_shl(xs[1], 16), wasm_u32x4_shr(xs[2], 16)),
               wasm_v128_or(wasm_i32x4_shl(xs[2], 16), wasm_u32x4_shr(xs[3], 16)),
               wasm_v128_or(wasm_i32x4_shl(xs[3], 16), pad_tail),
               zero,
               zero,
               zero,
               zero,
               zero,
               len};
    V s[8];
    for (int i = 0; i < 8; ++i) s[i] = splat(mid[i]);
    rounds4(s, w);
    for (int i = 0; i < 4; ++i) xs[i] = s[i];
    j = wasm_i32x4_add(j, one);
  }
  for (int i = 0; i < 4; ++i) scatter(xs[i], x, 4 * i);
}
constexpr uint32_t kWidth = 4;
#endif

// The tweakable hashes keyed by PK.seed, as the native hasher computes them:
// PK.seed's padded block is compressed once into a midstate, and F, H and PRF
// then take one hand-padded block each.
class LaneHasher {
 public:
  LaneHasher(const uint8_t pk_seed[16], const uint8_t sk_seed[16]) noexcept {
    uint8_t first[64] = {};
    __builtin_memcpy(first, pk_seed, kN);
    __builtin_memcpy(mid_, kIv, sizeof mid_);
    compress1(mid_, first);
    __builtin_memcpy(sk_seed_, sk_seed, kN);
  }
  ~LaneHasher() {
    secure_wipe(sk_seed_, sizeof sk_seed_);
    secure_wipe(blocks_, sizeof blocks_);
    secure_wipe(spare_, sizeof spare_);
  }
  LaneHasher(const LaneHasher&) = delete;
  LaneHasher& operator=(const LaneHasher&) = delete;

  void f(const Adrs& a, const uint8_t* in, size_t len, uint8_t out[16]) noexcept {
    uint8_t* b = blocks_[0];
    __builtin_memcpy(b, a.b, sizeof a.b);
    __builtin_memcpy(b + sizeof a.b, in, len);
    pad(b, sizeof a.b + len);
    head1(b, out);
  }

  void prf(const Adrs& a, uint8_t out[16]) noexcept { f(a, sk_seed_, kN, out); }

  void many(const Adrs* adrs, const uint8_t* in, size_t in_step, uint8_t* out, size_t out_step, size_t len,
            uint32_t count) noexcept {
    uint32_t i = 0;
#ifdef __wasm_simd128__
    for (; count - i >= 2; i += kWidth < count - i ? kWidth : count - i) {
      const uint32_t n = kWidth < count - i ? kWidth : count - i;
      // Every block is built before any output is written: a job's output
      // may overwrite the inputs of later jobs in the same group.
      const uint8_t* blocks[4];
      uint8_t* outs[4];
      for (uint32_t k = 0; k < kWidth; ++k) {
        if (k < n) {
          uint8_t* b = blocks_[k];
          __builtin_memcpy(b, adrs[i + k].b, sizeof adrs[i + k].b);
          __builtin_memcpy(b + sizeof adrs[i + k].b, in + (i + k) * in_step, len);
          pad(b, sizeof adrs[i + k].b + len);
        }
        blocks[k] = k < n ? blocks_[k] : blocks_[0];
        outs[k] = k < n ? out + (i + k) * out_step : spare_[k];
      }
      compress4(mid_, blocks, outs);
    }
#endif
    for (; i < count; ++i) f(adrs[i], in + i * in_step, len, out + i * out_step);
  }

  void prfs(const Adrs* adrs, uint8_t* out, uint32_t count) noexcept { many(adrs, sk_seed_, 0, out, kN, kN, count); }

  // The WOTS+ chains of one key pair, as the native hasher runs them: each
  // lane takes the next unfinished chain as soon as its own ends, and the
  // lanes run together for as many steps as the shortest has left.
  void chains(const Adrs& a, uint8_t* x, const uint32_t* start, const uint32_t* steps, uint32_t count) noexcept {
#ifdef __wasm_simd128__
    struct Run {
      Adrs adrs;
      uint32_t chain, pos, end;
      bool on;
    } run[4];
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
    for (auto& r : run) load(r);
    for (;;) {
      uint32_t active = 0, n = kW;
      for (const auto& r : run)
        if (r.on) ++active, n = n < r.end - r.pos ? n : r.end - r.pos;
      if (active == 0) break;
      const uint8_t* adrs[4];
      uint8_t* xs[4];
      uint32_t firsts[4];
      for (uint32_t k = 0; k < 4; ++k) {
        adrs[k] = run[k].on ? run[k].adrs.b : a.b;  // idle lanes hash scratch
        xs[k] = run[k].on ? x + run[k].chain * kN : spare_[k];
        firsts[k] = run[k].on ? run[k].pos : 0;
      }
      chains4(mid_, adrs, xs, firsts, n);
      for (auto& r : run) {
        if (!r.on) continue;
        r.pos += n;
        if (r.pos == r.end) load(r);
      }
    }
#else
    Adrs c = a;
    for (uint32_t i = 0; i < count; ++i) {
      c.chain(i);
      for (uint32_t j = start[i]; j < start[i] + steps[i]; ++j) {
        c.index(j);
        f(c, x + i * kN, kN, x + i * kN);
      }
    }
#endif
  }

  // T_l: SHA-256 over PK.seed's block (the midstate), the address and `len` bytes.
  void t(const Adrs& a, const uint8_t* in, size_t len, uint8_t out[16]) noexcept {
    uint32_t h[8];
    __builtin_memcpy(h, mid_, sizeof h);
    uint8_t block[64];
    size_t fill = 0;
    auto put = [&](const uint8_t* p, size_t n) {
      while (n > 0) {
        const size_t take = 64 - fill < n ? 64 - fill : n;
        __builtin_memcpy(block + fill, p, take);
        fill += take, p += take, n -= take;
        if (fill == 64) compress1(h, block), fill = 0;
      }
    };
    put(a.b, sizeof a.b);
    put(in, len);
    const uint64_t bits = (64 + sizeof a.b + len) * 8;
    block[fill++] = 0x80;
    if (fill > 56) {
      __builtin_memset(block + fill, 0, 64 - fill);
      compress1(h, block);
      fill = 0;
    }
    __builtin_memset(block + fill, 0, 56 - fill);
    for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    compress1(h, block);
    for (size_t i = 0; i < kN / 4; ++i) put32(out + 4 * i, h[i]);
    secure_wipe(block, sizeof block);
    secure_wipe(h, sizeof h);
  }

 private:
  static void pad(uint8_t* block, size_t len) noexcept {
    block[len] = 0x80;
    __builtin_memset(block + len + 1, 0, 56 - len - 1);
    const uint64_t bits = (64 + len) * 8;
    for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  }
  void head1(const uint8_t* block, uint8_t out[16]) noexcept {
    uint32_t h[8];
    __builtin_memcpy(h, mid_, sizeof h);
    compress1(h, block);
    for (size_t i = 0; i < kN / 4; ++i) put32(out + 4 * i, h[i]);
  }
  uint32_t mid_[8];
  uint8_t blocks_[4][64] = {};
  uint8_t spare_[4][kN] = {};
  uint8_t sk_seed_[16] = {};
};

// PK.seed, SK.seed in; PK.root out over the first 16 bytes.
alignas(16) uint8_t io[32];

}  // namespace
}  // namespace corvane::slhdsa

extern "C" {
__attribute__((export_name("slh_io"))) uint8_t* slh_io() { return corvane::slhdsa::io; }

// The root of the top XMSS tree of the key pair whose PK.seed and SK.seed
// stand in slh_io(); the root replaces them there. SK.seed is wiped.
__attribute__((export_name("slh_root"))) void slh_root() {
  using namespace corvane::slhdsa;
  uint8_t root[kN];
  {
    LaneHasher hs(io, io + kN);
    xmss_root(hs, kLayers - 1, 0, 0, nullptr, root);
  }
  corvane::secure_wipe(io, sizeof io);
  __builtin_memcpy(io, root, kN);
  corvane::secure_wipe(root, sizeof root);
}
}
