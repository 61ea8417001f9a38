// Key generation: f and g sampled from SHAKE256 over the generation seed,
// kept only if they pass the norm checks and f is invertible mod q, then the
// NTRU equation f*G - g*F = q solved (fndsa_ntru.cpp).
//
// The sampling and the acceptance tests follow the reference generator
// exactly, so that one generation seed gives the same key pair as the
// network's other software. Nothing here branches on a secret except the
// public verdicts on candidates, which are declassified where they are made.
#include <cstring>
#include <iterator>
#include <memory>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "core/keccak.hpp"
#include "core/secure.hpp"
#include "fndsa_internal.hpp"

namespace corvane::fndsa {

using namespace detail;

namespace {

// ---- sampling (the reference generator's Gaussian for n = 1024, summed
// twice for n = 512) ----

// Cumulative thresholds scaled by 2^63: the first is P(x = 0), the rest
// P(|x| > k | x != 0), decreasing.
constexpr std::uint64_t kGauss[] = {1283868770400643928u,
                                    6416574995475331444u,
                                    4078260278032692663u,
                                    2353523259288686585u,
                                    1227179971273316331u,
                                    575931623374121527u,
                                    242543240509105209u,
                                    91437049221049666u,
                                    30799446349977173u,
                                    9255276791179340u,
                                    2478152334826140u,
                                    590642893610164u,
                                    125206034929641u,
                                    23590435911403u,
                                    3948334035941u,
                                    586753615614u,
                                    77391054539u,
                                    9056793210u,
                                    940121950u,
                                    86539696u,
                                    7062824u,
                                    510971u,
                                    32764u,
                                    1862u,
                                    94u,
                                    4u,
                                    0u};

// The stream is read eight bytes at a time, little-endian; the rate is a
// whole number of such lanes, so reading several blocks at once changes
// nothing but the number of calls.
struct KeygenRng {
  static constexpr std::size_t kBlocks = 8;
  keccak::Shake256 xof;
  std::uint8_t buf[keccak::Shake256::kRate * kBlocks];
  std::size_t pos = sizeof buf;
  std::uint64_t u64() noexcept {
    if (pos == sizeof buf) {
      xof.squeeze(buf, sizeof buf);
      pos = 0;
    }
    std::uint64_t r = 0;
    for (unsigned i = 0; i < 8; ++i) r |= std::uint64_t{buf[pos + i]} << (8 * i);
    pos += 8;
    return r;
  }
  // The next four words, those of one sample: every sample takes four, and
  // the buffer holds a whole number of samples, so they are never split.
  // Valid until the next read.
  const std::uint8_t* sample_words() noexcept {
    if (pos == sizeof buf) {
      xof.squeeze(buf, sizeof buf);
      pos = 0;
    }
    const std::uint8_t* p = buf + pos;
    pos += 32;
    return p;
  }
  ~KeygenRng() { wipe(buf, sizeof buf); }
};
static_assert(keccak::Shake256::kRate % 8 == 0);
static_assert(sizeof KeygenRng::buf % 32 == 0);

constexpr bool thresholds_decrease() {
  for (std::size_t k = 1; k + 1 < std::size(kGauss); ++k)
    if (kGauss[k] <= kGauss[k + 1]) return false;
  return kGauss[std::size(kGauss) - 1] == 0;
}
static_assert(thresholds_decrease());

int mkgauss(KeygenRng& rng) noexcept {
  int val = 0;
  for (int rep = 0; rep < 2; ++rep) {
    std::uint64_t r = rng.u64();
    const std::uint32_t neg = static_cast<std::uint32_t>(r >> 63);
    r &= ~(std::uint64_t{1} << 63);
    const std::uint32_t zero = static_cast<std::uint32_t>((r - kGauss[0]) >> 63);
    r = rng.u64() & ~(std::uint64_t{1} << 63);
    // The thresholds after the first decrease to 0, so the first k with
    // r >= kGauss[k] is one more than the count of those above r: a sum of
    // comparisons without a dependency from one to the next.
    std::uint64_t above = 0;
    for (std::size_t k = 1; k < std::size(kGauss); ++k) above += (r - kGauss[k]) >> 63;
    std::uint32_t v = (static_cast<std::uint32_t>(above) + 1u) & (zero - 1u);
    v = (v ^ (0u - neg)) + neg;
    val += static_cast<std::int32_t>(v);
  }
  return val;
}

#if CORVANE_FNDSA_AVX2 && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define CORVANE_FNDSA_GAUSS_AVX2 1
// mkgauss for two samples at once, each from its four words: the two
// magnitudes of each sample's halves in the four lanes of one vector,
// compared with every threshold (signed comparisons: all values are below
// 2^63), and the sign-and-zero words in another. The same values as mkgauss.
__attribute__((target("avx2"))) void mkgauss2_avx2(KeygenRng& rng, int& a, int& b) noexcept {
  // Each read before the next: that one may refill the buffer.
  const __m256i A = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rng.sample_words()));
  const __m256i B = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rng.sample_words()));
  const __m256i low63 = _mm256_set1_epi64x(INT64_MAX);
  // Lanes: (a first half, b first half, a second half, b second half).
  const __m256i sz = _mm256_unpacklo_epi64(A, B);
  const __m256i mag = _mm256_and_si256(_mm256_unpackhi_epi64(A, B), low63);
  __m256i above = _mm256_setzero_si256();
  for (std::size_t k = 1; k < std::size(kGauss); ++k)
    above = _mm256_sub_epi64(above, _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<std::int64_t>(kGauss[k])), mag));
  const __m256i zero =
      _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<std::int64_t>(kGauss[0])), _mm256_and_si256(sz, low63));
  const __m256i neg = _mm256_srli_epi64(sz, 63);
  __m256i v = _mm256_andnot_si256(zero, _mm256_add_epi64(above, _mm256_set1_epi64x(1)));
  v = _mm256_add_epi64(_mm256_xor_si256(v, _mm256_sub_epi64(_mm256_setzero_si256(), neg)), neg);
  alignas(32) std::int64_t out[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(out), v);
  a = static_cast<int>(out[0] + out[2]);
  b = static_cast<int>(out[1] + out[3]);
  wipe(out, sizeof out);
}
#else
#define CORVANE_FNDSA_GAUSS_AVX2 0
#endif

// The resultant of f with x^n + 1 must be odd, so the coefficients' sum
// must be: the last coefficient is redrawn until it is. (Each half of a
// sample is at most 26 in size, so none falls outside [-127, 127].) That a
// redraw happened says only that the sum had the wrong parity, which the
// candidate's fate hides: it is public, as in the reference.
void sample_small(KeygenRng& rng, std::int8_t f[kN]) noexcept {
  unsigned parity = 0;
  std::size_t u = 0;
#if CORVANE_FNDSA_GAUSS_AVX2
  if (use_avx2()) {
    for (; u + 2 < kN; u += 2) {
      int a, b;
      mkgauss2_avx2(rng, a, b);
      parity ^= static_cast<unsigned>(a ^ b) & 1u;
      f[u] = static_cast<std::int8_t>(a);
      f[u + 1] = static_cast<std::int8_t>(b);
    }
  }
#endif
  for (; u + 1 < kN; ++u) {
    const int s = mkgauss(rng);
    parity ^= static_cast<unsigned>(s) & 1u;
    f[u] = static_cast<std::int8_t>(s);
  }
  for (;;) {
    const int s = mkgauss(rng);
    if (declassify((parity ^ (static_cast<unsigned>(s) & 1u)) != 0)) {
      f[kN - 1] = static_cast<std::int8_t>(s);
      return;
    }
  }
}

// The Gram-Schmidt norm of the second basis vector, squared:
// ||(q f*/(f f* + g g*), q g*/(f f* + g g*))||^2.
double orthogonal_norm(const std::int8_t f[kN], const std::int8_t g[kN]) noexcept {
  // The reference generator's operations, in its order: the verdict at the
  // bound must be its verdict.
  double rf[kN], rg[kN];
  Cx ff[kN / 2], fg[kN / 2];
  for (std::size_t u = 0; u < kN; ++u) {
    rf[u] = f[u];
    rg[u] = g[u];
  }
  fft_ref(rf, ff, kLogN);
  fft_ref(rg, fg, kLogN);
  for (std::size_t j = 0; j < kN / 2; ++j) {
    const Cx a = ff[j], b = fg[j];
    const double inv = 1.0 / (a.re * a.re + a.im * a.im + b.re * b.re + b.im * b.im);
    ff[j] = scale(scale(conj(a), static_cast<double>(kQ)), inv);
    fg[j] = scale(scale(conj(b), static_cast<double>(kQ)), inv);
  }
  ifft_ref(ff, rf, kLogN);
  ifft_ref(fg, rg, kLogN);
  double s = 0;
  for (std::size_t u = 0; u < kN; ++u) {
    s += rf[u] * rf[u];
    s += rg[u] * rg[u];
  }
  wipe(rf, sizeof rf);
  wipe(rg, sizeof rg);
  wipe(ff, sizeof ff);
  wipe(fg, sizeof fg);
  return s;
}

// h = g/f mod q; false if f is not invertible.
bool compute_public(const std::int8_t f[kN], const std::int8_t g[kN], std::uint16_t h[kN]) noexcept {
  std::uint16_t a[kN], b[kN];
  for (std::size_t u = 0; u < kN; ++u) {
    a[u] = static_cast<std::uint16_t>(f[u] + (static_cast<int>(kQ) & -(f[u] < 0)));
    b[u] = static_cast<std::uint16_t>(g[u] + (static_cast<int>(kQ) & -(g[u] < 0)));
  }
  ntt(a);
  ntt(b);
  std::uint32_t zero = 0;
  for (std::size_t u = 0; u < kN; ++u) {
    zero |= static_cast<std::uint32_t>(a[u] == 0);
    h[u] = static_cast<std::uint16_t>(std::uint32_t{b[u]} * mq_inv(a[u]) % kQ);
  }
  const bool ok = !declassify(zero != 0);
  if (ok) intt(h);
  wipe(a, sizeof a);
  wipe(b, sizeof b);
  return ok;
}

}  // namespace

void keygen(const std::uint8_t gen_seed[32], KeyPair& out) noexcept {
  KeygenRng rng;
  rng.xof.absorb(gen_seed, 32);
  std::uint16_t h[kN];
  for (;;) {
    sample_small(rng, out.f);
    sample_small(rng, out.g);
    std::uint32_t big = 0;
    std::uint32_t norm = 0;
    for (std::size_t u = 0; u < kN; ++u) {
      // |x| >= 32, without a branch: x + 31 outside [0, 62].
      big |= static_cast<std::uint32_t>(out.f[u] + 31) > 62u;
      big |= static_cast<std::uint32_t>(out.g[u] + 31) > 62u;
      norm += static_cast<std::uint32_t>(out.f[u] * out.f[u] + out.g[u] * out.g[u]);
    }
    if (declassify((big != 0) | (norm >= 16823))) continue;
    if (!declassify(orthogonal_norm(out.f, out.g) < 16822.4121)) continue;
    if (!compute_public(out.f, out.g, h)) continue;
    if (!solve_ntru(out.f, out.g, out.F, out.G)) continue;
    break;
  }
  encode_public_key(h, out.pk);
  declassify_bytes(out.pk, sizeof out.pk);
  wipe(h, sizeof h);
}

void public_key_from_seed(const std::uint8_t seed[32], std::uint8_t pk[kPublicKeyBytes]) noexcept {
  std::uint8_t gs[32];
  generation_seed(seed, gs);
  auto kp = std::make_unique<KeyPair>();
  keygen(gs, *kp);
  std::memcpy(pk, kp->pk, kPublicKeyBytes);
  wipe(gs, sizeof gs);
}

}  // namespace corvane::fndsa
