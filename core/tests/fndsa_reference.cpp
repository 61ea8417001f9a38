// The big-integer key generator that the library used before its residue
// number system solver: kept here, outside the library, as the reference the
// new one must agree with key for key.
#include <boost/multiprecision/cpp_int.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "core/keccak.hpp"
#include "core/secure.hpp"
#include "../src/fndsa_internal.hpp"
#include "fndsa_reference.hpp"

namespace corvane::fndsa::reference {

using namespace corvane::fndsa::detail;

namespace {

namespace mp = boost::multiprecision;

// Every heap buffer that may hold key material is wiped before release.
template <class T>
struct Wiping {
  using value_type = T;
  Wiping() noexcept = default;
  template <class U>
  Wiping(const Wiping<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const Wiping<U>&) const noexcept {
    return true;
  }
};

using Big =
    mp::number<mp::cpp_int_backend<0, 0, mp::signed_magnitude, mp::unchecked, Wiping<mp::limb_type>>, mp::et_off>;
template <class T>
using Vec = std::vector<T, Wiping<T>>;
using Poly = Vec<Big>;
__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

// ---- sampling (the reference generator's Gaussian for n = 1024, summed
// twice for n = 512) ----

// Cumulative thresholds scaled by 2^63: the first is P(x = 0), the rest
// P(|x| > k | x != 0).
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

struct KeygenRng {
  keccak::Shake256 xof;
  std::uint8_t buf[keccak::Shake256::kRate];
  std::size_t pos = sizeof buf;
  std::uint64_t u64() noexcept {
    std::uint64_t r = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if (pos == sizeof buf) {
        xof.squeeze(buf, sizeof buf);
        pos = 0;
      }
      r |= std::uint64_t{buf[pos++]} << (8 * i);
    }
    return r;
  }
  ~KeygenRng() { secure_wipe(buf, sizeof buf); }
};

int mkgauss(KeygenRng& rng) noexcept {
  int val = 0;
  for (int rep = 0; rep < 2; ++rep) {
    std::uint64_t r = rng.u64();
    const std::uint32_t neg = static_cast<std::uint32_t>(r >> 63);
    r &= ~(std::uint64_t{1} << 63);
    std::uint32_t f = static_cast<std::uint32_t>((r - kGauss[0]) >> 63);
    std::uint32_t v = 0;
    r = rng.u64() & ~(std::uint64_t{1} << 63);
    for (std::uint32_t k = 1; k < std::size(kGauss); ++k) {
      const std::uint32_t t = static_cast<std::uint32_t>((r - kGauss[k]) >> 63) ^ 1u;
      v |= k & (0u - (t & (f ^ 1u)));
      f |= t;
    }
    v = (v ^ (0u - neg)) + neg;
    val += static_cast<std::int32_t>(v);
  }
  return val;
}

// The resultant of f with x^n + 1 must be odd, so the coefficients' sum
// must be: the last coefficient is redrawn until it is.
void sample_small(KeygenRng& rng, std::int8_t f[kN]) noexcept {
  unsigned parity = 0;
  for (std::size_t u = 0; u < kN; ++u) {
    int s;
    for (;;) {
      s = mkgauss(rng);
      if (s < -127 || s > 127) continue;
      if (u == kN - 1 && (parity ^ static_cast<unsigned>(s & 1)) == 0) continue;
      break;
    }
    parity ^= static_cast<unsigned>(s & 1);
    f[u] = static_cast<std::int8_t>(s);
  }
}

// ---- big-integer polynomials ----

unsigned bits_of(const Big& x) noexcept { return x.is_zero() ? 0u : static_cast<unsigned>(mp::msb(mp::abs(x))) + 1u; }
unsigned max_bits(const Poly& a) noexcept {
  unsigned b = 0;
  for (const auto& x : a) b = std::max(b, bits_of(x));
  return b;
}

// a * b mod (x^n + 1), exact; native integers when the sizes allow.
Poly poly_mul(const Poly& a, const Poly& b) {
  const std::size_t n = a.size();
  const unsigned logn = static_cast<unsigned>(std::countr_zero(n));
  const unsigned need = max_bits(a) + max_bits(b) + logn + 1;
  Poly out(n);
  if (need < 63) {
    Vec<std::int64_t> x(n), y(n), z(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = a[i].convert_to<std::int64_t>();
      y[i] = b[i].convert_to<std::int64_t>();
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (x[i] == 0) continue;
      for (std::size_t j = 0; j < n; ++j) {
        const std::int64_t p = x[i] * y[j];
        if (i + j < n)
          z[i + j] += p;
        else
          z[i + j - n] -= p;
      }
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = z[i];
  } else if (need < 126 && max_bits(a) < 63 && max_bits(b) < 63) {
    Vec<i128> z(n, 0);
    Vec<std::int64_t> x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = a[i].convert_to<std::int64_t>();
      y[i] = b[i].convert_to<std::int64_t>();
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (x[i] == 0) continue;
      const i128 xi = x[i];
      for (std::size_t j = 0; j < n; ++j) {
        const i128 p = xi * y[j];
        if (i + j < n)
          z[i + j] += p;
        else
          z[i + j - n] -= p;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      const bool neg = z[i] < 0;
      const u128 m = neg ? static_cast<u128>(-z[i]) : static_cast<u128>(z[i]);
      Big v = Big(static_cast<std::uint64_t>(m >> 64));
      v <<= 64;
      v += static_cast<std::uint64_t>(m);
      out[i] = neg ? Big(-v) : v;
    }
  } else if (max_bits(b) < 63) {
    Vec<std::int64_t> y(n);
    for (std::size_t j = 0; j < n; ++j) y[j] = b[j].convert_to<std::int64_t>();
    Big p;
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i].is_zero()) continue;
      for (std::size_t j = 0; j < n; ++j) {
        if (y[j] == 0) continue;
        p = a[i];
        p *= y[j];
        if (i + j < n)
          out[i + j] += p;
        else
          out[i + j - n] -= p;
      }
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i].is_zero()) continue;
      for (std::size_t j = 0; j < n; ++j) {
        if (i + j < n)
          out[i + j] += a[i] * b[j];
        else
          out[i + j - n] -= a[i] * b[j];
      }
    }
  }
  return out;
}

// N(f)(x^2) = f(x) * f(-x): with f = f0(x^2) + x f1(x^2), N(f) = f0^2 - x f1^2.
Poly field_norm(const Poly& f) {
  const std::size_t hn = f.size() / 2;
  Poly f0(hn), f1(hn);
  for (std::size_t i = 0; i < hn; ++i) {
    f0[i] = f[2 * i];
    f1[i] = f[2 * i + 1];
  }
  Poly a = poly_mul(f0, f0), b = poly_mul(f1, f1);
  Poly out(hn);
  // x * b mod (x^hn + 1)
  out[0] = a[0] + b[hn - 1];
  for (std::size_t i = 1; i < hn; ++i) out[i] = a[i] - b[i - 1];
  return out;
}

// F'(x^2) * g(-x).
Poly lift(const Poly& Fp, const Poly& g) {
  const std::size_t n = g.size();
  Poly up(n), gm(n);
  for (std::size_t i = 0; i < n / 2; ++i) up[2 * i] = Fp[i];
  for (std::size_t i = 0; i < n; ++i) gm[i] = (i & 1) ? Big(-g[i]) : g[i];
  return poly_mul(up, gm);
}

// sign(x) * (|x| >> s), as a double: the top bits of a coefficient.
double top_bits(const Big& x, unsigned s) {
  const Big m = mp::abs(x) >> s;
  const double v = static_cast<double>(m.convert_to<std::int64_t>());
  return x < 0 ? -v : v;
}

// Babai reduction of (F, G) against (f, g): repeatedly subtract k*(f, g) with
// k = round((F f* + G g*) / (f f* + g g*)), computed in floating point on
// the top 53 bits of each side, until k is zero.
void reduce(Poly& F, Poly& G, const Poly& f, const Poly& g, unsigned logn) {
  const std::size_t n = f.size(), hn = hn_of(logn);
  const unsigned size = std::max(53u, std::max(max_bits(f), max_bits(g)));
  Vec<double> rf(n), rg(n), rF(n), rG(n);
  Vec<Cx> ff(hn), fg(hn), fF(hn), fG(hn), tmp(n + 1);
  Vec<double> den(hn);
  for (std::size_t i = 0; i < n; ++i) {
    rf[i] = top_bits(f[i], size - 53);
    rg[i] = top_bits(g[i], size - 53);
  }
  fft(rf.data(), ff.data(), logn, tmp.data());
  fft(rg.data(), fg.data(), logn, tmp.data());
  for (std::size_t j = 0; j < hn; ++j) {
    den[j] = norm2(ff[j]) + norm2(fg[j]);
    ff[j] = conj(ff[j]);
    fg[j] = conj(fg[j]);
  }
  Vec<std::int64_t> k(n);
  for (int iter = 0; iter < 100000; ++iter) {
    const unsigned Size = std::max(53u, std::max(max_bits(F), max_bits(G)));
    if (Size < size) break;
    for (std::size_t i = 0; i < n; ++i) {
      rF[i] = top_bits(F[i], Size - 53);
      rG[i] = top_bits(G[i], Size - 53);
    }
    fft(rF.data(), fF.data(), logn, tmp.data());
    fft(rG.data(), fG.data(), logn, tmp.data());
    for (std::size_t j = 0; j < hn; ++j) {
      const Cx num = fF[j] * ff[j] + fG[j] * fg[j];
      fF[j] = scale(num, 1.0 / den[j]);
    }
    ifft(fF.data(), rF.data(), logn, tmp.data());
    // The quotient is about 2^(Size - size) times what rF holds; take up to
    // 30 of its bits per round (all of them once the sizes meet, which
    // makes the last round an exact nearest-plane step).
    const unsigned d = Size - size, e = std::min(d, 30u);
    const double lift_e = static_cast<double>(std::uint64_t{1} << e);
    bool zero = true;
    for (std::size_t i = 0; i < n; ++i) {
      const double r = rF[i] * lift_e;
      // Beyond 2^62 the approximation is meaningless; keep the integer sane.
      const double c = r > 4.0e18 ? 4.0e18 : r < -4.0e18 ? -4.0e18 : r;
      k[i] = static_cast<std::int64_t>(round_half(c));
      zero = zero && k[i] == 0;
    }
    if (zero) break;
    const unsigned shift = d - e;
    Poly kp(n);
    for (std::size_t i = 0; i < n; ++i) kp[i] = k[i];
    Poly pf = poly_mul(f, kp), pg = poly_mul(g, kp);
    for (std::size_t i = 0; i < n; ++i) {
      pf[i] <<= shift;
      pg[i] <<= shift;
      F[i] -= pf[i];
      G[i] -= pg[i];
    }
  }
}

// u*a + v*b = gcd(a, b) for a, b > 0.
Big xgcd(const Big& a, const Big& b, Big& u, Big& v) {
  Big r0 = a, r1 = b, s0 = 1, s1 = 0, t0 = 0, t1 = 1;
  while (!r1.is_zero()) {
    Big qt, rem;
    mp::divide_qr(r0, r1, qt, rem);
    r0 = std::move(r1);
    r1 = std::move(rem);
    Big s2 = s0 - qt * s1, t2 = t0 - qt * t1;
    s0 = std::move(s1);
    s1 = std::move(s2);
    t0 = std::move(t1);
    t1 = std::move(t2);
  }
  u = std::move(s0);
  v = std::move(t0);
  return r0;
}

bool solve(const Poly& f, const Poly& g, unsigned logn, Poly& F, Poly& G) {
  if (logn == 0) {
    Big u, v;
    if (f[0] <= 0 || g[0] <= 0) return false;
    if (xgcd(f[0], g[0], u, v) != 1) return false;
    // f*u + g*v = 1, so f*(q u) - g*(-q v) = q.
    F.assign(1, Big(-v * kQ));
    G.assign(1, Big(u * kQ));
    return true;
  }
  Poly Fp, Gp;
  if (!solve(field_norm(f), field_norm(g), logn - 1, Fp, Gp)) return false;
  F = lift(Fp, g);
  G = lift(Gp, f);
  reduce(F, G, f, g, logn);
  return true;
}

// The Gram-Schmidt norm of the second basis vector, squared:
// ||(q f*/(f f* + g g*), q g*/(f f* + g g*))||^2.
double orthogonal_norm(const std::int8_t f[kN], const std::int8_t g[kN]) noexcept {
  double rf[kN], rg[kN];
  Cx ff[kN / 2], fg[kN / 2], tmp[kN];
  for (std::size_t u = 0; u < kN; ++u) {
    rf[u] = f[u];
    rg[u] = g[u];
  }
  fft(rf, ff, kLogN, tmp);
  fft(rg, fg, kLogN, tmp);
  for (std::size_t j = 0; j < kN / 2; ++j) {
    const double inv = 1.0 / (norm2(ff[j]) + norm2(fg[j]));
    ff[j] = scale(scale(conj(ff[j]), static_cast<double>(kQ)), inv);
    fg[j] = scale(scale(conj(fg[j]), static_cast<double>(kQ)), inv);
  }
  ifft(ff, rf, kLogN, tmp);
  ifft(fg, rg, kLogN, tmp);
  double s = 0;
  for (std::size_t u = 0; u < kN; ++u) s += rf[u] * rf[u];
  for (std::size_t u = 0; u < kN; ++u) s += rg[u] * rg[u];
  secure_wipe(rf, sizeof rf);
  secure_wipe(rg, sizeof rg);
  secure_wipe(ff, sizeof ff);
  secure_wipe(fg, sizeof fg);
  secure_wipe(tmp, sizeof tmp);
  return s;
}

// h = g/f mod q; false if f is not invertible.
bool compute_public(const std::int8_t f[kN], const std::int8_t g[kN], std::uint16_t h[kN]) noexcept {
  std::uint16_t a[kN], b[kN];
  for (std::size_t u = 0; u < kN; ++u) {
    a[u] = static_cast<std::uint16_t>(f[u] < 0 ? static_cast<int>(kQ) + f[u] : f[u]);
    b[u] = static_cast<std::uint16_t>(g[u] < 0 ? static_cast<int>(kQ) + g[u] : g[u]);
  }
  ntt(a);
  ntt(b);
  bool ok = true;
  for (std::size_t u = 0; u < kN; ++u) {
    if (a[u] == 0) ok = false;
    h[u] = static_cast<std::uint16_t>(std::uint32_t{b[u]} * mq_inv(a[u]) % kQ);
  }
  if (ok) intt(h);
  secure_wipe(a, sizeof a);
  secure_wipe(b, sizeof b);
  return ok;
}

bool solve_top(const std::int8_t f[kN], const std::int8_t g[kN], std::int8_t F[kN], std::int8_t G[kN]) {
  Poly pf(kN), pg(kN), pF, pG;
  for (std::size_t u = 0; u < kN; ++u) {
    pf[u] = f[u];
    pg[u] = g[u];
  }
  if (!solve(pf, pg, kLogN, pF, pG)) return false;
  for (std::size_t u = 0; u < kN; ++u) {
    if (mp::abs(pF[u]) > 127 || mp::abs(pG[u]) > 127) return false;
    F[u] = static_cast<std::int8_t>(pF[u].convert_to<int>());
    G[u] = static_cast<std::int8_t>(pG[u].convert_to<int>());
  }
  return true;
}

}  // namespace

void keygen(const std::uint8_t gen_seed[32], KeyPair& out) noexcept {
  KeygenRng rng;
  rng.xof.absorb(gen_seed, 32);
  std::uint16_t h[kN];
  for (;;) {
    sample_small(rng, out.f);
    sample_small(rng, out.g);
    bool small = true;
    std::uint32_t norm = 0;
    for (std::size_t u = 0; u < kN; ++u) {
      if (out.f[u] >= 32 || out.f[u] <= -32 || out.g[u] >= 32 || out.g[u] <= -32) small = false;
      norm += static_cast<std::uint32_t>(out.f[u] * out.f[u] + out.g[u] * out.g[u]);
    }
    if (!small || norm >= 16823) continue;
    if (!(orthogonal_norm(out.f, out.g) < 16822.4121)) continue;
    if (!compute_public(out.f, out.g, h)) continue;
    if (!solve_top(out.f, out.g, out.F, out.G)) continue;
    break;
  }
  encode_public_key(h, out.pk);
}

}  // namespace corvane::fndsa::reference
