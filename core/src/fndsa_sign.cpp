// Signing: hash the representative with the nonce to a point c, sample a
// lattice point close to (c, 0) with the fast-Fourier sampler over the Gram
// matrix of the secret basis [[g, -f], [G, -F]], and publish the short
// difference's second half s2, compressed.
#include <bit>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <memory>

#include "core/keccak.hpp"
#include "core/secure.hpp"
#include "core/random.hpp"
#include "fndsa_internal.hpp"

namespace corvane::fndsa {

using namespace detail;

namespace {

constexpr double kSigma = 165.736617183;
constexpr double kSigmaMin = 1.277833697;
constexpr double kSigmaMax = 1.8205;
constexpr double kInv2SqrSigmaMax = 1.0 / (2.0 * kSigmaMax * kSigmaMax);
constexpr double kLn2 = 0.69314718055994530942;

// P(z0 > i) * 2^64 for the half-Gaussian z0 >= 0 of deviation kSigmaMax.
constexpr std::uint64_t kBaseCdt[] = {11815180629386737944u,
                                      6112276501875359195u,
                                      2485368865086253506u,
                                      779533143144634698u,
                                      186200561932255007u,
                                      33577742212363453u,
                                      4544132645877610u,
                                      459595263094115u,
                                      34638249229156u,
                                      1941286552588u,
                                      80784707633u,
                                      2493483785u,
                                      57040297u,
                                      966510u,
                                      12125u,
                                      112u};

// floor(x) for |x| < 2^52, without a branch or a library call.
double floor_ct(double x) noexcept {
  const double t = static_cast<double>(static_cast<std::int64_t>(x));
#if defined(__SSE2__)
  // The comparison as a mask: compilers turn the plain form into a jump.
  const __m128d vt = _mm_set_sd(t);
  const __m128d one = _mm_and_pd(_mm_cmpgt_sd(vt, _mm_set_sd(x)), _mm_set_sd(1.0));
  return _mm_cvtsd_f64(_mm_sub_sd(vt, one));
#else
  return t - static_cast<double>(t > x);
#endif
}

// Square root by the processor's instruction: no error-handling branch.
double sqrt_ct(double x) noexcept {
#if defined(__SSE2__)
  return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_set_sd(x), _mm_set_sd(x)));
#else
  return std::sqrt(x);
#endif
}

// exp(-x) for x >= 0, by 2^-s * exp(-r) with r in [0, ln 2).
double exp_neg(double x) noexcept {
  const double sf = floor_ct(x / kLn2);
  const double r = x - sf * kLn2;
  double e = 1.0;
  for (int k = 18; k >= 1; --k) e = 1.0 - r * e / static_cast<double>(k);
  // 2^-s built in the exponent field; zero once s reaches 64.
  const std::int64_t si = static_cast<std::int64_t>(sf);
  const std::uint64_t big = 0 - static_cast<std::uint64_t>(si >= 64);
  const std::uint64_t sc = static_cast<std::uint64_t>(1023 - (si & 63)) << 52;
  return e * std::bit_cast<double>(sc & ~big);
}

// The sampler's random stream: SHAKE256 over a fresh seed from the OS.
class Rng {
 public:
  Rng() noexcept {
    std::uint8_t seed[48];
    corvane::os_random(seed, sizeof seed);
    mark_secret(seed, sizeof seed);  // for the constant-time check
    xof_.absorb(seed, sizeof seed);
    wipe(seed, sizeof seed);
  }
  ~Rng() { wipe(buf_, sizeof buf_); }
  std::uint8_t u8() noexcept {
    if (pos_ == sizeof buf_) refill();
    return buf_[pos_++];
  }
  std::uint64_t u64() noexcept {
    std::uint64_t r = 0;
    for (unsigned i = 0; i < 8; ++i) r |= std::uint64_t{u8()} << (8 * i);
    return r;
  }

 private:
  void refill() noexcept {
    xof_.squeeze(buf_, sizeof buf_);
    pos_ = 0;
  }
  keccak::Shake256 xof_;
  std::uint8_t buf_[keccak::Shake256::kRate * 4];
  std::size_t pos_ = sizeof buf_;
};

// Integer near mu with the discrete Gaussian of deviation 1/isigma,
// isigma in [1/kSigmaMax, 1/kSigmaMin].
int sampler_z(Rng& rng, double mu, double isigma) noexcept {
  const double s = floor_ct(mu);
  const double r = mu - s;
  const double dss = isigma * isigma * 0.5;
  const double ccs = isigma * kSigmaMin;
  for (;;) {
    const std::uint64_t u = rng.u64();
    int z0 = 0;
    for (std::uint64_t t : kBaseCdt) z0 += static_cast<int>(u < t);
    const int b = rng.u8() & 1;
    const int z = b + (2 * b - 1) * z0;
    const double zr = static_cast<double>(z) - r;
    double x = zr * zr * dss - static_cast<double>(z0 * z0) * kInv2SqrSigmaMax;
    x = std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & (static_cast<std::uint64_t>(x < 0) - 1));
    const double p = ccs * exp_neg(x);
    const std::uint64_t v = rng.u64();
    // The verdict is public: rejection does not depend on the centre.
    const bool accept = static_cast<bool>(static_cast<unsigned>(p >= 1.0) |
                                          static_cast<unsigned>(static_cast<double>(v >> 11) < p * 9007199254740992.0));
    if (declassify(accept)) return static_cast<int>(s) + z;
  }
}

// Samples z close to t = (t0, t1) for the Gram matrix [[g00, g01], [g01*, g11]]
// (FFT domain, degree 2^logn); z overwrites t. `w` is scratch.
void ff_sampling(Rng& rng, Cx* t0, Cx* t1, const Cx* g00, const Cx* g01, const Cx* g11, unsigned logn, Cx* w) noexcept {
  if (logn == 0) {
    // Below the top the leaves' Gram matrices are scalar: g00 == g11.
    const double isigma = sqrt_ct(g00[0].re) / kSigma;
    t0[0] = {static_cast<double>(sampler_z(rng, t0[0].re, isigma)), 0};
    t1[0] = {static_cast<double>(sampler_z(rng, t1[0].re, isigma)), 0};
    return;
  }
  const std::size_t hn = hn_of(logn), qn = hn_of(logn - 1);
  Cx* l10 = w;
  w += hn;
  Cx* d11 = w;
  w += hn;
  for (std::size_t j = 0; j < hn; ++j) {
    l10[j] = scale(conj(g01[j]), 1.0 / g00[j].re);
    d11[j] = g11[j] - l10[j] * g01[j];
  }
  Cx* a = w;
  w += 2 * qn;
  Cx* b = w;
  w += 2 * qn;
  Cx* z = w;
  w += 2 * qn;
  Cx* z1 = w;
  w += hn;
  split_fft(g00, a, a + qn, logn);
  split_fft(d11, b, b + qn, logn);

  split_fft(t1, z, z + qn, logn);
  ff_sampling(rng, z, z + qn, b, b + qn, b, logn - 1, w);
  merge_fft(z, z + qn, z1, logn);
  for (std::size_t j = 0; j < hn; ++j) {
    t0[j] = t0[j] + (t1[j] - z1[j]) * l10[j];
    t1[j] = z1[j];
  }
  split_fft(t0, z, z + qn, logn);
  ff_sampling(rng, z, z + qn, a, a + qn, a, logn - 1, w);
  merge_fft(z, z + qn, t0, logn);
}

constexpr std::size_t kHn = kN / 2;

struct SignState {
  Cx bf[kHn], bg[kHn], bF[kHn], bG[kHn], c[kHn];
  Cx g00[kHn], g01[kHn], g11[kHn];
  Cx t0[kHn], t1[kHn], z0[kHn], z1[kHn];
  Cx scratch[8 * kN];
  double r[kN];
  std::int16_t s2[kN];
  std::uint16_t h[kN], cq[kN], tq[kN];
  ~SignState() { wipe(this, sizeof *this); }
};

void to_fft(const std::int8_t* p, Cx* out, Cx* scratch, double* r) noexcept {
  for (std::size_t u = 0; u < kN; ++u) r[u] = p[u];
  fft(r, out, kLogN, scratch);
}

// Squared norm of (c - s2*h mod q centred, s2), exactly as the verifier sees it.
std::uint64_t exact_norm(SignState& st) noexcept {
  for (std::size_t u = 0; u < kN; ++u)
    st.tq[u] = static_cast<std::uint16_t>(st.s2[u] < 0 ? static_cast<int>(kQ) + st.s2[u] : st.s2[u]);
  ntt(st.tq);
  mul_pointwise(st.tq, st.h);
  intt(st.tq);
  std::uint64_t norm = 0;
  for (std::size_t u = 0; u < kN; ++u) {
    std::int32_t s1 = static_cast<std::int32_t>((st.cq[u] + kQ - st.tq[u]) % kQ);
    s1 -= static_cast<std::int32_t>(kQ) & -static_cast<std::int32_t>(s1 > static_cast<std::int32_t>(kQ / 2));
    norm += static_cast<std::uint64_t>(s1 * s1) + static_cast<std::uint64_t>(std::int32_t{st.s2[u]} * st.s2[u]);
  }
  return norm;
}

}  // namespace

void sign_representative(const KeyPair& key, const std::uint8_t repr[kRepresentativeBytes],
                         const std::uint8_t nonce[kNonceBytes], std::uint8_t sig[kSignatureBytes]) noexcept {
  auto st = std::make_unique<SignState>();
  if (!decode_public_key(key.pk, st->h)) {
    std::memset(sig, 0, kSignatureBytes);
    return;
  }
  ntt(st->h);
  hash_to_point(nonce, repr, kRepresentativeBytes, st->cq);

  to_fft(key.f, st->bf, st->scratch, st->r);
  to_fft(key.g, st->bg, st->scratch, st->r);
  to_fft(key.F, st->bF, st->scratch, st->r);
  to_fft(key.G, st->bG, st->scratch, st->r);
  for (std::size_t u = 0; u < kN; ++u) st->r[u] = st->cq[u];
  fft(st->r, st->c, kLogN, st->scratch);
  for (std::size_t j = 0; j < kHn; ++j) {
    st->g00[j] = {norm2(st->bg[j]) + norm2(st->bf[j]), 0};
    st->g01[j] = st->bg[j] * conj(st->bG[j]) + st->bf[j] * conj(st->bF[j]);
    st->g11[j] = {norm2(st->bG[j]) + norm2(st->bF[j]), 0};
  }

  Rng rng;
  const double inv_q = 1.0 / static_cast<double>(kQ);
  for (;;) {
    // t = (c, 0) * B^-1 = (-c F, c f) / q.
    for (std::size_t j = 0; j < kHn; ++j) {
      st->t0[j] = scale(st->c[j] * st->bF[j], -inv_q);
      st->t1[j] = scale(st->c[j] * st->bf[j], inv_q);
      st->z0[j] = st->t0[j];
      st->z1[j] = st->t1[j];
    }
    ff_sampling(rng, st->z0, st->z1, st->g00, st->g01, st->g11, kLogN, st->scratch);
    // s2 = -((t0 - z0) f + (t1 - z1) F).
    for (std::size_t j = 0; j < kHn; ++j) {
      const Cx d0 = st->t0[j] - st->z0[j], d1 = st->t1[j] - st->z1[j];
      st->t0[j] = scale(d0 * st->bf[j] + d1 * st->bF[j], -1.0);
    }
    ifft(st->t0, st->r, kLogN, st->scratch);
    unsigned in_range = 1;
    for (std::size_t u = 0; u < kN; ++u) {
      const double v = st->r[u];
      const unsigned in = static_cast<unsigned>(v > -2048.0) & static_cast<unsigned>(v < 2048.0);
      in_range &= in;
      const double vs = std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) & (0 - std::uint64_t{in}));
      st->s2[u] = static_cast<std::int16_t>(round_half(vs));
    }
    if (!declassify(in_range != 0)) continue;
    if (declassify(exact_norm(*st) > kSigBound)) continue;
    // Short enough: s2 is the signature's, public from here on.
    declassify_bytes(st->s2, sizeof st->s2);
    std::memset(sig, 0, kSignatureBytes);
    if (compress(st->s2, sig + 1 + kNonceBytes, kCompBytes) == 0) continue;
    sig[0] = kSignatureHeader;
    std::memcpy(sig + 1, nonce, kNonceBytes);
    return;
  }
}

void sign(const std::uint8_t seed[32], ByteView message, ByteView context, const std::uint8_t nonce[kNonceBytes],
          std::uint8_t sig[kSignatureBytes]) noexcept {
  std::memset(sig, 0, kSignatureBytes);
  if (context.size() > 255) return;
  std::uint8_t gs[32];
  generation_seed(seed, gs);
  auto kp = std::make_unique<KeyPair>();
  keygen(gs, *kp);
  wipe(gs, sizeof gs);
  std::uint8_t repr[kRepresentativeBytes];
  message_representative(ByteView(kp->pk, kPublicKeyBytes), message, context, repr);
  sign_representative(*kp, repr, nonce, sig);
}

}  // namespace corvane::fndsa
