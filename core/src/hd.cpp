/*
 * Derives a tree of 32-byte signing keys from one seed, with HMAC over SHA3-512 as the one-way
 * step. The seed's MAC gives the root node; a child's MAC is keyed with the parent's chain code
 * and covers the parent's key and the index. Paths repeat that step for each component, and the
 * two signing-key helpers walk fixed prefixes. A bad seed length, index or path comes back as a
 * decode error.
 */
#include "core/hd.hpp"

#include <string>

#include "core/keccak.hpp"

namespace corvane {
namespace {

constexpr std::size_t kBlock = keccak::Sha3_512::kRate;  // 72
constexpr std::string_view kMasterLabel = "NMWH yirpxn cugw w2";
constexpr std::string_view kIndexMessage = "index must be < 2^31 (all derivation is hardened)";

// The first 32 bytes become the key, the last 32 the chain code. The caller's buffer is wiped
// here, hence the non-const reference.
HdKey from_output(Array64& i) {
  HdKey node;
  std::copy(i.begin(), i.begin() + 32, node.key.begin());
  std::copy(i.begin() + 32, i.end(), node.chain_code.begin());
  secure_wipe(i.data(), i.size());
  return node;
}

}  // namespace

Array64 hmac_sha3_512(ByteView key, ByteView message) {
  // The zero fill pads short keys to the 72-byte block; a longer key is replaced by its 64-byte
  // digest, leaving 8 zero bytes.
  std::array<std::uint8_t, kBlock> k{};
  if (key.size() > kBlock) {
    keccak::sha3_512(key.data(), key.size(), k.data());
  } else {
    std::copy(key.begin(), key.end(), k.begin());
  }
  std::array<std::uint8_t, kBlock> pad;
  Array64 inner, out;

  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<std::uint8_t>(k[i] ^ 0x36);
  keccak::Sha3_512 h;
  h.absorb(pad.data(), pad.size());
  h.absorb(message.data(), message.size());
  h.finish(inner.data());

  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<std::uint8_t>(k[i] ^ 0x5C);
  // The outer hash reuses the sponge, so the inner state has to be cleared first.
  h.reset();
  h.absorb(pad.data(), pad.size());
  h.absorb(inner.data(), inner.size());
  h.finish(out.data());

  secure_wipe(k.data(), k.size());
  secure_wipe(pad.data(), pad.size());
  secure_wipe(inner.data(), inner.size());
  return out;
}

DecodeResult<HdKey> HdKey::master(ByteView seed) {
  if (seed.size() < 16 || seed.size() > 64) return decode_error("master seed must be 16..64 bytes");
  Array64 i =
      hmac_sha3_512(ByteView(reinterpret_cast<const std::uint8_t*>(kMasterLabel.data()), kMasterLabel.size()), seed);
  return from_output(i);
}

DecodeResult<HdKey> HdKey::child(std::uint32_t index) const {
  if (index >= kHardenedLimit) return decode_error(std::string(kIndexMessage));
  std::array<std::uint8_t, 37> msg;
  msg[0] = 0;
  std::copy(key.begin(), key.end(), msg.begin() + 1);
  // The index goes in big-endian with the top bit set: 5 becomes 0x80000005, bytes 80 00 00 05.
  const std::uint32_t h = index + kHardenedLimit;
  for (int b = 0; b < 4; ++b) msg[static_cast<std::size_t>(33 + b)] = static_cast<std::uint8_t>(h >> (24 - 8 * b));
  Array64 i = hmac_sha3_512(chain_code, msg);
  secure_wipe(msg.data(), msg.size());
  return from_output(i);
}

DecodeResult<HdKey> derive_path(const HdKey& node, std::string_view path) {
  auto bad = [&] { return decode_error("bad derivation path " + std::string(path)); };
  std::size_t slash = path.find('/');
  if (path.substr(0, slash) != "m") return bad();
  HdKey cur = node;
  while (slash != std::string_view::npos) {
    std::size_t start = slash + 1;
    slash = path.find('/', start);
    std::string_view piece =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // The quote is optional because child() hardens every index: m/5 and m/5' name the same key.
    if (!piece.empty() && piece.back() == '\'') piece.remove_suffix(1);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return bad();
    std::uint64_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return bad();
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      // Testing after each digit keeps value far from 64-bit overflow and the cast below lossless;
      // child() still refuses 2^31 and above.
      if (value > 0xFFFFFFFFull) return bad();
    }
    CORVANE_TRY(cur, cur.child(static_cast<std::uint32_t>(value)));
  }
  return cur;
}

DecodeResult<SigningKey> signer_key_from_seed(ByteView seed) {
  CORVANE_TRY(HdKey master, HdKey::master(seed));
  CORVANE_TRY(HdKey node, derive_path(master, "m/9000'/2'/0'"));
  return SigningKey(SignatureScheme::ML_DSA_65, node.key);
}

DecodeResult<SigningKey> derive_wallet_key(const WalletKeyRoot& root, std::uint32_t chain, std::uint32_t index) {
  HdKey node = root.master;
  for (std::uint32_t step : {9000u, 0u, 0u, chain, index}) {
    CORVANE_TRY(node, node.child(step));
  }
  return SigningKey(root.scheme, node.key);
}

}  // namespace corvane
