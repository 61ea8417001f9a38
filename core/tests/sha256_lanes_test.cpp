// The many-lane SHA-256 code (two lanes with the SHA extensions, eight with
// AVX2) against OpenSSL's one-block compression, on random blocks and on hash
// chains of every start and length a WOTS+ chain can have.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "../src/sha256_x2.hpp"
#include "../src/sha256_x8.hpp"

namespace {

using corvane::sha256x2::available;

void transform(std::uint32_t h[8], const std::uint8_t* block) {
  SHA256_CTX c;
  SHA256_Init(&c);
  std::memcpy(c.h, h, 32);
  SHA256_Transform(&c, block);
  for (int i = 0; i < 8; ++i) h[i] = static_cast<std::uint32_t>(c.h[i]);
}

// One chain step as the standard writes it: a 102-byte message whose first
// block is the midstate, then adrs || x with the hash address set.
void step_by_hand(const std::uint32_t mid[8], std::uint8_t adrs[22], std::uint8_t x[16], std::uint32_t j) {
  std::uint8_t block[64] = {};
  adrs[18] = static_cast<std::uint8_t>(j >> 24);
  adrs[19] = static_cast<std::uint8_t>(j >> 16);
  adrs[20] = static_cast<std::uint8_t>(j >> 8);
  adrs[21] = static_cast<std::uint8_t>(j);
  std::memcpy(block, adrs, 22);
  std::memcpy(block + 22, x, 16);
  block[38] = 0x80;
  block[62] = (102 * 8) >> 8;
  block[63] = (102 * 8) & 0xFF;
  std::uint32_t h[8];
  std::memcpy(h, mid, sizeof h);
  transform(h, block);
  for (int i = 0; i < 4; ++i)
    for (int b = 0; b < 4; ++b) x[4 * i + b] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * b));
}

TEST(Sha256x2, CompressesTwoBlocksLikeOpenSsl) {
  if (!available()) GTEST_SKIP() << "no SHA extensions";
  std::mt19937 rng(1);
  for (int round = 0; round < 200; ++round) {
    std::uint32_t a[8], b[8], want_a[8], want_b[8];
    std::uint8_t ba[64], bb[64];
    for (auto& w : a) w = rng();
    for (auto& w : b) w = rng();
    for (auto& x : ba) x = static_cast<std::uint8_t>(rng());
    for (auto& x : bb) x = static_cast<std::uint8_t>(rng());
    std::memcpy(want_a, a, sizeof a);
    std::memcpy(want_b, b, sizeof b);
    transform(want_a, ba);
    transform(want_b, bb);
    corvane::sha256x2::compress2(a, ba, b, bb);
    ASSERT_EQ(0, std::memcmp(a, want_a, sizeof a)) << "round " << round;
    ASSERT_EQ(0, std::memcmp(b, want_b, sizeof b)) << "round " << round;
  }
}

TEST(Sha256x2, ChainsMatchStepByStepHashing) {
  if (!available()) GTEST_SKIP() << "no SHA extensions";
  std::mt19937 rng(2);
  std::uint32_t mid[8];
  for (auto& w : mid) w = rng();
  for (std::uint32_t first = 0; first < 16; ++first) {
    for (std::uint32_t steps = 0; first + steps <= 16; ++steps) {
      std::uint8_t adrs[2][22], x[2][16], want[2][16];
      for (auto& lane : adrs)
        for (auto& v : lane) v = static_cast<std::uint8_t>(rng());
      for (auto& lane : x)
        for (auto& v : lane) v = static_cast<std::uint8_t>(rng());
      std::memcpy(want, x, sizeof x);
      const std::uint32_t first1 = (first + 5) % (17 - steps);
      for (std::uint32_t s = 0; s < steps; ++s) {
        step_by_hand(mid, adrs[0], want[0], first + s);
        step_by_hand(mid, adrs[1], want[1], first1 + s);
      }
      std::uint8_t one[16];
      std::memcpy(one, x[0], 16);
      corvane::sha256x2::chain1(mid, adrs[0], one, first, steps);
      corvane::sha256x2::chains2(mid, adrs[0], x[0], first, adrs[1], x[1], first1, steps);
      EXPECT_EQ(0, std::memcmp(x[0], want[0], 16)) << first << "+" << steps;
      EXPECT_EQ(0, std::memcmp(x[1], want[1], 16)) << first1 << "+" << steps;
      EXPECT_EQ(0, std::memcmp(one, want[0], 16)) << first << "+" << steps;
    }
  }
}

TEST(Sha256x8, HeadsOfEightBlocksMatchOpenSsl) {
  if (!corvane::sha256x8::available()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(3);
  for (int round = 0; round < 100; ++round) {
    std::uint32_t mid[8];
    for (auto& w : mid) w = rng();
    std::uint8_t blocks[8][64], got[8][16];
    const std::uint8_t* in[8];
    std::uint8_t* out[8];
    for (int l = 0; l < 8; ++l) {
      for (auto& x : blocks[l]) x = static_cast<std::uint8_t>(rng());
      in[l] = blocks[l];
      out[l] = got[l];
    }
    corvane::sha256x8::heads8(mid, in, out);
    for (int l = 0; l < 8; ++l) {
      std::uint32_t h[8];
      std::memcpy(h, mid, sizeof h);
      transform(h, blocks[l]);
      for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b)
          ASSERT_EQ(got[l][4 * i + b], static_cast<std::uint8_t>(h[i] >> (24 - 8 * b))) << round << "/" << l;
    }
  }
}

TEST(Sha256x8, ChainsMatchStepByStepHashing) {
  if (!corvane::sha256x8::available()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(4);
  std::uint32_t mid[8];
  for (auto& w : mid) w = rng();
  for (std::uint32_t steps = 0; steps <= 15; ++steps) {
    std::uint8_t adrs[8][22], x[8][16], want[8][16];
    const std::uint8_t* a[8];
    std::uint8_t* xs[8];
    std::uint32_t first[8];
    for (int l = 0; l < 8; ++l) {
      for (auto& v : adrs[l]) v = static_cast<std::uint8_t>(rng());
      for (auto& v : x[l]) v = static_cast<std::uint8_t>(rng());
      first[l] = static_cast<std::uint32_t>(rng() % (16 - steps));  // every lane its own start
      std::memcpy(want[l], x[l], 16);
      for (std::uint32_t s = 0; s < steps; ++s) step_by_hand(mid, adrs[l], want[l], first[l] + s);
      a[l] = adrs[l];
      xs[l] = x[l];
    }
    corvane::sha256x8::chains8(mid, a, xs, first, steps);
    for (int l = 0; l < 8; ++l)
      EXPECT_EQ(0, std::memcmp(x[l], want[l], 16)) << "lane " << l << ", " << steps << " steps";
  }
}

}  // namespace
