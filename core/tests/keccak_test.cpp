/*
 * Runs each vector through the one-shot functions and again through the incremental hashers, and
 * holds both to the same recorded output. The op name of the case picks the function and the
 * output length.
 */
#include "core/keccak.hpp"

#include <gtest/gtest.h>

#include "core/codec.hpp"
#include "vectors.hpp"

using namespace corvane;
using corvane::testing::hex_bytes;

namespace {

Bytes hash_one_shot(const std::string& op, const Bytes& m) {
  // 300 bytes outlast the SHAKE blocks of 168 and 136 bytes, so squeezing has to permute again
  // partway through the output.
  Bytes out(op == "sha3_256" ? 32 : op == "sha3_512" ? 64 : 300);
  if (op == "sha3_256") keccak::sha3_256(m.data(), m.size(), out.data());
  if (op == "sha3_512") keccak::sha3_512(m.data(), m.size(), out.data());
  if (op == "shake128") keccak::shake128(m.data(), m.size(), out.data(), out.size());
  if (op == "shake256") keccak::shake256(m.data(), m.size(), out.data(), out.size());
  return out;
}

// Feeds and drains in uneven pieces so block boundaries land mid-call.
template <class H>
Bytes hash_pieces(const Bytes& m, std::size_t outlen) {
  H h;
  std::size_t piece = 1;
  // Pieces run 1, 4, 13, 40, 24 and so on, the last cut to what remains. The offset must advance
  // by the old size before the next is computed.
  for (std::size_t i = 0; i < m.size(); i += piece, piece = piece * 3 % 97 + 1)
    h.absorb(m.data() + i, std::min(piece, m.size() - i));
  Bytes out(outlen);
  piece = 1;
  // Pieces of 1, 6, 31 and 156 make the fourth call cover bytes 38 to 193, across the first block
  // end of either SHAKE.
  for (std::size_t i = 0; i < outlen; i += piece, piece = piece * 5 % 181 + 1)
    h.squeeze(out.data() + i, std::min(piece, outlen - i));
  return out;
}

TEST(Keccak, KnownAnswers) {
  auto file = corvane::testing::load_vectors("keccak.json");
  for (const auto& c : file["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    std::string op = c["op"];
    Bytes m = hex_bytes(c["hex"]);
    EXPECT_EQ(to_hex(hash_one_shot(op, m)), c["out"].get<std::string>());
    Bytes inc = op == "sha3_256"   ? hash_pieces<keccak::Sha3_256>(m, 32)
                : op == "sha3_512" ? hash_pieces<keccak::Sha3_512>(m, 64)
                : op == "shake128" ? hash_pieces<keccak::Shake128>(m, 300)
                                   : hash_pieces<keccak::Shake256>(m, 300);
    EXPECT_EQ(to_hex(inc), c["out"].get<std::string>());
  }
}

}  // namespace
