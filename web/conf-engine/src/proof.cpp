// Balance proofs. PROOF.md gives the relation, what each commitment holds and
// the verifier's equations; the names below follow it. All products are
// taken in slot form; elements enter the transcript in coefficient form.
#include "conf_engine/proof.hpp"

#include "conf_engine/coin.hpp"
#include "conf_engine/encoding.hpp"
#include "conf_engine/engine.hpp"
#include "conf_engine/mem.hpp"
#include "conf_engine/sample.hpp"
#include "conf_engine/u128.hpp"
#include "core/keccak.hpp"

namespace corvane::conf {
namespace {

using keccak::Shake256;

constexpr size_t kMaxL = 4;
constexpr size_t kAcols = kKeyElems + kMaxL;  // 19
constexpr size_t kGcols = 2 * kMaxL + 16;     // 24
constexpr size_t kGrows = 8;

// A (rows 0..6, columns 0..14 + L) and G (8 rows, 2L + 16 columns) of one
// parameter seed and L, slot form.
struct ProofMatrices {
  uint8_t seed[32];
  unsigned L;
  Elem a[kCoinElems * kAcols];
  Elem g[kGrows * kGcols];
  const Elem* arow(size_t i) const { return &a[i * kAcols]; }
  const Elem* grow(size_t i) const { return &g[i * kGcols]; }
};

void expand_proof_matrices(const uint8_t seed[32], unsigned L, ProofMatrices& m) {
  for (size_t i = 0; i < 32; ++i) m.seed[i] = seed[i];
  m.L = L;
  for (uint16_t i = 0; i < kCoinElems; ++i)
    for (uint16_t j = 0; j < kKeyElems + L; ++j) {
      Elem& e = m.a[size_t{i} * kAcols + j];
      matrix_a_element(seed, i, j, e);
      ntt(e);
    }
  for (uint16_t i = 0; i < kGrows; ++i)
    for (uint16_t j = 0; j < 2 * L + 16; ++j) {
      Elem& e = m.g[size_t{i} * kGcols + j];
      uniform_element("CRVN-CONF-1/expand/G", seed, i, j, e);
      ntt(e);
    }
}

constexpr size_t kMatrixSlots = 4;
struct MatrixEntry {
  ProofMatrices* m;
  uint64_t used;
};
MatrixEntry g_matrices[kMatrixSlots];
uint64_t g_matrix_clock = 0;

const ProofMatrices& proof_matrices(const uint8_t seed[32], unsigned L) {
  ++g_matrix_clock;
  MatrixEntry* victim = &g_matrices[0];
  for (MatrixEntry& e : g_matrices) {
    if (e.m != nullptr && e.m->L == L) {
      uint8_t d = 0;
      for (size_t i = 0; i < 32; ++i) d = static_cast<uint8_t>(d | (e.m->seed[i] ^ seed[i]));
      if (d == 0) {
        e.used = g_matrix_clock;
        return *e.m;
      }
    }
    if (e.m == nullptr || (victim->m != nullptr && e.used < victim->used)) victim = &e;
  }
  if (victim->m == nullptr) victim->m = static_cast<ProofMatrices*>(mem_alloc(sizeof(ProofMatrices)));
  expand_proof_matrices(seed, L, *victim->m);
  victim->used = g_matrix_clock;
  return *victim->m;
}

inline int64_t centre(uint32_t x) { return x > (kQ - 1) / 2 ? int64_t{x} - int64_t{kQ} : int64_t{x}; }
inline uint32_t from_signed(int64_t v) {
  int64_t r = v % int64_t{kQ};
  if (r < 0) r += kQ;
  return static_cast<uint32_t>(r);
}

void absorb_label(Shake256& h, const char* label) {
  size_t n = 0;
  while (label[n] != '\0') ++n;
  h.absorb(reinterpret_cast<const uint8_t*>(label), n);
}

// Coefficient-form encoding of slot-form elements, absorbed in order.
void absorb_slot_elems(Shake256& h, const Elem* e, size_t n) {
  Elem t;
  uint8_t buf[kElemBytes];
  for (size_t k = 0; k < n; ++k) {
    t = e[k];
    intt(t);
    encode_elem(t, buf);
    h.absorb(buf, sizeof buf);
  }
}

// The statement bytes: network field, statement, nIn, nOut, sign, |delta|,
// then c1..c6 and c0 of every coin as u32 LE.
void absorb_statement(Shake256& h, const ProofContext& ctx, const Shape& s, const uint8_t* coins) {
  h.absorb(ctx.network_field, ctx.network_field_len);
  h.absorb(ctx.statement, 32);
  uint8_t head[11] = {s.n_in, s.n_out, static_cast<uint8_t>(s.negative ? 1 : 0)};
  store_u64(head + 3, s.magnitude);
  h.absorb(head, sizeof head);
  for (size_t k = 0; k < size_t{s.n_in} + s.n_out; ++k) {
    const uint8_t* coin = coins + k * kCoinBytes;
    h.absorb(coin + kElemBytes, kCoinBytes - kElemBytes);
    h.absorb(coin, kElemBytes);
  }
}

// Where each field sits in the proof and in the response vector.
struct Layout {
  size_t n_in, n_out, L;
  ProofParams p;
  // Response (and secret, and mask) vector: Z_out | Z_a | Z_b | Z_c | Z_d | Z_e.
  size_t zout, za, zb, zc, zd, ze, nz;
  // Byte offsets.
  size_t t1, t2, t3, t4, seed, packed, total;
  size_t off;  // carry offset: outputs (with a positive delta) minus one
};

Layout layout_of(const Shape& s) {
  Layout l{};
  l.n_in = s.n_in;
  l.n_out = s.n_out;
  l.p = proof_params(s.n_in, s.n_out, s.magnitude != 0);
  l.L = l.p.L;
  l.zout = 0;
  l.za = kKeyElems * l.n_out;
  l.zb = l.za + kKeyElems;
  l.zc = l.zb + kKeyElems + l.L;
  l.zd = l.zc + kKeyElems + l.L;
  l.ze = l.zd + 16;
  l.nz = l.ze + l.L;
  l.t1 = 1;
  l.t2 = l.t1 + kRank * kElemBytes;
  l.t3 = l.t2 + l.L * kElemBytes;
  l.t4 = l.t3 + kElemBytes;
  l.seed = l.t4 + 8 * kElemBytes;
  l.packed = l.seed + 32;
  l.total = l.packed + packed_bytes(l.p.w1) * l.ze + packed_bytes(l.p.w2) * l.L;
  size_t outs = l.n_out + (s.magnitude != 0 && !s.negative ? 1 : 0);
  l.off = outs - 1;  // an accepted shape always has an output or a positive delta
  return l;
}

// Squared norm bound of c times the secrets of Z_out..Z_d, fixed per shape:
// 1.25 times its mean (each coefficient of c r has variance 44 x 10/16 = 27.5).
uint64_t secret_bound_s1(const Layout& l) {
  uint64_t elems = kKeyElems * l.n_out + kKeyElems * (l.n_in + l.n_out) + 2 * (kKeyElems + l.L) + 16;
  uint64_t mean = 7040 * elems;  // 27.5 x 256 per element
  return mean + mean / 4;
}

void slot_vec_dot(Elem& r, const Elem* row, const Elem* v, size_t n) { slot_dot(r, row, v, n); }

void scale_small(Elem& r, const Elem& a, uint32_t k) { elem_scale(r, a, k); }

// Slot form of the folding challenge gamma and its shifted companion
// gamma'_j = gamma_j - 2 gamma_(j-1) (gamma'_0 = 0), which moves the carry
// relation between neighbouring positions into the public side.
void shifted_gamma(const Elem& gamma, Elem& shifted) {
  for (size_t r = 0; r < 4; ++r) shifted.c[r] = 0;
  for (size_t j = 1; j < kSlots; ++j)
    for (size_t r = 0; r < 4; ++r)
      shifted.c[4 * j + r] = sub_mod(gamma.c[4 * j + r], add_mod(gamma.c[4 * (j - 1) + r], gamma.c[4 * (j - 1) + r]));
}

// gamma'(C - off) sums the carries; C = sum of 2^l B_l.
void combine_digits(Elem& c, const Elem* b, size_t L) {
  elem_zero(c);
  Elem t;
  for (size_t l = 0; l < L; ++l) {
    scale_small(t, b[l], uint32_t{1} << l);
    elem_add(c, c, t);
  }
}

struct Challenges {
  Elem alpha[kMaxTerms + kMaxL];  // slot form
  Elem gamma, gamma_shift;        // slot form
};

void folding_challenges(const uint8_t seed[32], size_t n_alpha, Challenges& ch) {
  for (size_t k = 0; k <= n_alpha; ++k) {
    Elem& e = k < n_alpha ? ch.alpha[k] : ch.gamma;
    uniform_element("CRVN-CONF-1/expand/Ch", seed, static_cast<uint16_t>(k), 0, e);
    ntt(e);
  }
  shifted_gamma(ch.gamma, ch.gamma_shift);
}

// A_b v (rows 0..5) over the first n columns.
void binding_rows(const ProofMatrices& m, const Elem* v, size_t n, Elem* out) {
  for (size_t i = 0; i < kRank; ++i) slot_vec_dot(out[i], m.arow(i), v, n);
}

// The G part of the last commitment: row i of [A_(0..5 or 6) | G] over
// (r_c | r_d | r_e).
void g_part_row(const ProofMatrices& m, size_t i, const Elem* vc, const Elem* vde, size_t L, Elem& out) {
  Elem t;
  slot_vec_dot(out, m.arow(i), vc, kKeyElems + L);
  slot_vec_dot(t, m.grow(i), vde, 16 + L);
  elem_add(out, out, t);
}

void sample_ternary(Stream& s, Elem& e) {
  uint8_t bytes[128];
  s.read(bytes, sizeof bytes);
  for (size_t k = 0; k < 128; ++k)
    for (unsigned half = 0; half < 2; ++half) {
      unsigned nib = (unsigned{bytes[k]} >> (4 * half)) & 0xFu;
      e.c[2 * k + half] = nib <= 4 ? kQ - 1 : nib <= 10 ? 0 : 1;
    }
  wipe(bytes, sizeof bytes);
}

// Uniform, with coefficients 0..3 zero.
void sample_mask_g(Stream& s, Elem& e) {
  uint8_t w[4];
  for (size_t n = 0; n < kN;) {
    s.read(w, 4);
    uint32_t v = load_u32(w);
    if (v < kQ) e.c[n++] = v;
  }
  for (size_t r = 0; r < 4; ++r) e.c[r] = 0;
}

// Everything the two transcripts need beyond the statement.
struct Recomputed {
  Elem lin;        // the linear (carry) relation's element
  Elem quad;       // the product (binary digits) element
  Elem* w;         // binding rows of every coin opening and of the first commitment: 6 (nOut + 2)
  Elem w2[kRank];  // binding rows of the last commitment
};

// The challenge seed's hash over the statement and the first n bytes of
// T1..T4: the prover hashes this part once for all its attempts.
void challenge_head(Shake256& h, const ProofContext& ctx, const Shape& s, const uint8_t* coins, const uint8_t* tbytes,
                    size_t n) {
  absorb_label(h, "CRVN-CONF-1/challenge");
  absorb_statement(h, ctx, s, coins);
  h.absorb(tbytes, n);
}

// The rest of T1..T4, then lin, quad, W and W2.
void challenge_tail(Shake256& h, const uint8_t* rest, size_t rest_len, const Recomputed& rc, size_t nw,
                    uint8_t out[32]) {
  h.absorb(rest, rest_len);
  absorb_slot_elems(h, &rc.lin, 1);
  absorb_slot_elems(h, &rc.quad, 1);
  absorb_slot_elems(h, rc.w, nw);
  absorb_slot_elems(h, rc.w2, kRank);
  h.squeeze(out, 32);
}

void challenge_seed(const ProofContext& ctx, const Shape& s, const uint8_t* coins, const uint8_t* tbytes, size_t tlen,
                    const Recomputed& rc, size_t nw, uint8_t out[32]) {
  Shake256 h;
  challenge_head(h, ctx, s, coins, tbytes, tlen);
  challenge_tail(h, tbytes + tlen, 0, rc, nw, out);
}

void alpha_seed(const ProofContext& ctx, const Shape& s, const uint8_t* coins, const uint8_t* first, size_t first_len,
                uint8_t out[32]) {
  Shake256 h;
  absorb_label(h, "CRVN-CONF-1/alpha");
  absorb_statement(h, ctx, s, coins);
  h.absorb(first, first_len);
  h.squeeze(out, 32);
}

// S: inputs minus outputs, with the public delta's message on its side (slot form).
void coin_difference(const Shape& s, const Elem* coins_hat, Elem* S) {
  for (size_t i = 0; i < kCoinElems; ++i) elem_zero(S[i]);
  for (size_t k = 0; k < size_t{s.n_in} + s.n_out; ++k)
    for (size_t i = 0; i < kCoinElems; ++i) {
      if (k < s.n_in) {
        elem_add(S[i], S[i], coins_hat[k * kCoinElems + i]);
      } else {
        elem_sub(S[i], S[i], coins_hat[k * kCoinElems + i]);
      }
    }
  for (size_t j = 0; j < kSlots; ++j) {
    uint32_t bit = static_cast<uint32_t>((s.magnitude >> j) & 1u);
    S[0].c[4 * j] = s.negative ? add_mod(S[0].c[4 * j], bit) : sub_mod(S[0].c[4 * j], bit);
  }
}

void ntt_all(Elem* dst, const Elem* src, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    dst[k] = src[k];
    ntt(dst[k]);
  }
}

// The seed of the prover stream: SHAKE256 over a label, the rng, the
// statement bytes and the witness (output keys, rho, carry digits).
void prover_seed(const ProofContext& ctx, const Shape& s, const uint8_t* coins, const Elem* out_keys, const Elem* rho,
                 const uint32_t carry_digits[4][64], size_t L, const uint8_t rng[32], uint8_t out[64]) {
  Shake256 h;
  absorb_label(h, "CRVN-CONF-1/prover");
  h.absorb(rng, 32);
  absorb_statement(h, ctx, s, coins);
  uint8_t buf[kElemBytes];
  for (size_t k = 0; k < size_t{s.n_out} * kKeyElems; ++k) {
    encode_elem(out_keys[k], buf);
    h.absorb(buf, sizeof buf);
  }
  for (size_t k = 0; k < kKeyElems; ++k) {
    encode_elem(rho[k], buf);
    h.absorb(buf, sizeof buf);
  }
  for (size_t d = 0; d < L; ++d)
    for (size_t j = 0; j < 64; ++j) {
      uint8_t b[4];
      store_u32(b, carry_digits[d][j]);
      h.absorb(b, 4);
    }
  wipe(buf, sizeof buf);
  h.squeeze(out, 64);
}

}  // namespace

bool balance_carries(const Shape& shape, const uint64_t* in_amounts, const uint64_t* out_amounts,
                     uint32_t carry_digits[4][64]) {
  Layout l = layout_of(shape);
  for (size_t d = 0; d < 4; ++d)
    for (size_t j = 0; j < 64; ++j) carry_digits[d][j] = 0;
  int64_t carry = 0;
  for (size_t j = 0; j < 64; ++j) {
    if (j > 0) {
      uint64_t shifted = static_cast<uint64_t>(carry + static_cast<int64_t>(l.off));
      for (size_t d = 0; d < l.L; ++d) carry_digits[d][j] = static_cast<uint32_t>((shifted >> d) & 1u);
    }
    int64_t sum = carry;
    for (size_t i = 0; i < shape.n_in; ++i) sum += static_cast<int64_t>((in_amounts[i] >> j) & 1u);
    for (size_t i = 0; i < shape.n_out; ++i) sum -= static_cast<int64_t>((out_amounts[i] >> j) & 1u);
    int64_t dbit = static_cast<int64_t>((shape.magnitude >> j) & 1u);
    sum += shape.negative ? dbit : -dbit;
    if ((sum & 1) != 0) return false;
    carry = sum / 2;  // sum is even, so this is the arithmetic shift
  }
  return carry == 0;
}

int32_t prove_witness(const ProofContext& ctx, const Shape& shape, const Elem* coins, const Elem* out_keys,
                      const Elem* rho, const uint32_t carry_digits[4][64], const uint8_t rng[32], ProofBytes& out) {
  const Layout l = layout_of(shape);
  const size_t L = l.L, n_coins = l.n_in + l.n_out, n_x = l.n_out + L, nw = kRank * (l.n_out + 2);
  const ProofMatrices& m = proof_matrices(ctx.param_seed, static_cast<unsigned>(L));
  const ProofParams& p = l.p;

  Buffer<uint8_t> coin_bytes(n_coins * kCoinBytes);
  encode_elems(coins, n_coins * kCoinElems, coin_bytes.get());
  Buffer<Elem> coins_hat(n_coins * kCoinElems);
  ntt_all(coins_hat.get(), coins, n_coins * kCoinElems);
  Elem S[kCoinElems];
  coin_difference(shape, coins_hat.get(), S);

  // The prover stream is hedged: it hashes the caller's rng with the
  // statement and the witness, so an rng reused for another statement or
  // other coins still gives unrelated masks.
  uint8_t stream_seed[64];
  prover_seed(ctx, shape, coin_bytes.get(), out_keys, rho, carry_digits, L, rng, stream_seed);
  Stream stream(stream_seed, sizeof stream_seed);
  wipe(stream_seed, sizeof stream_seed);
  // Secrets, in the response layout (coefficient form, then slot form). r_e
  // stays zero: no relation reads it, and with no secret behind Z_e its
  // responses need no rejection test.
  Buffer<Elem> sec(l.nz), sec_hat(l.nz);
  for (size_t k = 0; k < l.nz; ++k) elem_zero(sec[k]);
  for (size_t k = 0; k < l.n_out * kKeyElems; ++k) sec[k] = out_keys[k];
  for (size_t k = 0; k < kKeyElems; ++k) sec[l.za + k] = rho[k];
  for (size_t k = 0; k < kKeyElems + L; ++k) sample_ternary(stream, sec[l.zb + k]);
  Buffer<Elem> g(1);
  sample_mask_g(stream, g[0]);
  for (size_t k = 0; k < kKeyElems + L; ++k) sample_ternary(stream, sec[l.zc + k]);
  for (size_t k = 0; k < 16; ++k) sample_ternary(stream, sec[l.zd + k]);
  ntt_all(sec_hat.get(), sec.get(), l.nz);

  // The messages: output digits, carry digits (slot form).
  Buffer<Elem> x(n_x);
  for (size_t o = 0; o < l.n_out; ++o) {
    slot_vec_dot(x[o], m.arow(kRank), &sec_hat[o * kKeyElems], kKeyElems);
    elem_sub(x[o], coins_hat[(l.n_in + o) * kCoinElems], x[o]);
  }
  for (size_t d = 0; d < L; ++d) {
    Elem& b = x[l.n_out + d];
    elem_zero(b);
    for (size_t j = 1; j < kSlots; ++j) b.c[4 * j] = carry_digits[d][j] % kQ;
  }
  Buffer<Elem> dmsg(2);  // D, then C
  slot_vec_dot(dmsg[0], m.arow(kRank), &sec_hat[l.za], kKeyElems);
  elem_sub(dmsg[0], S[0], dmsg[0]);
  combine_digits(dmsg[1], &x[l.n_out], L);

  // First commitment: T1 = A_b r_b, T2_l = G_l r_b + B_l, T3 = A_6 r_b + g.
  const size_t tlen = l.seed - l.t1;  // T1..T4
  Buffer<uint8_t> tbytes(tlen);
  Buffer<Elem> t(kRank + L + 1 + 8);  // slot form
  const Elem* rb = &sec_hat[l.zb];
  binding_rows(m, rb, kKeyElems + L, &t[0]);
  for (size_t d = 0; d < L; ++d) {
    slot_vec_dot(t[kRank + d], m.grow(d), rb, kKeyElems + L);
    elem_add(t[kRank + d], t[kRank + d], x[l.n_out + d]);
  }
  Elem& t3 = t[kRank + L];
  slot_vec_dot(t3, m.arow(kRank), rb, kKeyElems + L);
  Elem ghat = g[0];
  ntt(ghat);
  elem_add(t3, t3, ghat);
  Elem tc;
  for (size_t k = 0; k < kRank + L + 1; ++k) {
    tc = t[k];
    intt(tc);
    encode_elem(tc, tbytes.get() + k * kElemBytes);
  }
  uint8_t aseed[32];
  alpha_seed(ctx, shape, coin_bytes.get(), tbytes.get(), (kRank + L + 1) * kElemBytes, aseed);
  Buffer<Challenges> ch(1);
  folding_challenges(aseed, n_x, ch[0]);

  // h = g + E, E = gamma D + gamma' (C - off): zero in coefficients 0..3 when the amounts balance.
  Elem* t4 = &t[kRank + L + 1];
  Buffer<Elem> e(2);
  slot_mul(e[0], ch[0].gamma, dmsg[0]);
  slot_mul(e[1], ch[0].gamma_shift, dmsg[1]);
  elem_add(e[0], e[0], e[1]);
  scale_small(e[1], ch[0].gamma_shift, static_cast<uint32_t>(l.off));
  elem_sub(e[0], e[0], e[1]);
  elem_add(t4[7], e[0], ghat);
  // T4_0..5 = A_b r_c + G_(0..5) (r_d | r_e); T4_6 adds e1 once the masks are drawn.
  for (size_t i = 0; i < kRank; ++i) g_part_row(m, i, &sec_hat[l.zc], &sec_hat[l.zd], L, t4[i]);
  Buffer<Elem> t46(1);
  g_part_row(m, kRank, &sec_hat[l.zc], &sec_hat[l.zd], L, t46[0]);
  for (size_t k = kRank + L + 1; k < kRank + L + 1 + 8; ++k) {
    if (k == kRank + L + 1 + 6) continue;
    tc = t[k];
    intt(tc);
    encode_elem(tc, tbytes.get() + k * kElemBytes);
  }

  Buffer<Elem> y(l.nz), y_hat(l.nz), v(l.nz), w(nw), gam(n_x + 4);
  Buffer<int32_t> yi(l.nz * kN), zi(l.nz * kN);
  Buffer<Recomputed> rc(1);
  rc[0].w = w.get();
  // Everything before T4_6 in the challenge's hash is the same in every attempt.
  const size_t t46_at = (kRank + L + 1 + 6) * kElemBytes;
  Shake256 head;
  challenge_head(head, ctx, shape, coin_bytes.get(), tbytes.get(), t46_at);
  const uint64_t bound1 = secret_bound_s1(l);
  const uint64_t logm1 = two_sided_log_m(bound1, p.k1);
  uint8_t cseed[32];
  Elem c, c_hat, tmp;
  int32_t status = kProofEncoding;
  for (unsigned attempt = 0; attempt < kMaxAttempts; ++attempt) {
    for (size_t k = 0; k < l.nz; ++k) {
      uint32_t kk = k < l.ze ? p.k1 : p.k2;
      for (size_t i = 0; i < kN; ++i) {
        int64_t s = gaussian(kk, stream);
        yi[k * kN + i] = static_cast<int32_t>(s);
        y[k].c[i] = from_signed(s);
      }
    }
    ntt_all(y_hat.get(), y.get(), l.nz);
    // Masks of the openings: gam[o] = a_6 y_o, gam[nOut + l] = G_l y_b,
    // then gamma_a, gamma_g, gamma_e1.
    Elem* g_a = &gam[n_x];
    Elem* g_g = &gam[n_x + 1];
    Elem* g_e1 = &gam[n_x + 2];
    for (size_t o = 0; o < l.n_out; ++o) {
      binding_rows(m, &y_hat[o * kKeyElems], kKeyElems, &w[o * kRank]);
      slot_vec_dot(gam[o], m.arow(kRank), &y_hat[o * kKeyElems], kKeyElems);
    }
    binding_rows(m, &y_hat[l.za], kKeyElems, &w[l.n_out * kRank]);
    slot_vec_dot(*g_a, m.arow(kRank), &y_hat[l.za], kKeyElems);
    binding_rows(m, &y_hat[l.zb], kKeyElems + L, &w[(l.n_out + 1) * kRank]);
    for (size_t d = 0; d < L; ++d) slot_vec_dot(gam[l.n_out + d], m.grow(d), &y_hat[l.zb], kKeyElems + L);
    slot_vec_dot(*g_g, m.arow(kRank), &y_hat[l.zb], kKeyElems + L);
    for (size_t i = 0; i < kRank; ++i) g_part_row(m, i, &y_hat[l.zc], &y_hat[l.zd], L, rc[0].w2[i]);
    g_part_row(m, kRank, &y_hat[l.zc], &y_hat[l.zd], L, *g_e1);
    // e1 = sum alpha_k gamma_k (2 X_k - 1), e0 = sum alpha_k gamma_k^2.
    Elem e1, e0;
    elem_zero(e1);
    elem_zero(e0);
    for (size_t k = 0; k < n_x; ++k) {
      elem_add(tmp, x[k], x[k]);
      for (size_t j = 0; j < kSlots; ++j) tmp.c[4 * j] = sub_mod(tmp.c[4 * j], 1);
      slot_mul(tmp, tmp, gam[k]);
      slot_mul(tmp, tmp, ch[0].alpha[k]);
      elem_add(e1, e1, tmp);
      slot_mul(tmp, gam[k], gam[k]);
      slot_mul(tmp, tmp, ch[0].alpha[k]);
      elem_add(e0, e0, tmp);
    }
    elem_add(t4[6], t46[0], e1);
    tc = t4[6];
    intt(tc);
    encode_elem(tc, tbytes.get() + t46_at);
    // lin = gamma_g + gamma gamma_a + gamma' sum 2^l gamma_B_l; quad = e0 - gamma_e1.
    combine_digits(tmp, &gam[l.n_out], L);
    slot_mul(rc[0].lin, ch[0].gamma_shift, tmp);
    slot_mul(tmp, ch[0].gamma, *g_a);
    elem_add(rc[0].lin, rc[0].lin, tmp);
    elem_add(rc[0].lin, rc[0].lin, *g_g);
    elem_sub(rc[0].quad, e0, *g_e1);
    wipe(&e1, sizeof e1);
    wipe(&e0, sizeof e0);

    Shake256 h = head;
    challenge_tail(h, tbytes.get() + t46_at, tlen - t46_at, rc[0], nw, cseed);
    challenge(cseed, c);
    c_hat = c;
    ntt(c_hat);
    // z = y + c s, then the tests.
    bool ok = true;
    int64_t zv1 = 0;
    uint64_t vv1 = 0;
    for (size_t k = 0; k < l.nz && ok; ++k) {
      uint32_t s = k < l.ze ? p.s1 : p.s2;
      if (k >= l.ze) {
        // Z_e is its mask alone (r_e = 0): only the packing bound applies.
        for (size_t i = 0; i < kN; ++i) {
          int64_t z = yi[k * kN + i];
          if (z > int64_t{s} || z < -int64_t{s}) ok = false;
          zi[k * kN + i] = static_cast<int32_t>(z);
        }
        continue;
      }
      slot_mul(v[k], c_hat, sec_hat[k]);
      intt(v[k]);
      for (size_t i = 0; i < kN; ++i) {
        int64_t vc = centre(v[k].c[i]);
        int64_t z = yi[k * kN + i] + vc;
        if (z > int64_t{s} || z < -int64_t{s}) ok = false;
        zi[k * kN + i] = static_cast<int32_t>(z);
        zv1 += z * vc;
        vv1 += static_cast<uint64_t>(vc * vc);
      }
    }
    // Secrets beyond the fixed bound would change M; such an attempt is
    // dropped like any rejected one (it essentially never happens).
    if (ok && vv1 > bound1) ok = false;
    if (ok) ok = accept_response(zv1, vv1, logm1, p.k1, stream);
    if (!ok) continue;

    out.len = l.total;
    out.data = static_cast<uint8_t*>(mem_alloc(out.len));
    out.data[0] = 1;
    for (size_t i = 0; i < tlen; ++i) out.data[l.t1 + i] = tbytes[i];
    for (size_t i = 0; i < 32; ++i) out.data[l.seed + i] = cseed[i];
    bool packed = true;
    uint8_t* at = out.data + l.packed;
    for (size_t k = 0; k < l.nz; ++k) {
      for (size_t i = 0; i < kN; ++i) tmp.c[i] = from_signed(zi[k * kN + i]);
      bool s1 = k < l.ze;
      packed = pack_elem(tmp, s1 ? p.s1 : p.s2, s1 ? p.w1 : p.w2, at) && packed;
      at += packed_bytes(s1 ? p.w1 : p.w2);
    }
    if (!packed || static_cast<size_t>(at - out.data) != proof_size(shape)) {
      mem_free(out.data, out.len);
      out.data = nullptr;
      out.len = 0;
      status = kProofEncoding;
    } else {
      status = kOk;
    }
    break;
  }
  wipe(&tmp, sizeof tmp);
  wipe(&ghat, sizeof ghat);
  wipe(&tc, sizeof tc);
  wipe(S, sizeof S);
  return status;
}

int32_t prove_balance(const ProofContext& ctx, const Shape& shape, const uint64_t* in_amounts, const uint8_t* in_seeds,
                      const uint64_t* out_amounts, const uint8_t* out_seeds, const uint8_t rng[32], ProofBytes& out) {
  Buffer<uint32_t> digits(4 * 64);
  auto* carry = reinterpret_cast<uint32_t(*)[64]>(digits.get());
  if (!balance_carries(shape, in_amounts, out_amounts, carry)) return kProvingFailed;
  const size_t n_coins = size_t{shape.n_in} + shape.n_out;
  const CoinMatrix& a = coin_matrix(ctx.param_seed);
  Buffer<Elem> coins(n_coins * kCoinElems), out_keys(shape.n_out * kKeyElems + 1), rho(kKeyElems), key(kKeyElems);
  for (size_t j = 0; j < kKeyElems; ++j) elem_zero(rho[j]);
  for (size_t k = 0; k < n_coins; ++k) {
    bool input = k < shape.n_in;
    const uint8_t* seed = input ? in_seeds + 32 * k : out_seeds + 32 * (k - shape.n_in);
    uint64_t amount = input ? in_amounts[k] : out_amounts[k - shape.n_in];
    coin_key(seed, key.get());
    commit_with_key(a, amount, key.get(), &coins[k * kCoinElems]);
    for (size_t j = 0; j < kKeyElems; ++j) {
      if (input) {
        elem_add(rho[j], rho[j], key[j]);
      } else {
        elem_sub(rho[j], rho[j], key[j]);
        out_keys[(k - shape.n_in) * kKeyElems + j] = key[j];
      }
    }
  }
  return prove_witness(ctx, shape, coins.get(), out_keys.get(), rho.get(), carry, rng, out);
}

bool verify_balance(const ProofContext& ctx, const Shape& shape, const uint8_t* coin_bytes, const uint8_t* proof,
                    size_t proof_len) {
  const Layout l = layout_of(shape);
  if (proof_len != proof_size(shape) || proof_len != l.total || proof[0] != 1) return false;
  const size_t L = l.L, n_coins = l.n_in + l.n_out, n_x = l.n_out + L, nw = kRank * (l.n_out + 2);
  const ProofParams& p = l.p;
  const ProofMatrices& m = proof_matrices(ctx.param_seed, static_cast<unsigned>(L));

  Buffer<Elem> coins_hat(n_coins * kCoinElems);
  if (!decode_elems(coin_bytes, n_coins * kCoinElems, coins_hat.get())) return false;
  for (size_t k = 0; k < n_coins * kCoinElems; ++k) ntt(coins_hat[k]);
  const size_t nt = kRank + L + 1 + 8;
  Buffer<Elem> t(nt), z(l.nz);
  if (!decode_elems(proof + l.t1, nt, t.get())) return false;
  const Elem& h = t[kRank + L + 1 + 7];
  if ((h.c[0] | h.c[1] | h.c[2] | h.c[3]) != 0) return false;
  const uint8_t* at = proof + l.packed;
  for (size_t k = 0; k < l.nz; ++k) {
    bool s1 = k < l.ze;
    if (!unpack_elem(at, s1 ? p.s1 : p.s2, s1 ? p.w1 : p.w2, z[k])) return false;
    at += packed_bytes(s1 ? p.w1 : p.w2);
  }
  // Euclidean norms: 1.44 n sigma1^2 with 200 ln 2 in 64-bit fixed point.
  const U128 den{0xA122B99BEA170D98ull, 138};
  const uint64_t k1sq = uint64_t{p.k1} * p.k1;
  auto bound = [&](uint64_t coeffs) {
    U128 num = shl(mul64(k1sq * 144, coeffs), 64);  // k1^2 x 144 x n x 2^64
    return divmod(num, den, nullptr).lo;
  };
  const uint64_t b1 = bound(3840), b2 = bound((kKeyElems + L) * 256);
  auto norm = [&](size_t first, size_t count) {
    uint64_t s = 0;
    for (size_t k = first; k < first + count; ++k)
      for (size_t i = 0; i < kN; ++i) {
        int64_t x = centre(z[k].c[i]);
        s += static_cast<uint64_t>(x * x);
      }
    return s;
  };
  for (size_t o = 0; o < l.n_out; ++o)
    if (norm(o * kKeyElems, kKeyElems) > b1) return false;
  if (norm(l.za, kKeyElems) > b1 || norm(l.zb, kKeyElems + L) > b2 || norm(l.zc, kKeyElems + L) > b2) return false;

  for (size_t k = 0; k < nt; ++k) ntt(t[k]);
  for (size_t k = 0; k < l.nz; ++k) ntt(z[k]);
  Elem S[kCoinElems];
  coin_difference(shape, coins_hat.get(), S);
  Elem c, c_hat, tmp, tmp2;
  challenge(proof + l.seed, c);
  c_hat = c;
  ntt(c_hat);
  uint8_t aseed[32];
  alpha_seed(ctx, shape, coin_bytes, proof + l.t1, (kRank + L + 1) * kElemBytes, aseed);
  Buffer<Challenges> ch(1);
  folding_challenges(aseed, n_x, ch[0]);

  Buffer<Elem> w(nw), f(n_x + 3);
  Buffer<Recomputed> rc(1);
  rc[0].w = w.get();
  // Coin openings: W_o = A_b Z_o - c coin_o[1..6], F_o = c coin_o[0] - a_6 Z_o.
  for (size_t o = 0; o < l.n_out; ++o) {
    const Elem* coin = &coins_hat[(l.n_in + o) * kCoinElems];
    binding_rows(m, &z[o * kKeyElems], kKeyElems, &w[o * kRank]);
    for (size_t i = 0; i < kRank; ++i) {
      slot_mul(tmp, c_hat, coin[1 + i]);
      elem_sub(w[o * kRank + i], w[o * kRank + i], tmp);
    }
    slot_vec_dot(tmp, m.arow(kRank), &z[o * kKeyElems], kKeyElems);
    slot_mul(f[o], c_hat, coin[0]);
    elem_sub(f[o], f[o], tmp);
  }
  Elem* fd = &f[n_x];
  Elem* fg = &f[n_x + 1];
  Elem* fe1 = &f[n_x + 2];
  binding_rows(m, &z[l.za], kKeyElems, &w[l.n_out * kRank]);
  for (size_t i = 0; i < kRank; ++i) {
    slot_mul(tmp, c_hat, S[1 + i]);
    elem_sub(w[l.n_out * kRank + i], w[l.n_out * kRank + i], tmp);
  }
  slot_vec_dot(tmp, m.arow(kRank), &z[l.za], kKeyElems);
  slot_mul(*fd, c_hat, S[0]);
  elem_sub(*fd, *fd, tmp);
  // First commitment.
  binding_rows(m, &z[l.zb], kKeyElems + L, &w[(l.n_out + 1) * kRank]);
  for (size_t i = 0; i < kRank; ++i) {
    slot_mul(tmp, c_hat, t[i]);
    elem_sub(w[(l.n_out + 1) * kRank + i], w[(l.n_out + 1) * kRank + i], tmp);
  }
  for (size_t d = 0; d < L; ++d) {
    slot_vec_dot(tmp, m.grow(d), &z[l.zb], kKeyElems + L);
    slot_mul(f[l.n_out + d], c_hat, t[kRank + d]);
    elem_sub(f[l.n_out + d], f[l.n_out + d], tmp);
  }
  slot_vec_dot(tmp, m.arow(kRank), &z[l.zb], kKeyElems + L);
  slot_mul(*fg, c_hat, t[kRank + L]);
  elem_sub(*fg, *fg, tmp);
  // Last commitment.
  const Elem* t4 = &t[kRank + L + 1];
  for (size_t i = 0; i < kRank; ++i) {
    g_part_row(m, i, &z[l.zc], &z[l.zd], L, rc[0].w2[i]);
    slot_mul(tmp, c_hat, t4[i]);
    elem_sub(rc[0].w2[i], rc[0].w2[i], tmp);
  }
  g_part_row(m, kRank, &z[l.zc], &z[l.zd], L, tmp);
  slot_mul(*fe1, c_hat, t4[6]);
  elem_sub(*fe1, *fe1, tmp);
  // lin = c h - F_g - (gamma F_D + gamma' (sum 2^l F_B_l) - off c gamma').
  Elem fc;
  combine_digits(fc, &f[l.n_out], L);
  slot_mul(rc[0].lin, ch[0].gamma_shift, fc);
  slot_mul(tmp, ch[0].gamma, *fd);
  elem_add(rc[0].lin, rc[0].lin, tmp);
  scale_small(tmp, ch[0].gamma_shift, static_cast<uint32_t>(l.off));
  slot_mul(tmp, tmp, c_hat);
  elem_sub(rc[0].lin, rc[0].lin, tmp);
  slot_mul(tmp, c_hat, t4[7]);
  elem_sub(tmp, tmp, *fg);
  elem_sub(rc[0].lin, tmp, rc[0].lin);
  // quad = sum alpha_k F_k (F_k - c) + F_e1.
  rc[0].quad = *fe1;
  for (size_t k = 0; k < n_x; ++k) {
    elem_sub(tmp, f[k], c_hat);
    slot_mul(tmp2, f[k], tmp);
    slot_mul(tmp, tmp2, ch[0].alpha[k]);
    elem_add(rc[0].quad, rc[0].quad, tmp);
  }
  uint8_t cseed[32];
  const size_t tlen = nt * kElemBytes;
  challenge_seed(ctx, shape, coin_bytes, proof + l.t1, tlen, rc[0], nw, cseed);
  uint8_t diff = 0;
  for (size_t i = 0; i < 32; ++i) diff = static_cast<uint8_t>(diff | (cseed[i] ^ proof[l.seed + i]));
  return diff == 0;
}

}  // namespace corvane::conf
