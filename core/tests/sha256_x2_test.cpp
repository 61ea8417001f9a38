// The two-lane SHA-256 code against OpenSSL's one-block compression, on
// random blocks and on hash chains of every length a WOTS+ chain can have.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "../src/sha256_x2.hpp"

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

}  // namespace
