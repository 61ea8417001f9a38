// Arithmetic modulo q, the wire encodings and hashing to a point.
#include <array>
#include <cstring>

#include "core/keccak.hpp"
#include "core/secure.hpp"
#include "dispatch.hpp"
#include "fndsa_internal.hpp"

namespace corvane::fndsa {

namespace detail {
namespace {

constexpr std::uint32_t mq_pow(std::uint32_t b, std::uint32_t e) {
  std::uint32_t r = 1;
  while (e) {
    if (e & 1) r = r * b % kQ;
    b = b * b % kQ;
    e >>= 1;
  }
  return r;
}

// A primitive 1024th root of unity: g^12 for a generator g of Z_q^*.
constexpr std::uint32_t root_1024() {
  for (std::uint32_t g = 2;; ++g)
    if (mq_pow(g, (kQ - 1) / 2) != 1 && mq_pow(g, (kQ - 1) / 3) != 1) return mq_pow(g, 12);
}

constexpr unsigned bitrev9(unsigned x) {
  unsigned r = 0;
  for (unsigned i = 0; i < 9; ++i) r |= ((x >> i) & 1u) << (8 - i);
  return r;
}

// zetas[k] = psi^bitrev(k): the twiddles of the negacyclic transform in the
// order the butterflies consume them.
constexpr std::array<std::uint16_t, kN> make_zetas() {
  std::array<std::uint16_t, kN> z{};
  const std::uint32_t psi = root_1024();
  for (unsigned k = 0; k < kN; ++k) z[k] = static_cast<std::uint16_t>(mq_pow(psi, bitrev9(k)));
  return z;
}
constexpr std::array<std::uint16_t, kN> kZetas = make_zetas();
constexpr std::uint32_t kInvN = mq_pow(kN, kQ - 2);
static_assert(mq_pow(root_1024(), 512) == kQ - 1, "psi must have order 1024");

// Products by a constant z through Shoup's precomputed quotient
// floor(z * 2^32 / q): a*z - floor(a * z' / 2^32) * q lies in [0, 2q).
struct Shoup {
  std::uint32_t z, zs;
};
constexpr Shoup shoup(std::uint32_t z) { return {z, static_cast<std::uint32_t>((std::uint64_t{z} << 32) / kQ)}; }
constexpr std::array<Shoup, kN> make_shoup(bool inverse) {
  std::array<Shoup, kN> t{};
  for (unsigned k = 0; k < kN; ++k) t[k] = shoup(inverse ? kQ - kZetas[k] : kZetas[k]);
  return t;
}
constexpr std::array<Shoup, kN> kFwd = make_shoup(false);
constexpr std::array<Shoup, kN> kInv = make_shoup(true);
constexpr Shoup kInvNs = shoup(kInvN);

// [0, 2q) to [0, q), without a branch.
inline std::uint32_t csub(std::uint32_t x) noexcept {
  const std::uint32_t t = x - kQ;
  return t + (kQ & (0u - (t >> 31)));
}
inline std::uint32_t mul_shoup(std::uint32_t a, Shoup c) noexcept {
  const std::uint32_t hi = static_cast<std::uint32_t>((std::uint64_t{a} * c.zs) >> 32);
  return csub(a * c.z - hi * kQ);
}

void ntt_portable(std::uint16_t a[kN]) noexcept {
  std::size_t k = 0;
  for (std::size_t len = kN / 2; len > 0; len >>= 1) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const Shoup z = kFwd[++k];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint32_t t = mul_shoup(a[j + len], z);
        const std::uint32_t x = a[j];
        a[j + len] = static_cast<std::uint16_t>(csub(x + kQ - t));
        a[j] = static_cast<std::uint16_t>(csub(x + t));
      }
    }
  }
}

void intt_portable(std::uint16_t a[kN]) noexcept {
  std::size_t k = kN;
  for (std::size_t len = 1; len < kN; len <<= 1) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const Shoup z = kInv[--k];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint32_t x = a[j], y = a[j + len];
        a[j] = static_cast<std::uint16_t>(csub(x + y));
        a[j + len] = static_cast<std::uint16_t>(mul_shoup(x + kQ - y, z));
      }
    }
  }
  for (std::size_t j = 0; j < kN; ++j) a[j] = static_cast<std::uint16_t>(mul_shoup(a[j], kInvNs));
}

}  // namespace

#if CORVANE_FNDSA_AVX2
bool use_avx2() noexcept {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes && dispatch::limit() != dispatch::Limit::portable;
}
#endif

std::uint32_t mq_inv(std::uint32_t x) noexcept { return mq_pow(x, kQ - 2); }

void ntt(std::uint16_t a[kN]) noexcept {
#if CORVANE_FNDSA_AVX2
  if (use_avx2()) return ntt_avx2(a);
#endif
  ntt_portable(a);
}

void intt(std::uint16_t a[kN]) noexcept {
#if CORVANE_FNDSA_AVX2
  if (use_avx2()) return intt_avx2(a);
#endif
  intt_portable(a);
}

void mul_pointwise(std::uint16_t a[kN], const std::uint16_t b[kN]) noexcept {
#if CORVANE_FNDSA_AVX2
  if (use_avx2()) return mul_pointwise_avx2(a, b);
#endif
  // a*b < q^2 < 2^28: the remainder by a constant compiles to products.
  for (std::size_t u = 0; u < kN; ++u) a[u] = static_cast<std::uint16_t>(std::uint32_t{a[u]} * b[u] % kQ);
}

void encode_public_key(const std::uint16_t h[kN], std::uint8_t pk[kPublicKeyBytes]) noexcept {
  pk[0] = kPublicKeyHeader;
  std::uint32_t acc = 0;
  unsigned acc_len = 0;
  std::size_t o = 1;
  for (std::size_t u = 0; u < kN; ++u) {
    acc = (acc << 14) | h[u];
    acc_len += 14;
    while (acc_len >= 8) {
      acc_len -= 8;
      pk[o++] = static_cast<std::uint8_t>(acc >> acc_len);
    }
  }
}

bool decode_public_key(const std::uint8_t pk[kPublicKeyBytes], std::uint16_t h[kN]) noexcept {
  if (pk[0] != kPublicKeyHeader) return false;
  std::uint32_t acc = 0;
  unsigned acc_len = 0;
  std::size_t u = 0;
  for (std::size_t i = 1; i < kPublicKeyBytes; ++i) {
    acc = (acc << 8) | pk[i];
    acc_len += 8;
    if (acc_len >= 14) {
      acc_len -= 14;
      const std::uint32_t w = (acc >> acc_len) & 0x3FFF;
      if (w >= kQ) return false;
      h[u++] = static_cast<std::uint16_t>(w);
    }
  }
  return u == kN;
}

std::size_t compress(const std::int16_t s[kN], std::uint8_t* out, std::size_t cap) noexcept {
  std::uint32_t acc = 0;
  unsigned acc_len = 0;
  std::size_t o = 0;
  for (std::size_t u = 0; u < kN; ++u) {
    const int x = s[u];
    if (x < -2047 || x > 2047) return 0;
    const std::uint32_t t = static_cast<std::uint32_t>(x < 0 ? -x : x);
    // Sign, the low seven bits, then the high part in unary closed by a 1.
    acc = (acc << 1) | (x < 0 ? 1u : 0u);
    acc = (acc << 7) | (t & 127u);
    const unsigned hi = t >> 7;
    acc = (acc << (hi + 1)) | 1u;
    acc_len += 8 + hi + 1;
    while (acc_len >= 8) {
      if (o >= cap) return 0;
      acc_len -= 8;
      out[o++] = static_cast<std::uint8_t>(acc >> acc_len);
    }
  }
  if (acc_len > 0) {
    if (o >= cap) return 0;
    out[o++] = static_cast<std::uint8_t>(acc << (8 - acc_len));
  }
  return o;
}

std::size_t decompress(const std::uint8_t* in, std::size_t len, std::int16_t s[kN]) noexcept {
  std::uint32_t acc = 0;
  unsigned acc_len = 0;
  std::size_t i = 0;
  for (std::size_t u = 0; u < kN; ++u) {
    if (i >= len) return 0;
    acc = (acc << 8) | in[i++];
    const std::uint32_t b = acc >> acc_len;
    const bool neg = (b & 0x80) != 0;
    std::uint32_t m = b & 0x7F;
    for (;;) {
      if (acc_len == 0) {
        if (i >= len) return 0;
        acc = (acc << 8) | in[i++];
        acc_len = 8;
      }
      --acc_len;
      if ((acc >> acc_len) & 1u) break;
      m += 128;
      if (m > 2047) return 0;
    }
    // "-0" has a second encoding; only the positive one is canonical.
    if (neg && m == 0) return 0;
    s[u] = static_cast<std::int16_t>(neg ? -static_cast<int>(m) : static_cast<int>(m));
    acc &= (1u << acc_len) - 1u;
  }
  // Unused low bits of the last byte must be zero.
  if ((acc & ((1u << acc_len) - 1u)) != 0) return 0;
  return i;
}

void hash_to_point(const std::uint8_t nonce[kNonceBytes], const std::uint8_t* msg, std::size_t len,
                   std::uint16_t c[kN]) noexcept {
  keccak::Shake256 xof;
  xof.absorb(nonce, kNonceBytes);
  xof.absorb(msg, len);
  std::uint8_t buf[keccak::Shake256::kRate];
  std::size_t u = 0;
  while (u < kN) {
    xof.squeeze(buf, sizeof buf);
    for (std::size_t i = 0; i + 1 < sizeof buf && u < kN; i += 2) {
      const std::uint32_t w = (std::uint32_t{buf[i]} << 8) | buf[i + 1];
      if (w < 5 * kQ) c[u++] = static_cast<std::uint16_t>(w % kQ);
    }
  }
}

}  // namespace detail

void generation_seed(const std::uint8_t seed[32], std::uint8_t out[32]) noexcept {
  static constexpr char kLabel[] = "CRVN/fn-dsa/keygen";
  keccak::Shake256 xof;
  xof.absorb(reinterpret_cast<const std::uint8_t*>(kLabel), sizeof kLabel - 1);
  xof.absorb(seed, 32);
  xof.squeeze(out, 32);
}

bool message_representative(ByteView pk, ByteView message, ByteView context,
                            std::uint8_t out[kRepresentativeBytes]) noexcept {
  if (context.size() > 255) return false;
  std::uint8_t pk_hash[64];
  keccak::shake256(pk.data(), pk.size(), pk_hash, sizeof pk_hash);
  const std::uint8_t sep[2] = {0x00, static_cast<std::uint8_t>(context.size())};
  keccak::Shake256 xof;
  xof.absorb(pk_hash, sizeof pk_hash);
  xof.absorb(sep, sizeof sep);
  xof.absorb(context.data(), context.size());
  xof.absorb(message.data(), message.size());
  xof.squeeze(out, kRepresentativeBytes);
  return true;
}

KeyPair::~KeyPair() { detail::wipe(this, sizeof *this); }

}  // namespace corvane::fndsa
