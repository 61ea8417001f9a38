#pragma once
// Shared pieces of the FN-DSA-512 code: arithmetic modulo q, the key and
// signature encodings, hashing to a point, and the floating-point FFT over
// the ring R[x]/(x^n + 1).
#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define CORVANE_FNDSA_MEMCHECK 1
#endif
#endif

#include "core/fndsa.hpp"
#include "core/secure.hpp"

namespace corvane::fndsa::detail {

inline constexpr std::uint32_t kQ = 12289;
inline constexpr unsigned kLogN = 9;
// floor(beta^2) for n = 512.
inline constexpr std::uint32_t kSigBound = 34034726;
// Bytes left for the compressed s2 once the header and nonce are written.
inline constexpr std::size_t kCompBytes = kSignatureBytes - 1 - kNonceBytes;

// ---- constant-time discipline ----
// Key generation and signing never branch on, or index memory by, a secret.
// Where a secret-derived bit is a public decision (a candidate rejected, a
// signature attempt retried), it is passed through `declassify`, which tells
// the memory checker so; everywhere else it costs nothing.
template <class T>
inline T declassify(T v) noexcept {
#ifdef CORVANE_FNDSA_MEMCHECK
  (void)VALGRIND_MAKE_MEM_DEFINED(&v, sizeof v);
#endif
  return v;
}
inline void declassify_bytes(const void* p, std::size_t n) noexcept {
#ifdef CORVANE_FNDSA_MEMCHECK
  (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
#endif
  (void)p;
  (void)n;
}
// Marks fresh secret randomness for the memory checker.
inline void mark_secret(const void* p, std::size_t n) noexcept {
#ifdef CORVANE_FNDSA_MEMCHECK
  (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n);
#endif
  (void)p;
  (void)n;
}

// Clears secrets a word at a time (the library's memset), kept by the
// barrier after it; the NTRU solver clears tens of kilobytes for each key,
// which byte-wide volatile stores make a visible part of the time.
inline void wipe(void* p, std::size_t n) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
#else
  secure_wipe(p, n);
#endif
}

// ---- modulo q ----
// In-place negacyclic NTT of 512 values in [0, q); `ntt` then pointwise
// products then `intt` multiplies in Z_q[x]/(x^512 + 1).
void ntt(std::uint16_t a[kN]) noexcept;
void intt(std::uint16_t a[kN]) noexcept;
// a = a * b pointwise, both in [0, q).
void mul_pointwise(std::uint16_t a[kN], const std::uint16_t b[kN]) noexcept;
std::uint32_t mq_inv(std::uint32_t x) noexcept;  // x^(q-2) mod q

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVANE_FNDSA_AVX2 1
// The same three with AVX2; only where the processor has it.
void ntt_avx2(std::uint16_t a[kN]) noexcept;
void intt_avx2(std::uint16_t a[kN]) noexcept;
void mul_pointwise_avx2(std::uint16_t a[kN], const std::uint16_t b[kN]) noexcept;
// Whether the AVX2 code may run: the processor has it and the dispatch limit allows it.
bool use_avx2() noexcept;
#else
#define CORVANE_FNDSA_AVX2 0
#endif

// ---- encodings ----
void encode_public_key(const std::uint16_t h[kN], std::uint8_t pk[kPublicKeyBytes]) noexcept;
// False unless header 0x09 and every coefficient below q.
bool decode_public_key(const std::uint8_t pk[kPublicKeyBytes], std::uint16_t h[kN]) noexcept;
// Bytes written, or 0 if s does not fit in `cap` bytes (or a value is out of range).
std::size_t compress(const std::int16_t s[kN], std::uint8_t* out, std::size_t cap) noexcept;
// Bytes consumed, or 0 for a malformed encoding.
std::size_t decompress(const std::uint8_t* in, std::size_t len, std::int16_t s[kN]) noexcept;

// c = HashToPoint(nonce || msg), coefficients in [0, q).
void hash_to_point(const std::uint8_t nonce[kNonceBytes], const std::uint8_t* msg, std::size_t len,
                   std::uint16_t c[kN]) noexcept;

// ---- FFT ----
// A polynomial of degree n = 2^logn (logn >= 1) is held by its values at
// the n/2 roots exp(i*pi*(2j+1)/n), j < n/2, of x^n + 1 in the upper half
// plane; the other half are their conjugates. At n = 1 the single value is
// the real coefficient (im = 0). Only +, -, *, / and sqrt are used, all
// correctly rounded, so results are identical on every IEEE-754 machine.
struct Cx {
  double re, im;
};
inline Cx operator+(Cx a, Cx b) noexcept { return {a.re + b.re, a.im + b.im}; }
inline Cx operator-(Cx a, Cx b) noexcept { return {a.re - b.re, a.im - b.im}; }
inline Cx operator*(Cx a, Cx b) noexcept { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline Cx conj(Cx a) noexcept { return {a.re, -a.im}; }
inline Cx scale(Cx a, double s) noexcept { return {a.re * s, a.im * s}; }
inline double norm2(Cx a) noexcept { return a.re * a.re + a.im * a.im; }

inline constexpr std::size_t hn_of(unsigned logn) noexcept { return logn == 0 ? 1 : (std::size_t{1} << logn) >> 1; }

// f: n real coefficients -> out: hn_of(logn) values. `tmp` holds n values.
void fft(const double* f, Cx* out, unsigned logn, Cx* tmp) noexcept;
// Inverse of fft. `tmp` holds n values.
void ifft(const Cx* F, double* f, unsigned logn, Cx* tmp) noexcept;
// f(x) = f0(x^2) + x f1(x^2), in the FFT domain. logn >= 1.
void split_fft(const Cx* F, Cx* f0, Cx* f1, unsigned logn) noexcept;
void merge_fft(const Cx* f0, const Cx* f1, Cx* F, unsigned logn) noexcept;

// The FFT of the reference generator, which key generation uses wherever a
// rounding can decide a candidate's fate: the values at the roots in that
// implementation's order, each computed by the same operations on the same
// root constants, so the same doubles. fft_ref takes n real coefficients
// to hn_of(logn) values; ifft_ref returns them (and overwrites F).
void fft_ref(const double* f, Cx* out, unsigned logn) noexcept;
void ifft_ref(Cx* F, double* f, unsigned logn) noexcept;

// Reproducible rounding to the nearest integer (ties away from zero):
// truncation of x + 0.5 carrying the sign of x, without a branch.
inline double round_half(double x) noexcept {
  const std::uint64_t sign = std::bit_cast<std::uint64_t>(x) & (std::uint64_t{1} << 63);
  const double half = std::bit_cast<double>(std::bit_cast<std::uint64_t>(0.5) | sign);
  return static_cast<double>(static_cast<std::int64_t>(x + half));
}

// ---- key generation ----
// Solves f*G - g*F = q with (F, G) the nearest-plane reduced solution; false
// if there is none (the resultants are not coprime) or it does not fit in
// [-127, 127].
bool solve_ntru(const std::int8_t f[kN], const std::int8_t g[kN], std::int8_t F[kN], std::int8_t G[kN]) noexcept;
// The same solution, always in the wide words solve_ntru falls back to for
// a key whose numbers may not fit its public ones.
bool solve_ntru_wide(const std::int8_t f[kN], const std::int8_t g[kN], std::int8_t F[kN], std::int8_t G[kN]) noexcept;

}  // namespace corvane::fndsa::detail
