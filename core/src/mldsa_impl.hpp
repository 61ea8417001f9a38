// The ML-DSA implementation, included once per instruction-set variant:
// mldsa.cpp builds it for the baseline target and mldsa_avx2.cpp for AVX2,
// each inside its own namespace MLDSA_NS, with MLDSA_AVX2 set to 0 or 1. The
// choice never follows the compiler's flags: under -march=native the baseline
// build stays the portable code that the AVX2 build is checked against.
// Everything here has internal linkage or lives in that namespace, and it
// calls no inline code of other headers, so the two builds never mix. The
// including file brings in <cstdint>, <cstring>, <new>, core/keccak.hpp and
// core/mldsa.hpp first, and <immintrin.h> for the AVX2 variant.
//
// Ring arithmetic runs in time independent of the coefficients; the only
// data-dependent control flow is the standard's rejection sampling.

namespace corvane::mldsa::MLDSA_NS {
namespace {

using std::int32_t;
using std::int64_t;
using std::size_t;
using std::uint16_t;
using std::uint32_t;
using std::uint64_t;
using std::uint8_t;

// The barrier makes the compiler assume the zeroed bytes are read, so the
// memset survives even right before the memory is freed or goes out of scope.
// (A volatile byte loop did the same but cost a tenth of a signature.)
void wipe(void* p, size_t n) {
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Heap-held working state (the matrix alone is 56 KiB for ML-DSA-87, too much
// for the small stacks of some callers), wiped before it is freed when it
// holds secrets.
template <class T, bool kSecret = true>
class Scratch {
 public:
  Scratch() : p_(new T) {}
  ~Scratch() {
    if constexpr (kSecret) wipe(p_, sizeof(T));
    delete p_;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  T* operator->() noexcept { return p_; }
  T& operator*() noexcept { return *p_; }

 private:
  T* p_;
};

inline constexpr int N = 256;
inline constexpr int32_t Q = 8380417;
inline constexpr int32_t QINV = 58728449;  // q^-1 mod 2^32
inline constexpr int D = 13;
inline constexpr int32_t GAMMA1 = 1 << 19;
inline constexpr int32_t GAMMA2 = (Q - 1) / 32;

struct alignas(32) Poly {
  int32_t c[N];
};

// a * 2^-32 mod q, for |a| < 2^31 * q; result in (-q, q).
inline int32_t montgomery_reduce(int64_t a) {
  const int32_t t = static_cast<int32_t>(static_cast<uint64_t>(a) * static_cast<uint32_t>(QINV));
  return static_cast<int32_t>((a - static_cast<int64_t>(t) * Q) >> 32);
}

// a mod q into [-6283008, 6283008], for a <= 2^31 - 2^22 - 1.
inline int32_t reduce32(int32_t a) {
  const int32_t t = (a + (1 << 22)) >> 23;
  return a - t * Q;
}

// Adds q when a is negative.
inline int32_t caddq(int32_t a) { return a + ((a >> 31) & Q); }

namespace zeta_table {

constexpr int64_t pow_mod(int64_t b, int64_t e) {
  int64_t r = 1;
  b %= Q;
  while (e > 0) {
    if (e & 1) r = r * b % Q;
    b = b * b % Q;
    e >>= 1;
  }
  return r;
}

constexpr int bit_reverse8(int x) {
  int r = 0;
  for (int i = 0; i < 8; ++i) r |= ((x >> i) & 1) << (7 - i);
  return r;
}

struct Table {
  int32_t z[N];
};

// 2^32 * 1753^brv(k) mod q, centred; 1753 is a primitive 512th root of unity.
constexpr Table make() {
  Table t{};
  const int64_t mont = (int64_t{1} << 32) % Q;
  for (int k = 0; k < N; ++k) {
    int64_t v = pow_mod(1753, bit_reverse8(k)) * mont % Q;
    if (v > Q / 2) v -= Q;
    t.z[k] = static_cast<int32_t>(v);
  }
  return t;
}

}  // namespace zeta_table

inline constexpr zeta_table::Table kZetas = zeta_table::make();
static_assert(kZetas.z[1] == 25847 && kZetas.z[255] == 1976782);

#if MLDSA_AVX2
// Eight Montgomery products at once: the even and odd 32-bit lanes are
// multiplied as 64-bit products and reduced exactly as montgomery_reduce does.
inline __m256i montmul8(__m256i a, __m256i b) {
  const __m256i q = _mm256_set1_epi32(Q);
  const __m256i qinv = _mm256_set1_epi32(QINV);
  const __m256i pe = _mm256_mul_epi32(a, b);
  const __m256i po = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
  const __m256i te = _mm256_mul_epi32(_mm256_mul_epi32(pe, qinv), q);
  const __m256i to = _mm256_mul_epi32(_mm256_mul_epi32(po, qinv), q);
  const __m256i re = _mm256_srli_epi64(_mm256_sub_epi64(pe, te), 32);
  const __m256i ro = _mm256_sub_epi64(po, to);
  return _mm256_blend_epi32(re, ro, 0xAA);
}

inline __m256i load8(const int32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store8(int32_t* p, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }

// The three layers of butterflies within each run of 8 coefficients would
// need shuffles inside a vector. Instead 8 runs at a time are transposed so
// that vector i holds coefficient i of each run; the butterflies then pair
// whole vectors, with one zeta per lane (per run) from these tables. The
// arithmetic is the scalar code's, lane for lane.
struct LaneZetas {
  // Forward, per group of 8 runs: len 4; len 2 (two halves); len 1 (four pairs).
  int32_t fwd[4][7][8];
  // Inverse: len 1 (four pairs); len 2 (two halves); len 4. Already negated.
  int32_t inv[4][7][8];
};

constexpr LaneZetas make_lane_zetas() {
  LaneZetas t{};
  for (int g = 0; g < 4; ++g) {
    for (int lane = 0; lane < 8; ++lane) {
      const int b = 8 * g + lane;
      t.fwd[g][0][lane] = kZetas.z[32 + b];
      t.fwd[g][1][lane] = kZetas.z[64 + 2 * b];
      t.fwd[g][2][lane] = kZetas.z[65 + 2 * b];
      for (int i = 0; i < 4; ++i) t.fwd[g][3 + i][lane] = kZetas.z[128 + 4 * b + i];
      for (int i = 0; i < 4; ++i) t.inv[g][i][lane] = -kZetas.z[255 - 4 * b - i];
      t.inv[g][4][lane] = -kZetas.z[127 - 2 * b];
      t.inv[g][5][lane] = -kZetas.z[126 - 2 * b];
      t.inv[g][6][lane] = -kZetas.z[63 - b];
    }
  }
  return t;
}

alignas(32) inline constexpr LaneZetas kLaneZetas = make_lane_zetas();

// 8x8 transpose of 32-bit elements; an involution.
inline void transpose8x8(__m256i (&v)[8]) {
  const __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]), t1 = _mm256_unpackhi_epi32(v[0], v[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(v[2], v[3]), t3 = _mm256_unpackhi_epi32(v[2], v[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(v[4], v[5]), t5 = _mm256_unpackhi_epi32(v[4], v[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(v[6], v[7]), t7 = _mm256_unpackhi_epi32(v[6], v[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  v[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  v[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  v[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  v[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  v[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  v[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  v[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  v[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

inline __m256i loadu8(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// Forward butterfly on vectors lo, hi: (lo + zeta*hi, lo - zeta*hi).
#define MLDSA_FWD_BF(lo, hi, zeta)             \
  do {                                         \
    const __m256i t_ = montmul8((hi), (zeta)); \
    (hi) = _mm256_sub_epi32((lo), t_);         \
    (lo) = _mm256_add_epi32((lo), t_);         \
  } while (0)

// Inverse butterfly: (lo + hi, zeta*(lo - hi)).
#define MLDSA_INV_BF(lo, hi, zeta)                   \
  do {                                               \
    const __m256i d_ = _mm256_sub_epi32((lo), (hi)); \
    (lo) = _mm256_add_epi32((lo), (hi));             \
    (hi) = montmul8(d_, (zeta));                     \
  } while (0)

// Forward layers len = 16 and 8 on vectors 8g..8g+7, then transposed len = 4, 2, 1.
inline void ntt_last5(int32_t* a) {
  for (int g = 0; g < 4; ++g) {
    const auto& z = kLaneZetas.fwd[g];
    __m256i v[8];
    for (int i = 0; i < 8; ++i) v[i] = load8(a + 64 * g + 8 * i);
    const __m256i z16a = _mm256_set1_epi32(kZetas.z[8 + 2 * g]), z16b = _mm256_set1_epi32(kZetas.z[9 + 2 * g]);
    MLDSA_FWD_BF(v[0], v[2], z16a);
    MLDSA_FWD_BF(v[1], v[3], z16a);
    MLDSA_FWD_BF(v[4], v[6], z16b);
    MLDSA_FWD_BF(v[5], v[7], z16b);
    for (int m = 0; m < 4; ++m) MLDSA_FWD_BF(v[2 * m], v[2 * m + 1], _mm256_set1_epi32(kZetas.z[16 + 4 * g + m]));
    transpose8x8(v);
    const __m256i z4 = loadu8(z[0]);
    for (int i = 0; i < 4; ++i) MLDSA_FWD_BF(v[i], v[i + 4], z4);
    const __m256i z2a = loadu8(z[1]), z2b = loadu8(z[2]);
    MLDSA_FWD_BF(v[0], v[2], z2a);
    MLDSA_FWD_BF(v[1], v[3], z2a);
    MLDSA_FWD_BF(v[4], v[6], z2b);
    MLDSA_FWD_BF(v[5], v[7], z2b);
    for (int i = 0; i < 4; ++i) MLDSA_FWD_BF(v[2 * i], v[2 * i + 1], loadu8(z[3 + i]));
    transpose8x8(v);
    for (int i = 0; i < 8; ++i) store8(a + 64 * g + 8 * i, v[i]);
  }
}

// Inverse layers len = 1, 2, 4 transposed, then len = 8 and 16 on vectors 8g..8g+7.
inline void invntt_first5(int32_t* a) {
  for (int g = 0; g < 4; ++g) {
    const auto& z = kLaneZetas.inv[g];
    __m256i v[8];
    for (int i = 0; i < 8; ++i) v[i] = load8(a + 64 * g + 8 * i);
    transpose8x8(v);
    for (int i = 0; i < 4; ++i) MLDSA_INV_BF(v[2 * i], v[2 * i + 1], loadu8(z[i]));
    const __m256i z2a = loadu8(z[4]), z2b = loadu8(z[5]);
    MLDSA_INV_BF(v[0], v[2], z2a);
    MLDSA_INV_BF(v[1], v[3], z2a);
    MLDSA_INV_BF(v[4], v[6], z2b);
    MLDSA_INV_BF(v[5], v[7], z2b);
    const __m256i z4 = loadu8(z[6]);
    for (int i = 0; i < 4; ++i) MLDSA_INV_BF(v[i], v[i + 4], z4);
    transpose8x8(v);
    for (int m = 0; m < 4; ++m) MLDSA_INV_BF(v[2 * m], v[2 * m + 1], _mm256_set1_epi32(-kZetas.z[31 - 4 * g - m]));
    const __m256i z16a = _mm256_set1_epi32(-kZetas.z[15 - 2 * g]), z16b = _mm256_set1_epi32(-kZetas.z[14 - 2 * g]);
    MLDSA_INV_BF(v[0], v[2], z16a);
    MLDSA_INV_BF(v[1], v[3], z16a);
    MLDSA_INV_BF(v[4], v[6], z16b);
    MLDSA_INV_BF(v[5], v[7], z16b);
    for (int i = 0; i < 8; ++i) store8(a + 64 * g + 8 * i, v[i]);
  }
}

// Forward layers len = 128, 64, 32 on the vectors r, r + 4, ..., r + 28.
inline void ntt_first3(int32_t* a) {
  const __m256i z128 = _mm256_set1_epi32(kZetas.z[1]);
  const __m256i z64a = _mm256_set1_epi32(kZetas.z[2]), z64b = _mm256_set1_epi32(kZetas.z[3]);
  for (int r = 0; r < 4; ++r) {
    __m256i v[8];
    for (int i = 0; i < 8; ++i) v[i] = load8(a + 8 * r + 32 * i);
    for (int i = 0; i < 4; ++i) MLDSA_FWD_BF(v[i], v[i + 4], z128);
    MLDSA_FWD_BF(v[0], v[2], z64a);
    MLDSA_FWD_BF(v[1], v[3], z64a);
    MLDSA_FWD_BF(v[4], v[6], z64b);
    MLDSA_FWD_BF(v[5], v[7], z64b);
    for (int m = 0; m < 4; ++m) MLDSA_FWD_BF(v[2 * m], v[2 * m + 1], _mm256_set1_epi32(kZetas.z[4 + m]));
    for (int i = 0; i < 8; ++i) store8(a + 8 * r + 32 * i, v[i]);
  }
}

// Inverse layers len = 32, 64, 128 on the vectors r, r + 4, ..., r + 28, and
// the final factor f.
inline void invntt_last3(int32_t* a, __m256i f) {
  const __m256i z128 = _mm256_set1_epi32(-kZetas.z[1]);
  const __m256i z64a = _mm256_set1_epi32(-kZetas.z[3]), z64b = _mm256_set1_epi32(-kZetas.z[2]);
  for (int r = 0; r < 4; ++r) {
    __m256i v[8];
    for (int i = 0; i < 8; ++i) v[i] = load8(a + 8 * r + 32 * i);
    for (int m = 0; m < 4; ++m) MLDSA_INV_BF(v[2 * m], v[2 * m + 1], _mm256_set1_epi32(-kZetas.z[7 - m]));
    MLDSA_INV_BF(v[0], v[2], z64a);
    MLDSA_INV_BF(v[1], v[3], z64a);
    MLDSA_INV_BF(v[4], v[6], z64b);
    MLDSA_INV_BF(v[5], v[7], z64b);
    for (int i = 0; i < 4; ++i) MLDSA_INV_BF(v[i], v[i + 4], z128);
    for (int i = 0; i < 8; ++i) store8(a + 8 * r + 32 * i, montmul8(v[i], f));
  }
}

#undef MLDSA_FWD_BF
#undef MLDSA_INV_BF
#endif

// Forward NTT in place; output in bit-reversed order, coefficients bounded by
// 9q in absolute value for inputs below q.
inline void ntt(Poly& p) {
  int32_t* a = p.c;
#if MLDSA_AVX2
  ntt_first3(a);
  ntt_last5(a);
#else
  int k = 0;
  for (int len = 128; len > 0; len >>= 1) {
    for (int start = 0; start < N; start += 2 * len) {
      const int64_t zeta = kZetas.z[++k];
      for (int j = start; j < start + len; ++j) {
        const int32_t t = montgomery_reduce(zeta * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
#endif
}

// Inverse NTT, multiplying by the Montgomery factor 2^32 on the way so that a
// preceding pointwise Montgomery product comes out in the normal domain.
// Inputs below q in absolute value; outputs below q as well.
inline void invntt_tomont(Poly& p) {
  int32_t* a = p.c;
  constexpr int32_t f = 41978;  // 2^64 / 256 mod q
#if MLDSA_AVX2
  invntt_first5(a);
  invntt_last3(a, _mm256_set1_epi32(f));
#else
  int k = N;
  for (int len = 1; len < N; len <<= 1) {
    for (int start = 0; start < N; start += 2 * len) {
      const int64_t zeta = -kZetas.z[--k];
      for (int j = start; j < start + len; ++j) {
        const int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = montgomery_reduce(zeta * (t - a[j + len]));
      }
    }
  }
  for (int j = 0; j < N; ++j) a[j] = montgomery_reduce(int64_t{f} * a[j]);
#endif
}

inline void poly_pointwise(Poly& r, const Poly& a, const Poly& b) {
#if MLDSA_AVX2
  for (int i = 0; i < N; i += 8) store8(r.c + i, montmul8(load8(a.c + i), load8(b.c + i)));
#else
  for (int i = 0; i < N; ++i) r.c[i] = montgomery_reduce(static_cast<int64_t>(a.c[i]) * b.c[i]);
#endif
}

inline void poly_pointwise_acc(Poly& r, const Poly& a, const Poly& b) {
#if MLDSA_AVX2
  for (int i = 0; i < N; i += 8)
    store8(r.c + i, _mm256_add_epi32(load8(r.c + i), montmul8(load8(a.c + i), load8(b.c + i))));
#else
  for (int i = 0; i < N; ++i) r.c[i] += montgomery_reduce(static_cast<int64_t>(a.c[i]) * b.c[i]);
#endif
}

inline void poly_zero(Poly& r) {
#if MLDSA_AVX2
  // (A plain memset becomes rep stos here, slow to start for one kilobyte.)
  for (int i = 0; i < N; i += 8) store8(r.c + i, _mm256_setzero_si256());
#else
  std::memset(r.c, 0, sizeof r.c);
#endif
}

// r = sum over s of a[s] * v[s] (pointwise Montgomery products): one row of
// the matrix times a vector, summed in registers.
template <int L>
inline void row_times_vector(Poly& r, const Poly* a, const Poly* v) {
#if MLDSA_AVX2
  for (int i = 0; i < N; i += 8) {
    __m256i acc = montmul8(load8(a[0].c + i), load8(v[0].c + i));
    for (int k = 1; k < L; ++k) acc = _mm256_add_epi32(acc, montmul8(load8(a[k].c + i), load8(v[k].c + i)));
    store8(r.c + i, acc);
  }
#else
  poly_pointwise(r, a[0], v[0]);
  for (int k = 1; k < L; ++k) poly_pointwise_acc(r, a[k], v[k]);
#endif
}

inline void poly_add(Poly& r, const Poly& a) {
  for (int i = 0; i < N; ++i) r.c[i] += a.c[i];
}

inline void poly_sub(Poly& r, const Poly& a) {
  for (int i = 0; i < N; ++i) r.c[i] -= a.c[i];
}

inline void poly_reduce(Poly& r) {
  for (int i = 0; i < N; ++i) r.c[i] = reduce32(r.c[i]);
}

inline void poly_caddq(Poly& r) {
  for (int i = 0; i < N; ++i) r.c[i] = caddq(r.c[i]);
}

// 1 when some coefficient's centred absolute value is at least bound. The
// whole polynomial is always scanned, and the sign of no coefficient leaks.
// Expects reduced coefficients.
inline uint32_t poly_exceeds(const Poly& p, int32_t bound) {
  uint32_t bad = 0;
  for (int i = 0; i < N; ++i) {
    int32_t t = p.c[i] >> 31;
    t = p.c[i] - (t & 2 * p.c[i]);
    bad |= static_cast<uint32_t>(bound - 1 - t) >> 31;
  }
  return bad;
}

// t = t1 * 2^13 + t0 with t0 in (-2^12, 2^12]; input in [0, q).
inline void poly_power2round(Poly& t1, Poly& t0, const Poly& t) {
  for (int i = 0; i < N; ++i) {
    const int32_t a = t.c[i];
    const int32_t a1 = (a + (1 << (D - 1)) - 1) >> D;
    t0.c[i] = a - (a1 << D);
    t1.c[i] = a1;
  }
}

// a = a1 * 2*gamma2 + a0 with a0 centred (the standard's Decompose for
// gamma2 = (q-1)/32); input in [0, q).
inline int32_t decompose(int32_t& a0, int32_t a) {
  int32_t a1 = (a + 127) >> 7;
  a1 = (a1 * 1025 + (1 << 21)) >> 22;
  a1 &= 15;
  a0 = a - a1 * 2 * GAMMA2;
  a0 -= (((Q - 1) / 2 - a0) >> 31) & Q;
  return a1;
}

#if MLDSA_AVX2
static_assert(2 * GAMMA2 == (1 << 19) - (1 << 9));

// decompose() on eight coefficients; the products by 1025 and by 2*gamma2
// (2^19 - 2^9) as shifts.
inline __m256i decompose8(__m256i& a0, __m256i a) {
  __m256i a1 = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(127)), 7);
  a1 = _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(a1, 10), a1), _mm256_set1_epi32(1 << 21));
  a1 = _mm256_and_si256(_mm256_srai_epi32(a1, 22), _mm256_set1_epi32(15));
  a0 = _mm256_sub_epi32(a, _mm256_sub_epi32(_mm256_slli_epi32(a1, 19), _mm256_slli_epi32(a1, 9)));
  const __m256i over = _mm256_srai_epi32(_mm256_sub_epi32(_mm256_set1_epi32((Q - 1) / 2), a0), 31);
  a0 = _mm256_sub_epi32(a0, _mm256_and_si256(over, _mm256_set1_epi32(Q)));
  return a1;
}
#endif

inline void poly_decompose(Poly& a1, Poly& a0, const Poly& a) {
#if MLDSA_AVX2
  for (int i = 0; i < N; i += 8) {
    __m256i lo;
    store8(a1.c + i, decompose8(lo, load8(a.c + i)));
    store8(a0.c + i, lo);
  }
#else
  for (int i = 0; i < N; ++i) a1.c[i] = decompose(a0.c[i], a.c[i]);
#endif
}

// Hint bit per coefficient from the low part a0 (already corrected by ct0) and
// the high part a1; answers the number of set bits.
inline uint32_t poly_make_hint(Poly& h, const Poly& a0, const Poly& a1) {
  uint32_t count = 0;
  for (int i = 0; i < N; ++i) {
    const int32_t x = a0.c[i];
    const uint32_t above = static_cast<uint32_t>(GAMMA2 - x) >> 31;
    const uint32_t below = static_cast<uint32_t>(x + GAMMA2) >> 31;
    const int32_t y = x + GAMMA2;
    const uint32_t is_neg_g2 = (static_cast<uint32_t>(y | -y) >> 31) ^ 1u;
    const uint32_t a1_nonzero = static_cast<uint32_t>(a1.c[i] | -a1.c[i]) >> 31;
    const uint32_t bit = above | below | (is_neg_g2 & a1_nonzero);
    h.c[i] = static_cast<int32_t>(bit);
    count += bit;
  }
  return count;
}

// Verification only (public data).
inline void poly_use_hint(Poly& r, const Poly& h) {
#if MLDSA_AVX2
  // The high part moves by +1 or -1 (by the low part's sign) where the hint is set.
  for (int i = 0; i < N; i += 8) {
    __m256i a0;
    const __m256i a1 = decompose8(a0, load8(r.c + i));
    const __m256i pos = _mm256_cmpgt_epi32(a0, _mm256_setzero_si256());
    const __m256i step = _mm256_sub_epi32(_mm256_and_si256(pos, _mm256_set1_epi32(2)), _mm256_set1_epi32(1));
    const __m256i delta = _mm256_and_si256(step, _mm256_sub_epi32(_mm256_setzero_si256(), load8(h.c + i)));
    store8(r.c + i, _mm256_and_si256(_mm256_add_epi32(a1, delta), _mm256_set1_epi32(15)));
  }
#else
  for (int i = 0; i < N; ++i) {
    int32_t a0;
    const int32_t a1 = decompose(a0, r.c[i]);
    if (h.c[i] == 0)
      r.c[i] = a1;
    else
      r.c[i] = a0 > 0 ? (a1 + 1) & 15 : (a1 - 1) & 15;
  }
#endif
}

// Little-endian bit packing of `bits`-bit fields, as the standard's
// SimpleBitPack. Values must already be in [0, 2^bits).
inline void pack_bits(uint8_t* out, const int32_t* v, int count, int bits) {
  uint64_t acc = 0;
  int have = 0;
  for (int i = 0; i < count; ++i) {
    acc |= static_cast<uint64_t>(static_cast<uint32_t>(v[i])) << have;
    have += bits;
    while (have >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      have -= 8;
    }
  }
}

inline void unpack_bits(int32_t* v, const uint8_t* in, int count, int bits) {
  uint64_t acc = 0;
  int have = 0;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  for (int i = 0; i < count; ++i) {
    while (have < bits) {
      acc |= static_cast<uint64_t>(*in++) << have;
      have += 8;
    }
    v[i] = static_cast<int32_t>(acc & mask);
    acc >>= bits;
    have -= bits;
  }
}

// The 4-bit high parts w1, two to a byte, low nibble first.
inline void pack_w1(uint8_t* out, const Poly& w1) {
#if MLDSA_AVX2
  // 32 coefficients to bytes in order, then c0 + 16 * c1 per byte pair.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i weights = _mm256_set1_epi16(0x1001);
  for (int i = 0; i < N; i += 32) {
    const __m256i ab = _mm256_packs_epi32(load8(w1.c + i), load8(w1.c + i + 8));
    const __m256i cd = _mm256_packs_epi32(load8(w1.c + i + 16), load8(w1.c + i + 24));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), order);
    const __m256i pairs = _mm256_maddubs_epi16(bytes, weights);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(pairs, pairs), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i / 2), _mm256_castsi256_si128(packed));
  }
#else
  pack_bits(out, w1.c, N, 4);
#endif
}

// The 20-bit fields of a mask or response polynomial, as gamma1 - field.
inline void unpack_gamma1(Poly& p, const uint8_t* in) {
  int i = 0;
#if MLDSA_AVX2
  // Eight fields per 20 bytes; lane i takes the three bytes from bit 20i on.
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 2, 3, 4, -1, 5, 6, 7, -1, 7, 8, 9, -1,  //
                                          2, 3, 4, -1, 4, 5, 6, -1, 7, 8, 9, -1, 9, 10, 11, -1);
  const __m256i shifts = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
  const __m256i mask = _mm256_set1_epi32(0xFFFFF), g1 = _mm256_set1_epi32(GAMMA1);
  for (; i < N; i += 8) {
    const uint8_t* src = in + i * 20 / 8;
    uint8_t tail[32] = {};
    if (i + 8 == N) {  // the last 20 bytes: no reading past the end
      std::memcpy(tail, src, 20);
      src = tail;
    }
    const __m256i raw = _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)), 0x94);
    const __m256i v = _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(raw, spread), shifts), mask);
    store8(p.c + i, _mm256_sub_epi32(g1, v));
  }
#endif
  if (i < N) {
    unpack_bits(p.c, in, N, 20);
    for (int j = 0; j < N; ++j) p.c[j] = GAMMA1 - p.c[j];
  }
}

// The 10-bit fields of t1, times 2^d.
inline void unpack_t1_shifted(Poly& p, const uint8_t* in) {
  int i = 0;
#if MLDSA_AVX2
  // Eight fields per 10 bytes; lane i takes the two bytes from bit 10i on.
  const __m256i spread = _mm256_setr_epi8(0, 1, -1, -1, 1, 2, -1, -1, 2, 3, -1, -1, 3, 4, -1, -1,  //
                                          5, 6, -1, -1, 6, 7, -1, -1, 7, 8, -1, -1, 8, 9, -1, -1);
  const __m256i shifts = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i mask = _mm256_set1_epi32(0x3FF);
  for (; i < N; i += 8) {
    const uint8_t* src = in + i * 10 / 8;
    uint8_t tail[16] = {};
    if (i + 8 == N) {
      std::memcpy(tail, src, 10);
      src = tail;
    }
    const __m256i raw = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
    const __m256i v = _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(raw, spread), shifts), mask);
    store8(p.c + i, _mm256_slli_epi32(v, D));
  }
#endif
  if (i < N) {
    unpack_bits(p.c, in, N, 10);
    for (int j = 0; j < N; ++j) p.c[j] <<= D;
  }
}

// ---- Keccak: one SHAKE256 stream for the short hashes, and four streams in
// parallel lanes for the samplers, which need many independent streams.

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);  // little-endian target
  return v;
}

inline void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

constexpr size_t kRate128 = 168;
constexpr size_t kRate256 = 136;

// XORs n bytes into the state from byte offset pos on, whole lanes at a time
// where the offset allows.
inline void xor_into(uint64_t* s, size_t pos, const uint8_t* in, size_t n) {
  size_t i = 0;
  for (; i < n && ((pos + i) & 7) != 0; ++i) s[(pos + i) >> 3] ^= static_cast<uint64_t>(in[i]) << (8 * ((pos + i) & 7));
  for (; i + 8 <= n; i += 8) s[(pos + i) >> 3] ^= load64(in + i);
  for (; i < n; ++i) s[(pos + i) >> 3] ^= static_cast<uint64_t>(in[i]) << (8 * ((pos + i) & 7));
}

inline void read_from(const uint64_t* s, size_t pos, uint8_t* out, size_t n) {
  size_t i = 0;
  for (; i < n && ((pos + i) & 7) != 0; ++i) out[i] = static_cast<uint8_t>(s[(pos + i) >> 3] >> (8 * ((pos + i) & 7)));
  for (; i + 8 <= n; i += 8) store64(out + i, s[(pos + i) >> 3]);
  for (; i < n; ++i) out[i] = static_cast<uint8_t>(s[(pos + i) >> 3] >> (8 * ((pos + i) & 7)));
}

template <class L>
void f1600x(L* s);

// SHAKE256 with incremental absorb; squeeze only after the last absorb.
class Shake {
 public:
  Shake() { std::memset(s_, 0, sizeof s_); }
  ~Shake() { wipe(s_, sizeof s_); }
  Shake(const Shake&) = delete;
  Shake& operator=(const Shake&) = delete;

  void absorb(const uint8_t* in, size_t len) {
    while (len > 0) {
      const size_t take = kRate256 - pos_ < len ? kRate256 - pos_ : len;
      xor_into(s_, pos_, in, take);
      pos_ += take;
      in += take;
      len -= take;
      if (pos_ == kRate256) {
        f1600x<uint64_t>(s_);
        pos_ = 0;
      }
    }
  }
  void squeeze(uint8_t* out, size_t len) {
    if (!squeezing_) {
      s_[pos_ >> 3] ^= uint64_t{0x1F} << (8 * (pos_ & 7));
      s_[(kRate256 - 1) >> 3] ^= uint64_t{0x80} << 56;
      pos_ = kRate256;
      squeezing_ = true;
    }
    while (len > 0) {
      if (pos_ == kRate256) {
        f1600x<uint64_t>(s_);
        pos_ = 0;
      }
      const size_t take = kRate256 - pos_ < len ? kRate256 - pos_ : len;
      read_from(s_, pos_, out, take);
      pos_ += take;
      out += take;
      len -= take;
    }
  }

 private:
  uint64_t s_[25];
  size_t pos_ = 0;
  bool squeezing_ = false;
};

void shake256(const uint8_t* in, size_t len, uint8_t* out, size_t outlen) {
  Shake h;
  h.absorb(in, len);
  h.squeeze(out, outlen);
}

typedef uint64_t Lanes __attribute__((vector_size(32)));

#include "keccak_rounds.hpp"

// Keccak-f[1600] on four states at once, one per vector lane (L = Lanes), or
// on one (L = uint64_t), built with this variant's instruction set.
template <class L>
void f1600x(L* s) {
  L e[25];
  keccak_f1600(s, e);
  wipe(e, sizeof e);
}

#if MLDSA_AVX2
// Keccak-f[1600] on four states, one per 64-bit lane, written row by row:
// each output row of chi needs five input lanes and the five theta
// differences only, so a round streams from one state array into the other
// in a dozen registers instead of spilling 25 live lanes, and gathers the
// column parities of the next round on the way.
#define MLDSA_ROL4(x, n) _mm256_or_si256(_mm256_slli_epi64((x), (n)), _mm256_srli_epi64((x), 64 - (n)))

inline __m256i rol4_8(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14,  //
                                                 7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14));
}
inline __m256i rol4_56(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,  //
                                                 1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8));
}

// chi on one row b0..b4 into out[0..4], folded into the column parities c.
#define MLDSA_CHI_ROW(out, b0, b1, b2, b3, b4, c, first)                         \
  do {                                                                           \
    const __m256i o0_ = _mm256_xor_si256((b0), _mm256_andnot_si256((b1), (b2))); \
    const __m256i o1_ = _mm256_xor_si256((b1), _mm256_andnot_si256((b2), (b3))); \
    const __m256i o2_ = _mm256_xor_si256((b2), _mm256_andnot_si256((b3), (b4))); \
    const __m256i o3_ = _mm256_xor_si256((b3), _mm256_andnot_si256((b4), (b0))); \
    const __m256i o4_ = _mm256_xor_si256((b4), _mm256_andnot_si256((b0), (b1))); \
    (out)[0] = o0_;                                                              \
    (out)[1] = o1_;                                                              \
    (out)[2] = o2_;                                                              \
    (out)[3] = o3_;                                                              \
    (out)[4] = o4_;                                                              \
    if (first) {                                                                 \
      c[0] = o0_, c[1] = o1_, c[2] = o2_, c[3] = o3_, c[4] = o4_;                \
    } else {                                                                     \
      c[0] = _mm256_xor_si256(c[0], o0_), c[1] = _mm256_xor_si256(c[1], o1_);    \
      c[2] = _mm256_xor_si256(c[2], o2_), c[3] = _mm256_xor_si256(c[3], o3_);    \
      c[4] = _mm256_xor_si256(c[4], o4_);                                        \
    }                                                                            \
  } while (0)

// One round from `in` to `out`; c holds the column parities of `in` on entry
// and those of `out` on return.
inline void round4(const __m256i* in, __m256i* out, __m256i (&c)[5], uint64_t rc) {
  const __m256i d0 = _mm256_xor_si256(c[4], MLDSA_ROL4(c[1], 1));
  const __m256i d1 = _mm256_xor_si256(c[0], MLDSA_ROL4(c[2], 1));
  const __m256i d2 = _mm256_xor_si256(c[1], MLDSA_ROL4(c[3], 1));
  const __m256i d3 = _mm256_xor_si256(c[2], MLDSA_ROL4(c[4], 1));
  const __m256i d4 = _mm256_xor_si256(c[3], MLDSA_ROL4(c[0], 1));
  {
    const __m256i b0 = _mm256_xor_si256(in[0], d0);
    const __m256i b1 = MLDSA_ROL4(_mm256_xor_si256(in[6], d1), 44);
    const __m256i b2 = MLDSA_ROL4(_mm256_xor_si256(in[12], d2), 43);
    const __m256i b3 = MLDSA_ROL4(_mm256_xor_si256(in[18], d3), 21);
    const __m256i b4 = MLDSA_ROL4(_mm256_xor_si256(in[24], d4), 14);
    MLDSA_CHI_ROW(out, b0, b1, b2, b3, b4, c, true);
    out[0] = _mm256_xor_si256(out[0], _mm256_set1_epi64x(static_cast<long long>(rc)));
    c[0] = _mm256_xor_si256(c[0], _mm256_set1_epi64x(static_cast<long long>(rc)));
  }
  {
    const __m256i b0 = MLDSA_ROL4(_mm256_xor_si256(in[3], d3), 28);
    const __m256i b1 = MLDSA_ROL4(_mm256_xor_si256(in[9], d4), 20);
    const __m256i b2 = MLDSA_ROL4(_mm256_xor_si256(in[10], d0), 3);
    const __m256i b3 = MLDSA_ROL4(_mm256_xor_si256(in[16], d1), 45);
    const __m256i b4 = MLDSA_ROL4(_mm256_xor_si256(in[22], d2), 61);
    MLDSA_CHI_ROW(out + 5, b0, b1, b2, b3, b4, c, false);
  }
  {
    const __m256i b0 = MLDSA_ROL4(_mm256_xor_si256(in[1], d1), 1);
    const __m256i b1 = MLDSA_ROL4(_mm256_xor_si256(in[7], d2), 6);
    const __m256i b2 = MLDSA_ROL4(_mm256_xor_si256(in[13], d3), 25);
    const __m256i b3 = rol4_8(_mm256_xor_si256(in[19], d4));
    const __m256i b4 = MLDSA_ROL4(_mm256_xor_si256(in[20], d0), 18);
    MLDSA_CHI_ROW(out + 10, b0, b1, b2, b3, b4, c, false);
  }
  {
    const __m256i b0 = MLDSA_ROL4(_mm256_xor_si256(in[4], d4), 27);
    const __m256i b1 = MLDSA_ROL4(_mm256_xor_si256(in[5], d0), 36);
    const __m256i b2 = MLDSA_ROL4(_mm256_xor_si256(in[11], d1), 10);
    const __m256i b3 = MLDSA_ROL4(_mm256_xor_si256(in[17], d2), 15);
    const __m256i b4 = rol4_56(_mm256_xor_si256(in[23], d3));
    MLDSA_CHI_ROW(out + 15, b0, b1, b2, b3, b4, c, false);
  }
  {
    const __m256i b0 = MLDSA_ROL4(_mm256_xor_si256(in[2], d2), 62);
    const __m256i b1 = MLDSA_ROL4(_mm256_xor_si256(in[8], d3), 55);
    const __m256i b2 = MLDSA_ROL4(_mm256_xor_si256(in[14], d4), 39);
    const __m256i b3 = MLDSA_ROL4(_mm256_xor_si256(in[15], d0), 41);
    const __m256i b4 = MLDSA_ROL4(_mm256_xor_si256(in[21], d1), 2);
    MLDSA_CHI_ROW(out + 20, b0, b1, b2, b3, b4, c, false);
  }
}

#undef MLDSA_CHI_ROW
#undef MLDSA_ROL4

template <>
void f1600x<Lanes>(Lanes* state) {
  __m256i* s = reinterpret_cast<__m256i*>(state);
  alignas(32) __m256i e[25];
  __m256i c[5];
  for (int x = 0; x < 5; ++x)
    c[x] = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(s[x], s[x + 5]), _mm256_xor_si256(s[x + 10], s[x + 15])),
                            s[x + 20]);
  for (int r = 0; r < 24; r += 2) {
    round4(s, e, c, kRoundConstants[r]);
    round4(e, s, c, kRoundConstants[r + 1]);
  }
  wipe(e, sizeof e);  // the state one round before the end
}
#endif

// Four SHAKE streams over inputs of one common length below the rate, read a
// block at a time.
template <size_t kRate>
class ShakeX4 {
 public:
  ShakeX4(const uint8_t* const in[4], size_t len) {
    std::memset(s_, 0, sizeof s_);
    uint8_t block[kRate];
    for (int j = 0; j < 4; ++j) {
      std::memset(block, 0, sizeof block);
      std::memcpy(block, in[j], len);
      block[len] ^= 0x1F;
      block[kRate - 1] ^= 0x80;
      for (size_t i = 0; i < kRate / 8; ++i) s_[i][j] = load64(block + 8 * i);
    }
    wipe(block, sizeof block);
  }
  ~ShakeX4() { wipe(s_, sizeof s_); }
  ShakeX4(const ShakeX4&) = delete;
  ShakeX4& operator=(const ShakeX4&) = delete;

  // One more block of each stream.
  void squeeze_block(uint8_t* const out[4]) {
    f1600x<Lanes>(s_);
    size_t i = 0;
#if MLDSA_AVX2
    // Four lanes of each stream at a time: a 4x4 transpose of 64-bit words.
    for (; i + 4 <= kRate / 8; i += 4) {
      const __m256i r0 = reinterpret_cast<__m256i>(s_[i]), r1 = reinterpret_cast<__m256i>(s_[i + 1]);
      const __m256i r2 = reinterpret_cast<__m256i>(s_[i + 2]), r3 = reinterpret_cast<__m256i>(s_[i + 3]);
      const __m256i t0 = _mm256_unpacklo_epi64(r0, r1), t1 = _mm256_unpackhi_epi64(r0, r1);
      const __m256i t2 = _mm256_unpacklo_epi64(r2, r3), t3 = _mm256_unpackhi_epi64(r2, r3);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[0] + 8 * i), _mm256_permute2x128_si256(t0, t2, 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[1] + 8 * i), _mm256_permute2x128_si256(t1, t3, 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[2] + 8 * i), _mm256_permute2x128_si256(t0, t2, 0x31));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[3] + 8 * i), _mm256_permute2x128_si256(t1, t3, 0x31));
    }
#endif
    for (; i < kRate / 8; ++i)
      for (int j = 0; j < 4; ++j) store64(out[j] + 8 * i, s_[i][j]);
  }

 private:
  Lanes s_[25];
};

constexpr size_t kW1PolyBytes = N / 2;       // 4-bit high parts
constexpr size_t kZPolyBytes = N * 20 / 8;   // 20-bit z coefficients
constexpr size_t kT1PolyBytes = N * 10 / 8;  // 10-bit t1 coefficients

// Appends the coefficients below q found in one SHAKE128 block. The write
// always happens and the count moves on acceptance.
#if MLDSA_AVX2
// For each 8-bit acceptance mask, the lanes it keeps, in order, packed to the
// front: the permutation that appends the accepted candidates of a vector.
struct CompressTable {
  uint64_t idx[256];
};

constexpr CompressTable make_compress_table() {
  CompressTable t{};
  for (int m = 0; m < 256; ++m) {
    uint64_t v = 0;
    int k = 0;
    for (int i = 0; i < 8; ++i)
      if ((m >> i) & 1) v |= static_cast<uint64_t>(i) << (8 * k++);
    t.idx[m] = v;
  }
  return t;
}

inline constexpr CompressTable kCompress = make_compress_table();

// Stores the lanes of v selected by mask at dst (writing all eight lanes;
// dst must have room) and answers how many were kept.
inline int append_selected(int32_t* dst, __m256i v, uint32_t mask) {
  const __m256i perm = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kCompress.idx[mask])));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_permutevar8x32_epi32(v, perm));
  return __builtin_popcount(mask);
}

// Eight 23-bit candidates from 24 bytes (32 readable).
inline __m256i uniform_candidates(const uint8_t* p) {
  const __m256i raw = _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), 0x94);
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                          4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
  return _mm256_and_si256(_mm256_shuffle_epi8(raw, spread), _mm256_set1_epi32(0x7FFFFF));
}
#endif

// Room after a sampler's block for whole-vector loads past its end.
constexpr size_t kBlockSlack = 32;

// Appends the coefficients below q found in one SHAKE128 block (followed by
// kBlockSlack readable bytes). The write always happens and the count moves
// on acceptance.
int rej_uniform(Poly& a, int ctr, const uint8_t* buf) {
  size_t pos = 0;
#if MLDSA_AVX2
  // The standard's order exactly: eight candidates at a time, accepted ones
  // appended in place, while a whole vector still fits in the polynomial.
  const __m256i q = _mm256_set1_epi32(Q);
  for (; pos + 24 <= kRate128 && ctr < N; pos += 24) {
    const __m256i t = uniform_candidates(buf + pos);
    const uint32_t mask = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(q, t))));
    if (ctr + 8 <= N) {
      ctr += append_selected(a.c + ctr, t, mask);
    } else {  // the polynomial's last few: only as many as it still takes
      alignas(32) int32_t tmp[8];
      const int got = append_selected(tmp, t, mask);
      for (int k = 0; k < got && ctr < N; ++k) a.c[ctr++] = tmp[k];
    }
  }
#endif
  for (; pos < kRate128 && ctr < N; pos += 3) {
    const uint32_t t = static_cast<uint32_t>(buf[pos]) | static_cast<uint32_t>(buf[pos + 1]) << 8 |
                       static_cast<uint32_t>(buf[pos + 2] & 0x7F) << 16;
    a.c[ctr] = static_cast<int32_t>(t);
    ctr += static_cast<int>((t - static_cast<uint32_t>(Q)) >> 31);
  }
  return ctr;
}

// ExpandA: entry (r, s) is rejection-sampled below q from SHAKE128(rho || s || r),
// four entries at a time. rho is public.
template <class P>
void expand_a(Poly (&a)[P::k][P::l], const uint8_t rho[32]) {
  constexpr int total = P::k * P::l;
  for (int first = 0; first < total; first += 4) {
    uint8_t seeds[4][34];
    Poly spare;
    Poly* dst[4];
    const uint8_t* in[4];
    for (int j = 0; j < 4; ++j) {
      const int e = first + j < total ? first + j : first;  // a short last group repeats its first entry
      std::memcpy(seeds[j], rho, 32);
      seeds[j][32] = static_cast<uint8_t>(e % P::l);
      seeds[j][33] = static_cast<uint8_t>(e / P::l);
      in[j] = seeds[j];
      dst[j] = first + j < total ? &a[e / P::l][e % P::l] : &spare;
    }
    ShakeX4<kRate128> h(in, 34);
    uint8_t bufs[4][kRate128 + kBlockSlack] = {};
    uint8_t* out[4] = {bufs[0], bufs[1], bufs[2], bufs[3]};
    int ctr[4] = {0, 0, 0, 0};
    while (ctr[0] < N || ctr[1] < N || ctr[2] < N || ctr[3] < N) {
      h.squeeze_block(out);
      for (int j = 0; j < 4; ++j) ctr[j] = rej_uniform(*dst[j], ctr[j], bufs[j]);
    }
  }
}

// RejBoundedPoly over one SHAKE256 block; the accept/reject pattern is the
// standard's own rejection loop.
template <int ETA>
int rej_eta(Poly& a, int ctr, const uint8_t* buf) {
  size_t pos = 0;
#if MLDSA_AVX2
  // Eight nibbles (four bytes) at a time, low nibble first as the standard reads them.
  const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  const __m256i low4 = _mm256_set1_epi32(15);
  for (; pos + 4 <= kRate256 && ctr + 8 <= N; pos += 4) {
    uint32_t word;
    std::memcpy(&word, buf + pos, 4);
    const __m256i t = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(word)), shifts), low4);
    __m256i value, keep;
    if constexpr (ETA == 2) {
      keep = _mm256_cmpgt_epi32(_mm256_set1_epi32(15), t);
      const __m256i div5 = _mm256_srli_epi32(_mm256_mullo_epi32(t, _mm256_set1_epi32(205)), 10);
      const __m256i mod5 = _mm256_sub_epi32(t, _mm256_mullo_epi32(div5, _mm256_set1_epi32(5)));
      value = _mm256_sub_epi32(_mm256_set1_epi32(2), mod5);
    } else {
      keep = _mm256_cmpgt_epi32(_mm256_set1_epi32(9), t);
      value = _mm256_sub_epi32(_mm256_set1_epi32(4), t);
    }
    ctr += append_selected(a.c + ctr, value, static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(keep))));
  }
#endif
  for (; pos < kRate256 && ctr < N; ++pos) {
    const int32_t nib[2] = {buf[pos] & 0x0F, buf[pos] >> 4};
    for (int j = 0; j < 2 && ctr < N; ++j) {
      int32_t t = nib[j];
      if constexpr (ETA == 2) {
        if (t < 15) {
          t = t - ((205 * t) >> 10) * 5;  // t mod 5
          a.c[ctr++] = 2 - t;
        }
      } else {
        if (t < 9) a.c[ctr++] = 4 - t;
      }
    }
  }
  return ctr;
}

// ExpandS: s1 then s2, polynomial i from SHAKE256(rho' || i), four at a time.
template <class P>
void expand_s(Poly* s1, Poly* s2, const uint8_t rhoprime[64]) {
  constexpr int total = P::l + P::k;
  for (int first = 0; first < total; first += 4) {
    uint8_t seeds[4][66];
    Poly spare;
    Poly* dst[4];
    const uint8_t* in[4];
    for (int j = 0; j < 4; ++j) {
      const int e = first + j < total ? first + j : first;
      std::memcpy(seeds[j], rhoprime, 64);
      seeds[j][64] = static_cast<uint8_t>(e);
      seeds[j][65] = static_cast<uint8_t>(e >> 8);
      in[j] = seeds[j];
      dst[j] = first + j >= total ? &spare : e < P::l ? &s1[e] : &s2[e - P::l];
    }
    ShakeX4<kRate256> h(in, 66);
    uint8_t bufs[4][kRate256 + kBlockSlack] = {};
    uint8_t* out[4] = {bufs[0], bufs[1], bufs[2], bufs[3]};
    int ctr[4] = {0, 0, 0, 0};
    while (ctr[0] < N || ctr[1] < N || ctr[2] < N || ctr[3] < N) {
      h.squeeze_block(out);
      for (int j = 0; j < 4; ++j) ctr[j] = rej_eta<P::eta>(*dst[j], ctr[j], bufs[j]);
    }
    wipe(seeds, sizeof seeds);
    wipe(bufs, sizeof bufs);
    wipe(&spare, sizeof spare);
  }
}

// ExpandMask: y[i] from 640 bytes of SHAKE256(rho'' || kappa + i) as 20-bit
// values, four polynomials at a time.
template <class P>
void expand_mask(Poly* y, const uint8_t rhopp[64], uint16_t kappa) {
  for (int first = 0; first < P::l; first += 4) {
    uint8_t seeds[4][66];
    const uint8_t* in[4];
    for (int j = 0; j < 4; ++j) {
      const int e = first + j < P::l ? first + j : first;
      const uint16_t nonce = static_cast<uint16_t>(kappa + e);
      std::memcpy(seeds[j], rhopp, 64);
      seeds[j][64] = static_cast<uint8_t>(nonce);
      seeds[j][65] = static_cast<uint8_t>(nonce >> 8);
      in[j] = seeds[j];
    }
    ShakeX4<kRate256> h(in, 66);
    uint8_t bufs[4][5 * kRate256];
    for (size_t b = 0; b < 5; ++b) {
      uint8_t* out[4] = {bufs[0] + b * kRate256, bufs[1] + b * kRate256, bufs[2] + b * kRate256,
                         bufs[3] + b * kRate256};
      h.squeeze_block(out);
    }
    for (int j = 0; j < 4 && first + j < P::l; ++j) {
      unpack_gamma1(y[first + j], bufs[j]);
    }
    wipe(seeds, sizeof seeds);
    wipe(bufs, sizeof bufs);
  }
}

// SampleInBall: tau coefficients of +-1 placed by a Fisher-Yates walk over
// SHAKE256(c~). This is the standard's rejection loop; its input is the
// commitment hash that a signature reveals.
template <int TAU>
void sample_in_ball(Poly& c, const uint8_t* ctilde, size_t ctilde_len) {
  Shake h;
  h.absorb(ctilde, ctilde_len);
  uint8_t buf[kRate256];
  h.squeeze(buf, sizeof buf);
  uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= static_cast<uint64_t>(buf[i]) << (8 * i);
  size_t pos = 8;
  std::memset(c.c, 0, sizeof c.c);
  for (int i = N - TAU; i < N; ++i) {
    int b;
    do {
      if (pos >= sizeof buf) {
        h.squeeze(buf, sizeof buf);
        pos = 0;
      }
      b = buf[pos++];
    } while (b > i);
    c.c[i] = c.c[b];
    c.c[b] = 1 - 2 * static_cast<int32_t>(signs & 1);
    signs >>= 1;
  }
  wipe(buf, sizeof buf);
}

// The public matrix A, in the NTT domain.
template <class P>
struct Matrix {
  Poly a[P::k][P::l];
};

template <class P>
struct KeyPair {
  uint8_t rho[32];
  uint8_t key[32];
  uint8_t tr[64];
  Poly s1[P::l];  // NTT domain
  Poly s2[P::k];
  Poly t0[P::k];
  Poly t[P::k];  // t, then t1
  uint8_t expanded[128];
  uint8_t pk[P::public_key_bytes];
};

// ML-DSA.KeyGen_internal, keeping what signing needs.
template <class P>
void keygen(KeyPair<P>& kp, Matrix<P>& mat, const uint8_t* seed) {
  {
    Shake h;
    const uint8_t kl[2] = {static_cast<uint8_t>(P::k), static_cast<uint8_t>(P::l)};
    h.absorb(seed, 32);
    h.absorb(kl, 2);
    h.squeeze(kp.expanded, sizeof kp.expanded);
  }
  std::memcpy(kp.rho, kp.expanded, 32);
  std::memcpy(kp.key, kp.expanded + 96, 32);

  expand_a<P>(mat.a, kp.rho);
  expand_s<P>(kp.s1, kp.s2, kp.expanded + 32);

  for (int i = 0; i < P::l; ++i) ntt(kp.s1[i]);
  for (int r = 0; r < P::k; ++r) {
    Poly& t = kp.t[r];
    row_times_vector<P::l>(t, mat.a[r], kp.s1);
    poly_reduce(t);
    invntt_tomont(t);
    poly_add(t, kp.s2[r]);
    poly_caddq(t);
    poly_power2round(t, kp.t0[r], t);
  }

  std::memcpy(kp.pk, kp.rho, 32);
  for (int r = 0; r < P::k; ++r) pack_bits(kp.pk + 32 + kT1PolyBytes * static_cast<size_t>(r), kp.t[r].c, N, 10);
  shake256(kp.pk, sizeof kp.pk, kp.tr, sizeof kp.tr);
}

// mu = H(tr || 0 || |ctx| || ctx || msg): the pure form's message representative.
void message_representative(uint8_t mu[64], const uint8_t tr[64], const uint8_t* msg, size_t msg_len,
                            const uint8_t* ctx, size_t ctx_len) {
  Shake h;
  const uint8_t head[2] = {0, static_cast<uint8_t>(ctx_len)};
  h.absorb(tr, 64);
  h.absorb(head, 2);
  h.absorb(ctx, ctx_len);
  h.absorb(msg, msg_len);
  h.squeeze(mu, 64);
}

template <class P>
void commitment_hash(uint8_t* ctilde, const uint8_t mu[64], const Poly (&w1)[P::k]) {
  uint8_t packed[kW1PolyBytes * P::k];
  for (int r = 0; r < P::k; ++r) pack_w1(packed + kW1PolyBytes * static_cast<size_t>(r), w1[r]);
  Shake h;
  h.absorb(mu, 64);
  h.absorb(packed, sizeof packed);
  h.squeeze(ctilde, P::ctilde_bytes);
  wipe(packed, sizeof packed);
}

template <class P>
struct SignState {
  KeyPair<P> kp;
  uint8_t mu[64];
  uint8_t rhopp[64];
  uint8_t ctilde[P::ctilde_bytes];
  Poly y[P::l];
  Poly z[P::l];
  Poly w1[P::k];
  Poly w0[P::k];
  Poly h[P::k];
  Poly cp;
};

template <class P>
struct VerifyState {
  Matrix<P> mat;
  Poly z[P::l];
  Poly h[P::k];
  Poly w[P::k];
  Poly t1;
  Poly cp;
  uint8_t tr[64];
  uint8_t mu[64];
  uint8_t ctilde[P::ctilde_bytes];
};

}  // namespace

template <class P>
void public_key_from_seed(const uint8_t* seed, uint8_t* public_key) {
  Scratch<KeyPair<P>> kp;
  Scratch<Matrix<P>, false> mat;
  keygen<P>(*kp, *mat, seed);
  std::memcpy(public_key, kp->pk, P::public_key_bytes);
}

template <class P>
void sign(const uint8_t* seed, const uint8_t* msg, size_t msg_len, const uint8_t* ctx, size_t ctx_len,
          const uint8_t* rnd, uint8_t* signature) {
  constexpr int32_t beta = P::tau * P::eta;
  Scratch<SignState<P>> st;
  Scratch<Matrix<P>, false> mat;
  KeyPair<P>& kp = st->kp;
  keygen<P>(kp, *mat, seed);
  for (int i = 0; i < P::k; ++i) ntt(kp.s2[i]);
  for (int i = 0; i < P::k; ++i) ntt(kp.t0[i]);

  message_representative(st->mu, kp.tr, msg, msg_len, ctx, ctx_len);
  {
    Shake h;
    h.absorb(kp.key, 32);
    h.absorb(rnd, 32);
    h.absorb(st->mu, 64);
    h.squeeze(st->rhopp, 64);
  }

  for (uint16_t kappa = 0;; kappa = static_cast<uint16_t>(kappa + P::l)) {
    expand_mask<P>(st->y, st->rhopp, kappa);

    // w = A * y, split into high and low parts.
    for (int i = 0; i < P::l; ++i) {
      st->z[i] = st->y[i];
      ntt(st->z[i]);
    }
    for (int r = 0; r < P::k; ++r) {
      Poly& w = st->h[r];
      row_times_vector<P::l>(w, mat->a[r], st->z);
      poly_reduce(w);
      invntt_tomont(w);
      poly_caddq(w);
      poly_decompose(st->w1[r], st->w0[r], w);
    }
    commitment_hash<P>(st->ctilde, st->mu, st->w1);
    sample_in_ball<P::tau>(st->cp, st->ctilde, P::ctilde_bytes);
    ntt(st->cp);

    // z = y + c*s1
    uint32_t reject = 0;
    for (int i = 0; i < P::l; ++i) {
      poly_pointwise(st->z[i], st->cp, kp.s1[i]);
      invntt_tomont(st->z[i]);
      poly_add(st->z[i], st->y[i]);
      poly_reduce(st->z[i]);
      reject |= poly_exceeds(st->z[i], GAMMA1 - beta);
    }
    if (reject) continue;

    // r0 = LowBits(w - c*s2)
    for (int r = 0; r < P::k; ++r) {
      poly_pointwise(st->h[r], st->cp, kp.s2[r]);
      invntt_tomont(st->h[r]);
      poly_sub(st->w0[r], st->h[r]);
      poly_reduce(st->w0[r]);
      reject |= poly_exceeds(st->w0[r], GAMMA2 - beta);
    }
    if (reject) continue;

    // Hints from c*t0.
    uint32_t hints = 0;
    for (int r = 0; r < P::k; ++r) {
      poly_pointwise(st->h[r], st->cp, kp.t0[r]);
      invntt_tomont(st->h[r]);
      poly_reduce(st->h[r]);
      reject |= poly_exceeds(st->h[r], GAMMA2);
      poly_add(st->w0[r], st->h[r]);
      hints += poly_make_hint(st->h[r], st->w0[r], st->w1[r]);
    }
    if (reject || hints > static_cast<uint32_t>(P::omega)) continue;
    break;
  }

  // sigEncode: c~ || z (20 bits, as gamma1 - z) || hint positions and counts.
  uint8_t* out = signature;
  std::memcpy(out, st->ctilde, P::ctilde_bytes);
  out += P::ctilde_bytes;
  for (int i = 0; i < P::l; ++i) {
    Poly& z = st->z[i];
    for (int j = 0; j < N; ++j) z.c[j] = GAMMA1 - z.c[j];
    pack_bits(out, z.c, N, 20);
    out += kZPolyBytes;
  }
  std::memset(out, 0, static_cast<size_t>(P::omega + P::k));
  int index = 0;
  for (int r = 0; r < P::k; ++r) {
    for (int j = 0; j < N; ++j) {
      // The hint vector is part of the signature; its positions are public.
      if (st->h[r].c[j] != 0) out[index++] = static_cast<uint8_t>(j);
    }
    out[P::omega + r] = static_cast<uint8_t>(index);
  }
}

// Lengths are checked by the caller.
template <class P>
bool verify(const uint8_t* public_key, const uint8_t* msg, size_t msg_len, const uint8_t* ctx, size_t ctx_len,
            const uint8_t* signature) {
  constexpr int32_t beta = P::tau * P::eta;
  Scratch<VerifyState<P>, false> st;  // everything here is public

  // sigDecode, with HintBitUnpack's checks: counts non-decreasing and at most
  // omega, positions strictly increasing within a polynomial, unused slots zero.
  const uint8_t* in = signature;
  const uint8_t* ctilde = in;
  in += P::ctilde_bytes;
  for (int i = 0; i < P::l; ++i) {
    unpack_gamma1(st->z[i], in);
    in += kZPolyBytes;
  }
  const uint8_t* hint = in;
  int index = 0;
  for (int r = 0; r < P::k; ++r) {
    poly_zero(st->h[r]);
    const int end = hint[P::omega + r];
    if (end < index || end > P::omega) return false;
    for (int j = index; j < end; ++j) {
      if (j > index && hint[j - 1] >= hint[j]) return false;
      st->h[r].c[hint[j]] = 1;
    }
    index = end;
  }
  for (int j = index; j < P::omega; ++j)
    if (hint[j] != 0) return false;

  uint32_t too_big = 0;
  for (int i = 0; i < P::l; ++i) too_big |= poly_exceeds(st->z[i], GAMMA1 - beta);
  if (too_big) return false;

  shake256(public_key, P::public_key_bytes, st->tr, sizeof st->tr);
  message_representative(st->mu, st->tr, msg, msg_len, ctx, ctx_len);
  sample_in_ball<P::tau>(st->cp, ctilde, P::ctilde_bytes);
  ntt(st->cp);
  expand_a<P>(st->mat.a, public_key);

  for (int i = 0; i < P::l; ++i) ntt(st->z[i]);
  for (int r = 0; r < P::k; ++r) {
    Poly& w = st->w[r];
    row_times_vector<P::l>(w, st->mat.a[r], st->z);
    unpack_t1_shifted(st->t1, public_key + 32 + kT1PolyBytes * static_cast<size_t>(r));
    ntt(st->t1);
    poly_pointwise(st->t1, st->cp, st->t1);
    poly_sub(w, st->t1);
    poly_reduce(w);
    invntt_tomont(w);
    poly_caddq(w);
    poly_use_hint(w, st->h[r]);
  }
  commitment_hash<P>(st->ctilde, st->mu, st->w);
  uint8_t diff = 0;
  for (size_t i = 0; i < P::ctilde_bytes; ++i) diff |= static_cast<uint8_t>(st->ctilde[i] ^ ctilde[i]);
  return diff == 0;
}

template void public_key_from_seed<MlDsa65>(const uint8_t*, uint8_t*);
template void public_key_from_seed<MlDsa87>(const uint8_t*, uint8_t*);
template void sign<MlDsa65>(const uint8_t*, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, uint8_t*);
template void sign<MlDsa87>(const uint8_t*, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, uint8_t*);
template bool verify<MlDsa65>(const uint8_t*, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*);
template bool verify<MlDsa87>(const uint8_t*, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*);

}  // namespace corvane::mldsa::MLDSA_NS
