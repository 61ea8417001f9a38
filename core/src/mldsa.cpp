#include "core/mldsa.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/keccak.hpp"
#include "core/secure.hpp"
#include "mldsa_poly.hpp"

namespace corvane::mldsa {
namespace {

using namespace detail;
using keccak::Shake128;
using keccak::Shake256;

// Heap-held working state (the matrix alone is 56 KiB for ML-DSA-87, too much
// for the small stacks of some callers), wiped before it is freed when it
// holds secrets.
template <class T, bool kSecret = true>
class Scratch {
 public:
  Scratch() : p_(new T) {}
  ~Scratch() {
    if constexpr (kSecret) secure_wipe(p_, sizeof(T));
    delete p_;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  T* operator->() noexcept { return p_; }
  T& operator*() noexcept { return *p_; }

 private:
  T* p_;
};

constexpr std::size_t kW1PolyBytes = N / 2;       // 4-bit high parts
constexpr std::size_t kZPolyBytes = N * 20 / 8;    // 20-bit z coefficients
constexpr std::size_t kT1PolyBytes = N * 10 / 8;   // 10-bit t1 coefficients

// ExpandA entry (row r, column s): rejection sampling below q straight from
// SHAKE128 blocks of rho || s || r. rho is public.
void sample_uniform(Poly& a, const uint8_t rho[32], uint8_t s, uint8_t r) {
  Shake128 h;
  uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  seed[32] = s;
  seed[33] = r;
  h.absorb(seed, sizeof seed);
  alignas(8) uint8_t buf[Shake128::kRate];
  int ctr = 0;
  while (ctr < N) {
    h.squeeze_blocks(buf, 1);
    for (std::size_t pos = 0; pos < sizeof buf && ctr < N; pos += 3) {
      const uint32_t t = static_cast<uint32_t>(buf[pos]) | static_cast<uint32_t>(buf[pos + 1]) << 8 |
                         static_cast<uint32_t>(buf[pos + 2] & 0x7F) << 16;
      // Branch-free append: the write always happens, the count moves on acceptance.
      a.c[ctr] = static_cast<int32_t>(t);
      ctr += static_cast<int>((t - static_cast<uint32_t>(Q)) >> 31);
    }
  }
}

template <class P>
void expand_a(Poly (&a)[P::k][P::l], const uint8_t rho[32]) {
  for (int r = 0; r < P::k; ++r)
    for (int s = 0; s < P::l; ++s) sample_uniform(a[r][s], rho, static_cast<uint8_t>(s), static_cast<uint8_t>(r));
}

// RejBoundedPoly over SHAKE256(rho' || nonce). The accept/reject pattern is the
// standard's own rejection loop.
template <int ETA>
void sample_eta(Poly& a, const uint8_t rhoprime[64], uint16_t nonce) {
  Shake256 h;
  uint8_t seed[66];
  std::memcpy(seed, rhoprime, 64);
  seed[64] = static_cast<uint8_t>(nonce);
  seed[65] = static_cast<uint8_t>(nonce >> 8);
  h.absorb(seed, sizeof seed);
  alignas(8) uint8_t buf[Shake256::kRate];
  int ctr = 0;
  while (ctr < N) {
    h.squeeze_blocks(buf, 1);
    for (std::size_t pos = 0; pos < sizeof buf && ctr < N; ++pos) {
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
  }
  secure_wipe(buf, sizeof buf);
  secure_wipe(seed, sizeof seed);
}

// ExpandMask entry: 640 bytes of SHAKE256(rho'' || nonce) as 20-bit values.
void sample_gamma1(Poly& a, const uint8_t rhopp[64], uint16_t nonce) {
  Shake256 h;
  uint8_t seed[66];
  std::memcpy(seed, rhopp, 64);
  seed[64] = static_cast<uint8_t>(nonce);
  seed[65] = static_cast<uint8_t>(nonce >> 8);
  h.absorb(seed, sizeof seed);
  alignas(8) uint8_t buf[5 * Shake256::kRate];
  h.squeeze_blocks(buf, 5);
  unpack_bits(a.c, buf, N, 20);
  for (int i = 0; i < N; ++i) a.c[i] = GAMMA1 - a.c[i];
  secure_wipe(buf, sizeof buf);
  secure_wipe(seed, sizeof seed);
}

// SampleInBall: tau coefficients of +-1 placed by a Fisher-Yates walk over
// SHAKE256(c~). This is the standard's rejection loop; its input is the
// commitment hash that a signature reveals.
template <int TAU>
void sample_in_ball(Poly& c, const uint8_t* ctilde, std::size_t ctilde_len) {
  Shake256 h;
  h.absorb(ctilde, ctilde_len);
  alignas(8) uint8_t buf[Shake256::kRate];
  h.squeeze_blocks(buf, 1);
  uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= static_cast<uint64_t>(buf[i]) << (8 * i);
  std::size_t pos = 8;
  std::memset(c.c, 0, sizeof c.c);
  for (int i = N - TAU; i < N; ++i) {
    int b;
    do {
      if (pos >= sizeof buf) {
        h.squeeze_blocks(buf, 1);
        pos = 0;
      }
      b = buf[pos++];
    } while (b > i);
    c.c[i] = c.c[b];
    c.c[b] = 1 - 2 * static_cast<int32_t>(signs & 1);
    signs >>= 1;
  }
  secure_wipe(buf, sizeof buf);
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
  Poly s1[P::l];       // NTT domain
  Poly s2[P::k];
  Poly t0[P::k];
  Poly t[P::k];        // scratch for t, then t1
  uint8_t expanded[128];
  uint8_t rhoprime[64];
  uint8_t pk[P::public_key_bytes];
};

// ML-DSA.KeyGen_internal, keeping what signing needs.
template <class P>
void keygen(KeyPair<P>& kp, Matrix<P>& mat, const uint8_t seed[kSeedBytes]) {
  {
    Shake256 h;
    const uint8_t kl[2] = {static_cast<uint8_t>(P::k), static_cast<uint8_t>(P::l)};
    h.absorb(seed, kSeedBytes);
    h.absorb(kl, 2);
    h.squeeze(kp.expanded, sizeof kp.expanded);
  }
  std::memcpy(kp.rho, kp.expanded, 32);
  std::memcpy(kp.rhoprime, kp.expanded + 32, 64);
  std::memcpy(kp.key, kp.expanded + 96, 32);

  expand_a<P>(mat.a, kp.rho);
  for (int i = 0; i < P::l; ++i) sample_eta<P::eta>(kp.s1[i], kp.rhoprime, static_cast<uint16_t>(i));
  for (int i = 0; i < P::k; ++i) sample_eta<P::eta>(kp.s2[i], kp.rhoprime, static_cast<uint16_t>(P::l + i));

  for (int i = 0; i < P::l; ++i) ntt(kp.s1[i]);
  for (int r = 0; r < P::k; ++r) {
    Poly& t = kp.t[r];
    poly_pointwise(t, mat.a[r][0], kp.s1[0]);
    for (int s = 1; s < P::l; ++s) poly_pointwise_acc(t, mat.a[r][s], kp.s1[s]);
    poly_reduce(t);
    invntt_tomont(t);
    poly_add(t, kp.s2[r]);
    poly_caddq(t);
    poly_power2round(t, kp.t0[r], t);
  }

  std::memcpy(kp.pk, kp.rho, 32);
  for (int r = 0; r < P::k; ++r) pack_bits(kp.pk + 32 + kT1PolyBytes * static_cast<std::size_t>(r), kp.t[r].c, N, 10);
  keccak::shake256(kp.pk, sizeof kp.pk, kp.tr, sizeof kp.tr);
}

// mu = H(tr || 0 || |ctx| || ctx || msg): the pure form's message representative.
void message_representative(uint8_t mu[64], const uint8_t tr[64], ByteView msg, ByteView ctx) {
  Shake256 h;
  const uint8_t head[2] = {0, static_cast<uint8_t>(ctx.size())};
  h.absorb(tr, 64);
  h.absorb(head, 2);
  h.absorb(ctx.data(), ctx.size());
  h.absorb(msg.data(), msg.size());
  h.squeeze(mu, 64);
}

template <class P>
void commitment_hash(uint8_t* ctilde, const uint8_t mu[64], const Poly (&w1)[P::k]) {
  uint8_t packed[kW1PolyBytes * P::k];
  for (int r = 0; r < P::k; ++r) pack_bits(packed + kW1PolyBytes * static_cast<std::size_t>(r), w1[r].c, N, 4);
  Shake256 h;
  h.absorb(mu, 64);
  h.absorb(packed, sizeof packed);
  h.squeeze(ctilde, P::ctilde_bytes);
  secure_wipe(packed, sizeof packed);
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

[[noreturn]] void contract_broken(const char* what) {
  std::fprintf(stderr, "internal error: %s\n", what);
  std::abort();
}

}  // namespace

template <class P>
void public_key_from_seed(const uint8_t seed[kSeedBytes], uint8_t* public_key) noexcept {
  Scratch<KeyPair<P>> kp;
  Scratch<Matrix<P>, false> mat;
  keygen<P>(*kp, *mat, seed);
  std::memcpy(public_key, kp->pk, P::public_key_bytes);
}

template <class P>
void sign(const uint8_t seed[kSeedBytes], ByteView msg, ByteView ctx, const uint8_t rnd[kRandomBytes],
          uint8_t* signature) noexcept {
  if (ctx.size() > kMaxContextBytes) contract_broken("ML-DSA signing context longer than 255 bytes");
  constexpr int32_t beta = P::tau * P::eta;
  Scratch<SignState<P>> st;
  Scratch<Matrix<P>, false> mat;
  KeyPair<P>& kp = st->kp;
  keygen<P>(kp, *mat, seed);
  for (int i = 0; i < P::k; ++i) ntt(kp.s2[i]);
  for (int i = 0; i < P::k; ++i) ntt(kp.t0[i]);

  message_representative(st->mu, kp.tr, msg, ctx);
  {
    Shake256 h;
    h.absorb(kp.key, 32);
    h.absorb(rnd, kRandomBytes);
    h.absorb(st->mu, 64);
    h.squeeze(st->rhopp, 64);
  }

  for (uint16_t kappa = 0;; kappa = static_cast<uint16_t>(kappa + P::l)) {
    for (int i = 0; i < P::l; ++i) sample_gamma1(st->y[i], st->rhopp, static_cast<uint16_t>(kappa + i));

    // w = A * y, split into high and low parts.
    for (int i = 0; i < P::l; ++i) {
      st->z[i] = st->y[i];
      ntt(st->z[i]);
    }
    for (int r = 0; r < P::k; ++r) {
      Poly& w = st->h[r];
      poly_pointwise(w, mat->a[r][0], st->z[0]);
      for (int s = 1; s < P::l; ++s) poly_pointwise_acc(w, mat->a[r][s], st->z[s]);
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
  std::memset(out, 0, static_cast<std::size_t>(P::omega + P::k));
  int index = 0;
  for (int r = 0; r < P::k; ++r) {
    for (int j = 0; j < N; ++j) {
      // The hint vector is part of the signature; its positions are public.
      if (st->h[r].c[j] != 0) out[index++] = static_cast<uint8_t>(j);
    }
    out[P::omega + r] = static_cast<uint8_t>(index);
  }
}

template <class P>
bool verify(ByteView public_key, ByteView msg, ByteView ctx, ByteView signature) noexcept {
  if (public_key.size() != P::public_key_bytes || signature.size() != P::signature_bytes ||
      ctx.size() > kMaxContextBytes)
    return false;
  constexpr int32_t beta = P::tau * P::eta;

  struct State {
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
  Scratch<State, false> st;  // everything here is public

  // sigDecode, with HintBitUnpack's checks: counts non-decreasing and at most
  // omega, positions strictly increasing within a polynomial, unused slots zero.
  const uint8_t* in = signature.data();
  const uint8_t* ctilde = in;
  in += P::ctilde_bytes;
  for (int i = 0; i < P::l; ++i) {
    unpack_bits(st->z[i].c, in, N, 20);
    for (int j = 0; j < N; ++j) st->z[i].c[j] = GAMMA1 - st->z[i].c[j];
    in += kZPolyBytes;
  }
  const uint8_t* hint = in;
  int index = 0;
  for (int r = 0; r < P::k; ++r) {
    std::memset(st->h[r].c, 0, sizeof st->h[r].c);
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

  keccak::shake256(public_key.data(), public_key.size(), st->tr, sizeof st->tr);
  message_representative(st->mu, st->tr, msg, ctx);
  sample_in_ball<P::tau>(st->cp, ctilde, P::ctilde_bytes);
  ntt(st->cp);
  expand_a<P>(st->mat.a, public_key.data());

  for (int i = 0; i < P::l; ++i) ntt(st->z[i]);
  for (int r = 0; r < P::k; ++r) {
    Poly& w = st->w[r];
    poly_pointwise(w, st->mat.a[r][0], st->z[0]);
    for (int s = 1; s < P::l; ++s) poly_pointwise_acc(w, st->mat.a[r][s], st->z[s]);
    unpack_bits(st->t1.c, public_key.data() + 32 + kT1PolyBytes * static_cast<std::size_t>(r), N, 10);
    for (int j = 0; j < N; ++j) st->t1.c[j] <<= D;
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
  for (std::size_t i = 0; i < P::ctilde_bytes; ++i) diff |= static_cast<uint8_t>(st->ctilde[i] ^ ctilde[i]);
  return diff == 0;
}

template void public_key_from_seed<MlDsa65>(const uint8_t*, uint8_t*) noexcept;
template void public_key_from_seed<MlDsa87>(const uint8_t*, uint8_t*) noexcept;
template void sign<MlDsa65>(const uint8_t*, ByteView, ByteView, const uint8_t*, uint8_t*) noexcept;
template void sign<MlDsa87>(const uint8_t*, ByteView, ByteView, const uint8_t*, uint8_t*) noexcept;
template bool verify<MlDsa65>(ByteView, ByteView, ByteView, ByteView) noexcept;
template bool verify<MlDsa87>(ByteView, ByteView, ByteView, ByteView) noexcept;

}  // namespace corvane::mldsa
