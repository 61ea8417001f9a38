// FFT over R[x]/(x^n + 1), n <= 512. The twiddles are computed here with
// plain arithmetic rather than taken from the C library's sin/cos, whose last
// bit may differ between machines: key generation must not.
#include <array>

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
inline Cx zeta(const Cx* w, std::size_t j, unsigned logn) noexcept {
  return w[(2 * j + 1) << (9 - logn)];
}

void fft_rec(const double* f, std::size_t stride, Cx* out, unsigned logn, Cx* tmp,
             const Cx* w) noexcept {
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

}  // namespace

void split_fft(const Cx* F, Cx* f0, Cx* f1, unsigned logn) noexcept {
  if (logn == 1) {
    f0[0] = {F[0].re, 0};
    f1[0] = {F[0].im, 0};
    return;
  }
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
