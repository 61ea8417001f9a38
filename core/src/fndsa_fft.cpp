// FFT over R[x]/(x^n + 1), n <= 512. The twiddles are computed here with
// plain arithmetic rather than taken from the C library's sin/cos, whose last
// bit may differ between machines: key generation must not.
#include <array>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "fndsa_gm_tab.hpp"
#include "fndsa_internal.hpp"

namespace corvane::fndsa::detail {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Taylor series, |x| <= pi/4: 12 terms are far past double precision.
double taylor_sin(double x) noexcept {
  const double x2 = x * x;
  double term = x, sum = x;
  for (int k = 1; k < 12; ++k) {
    term = -term * x2 / static_cast<double>((2 * k) * (2 * k + 1));
    sum += term;
  }
  return sum;
}
double taylor_cos(double x) noexcept {
  const double x2 = x * x;
  double term = 1.0, sum = 1.0;
  for (int k = 1; k < 12; ++k) {
    term = -term * x2 / static_cast<double>((2 * k - 1) * (2 * k));
    sum += term;
  }
  return sum;
}

// kRoots[m] = exp(i*pi*m/512), m < 512.
struct Roots {
  std::array<Cx, 512> w;
  Roots() noexcept {
    for (unsigned m = 0; m < 512; ++m) {
      // Reduce to an angle of at most pi/4 by symmetry.
      const unsigned a = m <= 256 ? m : 512 - m;  // angle pi*a/512 in [0, pi/2]
      double c, s;
      if (a <= 128) {
        const double t = kPi * static_cast<double>(a) / 512.0;
        c = taylor_cos(t);
        s = taylor_sin(t);
      } else if (a <= 256) {
        const double t = kPi * static_cast<double>(256 - a) / 512.0;
        c = taylor_sin(t);
        s = taylor_cos(t);
      } else {
        c = s = 0;  // unreachable
      }
      w[m] = m <= 256 ? Cx{c, s} : Cx{-c, s};
    }
  }
};

const Cx* roots() noexcept {
  static const Roots r;
  return r.w.data();
}

// exp(i*pi*(2j+1)/n).
inline Cx zeta(const Cx* w, std::size_t j, unsigned logn) noexcept { return w[(2 * j + 1) << (9 - logn)]; }

void fft_rec(const double* f, std::size_t stride, Cx* out, unsigned logn, Cx* tmp, const Cx* w) noexcept {
  if (logn == 1) {
    out[0] = {f[0], f[stride]};
    return;
  }
  const std::size_t qn = std::size_t{1} << (logn - 2);
  Cx* f0 = tmp;
  Cx* f1 = tmp + qn;
  fft_rec(f, stride * 2, f0, logn - 1, tmp + 2 * qn, w);
  fft_rec(f + stride, stride * 2, f1, logn - 1, tmp + 2 * qn, w);
  merge_fft(f0, f1, out, logn);
}

void ifft_rec(const Cx* F, double* f, std::size_t stride, unsigned logn, Cx* tmp) noexcept {
  if (logn == 1) {
    f[0] = F[0].re;
    f[stride] = F[0].im;
    return;
  }
  const std::size_t qn = std::size_t{1} << (logn - 2);
  Cx* f0 = tmp;
  Cx* f1 = tmp + qn;
  split_fft(F, f0, f1, logn);
  ifft_rec(f0, f, stride * 2, logn - 1, tmp + 2 * qn);
  ifft_rec(f1, f + stride, stride * 2, logn - 1, tmp + 2 * qn);
}

#if CORVANE_FNDSA_AVX2
// split_fft and merge_fft two values to a vector, for hn >= 4: the same
// products, sums and negations in the same order, so the same doubles.
// A complex product x*w: (x.re w.re, x.im w.re) and (x.im w.im, x.re w.im),
// subtracted in the even lanes and added in the odd ones.
__attribute__((target("avx2"))) inline __m256d cmul2(__m256d x, __m256d w) noexcept {
  const __m256d t1 = _mm256_mul_pd(x, _mm256_movedup_pd(w));
  const __m256d t2 = _mm256_mul_pd(_mm256_permute_pd(x, 0x5), _mm256_permute_pd(w, 0xF));
  return _mm256_addsub_pd(t1, t2);
}
__attribute__((target("avx2"))) inline __m256d load_zeta2(const Cx* w, std::size_t j, unsigned logn) noexcept {
  const Cx* a = &w[(2 * j + 1) << (9 - logn)];
  const Cx* b = &w[(2 * j + 3) << (9 - logn)];
  return _mm256_set_m128d(_mm_loadu_pd(&b->re), _mm_loadu_pd(&a->re));
}
// The sign bits of the imaginary parts: conjugation.
__attribute__((target("avx2"))) inline __m256d conj_mask() noexcept { return _mm256_setr_pd(0.0, -0.0, 0.0, -0.0); }

__attribute__((target("avx2"))) void split_fft_avx2(const Cx* F, Cx* f0, Cx* f1, unsigned logn) noexcept {
  const Cx* w = roots();
  const std::size_t hn = std::size_t{1} << (logn - 1), qn = hn >> 1;
  const __m256d half = _mm256_set1_pd(0.5);
  for (std::size_t j = 0; j < qn; j += 2) {
    const __m256d a = _mm256_loadu_pd(&F[j].re);
    const __m256d r = _mm256_loadu_pd(&F[hn - 2 - j].re);
    const __m256d b = _mm256_xor_pd(_mm256_permute2f128_pd(r, r, 1), conj_mask());
    _mm256_storeu_pd(&f0[j].re, _mm256_mul_pd(_mm256_add_pd(a, b), half));
    const __m256d z = _mm256_xor_pd(load_zeta2(w, j, logn), conj_mask());
    _mm256_storeu_pd(&f1[j].re, _mm256_mul_pd(cmul2(_mm256_sub_pd(a, b), z), half));
  }
}

__attribute__((target("avx2"))) void merge_fft_avx2(const Cx* f0, const Cx* f1, Cx* F, unsigned logn) noexcept {
  const Cx* w = roots();
  const std::size_t hn = std::size_t{1} << (logn - 1), qn = hn >> 1;
  for (std::size_t j = 0; j < qn; j += 2) {
    const __m256d a = _mm256_loadu_pd(&f0[j].re);
    const __m256d b = cmul2(_mm256_loadu_pd(&f1[j].re), load_zeta2(w, j, logn));
    _mm256_storeu_pd(&F[j].re, _mm256_add_pd(a, b));
    const __m256d d = _mm256_xor_pd(_mm256_sub_pd(a, b), conj_mask());
    _mm256_storeu_pd(&F[hn - 2 - j].re, _mm256_permute2f128_pd(d, d, 1));
  }
}
#endif

}  // namespace

void split_fft(const Cx* F, Cx* f0, Cx* f1, unsigned logn) noexcept {
  if (logn == 1) {
    f0[0] = {F[0].re, 0};
    f1[0] = {F[0].im, 0};
    return;
  }
#if CORVANE_FNDSA_AVX2
  if (logn >= 3 && use_avx2()) return split_fft_avx2(F, f0, f1, logn);
#endif
  const Cx* w = roots();
  const std::size_t hn = std::size_t{1} << (logn - 1), qn = hn >> 1;
  for (std::size_t j = 0; j < qn; ++j) {
    const Cx a = F[j];
    const Cx b = conj(F[hn - 1 - j]);
    f0[j] = scale(a + b, 0.5);
    f1[j] = scale((a - b) * conj(zeta(w, j, logn)), 0.5);
  }
}

void merge_fft(const Cx* f0, const Cx* f1, Cx* F, unsigned logn) noexcept {
  if (logn == 1) {
    F[0] = {f0[0].re, f1[0].re};
    return;
  }
#if CORVANE_FNDSA_AVX2
  if (logn >= 3 && use_avx2()) return merge_fft_avx2(f0, f1, F, logn);
#endif
  const Cx* w = roots();
  const std::size_t hn = std::size_t{1} << (logn - 1), qn = hn >> 1;
  for (std::size_t j = 0; j < qn; ++j) {
    const Cx a = f0[j];
    const Cx b = f1[j] * zeta(w, j, logn);
    F[j] = a + b;
    F[hn - 1 - j] = conj(a - b);
  }
}

void fft(const double* f, Cx* out, unsigned logn, Cx* tmp) noexcept {
  if (logn == 0) {
    out[0] = {f[0], 0};
    return;
  }
  fft_rec(f, 1, out, logn, tmp, roots());
}

void ifft(const Cx* F, double* f, unsigned logn, Cx* tmp) noexcept {
  if (logn == 0) {
    f[0] = F[0].re;
    return;
  }
  ifft_rec(F, f, 1, logn, tmp);
}

}  // namespace corvane::fndsa::detail

// ---- the reference FFT, for key generation ----

namespace corvane::fndsa::detail {
namespace {

// The roots of each stage in the order the butterflies read them, for the
// forward and the inverse transform of 2^L complex values, L <= 8.
struct RefRoots {
  Cx fwd[9][256];
  Cx inv[9][256];
  RefRoots() noexcept {
    auto gm = [](std::size_t i) {
      return Cx{std::bit_cast<double>(kGmTab[2 * i]), std::bit_cast<double>(kGmTab[2 * i + 1])};
    };
    for (unsigned L = 0; L <= 8; ++L) {
      const std::size_t N = std::size_t{1} << L;
      std::size_t g1 = 1, g2 = 1;
      for (unsigned i = 0; i < L; ++i) {
        const std::size_t ng = std::size_t{1} << i;
        for (std::size_t k = 0; k < ng; ++k) fwd[L][g1++] = gm((ng << 1) + k);
        const std::size_t ng2 = std::size_t{1} << (L - i);
        for (std::size_t k = 0; k < ng2 / 2; ++k) {
          const Cx r = gm(ng2 + k);
          inv[L][N - g2++] = Cx{-r.re, r.im};
        }
      }
    }
  }
};

const RefRoots& ref_roots() noexcept {
  static const RefRoots r;
  return r;
}

}  // namespace

void fft_ref(const double* f, Cx* out, unsigned logn) noexcept {
  const std::size_t hn = hn_of(logn);
  const unsigned L = logn == 0 ? 0 : logn - 1;
  if (logn == 0) {
    out[0] = {f[0], 0.0};
    return;
  }
  for (std::size_t i = 0; i < hn; ++i) out[i] = {f[i], f[i + hn]};
  const Cx* w = ref_roots().fwd[L];
  std::size_t g = 1;
  for (unsigned i = 0; i < L; ++i) {
    const std::size_t m = std::size_t{1} << (L - i), m2 = m >> 1;
    for (std::size_t k = 0; k < hn; k += m) {
      const Cx omega = w[g++];
      for (std::size_t j = 0; j < m2; ++j) {
        const Cx a = out[k + j], t = out[k + j + m2] * omega;
        out[k + j] = a + t;
        out[k + j + m2] = a - t;
      }
    }
  }
}

void ifft_ref(Cx* F, double* f, unsigned logn) noexcept {
  const std::size_t hn = hn_of(logn);
  if (logn == 0) {
    f[0] = F[0].re;
    return;
  }
  const unsigned L = logn - 1;
  const Cx* w = ref_roots().inv[L];
  std::size_t g = 1;
  for (unsigned i = 0; i < L; ++i) {
    const std::size_t m = std::size_t{2} << i, m2 = m >> 1;
    for (std::size_t k = 0; k < hn; k += m) {
      const Cx omega = w[hn - g++];
      for (std::size_t j = 0; j < m2; ++j) {
        const Cx a = F[k + j], b = F[k + j + m2];
        F[k + j] = b + a;
        F[k + j + m2] = (b - a) * omega;
      }
    }
  }
  const double inv = 1.0 / static_cast<double>(hn);
  for (std::size_t i = 0; i < hn; ++i) {
    f[i] = F[i].re * inv;
    f[i + hn] = F[i].im * inv;
  }
}

}  // namespace corvane::fndsa::detail
