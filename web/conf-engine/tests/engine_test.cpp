/*
 * Tests the engine from its samplers up to its call interface. Samplers are checked in two ways:
 * against floating-point statistics, and against a second stream of the same seed that reads the
 * full bytes where the sampler may stop early. Coins are made through conf_call and compared
 * element by element, so that a test can tell which part of a coin an input reaches. The heap runs
 * natively over a fixed array, with a callback that raises its limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "conf_engine/balance.hpp"
#include "conf_engine/coin.hpp"
#include "conf_engine/encoding.hpp"
#include "conf_engine/engine.hpp"
#include "conf_engine/expand.hpp"
#include "conf_engine/mem.hpp"
#include "conf_engine/sample.hpp"
#include "conf_engine/u128.hpp"

using namespace corvane::conf;
using Bytes = std::vector<uint8_t>;

namespace {

// Copies the output into a vector of its own, so that results of several calls can be compared. A
// failed call gives an empty vector, which is why callers that care pass status.
Bytes call(int32_t method, const Bytes& in, int32_t* status = nullptr) {
  int32_t st = conf_call(method, in.data(), static_cast<int32_t>(in.size()));
  if (status) *status = st;
  if (st != 0) return {};
  return Bytes(conf_out_ptr(), conf_out_ptr() + conf_out_len());
}

// Builds the name's length in one byte, the name, the amount as eight bytes with the lowest first,
// and 32 seed bytes counting up from seed_byte. The length byte limits the name to 255 characters.
Bytes commit_input(const std::string& net, uint64_t amount, uint8_t seed_byte) {
  Bytes in(1 + net.size());
  in[0] = static_cast<uint8_t>(net.size());
  std::copy(net.begin(), net.end(), in.begin() + 1);
  for (int i = 0; i < 8; ++i) in.push_back(static_cast<uint8_t>(amount >> (8 * i)));
  for (int i = 0; i < 32; ++i) in.push_back(static_cast<uint8_t>(seed_byte + i));
  return in;
}

// Compares the 1024-byte element k; both vectors must hold at least (k + 1) * 1024 bytes.
bool element_equal(const Bytes& a, const Bytes& b, size_t k) {
  return std::equal(a.begin() + static_cast<long>(k * 1024), a.begin() + static_cast<long>((k + 1) * 1024),
                    b.begin() + static_cast<long>(k * 1024));
}

TEST(Expansion, DeterministicAndSeparatedByNetwork) {
  std::set<std::string> seeds;
  for (std::string net : {"mainnet", "testnet", "regtest"}) {
    uint8_t s1[32], s2[32];
    parameter_seed(reinterpret_cast<const uint8_t*>(net.data()), net.size(), s1);
    parameter_seed(reinterpret_cast<const uint8_t*>(net.data()), net.size(), s2);
    EXPECT_EQ(Bytes(s1, s1 + 32), Bytes(s2, s2 + 32));
    seeds.insert(std::string(s1, s1 + 32));
    Elem a, b, c;
    matrix_a_element(s1, 2, 3, a);
    matrix_a_element(s1, 2, 3, b);
    // Swapping the two indices must give another element, so an expansion that mixed them
    // symmetrically would fail here.
    matrix_a_element(s1, 3, 2, c);
    EXPECT_TRUE(elem_equal(a, b));
    EXPECT_FALSE(elem_equal(a, c));
    for (uint32_t x : a.c) EXPECT_LT(x, kQ);
  }
  EXPECT_EQ(seeds.size(), 3u);
}

TEST(Expansion, CoinKeysAreTernaryAndUnrelated) {
  uint8_t s1[32] = {}, s2[32] = {};
  s2[31] = 0x80;  // one bit apart
  std::vector<Elem> k1(kKeyElems), k2(kKeyElems);
  coin_key(s1, k1.data());
  coin_key(s2, k2.data());
  size_t counts[3] = {}, same = 0;
  for (size_t e = 0; e < kKeyElems; ++e)
    for (size_t i = 0; i < kN; ++i) {
      uint32_t c = k1[e].c[i];
      // Minus one is stored as kQ - 1.
      ASSERT_TRUE(c == 0 || c == 1 || c == kQ - 1);
      counts[c == 0 ? 0 : c == 1 ? 1 : 2]++;
      same += c == k2[e].c[i];
    }
  // 3,840 coefficients at 6/16, 5/16, 5/16; agreement by chance about 34%.
  EXPECT_NEAR(counts[0] / 3840.0, 6 / 16.0, 0.04);
  EXPECT_NEAR(counts[1] / 3840.0, 5 / 16.0, 0.04);
  // Two independent keys agree with the sum of the squared probabilities: (6/16)^2 + 2 (5/16)^2 =
  // 86/256. A much higher rate would mean that the flipped seed bit barely matters.
  EXPECT_NEAR(same / 3840.0, (36 + 25 + 25) / 256.0, 0.04);
}

TEST(Expansion, ChallengeShape) {
  for (uint8_t t = 0; t < 20; ++t) {
    uint8_t seed[32] = {t};
    Elem c, d;
    challenge(seed, c);
    challenge(seed, d);
    EXPECT_TRUE(elem_equal(c, d));
    size_t per_class[4] = {};
    for (size_t i = 0; i < kN; ++i) {
      if (c.c[i] == 0) continue;
      ASSERT_TRUE(c.c[i] == 1 || c.c[i] == kQ - 1);
      // Nonzero coefficients are counted by index modulo 4; 11 in each class make 44 in the whole
      // challenge.
      per_class[i % 4]++;
    }
    for (size_t n : per_class) EXPECT_EQ(n, 11u);
  }
}

TEST(Sampling, PowerOfTwoInFixedPoint) {
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 1},  {1, 2},        {1, 3},
                                                 {5, 7},  {999, 1000},   {3, 1},
                                                 {62, 1}, {12345, 6789}, {uint64_t{1} << 40, (uint64_t{1} << 40) + 1}};
  for (auto [num, den] : cases) {
    // The factor is 2^63, matching the 63 fraction bits of the result: 62/1 should give 2. The
    // ratio is compared, so small results are held to the same relative error as large ones.
    double want = std::exp2(-static_cast<double>(num) / static_cast<double>(den)) * 9223372036854775808.0;
    double got = static_cast<double>(exp2_neg_q63(num, den));
    EXPECT_NEAR(got / want, 1.0, 1e-14) << num << "/" << den;
  }
  EXPECT_EQ(exp2_neg_q63(63, 1), 0u);
  uint8_t seed[1] = {1};
  Stream s(seed, 1);
  int hits = 0;
  for (int i = 0; i < 20000; ++i) hits += bernoulli_exp2(1, 1, s);
  // The standard error of 20000 fair trials is about 0.0035, so the margin is more than five of
  // them.
  EXPECT_NEAR(hits / 20000.0, 0.5, 0.02);
}

TEST(Sampling, QuickTrialAgreesWithTheExactComparison) {
  // The trial settles most cases from a 16-bit estimate; every answer must be
  // the one of comparing the 63 random bits with the exact power of two.
  std::mt19937_64 r(11);
  uint8_t seed[1] = {4};
  // bernoulli_exp2 takes its eight bytes before it looks at the estimate, even when the
  // probability counts as zero. That keeps the two streams in step for the whole loop.
  Stream a(seed, 1), b(seed, 1);
  for (int i = 0; i < 200000; ++i) {
    // The low bit makes den odd. It is then never zero, and its product with 1 to 5 cannot wrap to
    // zero, which would make the remainder undefined.
    uint64_t den = (r() >> (r() % 40)) | 1, num = r() % (den * (1 + r() % 5));
    if (i % 7 == 0) num = den - 1 - r() % den;  // values near 2^-1, where the estimate band is widest
    bool quick = bernoulli_exp2(num, den, a);
    bool exact = (b.u64() >> 1) < exp2_neg_q63(num, den);
    ASSERT_EQ(quick, exact) << num << "/" << den;
  }
}

// The Gaussian sampler's draws read only the bytes that can change their
// answer; each answer must be the one of the full draw made of the same
// bytes, read from a second stream of the same seed.
TEST(Sampling, LazyDrawsAgreeWithTheFullDraws) {
  std::mt19937_64 r(5);
  int settled_late = 0;
  for (uint32_t i = 0; i < 100000; ++i) {
    uint8_t seed[4];
    store_u32(seed, i);
    // Fresh streams are needed for each case, because the lazy one may stop early and would drift
    // away from the full one.
    Stream lazy(seed, sizeof seed), full(seed, sizeof seed);
    // The trial's eight bytes and two more (b[8] is the byte after a trial
    // that took all eight); u's low 47 bits come from b[2..7].
    uint8_t b[10];
    full.read(b, sizeof b);
    // Puts the bytes together as the lazy trial does: b[0] fills bits 55 to 62, b[1] bits 47 to
    // 54, and the mask drops the one bit too many of the other six bytes.
    const uint64_t u = uint64_t{b[0]} << 55 | uint64_t{b[1]} << 47 | (load_u64(b + 2) & ((uint64_t{1} << 47) - 1));
    uint64_t den = (r() >> (r() % 40)) | 1, num = r() % (den * (1 + r() % 70));
    if (i % 3 == 0) {
      // A probability within a few units of the draw's top sixteen bits, so
      // that the last six bytes are needed.
      const double p = (static_cast<double>(u >> 47) + static_cast<double>(r() % 4) - 1.5) / 65536.0;
      den = uint64_t{1} << 40;
      // Inverts the power: with p = 1/2, num equals den. A p of zero or less has no logarithm, so
      // the exponent 70 stands in, past the cut at 63 where the trial answers false.
      num = p <= 0 ? den * 70 : static_cast<uint64_t>(-std::log2(p) * static_cast<double>(den));
    }
    const bool want = u < exp2_neg_q63(num, den);
    ASSERT_EQ(bernoulli_exp2_lazy(num, den, lazy), want) << num << "/" << den;
    // Where the trial stopped: after none of the bytes (a probability below
    // 2^-63), two or all eight.
    const uint8_t next = lazy.u8();
    EXPECT_TRUE(next == b[0] || next == b[2] || next == b[8]);
    // Counts a case only when b[8] differs from both other candidates, so equal byte values cannot
    // pass for a late stop.
    settled_late += next == b[8] && next != b[2] && next != b[0];
  }
  // Without this the test could pass while hardly reaching the path that needs all eight bytes.
  EXPECT_GT(settled_late, 1000);
  // With k = 1 the second word is never drawn; with the largest k it is needed in nearly every
  // draw.
  for (uint32_t k : {1u, 2u, 50u, 111u, 9596u, (1u << 24) - 1, 0xFFFFFFFFu}) {
    for (uint32_t i = 0; i < 20000; ++i) {
      uint8_t seed[8];
      store_u32(seed, i);
      store_u32(seed + 4, k);
      Stream lazy(seed, sizeof seed), full(seed, sizeof seed);
      uint8_t b[8];
      full.read(b, sizeof b);
      const uint64_t v = uint64_t{load_u32(b)} << 32 | load_u32(b + 4);
      ASSERT_EQ(uniform_below(k, lazy), mulhi64(v, k)) << k << " " << i;
    }
  }
}

TEST(Sampling, GaussianMatchesItsParameter) {
  uint8_t seed[32] = {9};
  Stream s(seed, 32);
  const uint32_t k = 50;
  // The sampler's weights are 2^(-z^2 / k^2), which is a Gaussian of this sigma, about 42.5 for k
  // = 50.
  const double sigma = k / std::sqrt(2 * std::log(2.0));
  double sum = 0, sq = 0;
  int zeros = 0, ones = 0;
  const int n = 40000;
  for (int i = 0; i < n; ++i) {
    int64_t z = gaussian(k, s);
    sum += static_cast<double>(z);
    sq += static_cast<double>(z) * static_cast<double>(z);
    // About 376 of the draws should be zero, and nearly as many one. Keeping both signs of zero
    // would double the first count and bring the ratio near 2.
    zeros += z == 0;
    ones += z == 1;
  }
  EXPECT_NEAR(sum / n, 0.0, 0.05 * sigma);
  EXPECT_NEAR(std::sqrt(sq / n) / sigma, 1.0, 0.03);
  // Zero is not counted twice (no minus zero): its weight matches its neighbours'.
  EXPECT_NEAR(static_cast<double>(zeros) / ones, std::exp(1 / (2 * sigma * sigma)), 0.25);
}

TEST(Shapes, RefusedAndAccepted) {
  // Lays out a shape as both counts, the sign byte and eight magnitude bytes, lowest first, 11
  // bytes in all.
  auto field = [](uint8_t in, uint8_t out, uint8_t sign, uint64_t mag) {
    Bytes f(kShapeBytes);
    f[0] = in, f[1] = out, f[2] = sign;
    for (int i = 0; i < 8; ++i) f[3 + i] = static_cast<uint8_t>(mag >> (8 * i));
    return f;
  };
  Shape s;
  EXPECT_TRUE(parse_shape(field(0, 2, 1, 10).data(), s));
  EXPECT_TRUE(s.negative);
  EXPECT_FALSE(parse_shape(field(0, 1, 0, 0).data(), s));
  // Setting the sign on a zero magnitude does not make the refused shape acceptable.
  EXPECT_FALSE(parse_shape(field(0, 1, 1, 0).data(), s));
  EXPECT_FALSE(parse_shape(field(9, 1, 0, 0).data(), s));
  // A sign byte of 7 is accepted and reads as not negative.
  EXPECT_TRUE(parse_shape(field(1, 0, 7, 1).data(), s));
  EXPECT_FALSE(s.negative);
  // Size grows by 480 w1 per output and with inputs only through the widths.
  Shape a{1, 1, false, 0}, b{1, 2, false, 0};
  ProofParams p = proof_params(1, 1, false);
  // One more output adds 15 packed elements of 32 w1 bytes. The plain difference works because
  // both shapes come to the same w1, 17 bits, and the same L.
  EXPECT_EQ(proof_size(b) - proof_size(a), 480 * p.w1);
  // With L = 1 there are 78 elements packed at w1 bits, 78 * 32 = 2496, and one at w2. The rest is
  // 15 full elements, another for L, a 32-byte seed and one byte: 16417.
  EXPECT_EQ(proof_size(a), p.w1 * 2496 + 32 * p.w2 + 1024 + 15393);
  EXPECT_EQ(p.L, 1u);
}

TEST(Engine, CoinsDifferPerNetworkAndSeedInEveryElement) {
  Bytes t = call(kCommitCoin, commit_input("testnet", 5, 1));
  Bytes r = call(kCommitCoin, commit_input("regtest", 5, 1));
  Bytes o = call(kCommitCoin, commit_input("testnet", 5, 2));
  ASSERT_EQ(t.size(), kCoinBytes);
  for (size_t k = 0; k < kCoinElems; ++k) {
    // Each element must differ, since one shared element would already link coins across networks
    // or seeds.
    EXPECT_FALSE(element_equal(t, r, k));
    EXPECT_FALSE(element_equal(t, o, k));
  }
  // The amount enters the message row only.
  Bytes z = call(kCommitCoin, commit_input("testnet", 0, 1));
  EXPECT_FALSE(element_equal(t, z, 0));
  for (size_t k = 1; k < kCoinElems; ++k) EXPECT_TRUE(element_equal(t, z, k));
}

TEST(Engine, ParameterCacheStaysCorrectPastItsSize) {
  Bytes first = call(kCommitCoin, commit_input("net-0", 9, 3));
  // Nine further names follow the first, whose coin must then come out the same whether its
  // parameters were kept or built again.
  for (int i = 1; i < 10; ++i) call(kCommitCoin, commit_input("net-" + std::to_string(i), 9, 3));
  EXPECT_EQ(call(kCommitCoin, commit_input("net-0", 9, 3)), first);
}

TEST(Engine, BadLengthsAreRefused) {
  Bytes in = commit_input("testnet", 5, 1);
  EXPECT_EQ(conf_call(kCommitCoin, in.data(), -1), kBadInput);
  EXPECT_EQ(conf_call(kCommitCoin, nullptr, 0), kBadInput);
  // Combining no shares is valid and still yields an output of one full share.
  EXPECT_EQ(conf_call(kCombineShares, nullptr, 0), kOk);
  EXPECT_EQ(conf_out_len(), static_cast<int32_t>(kShareBytes));
  // A request for zero bytes must give a pointer that conf_free can take back.
  uint8_t* p = conf_alloc(0);
  ASSERT_NE(p, nullptr);
  conf_free(p, 0);
}

// The wasm module's heap, exercised natively over an arena.
alignas(16) uint8_t g_arena[1 << 20];
uintptr_t g_arena_limit_max;
// Rounds the wanted end up to a multiple of 4096, as 5000 to 8192, and cuts it at the arena's end,
// which need not be such a multiple. A refusal leaves the limit as it was.
bool grow_arena(uintptr_t need, uintptr_t* limit) {
  if (need > g_arena_limit_max) return false;
  *limit = (need + 4095) & ~uintptr_t{4095};
  if (*limit > g_arena_limit_max) *limit = g_arena_limit_max;
  return true;
}

TEST(Heap, RandomUseKeepsBlocksApartAndCoalesces) {
  uintptr_t start = reinterpret_cast<uintptr_t>(g_arena);
  g_arena_limit_max = start + sizeof g_arena;
  Heap h;
  // Starting with 4096 bytes forces the heap to call grow_arena early on.
  h.init(start, start + 4096, grow_arena);
  std::mt19937 r(3);
  struct Live {
    uint8_t* p;
    size_t n;
    uint8_t tag;
  };
  std::vector<Live> live;
  for (int step = 0; step < 20000; ++step) {
    // Two steps in three allocate, so the live blocks pile up. At about 2 KB on average, some 500
    // of them fill the arena and bring out the null case.
    if (live.empty() || r() % 3 != 0) {
      size_t n = r() % 5 == 0 ? r() % 20000 : r() % 200;
      auto* p = static_cast<uint8_t*>(h.alloc(n));
      if (p == nullptr) continue;  // arena full
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
      uint8_t tag = static_cast<uint8_t>(r());
      std::fill(p, p + n, tag);
      live.push_back({p, n, tag});
    } else {
      size_t i = r() % live.size();
      Live l = live[i];
      // An overlap with another block would have overwritten some of these bytes with that block's
      // tag.
      for (size_t k = 0; k < l.n; ++k) ASSERT_EQ(l.p[k], l.tag);
      // The refused release must also leave the block intact, as the correct one right after has
      // to succeed.
      EXPECT_FALSE(h.release(l.p, l.n + 7));  // wrong length
      ASSERT_TRUE(h.release(l.p, l.n));
      EXPECT_FALSE(h.release(l.p, l.n));  // twice
      live.erase(live.begin() + static_cast<long>(i));
    }
  }
  for (const Live& l : live) ASSERT_TRUE(h.release(l.p, l.n));
  // With everything released, the free blocks must have merged and gone back to the top, leaving
  // none listed and the top at the start.
  EXPECT_EQ(h.free_blocks(), 0u);
  EXPECT_EQ(h.top(), start);
  // Even an empty heap cannot give out the whole arena as one block, and must say so with null.
  EXPECT_EQ(h.alloc(sizeof g_arena), nullptr);
}

}  // namespace
