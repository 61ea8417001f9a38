// Balance proofs through conf_call and through the witness-level prover,
// which lets a test cheat in the ways a forger would.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "conf_engine/balance.hpp"
#include "conf_engine/coin.hpp"
#include "conf_engine/encoding.hpp"
#include "conf_engine/engine.hpp"
#include "conf_engine/expand.hpp"
#include "conf_engine/mem.hpp"
#include "conf_engine/proof.hpp"
#include "conf_engine/sample.hpp"
#include "core/codec.hpp"
#include "core/keccak.hpp"

using namespace corvane::conf;
using Bytes = std::vector<uint8_t>;

namespace {

struct Case {
  std::string net = "testnet";
  std::vector<uint64_t> in, out;
  bool negative = false;
  uint64_t delta = 0;
  uint8_t statement = 7;
  uint8_t rng = 1;
};

Bytes seed_of(size_t k, uint8_t salt = 0) {
  Bytes s(32);
  for (size_t i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(k * 31 + i + salt * 101);
  return s;
}

void put_u64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes head(const Case& c) {
  Bytes b{static_cast<uint8_t>(c.net.size())};
  for (char ch : c.net) b.push_back(static_cast<uint8_t>(ch));
  for (int i = 0; i < 32; ++i) b.push_back(static_cast<uint8_t>(c.statement + i));
  b.push_back(static_cast<uint8_t>(c.in.size()));
  b.push_back(static_cast<uint8_t>(c.out.size()));
  b.push_back(c.negative ? 1 : 0);
  put_u64(b, c.delta);
  return b;
}

Bytes call(int32_t method, const Bytes& in, int32_t* status = nullptr) {
  int32_t st = conf_call(method, in.data(), static_cast<int32_t>(in.size()));
  if (status) *status = st;
  if (st != 0) return {};
  return Bytes(conf_out_ptr(), conf_out_ptr() + conf_out_len());
}

Bytes prove_input(const Case& c) {
  Bytes b = head(c);
  size_t k = 0;
  for (uint64_t a : c.in) {
    put_u64(b, a);
    Bytes s = seed_of(k++);
    b.insert(b.end(), s.begin(), s.end());
  }
  for (uint64_t a : c.out) {
    put_u64(b, a);
    Bytes s = seed_of(k++);
    b.insert(b.end(), s.begin(), s.end());
  }
  for (int i = 0; i < 32; ++i) b.push_back(static_cast<uint8_t>(c.rng * 13 + i));
  return b;
}

Bytes coin_of(const std::string& net, uint64_t amount, const Bytes& seed) {
  Bytes b{static_cast<uint8_t>(net.size())};
  b.insert(b.end(), net.begin(), net.end());
  put_u64(b, amount);
  b.insert(b.end(), seed.begin(), seed.end());
  return call(kCommitCoin, b);
}

Bytes coins_of(const Case& c) {
  Bytes all;
  size_t k = 0;
  for (uint64_t a : c.in) {
    Bytes coin = coin_of(c.net, a, seed_of(k++));
    all.insert(all.end(), coin.begin(), coin.end());
  }
  for (uint64_t a : c.out) {
    Bytes coin = coin_of(c.net, a, seed_of(k++));
    all.insert(all.end(), coin.begin(), coin.end());
  }
  return all;
}

bool verifies(const Case& c, const Bytes& coins, const Bytes& proof) {
  Bytes b = head(c);
  b.insert(b.end(), coins.begin(), coins.end());
  b.insert(b.end(), proof.begin(), proof.end());
  int32_t st;
  Bytes r = call(kVerifyBalance, b, &st);
  EXPECT_EQ(st, kOk);
  EXPECT_EQ(r.size(), 1u);
  return r.size() == 1 && r[0] == 1;
}

uint32_t size_of(const Case& c) {
  Bytes h = head(c);
  Bytes shape(h.end() - 11, h.end());
  Bytes r = call(kProofSize, shape);
  return r.size() == 4 ? load_u32(r.data()) : 0;
}

Bytes prove(const Case& c, int32_t* status = nullptr) { return call(kProveBalance, prove_input(c), status); }

constexpr uint64_t kMax = ~uint64_t{0};

TEST(BalanceProof, CompleteForEveryShapeClass) {
  std::mt19937_64 r(5);
  std::vector<Case> cases = {
      {"testnet", {5}, {5}},
      {"testnet", {0}, {0}},
      {"testnet", {kMax}, {kMax}},
      {"testnet", {kMax, 0}, {1, kMax - 1}},
      {"testnet", {}, {4, 6}, true, 10},  // shielding
      {"testnet", {}, {kMax}, true, kMax},
      {"testnet", {9}, {}, false, 9},  // unshielding
      {"testnet", {kMax}, {kMax - 1}, false, 1},
      {"testnet", {1, 1, 1}, {3}, false, 0},
      {"testnet", {100}, {30, 30, 30}, false, 10},
      {"testnet", {1}, {1, 2}, true, 2},
      {"regtest", {7, 8}, {15}},
  };
  // Random amounts, 8 in and 8 out.
  Case big{"testnet", {}, {}};
  uint64_t total = 0;
  for (int i = 0; i < 8; ++i) {
    big.in.push_back(r() >> 4);
    total += big.in.back();
  }
  for (int i = 0; i < 7; ++i) {
    big.out.push_back(total / 9);
  }
  big.out.push_back(total - 7 * (total / 9));
  cases.push_back(big);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in.size()) + " in, " + std::to_string(c.out.size()) + " out, delta " +
                 (c.negative ? "-" : "+") + std::to_string(c.delta));
    int32_t st;
    Bytes proof = prove(c, &st);
    ASSERT_EQ(st, kOk);
    EXPECT_EQ(proof.size(), size_of(c));
    EXPECT_TRUE(verifies(c, coins_of(c), proof));
  }
}

TEST(BalanceProof, SameRngSameProof) {
  Case c{"testnet", {3, 4}, {7}};
  Bytes a = prove(c), b = prove(c);
  EXPECT_EQ(a, b);
  c.rng = 2;
  EXPECT_NE(prove(c), a);
}

TEST(BalanceProof, StatusCodesAndEdgeCases) {
  int32_t st;
  prove(Case{"testnet", {5}, {3}}, &st);
  EXPECT_EQ(st, kProvingFailed);
  Case with_delta{"testnet", {5}, {3}, false, 2};
  Bytes p = prove(with_delta, &st);
  EXPECT_EQ(st, kOk);
  EXPECT_TRUE(verifies(with_delta, coins_of(with_delta), p));
  prove(Case{"testnet", {}, {2}, true, 1}, &st);  // shielding that does not balance
  EXPECT_EQ(st, kProvingFailed);
  prove(Case{"testnet", {1 << 20}, {}, false, 1}, &st);
  EXPECT_EQ(st, kProvingFailed);
  // (0, 1, 0) is refused by every method that reads a shape.
  Case refused{"testnet", {}, {0}};
  prove(refused, &st);
  EXPECT_EQ(st, kBadInput);
  call(kVerifyBalance, head(refused), &st);
  EXPECT_EQ(st, kBadInput);
  EXPECT_EQ(size_of(refused), 0u);
  // Lists shorter than the shape names; then a missing rng.
  Bytes in = prove_input(Case{"testnet", {5}, {5}});
  call(kProveBalance, Bytes(in.begin(), in.end() - 32 - 41), &st);
  EXPECT_EQ(st, kProvingFailed);
  call(kProveBalance, Bytes(in.begin(), in.end() - 1), &st);
  EXPECT_EQ(st, kBadInput);
  // Verify: a coin holding q gives -5; a short coin list -2; no proof the byte 0.
  Case c{"testnet", {5}, {5}};
  Bytes coins = coins_of(c);
  Bytes bad = head(c);
  Bytes qcoin = coins;
  store_u32(qcoin.data() + kCoinBytes, kQ);
  bad.insert(bad.end(), qcoin.begin(), qcoin.end());
  call(kVerifyBalance, bad, &st);
  EXPECT_EQ(st, kElementDecoding);
  Bytes shortc = head(c);
  shortc.insert(shortc.end(), coins.begin(), coins.end() - 1);
  call(kVerifyBalance, shortc, &st);
  EXPECT_EQ(st, kBadInput);
  EXPECT_FALSE(verifies(c, coins, {}));
}

// A proof answers only for its own statement, network, coins and delta.
TEST(BalanceProof, BoundToStatementNetworkCoinsAndDelta) {
  Case c{"testnet", {10}, {4, 5}, false, 1};
  Bytes proof = prove(c), coins = coins_of(c);
  ASSERT_TRUE(verifies(c, coins, proof));
  Case other = c;
  other.statement = 8;
  EXPECT_FALSE(verifies(other, coins, proof));
  other = c;
  other.net = "regtest";
  EXPECT_FALSE(verifies(other, coins_of(other), proof));
  other = c;
  other.delta = 2;
  EXPECT_FALSE(verifies(other, coins, proof));
  other = c;
  other.negative = true;
  EXPECT_FALSE(verifies(other, coins, proof));
  // The same amounts under another output seed, and the outputs swapped.
  Bytes reseeded = coins;
  Bytes fresh = coin_of("testnet", 5, seed_of(9, 1));
  std::copy(fresh.begin(), fresh.end(), reseeded.begin() + 2 * kCoinBytes);
  EXPECT_FALSE(verifies(c, reseeded, proof));
  Bytes swapped = coins;
  std::swap_ranges(swapped.begin() + kCoinBytes, swapped.begin() + 2 * kCoinBytes, swapped.begin() + 2 * kCoinBytes);
  Case swapped_case = c;
  swapped_case.out = {5, 4};
  EXPECT_FALSE(verifies(swapped_case, swapped, proof));
}

struct FieldPos {
  const char* name;
  size_t offset;
  bool packed;
  unsigned w;
  uint32_t s;
};

TEST(BalanceProof, TamperedProofsFail) {
  Case c{"testnet", {6, 1}, {7}};
  Bytes proof = prove(c), coins = coins_of(c);
  ASSERT_TRUE(verifies(c, coins, proof));
  ProofParams p = proof_params(2, 1, false);
  size_t L = p.L;
  size_t t1 = 1, t2 = t1 + 6 * 1024, t3 = t2 + L * 1024, t4 = t3 + 1024, seed = t4 + 8 * 1024, zo = seed + 32;
  size_t za = zo + 15 * 32 * p.w1, zb = za + 15 * 32 * p.w1, zc = zb + (15 + L) * 32 * p.w1,
         zd = zc + (15 + L) * 32 * p.w1, ze = zd + 16 * 32 * p.w1;
  ASSERT_EQ(ze + L * 32 * p.w2, proof.size());
  const FieldPos fields[] = {
      {"T1", t1, false, 0, 0},
      {"T2", t2, false, 0, 0},
      {"T3", t3, false, 0, 0},
      {"T4 binding", t4, false, 0, 0},
      {"T4 e1", t4 + 6 * 1024, false, 0, 0},
      {"T4 h", t4 + 7 * 1024, false, 0, 0},
      {"Z_out", zo, true, p.w1, p.s1},
      {"Z_a", za, true, p.w1, p.s1},
      {"Z_b", zb, true, p.w1, p.s1},
      {"Z_b tail", zb + 15 * 32 * p.w1, true, p.w1, p.s1},
      {"Z_c", zc, true, p.w1, p.s1},
      {"Z_d", zd, true, p.w1, p.s1},
      {"Z_e", ze, true, p.w2, p.s2},
  };
  for (const FieldPos& f : fields) {
    SCOPED_TRACE(f.name);
    Bytes t = proof;
    Elem e;
    if (f.packed) {
      ASSERT_TRUE(unpack_elem(t.data() + f.offset, f.s, f.w, e));
      e.c[9] = e.c[9] == 0 ? 1 : 0;  // one coefficient moved by one step, still in range
      ASSERT_TRUE(pack_elem(e, f.s, f.w, t.data() + f.offset));
    } else {
      ASSERT_TRUE(decode_elem(t.data() + f.offset, e));
      e.c[9] = (e.c[9] + 1) % kQ;
      encode_elem(e, t.data() + f.offset);
    }
    ASSERT_NE(t, proof);
    EXPECT_FALSE(verifies(c, coins, t));
  }
  Bytes t = proof;
  t[seed + 5] ^= 1;
  EXPECT_FALSE(verifies(c, coins, t));
  t = proof;
  t[0] = 2;
  EXPECT_FALSE(verifies(c, coins, t));
  t = proof;
  t.pop_back();
  EXPECT_FALSE(verifies(c, coins, t));
  t = proof;
  t.push_back(0);
  EXPECT_FALSE(verifies(c, coins, t));
  // A packed value above 2s does not decode.
  t = proof;
  t[ze] = 0xFF;
  t[ze + 1] = 0xFF;
  EXPECT_FALSE(verifies(c, coins, t));
}

// The witness-level prover: coins and keys from amounts or from any message.
struct Forgery {
  std::string net = "testnet";
  Shape shape;
  std::vector<Elem> coins, out_keys, rho;
  uint32_t carries[4][64] = {};

  explicit Forgery(Shape s) : shape(s), rho(kKeyElems) {
    for (Elem& e : rho) elem_zero(e);
  }
  // A coin of the amount with slot message digits[j] added on top of its bits.
  void add_coin(bool input, uint64_t amount, size_t k, const std::vector<std::pair<size_t, uint32_t>>& extra = {}) {
    uint8_t ps[32];
    parameter_seed(reinterpret_cast<const uint8_t*>(net.data()), net.size(), ps);
    std::vector<Elem> key(kKeyElems), coin(kCoinElems);
    Bytes seed = seed_of(k);
    coin_key(seed.data(), key.data());
    commit_with_key(coin_matrix(ps), amount, key.data(), coin.data());
    Elem m;
    elem_zero(m);
    for (auto [slot, v] : extra) m.c[4 * slot] = v;
    intt(m);
    elem_add(coin[0], coin[0], m);
    coins.insert(coins.end(), coin.begin(), coin.end());
    for (size_t j = 0; j < kKeyElems; ++j) {
      if (input) {
        elem_add(rho[j], rho[j], key[j]);
      } else {
        elem_sub(rho[j], rho[j], key[j]);
        out_keys.push_back(key[j]);
      }
    }
  }
  // Carries of the digit sums as they are (balanced or not), offset and
  // written into digit 0 whole when they do not fit in bits.
  void carries_from(const std::vector<std::vector<int64_t>>& in_digits,
                    const std::vector<std::vector<int64_t>>& out_digits, unsigned L, int64_t off, bool whole) {
    int64_t carry = 0;
    for (size_t j = 0; j < 64; ++j) {
      if (j > 0) {
        int64_t v = carry + off;
        if (whole) {
          carries[0][j] = static_cast<uint32_t>(((v % int64_t{kQ}) + kQ) % kQ);
        } else {
          for (unsigned d = 0; d < L; ++d) carries[d][j] = static_cast<uint32_t>((v >> d) & 1);
        }
      }
      int64_t sum = carry;
      for (auto& d : in_digits) sum += d[j];
      for (auto& d : out_digits) sum -= d[j];
      carry = sum >> 1;
    }
  }
  Bytes prove() {
    uint8_t ps[32], st[32], rng[32] = {3};
    parameter_seed(reinterpret_cast<const uint8_t*>(net.data()), net.size(), ps);
    for (int i = 0; i < 32; ++i) st[i] = static_cast<uint8_t>(7 + i);
    Bytes field{static_cast<uint8_t>(net.size())};
    field.insert(field.end(), net.begin(), net.end());
    ProofContext ctx{field.data(), field.size(), ps, st};
    ProofBytes out;
    int32_t status = prove_witness(ctx, shape, coins.data(), out_keys.data(), rho.data(), carries, rng, out);
    EXPECT_EQ(status, kOk);
    if (status != kOk) return {};
    Bytes r(out.data, out.data + out.len);
    mem_free(out.data, out.len);
    return r;
  }
  bool verifies(const Bytes& proof) {
    Case c;
    c.net = net;
    c.in.resize(shape.n_in);
    c.out.resize(shape.n_out);
    c.negative = shape.negative;
    c.delta = shape.magnitude;
    Bytes enc(coins.size() * 1024);
    encode_elems(coins.data(), coins.size(), enc.data());
    return ::verifies(c, enc, proof);
  }
};

std::vector<int64_t> bits(uint64_t a) {
  std::vector<int64_t> d(64);
  for (size_t j = 0; j < 64; ++j) d[j] = static_cast<int64_t>((a >> j) & 1);
  return d;
}

TEST(BalanceProof, HonestWitnessProverAgrees) {
  // The witness-level prover with honest inputs verifies: the cheats below
  // fail for what they change, not for how they are made.
  Forgery f(Shape{1, 2, false, 0});
  f.add_coin(true, 9, 0);
  f.add_coin(false, 4, 1);
  f.add_coin(false, 5, 2);
  ASSERT_TRUE(balance_carries(f.shape, std::vector<uint64_t>{9}.data(), std::vector<uint64_t>{4, 5}.data(), f.carries));
  EXPECT_TRUE(f.verifies(f.prove()));
}

TEST(BalanceProof, ForgedProofsFail) {
  {
    SCOPED_TRACE("amounts that do not balance: 5 in, 3 out");
    Forgery f(Shape{1, 1, false, 0});
    f.add_coin(true, 5, 0);
    f.add_coin(false, 3, 1);
    f.carries_from({bits(5)}, {bits(3)}, 1, 0, false);
    EXPECT_FALSE(f.verifies(f.prove()));
  }
  {
    SCOPED_TRACE("more out than in: 3 in, 5 out");
    Forgery f(Shape{1, 1, false, 0});
    f.add_coin(true, 3, 0);
    f.add_coin(false, 5, 1);
    f.carries_from({bits(3)}, {bits(5)}, 1, 0, false);
    EXPECT_FALSE(f.verifies(f.prove()));
  }
  {
    SCOPED_TRACE("an output digit of 2 that balances");
    // 2 in; outputs 0 with digit 2 at position 0, and 0: the digit sums balance.
    Forgery f(Shape{1, 2, false, 0});
    f.add_coin(true, 2, 0);
    f.add_coin(false, 0, 1, {{0, 2}});
    f.add_coin(false, 0, 2);
    std::vector<int64_t> two(64, 0);
    two[0] = 2;
    f.carries_from({bits(2)}, {two, bits(0)}, 1, 1, false);
    EXPECT_FALSE(f.verifies(f.prove()));
  }
  {
    SCOPED_TRACE("a digit of 2 at the top: an output of 2^64 - 1 + 2^63 from 2^64 - 1");
    Forgery f(Shape{2, 1, false, 0});
    f.add_coin(true, kMax, 0);
    f.add_coin(true, uint64_t{1} << 63, 1);
    f.add_coin(false, kMax, 2, {{63, 2}});  // digit 63 is 3
    std::vector<int64_t> out = bits(kMax);
    out[63] = 3;
    f.carries_from({bits(kMax), bits(uint64_t{1} << 63)}, {out}, 1, 0, false);
    EXPECT_FALSE(f.verifies(f.prove()));
  }
  {
    SCOPED_TRACE("carries out of range: two inputs of 2^63 and an output of 0");
    // Wraps at 2^64: the carries must run from -2 up to -2^63, far outside L bits.
    Forgery f(Shape{2, 1, false, 0});
    f.add_coin(true, uint64_t{1} << 63, 0);
    f.add_coin(true, uint64_t{1} << 63, 1);
    f.add_coin(false, 0, 2);
    // Backwards from c_64 = 0: c_63 = -2, c_62 = -4, ...
    // c_1 = -2^63 does not fit; it stays 0 and the chain breaks there.
    for (size_t j = 2; j < 64; ++j) {
      int64_t cj = -(int64_t{1} << (64 - j));
      f.carries[0][j] = static_cast<uint32_t>(((cj % int64_t{kQ}) + kQ) % kQ);
    }
    EXPECT_FALSE(f.verifies(f.prove()));
  }
  {
    SCOPED_TRACE("a carry digit of 2");
    // 1,1,1,1 in and 4 out needs carries 2 and 1 (L = 2 holds them); claim
    // carry 2 as a single digit of 2 with L bits read as 2 + 2*0.
    Forgery f(Shape{4, 1, false, 0});
    for (size_t k = 0; k < 4; ++k) f.add_coin(true, 1, k);
    f.add_coin(false, 4, 4);
    f.carries_from({bits(1), bits(1), bits(1), bits(1)}, {bits(4)}, 2, 0, false);
    ASSERT_EQ(f.carries[1][1], 1u);
    f.carries[1][1] = 0;
    f.carries[0][1] = 2;  // the same carry, 2, as a non-binary digit
    EXPECT_FALSE(f.verifies(f.prove()));
  }
}

TEST(BalanceProof, ResponsesFollowTheTargetGaussian) {
  // Accepted responses (and the masks behind them) are D_sigma1 whatever the
  // secrets: mean, variance and the 3-sigma tail of every s1-packed
  // coefficient of a few proofs.
  ProofParams p = proof_params(2, 2, false);
  const double sigma = p.k1 / std::sqrt(2 * std::log(2.0));
  double sum = 0, sq = 0;
  size_t n = 0, tail = 0;
  for (uint8_t rng = 1; rng <= 3; ++rng) {
    Case c{"testnet", {kMax, 12345}, {kMax - 5, 12350}};
    c.rng = rng;
    Bytes proof = prove(c);
    ASSERT_EQ(proof.size(), size_of(c));
    size_t at = 1 + 15 * 1024 + p.L * 1024 + 32;
    size_t elems = 2 * 15 + 15 + 2 * (15 + p.L) + 16;
    for (size_t k = 0; k < elems; ++k, at += 32 * p.w1) {
      Elem e;
      ASSERT_TRUE(unpack_elem(proof.data() + at, p.s1, p.w1, e));
      for (uint32_t x : e.c) {
        double v = x > kQ / 2 ? static_cast<double>(x) - kQ : x;
        sum += v;
        sq += v * v;
        tail += std::fabs(v) > 3 * sigma;
        ++n;
      }
    }
  }
  double mean = sum / static_cast<double>(n), var = sq / static_cast<double>(n);
  EXPECT_NEAR(mean / sigma, 0.0, 0.02);
  EXPECT_NEAR(std::sqrt(var) / sigma, 1.0, 0.01);
  EXPECT_NEAR(static_cast<double>(tail) / static_cast<double>(n), 0.0027, 0.0008);
  // The masks themselves at the proof's scales.
  for (uint32_t k : {p.k1, p.k2}) {
    uint8_t seed[32] = {static_cast<uint8_t>(k)};
    Stream s(seed, 32);
    double sg = k / std::sqrt(2 * std::log(2.0)), m = 0, v = 0;
    size_t t = 0, cnt = 60000;
    for (size_t i = 0; i < cnt; ++i) {
      double z = static_cast<double>(gaussian(k, s));
      m += z;
      v += z * z;
      t += std::fabs(z) > 3 * sg;
    }
    EXPECT_NEAR(m / static_cast<double>(cnt) / sg, 0.0, 0.02);
    EXPECT_NEAR(std::sqrt(v / static_cast<double>(cnt)) / sg, 1.0, 0.015);
    EXPECT_NEAR(static_cast<double>(t) / static_cast<double>(cnt), 0.0027, 0.0009);
  }
}

// Digests of proofs the wasm module must reproduce byte for byte (the web
// test reads the same file).
TEST(BalanceProof, FixedProofDigests) {
  std::string path = std::string(CORVANE_ROOT) + "/web/conf-engine/test/proof-digests.json";
  std::vector<Case> cases = {{"testnet", {5}, {5}}, {"regtest", {}, {4, 6}, true, 10}, {"testnet", {3, 9}, {2, 2, 8}}};
  std::string json = "[\n";
  for (size_t i = 0; i < cases.size(); ++i) {
    Bytes in = prove_input(cases[i]);
    Bytes proof = call(kProveBalance, in);
    uint8_t d[32];
    corvane::keccak::sha3_256(proof.data(), proof.size(), d);
    json += std::string("  {\"input\": \"") + corvane::to_hex(in) + "\", \"len\": " + std::to_string(proof.size()) +
            ", \"sha3\": \"" + corvane::to_hex(Bytes(d, d + 32)) + "\"}" + (i + 1 < cases.size() ? ",\n" : "\n");
  }
  json += "]\n";
  if (std::getenv("CONF_WRITE_PROOF_DIGESTS") != nullptr) std::ofstream(path) << json;
  std::ifstream f(path);
  std::string have((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(have, json);
}

}  // namespace

namespace {

// The rejection step on a secret that is large next to the mask's scale, so
// that a bias shows in a short run: accepted responses must have mean 0
// along the secret's direction (and be accepted at the rate 1/M). Without
// the 1/M factor they lean toward the secret by about |v| / 2.
TEST(RejectionStep, AcceptedResponsesDoNotLeanTowardTheSecret) {
  constexpr uint32_t k = 57;  // sigma = k / sqrt(2 ln 2), about 48
  constexpr size_t n = 64;
  int64_t v[n];
  uint64_t vv = 0;
  for (size_t i = 0; i < n; ++i) {
    v[i] = (i * 7 + 3) % 5 < 2 ? -1 : 1;
    vv += static_cast<uint64_t>(v[i] * v[i]);
  }
  const double norm = std::sqrt(static_cast<double>(vv));
  const uint64_t log_m = two_sided_log_m(vv, k);
  const double m = std::exp2(static_cast<double>(log_m) / (double{k} * k));
  uint8_t seed[32] = {0x4d};
  Stream s(seed, sizeof seed);
  constexpr size_t trials = 100'000;
  size_t accepted = 0;
  double along = 0;
  for (size_t t = 0; t < trials; ++t) {
    int64_t zv = 0;
    for (size_t i = 0; i < n; ++i) zv += (gaussian(k, s) + v[i]) * v[i];
    if (!accept_response(zv, vv, log_m, k, s)) continue;
    ++accepted;
    along += static_cast<double>(zv) / norm;
  }
  ASSERT_GT(accepted, 1000u);
  const double mean = along / static_cast<double>(accepted);
  // The standard error is about 0.5; a lost 1/M moves the mean to about 4.
  EXPECT_LT(std::fabs(mean), norm / 4) << "mean along the secret " << mean;
  EXPECT_NEAR(static_cast<double>(accepted) / trials * m, 1.0, 0.1);
}

// Masks recovered from proofs of the same coins under one rng and different
// statements: with a stream of the rng alone, two proofs that are accepted
// at the same attempt share their masks, and two responses then give away
// the output's coin key.
TEST(BalanceProof, ReusedRngGivesUnrelatedMasks) {
  Case base{"testnet", {9}, {9}};
  ProofParams p = proof_params(1, 1, false);
  const size_t seed_at = 1 + 6 * 1024 + p.L * 1024 + 1024 + 8 * 1024, zo = seed_at + 32;
  Elem key[kKeyElems];
  Bytes out_seed = seed_of(1);
  coin_key(out_seed.data(), key);
  Elem r = key[0];
  ntt(r);
  std::vector<Elem> masks;
  for (uint8_t st = 1; st <= 12; ++st) {
    Case c = base;
    c.statement = st;
    Bytes proof = prove(c);
    ASSERT_EQ(proof.size(), proof_size(Shape{1, 1, false, 0}));
    Elem z, ch, v;
    ASSERT_TRUE(unpack_elem(proof.data() + zo, p.s1, p.w1, z));
    challenge(proof.data() + seed_at, ch);
    ntt(ch);
    slot_mul(v, ch, r);
    intt(v);
    elem_sub(z, z, v);  // the mask
    for (const Elem& other : masks) EXPECT_NE(0, std::memcmp(&other, &z, sizeof z)) << "statement " << int{st};
    masks.push_back(z);
  }
}

}  // namespace
