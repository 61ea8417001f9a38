// The 24 rounds of Keccak-f[1600], on one state (L = uint64_t) or on several
// at once in the lanes of a vector type (L = a GCC vector of uint64_t).
//
// No include guard and no includes: each user includes this inside its own
// unnamed namespace (keccak.cpp, and each instruction-set build of ML-DSA),
// so every build compiles its own copy with its own instruction set and no
// two builds share an inline definition. The includer brings uint64_t.

// A macro, not a function: vector arguments would change the calling
// convention between builds. n is never 0.
#define CORVANE_KECCAK_ROL(x, n) (((x) << (n)) | ((x) >> (64 - (n))))

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ull, 0x0000000000008082ull, 0x800000000000808Aull, 0x8000000080008000ull, 0x000000000000808Bull,
    0x0000000080000001ull, 0x8000000080008081ull, 0x8000000000008009ull, 0x000000000000008Aull, 0x0000000000000088ull,
    0x0000000080008009ull, 0x000000008000000Aull, 0x000000008000808Bull, 0x800000000000008Bull, 0x8000000000008089ull,
    0x8000000000008003ull, 0x8000000000008002ull, 0x8000000000000080ull, 0x000000000000800Aull, 0x800000008000000Aull,
    0x8000000080008081ull, 0x8000000000008080ull, 0x0000000080000001ull, 0x8000000080008008ull,
};

// One round from `in` to `out`, row by row: each output row of chi needs
// five input lanes and the five theta differences only, so a round streams
// from one state array into the other with few live values, and gathers the
// column parities of the next round (c) on the way.
template <class L>
inline void keccak_round(const L* in, L* out, L (&c)[5], uint64_t rc) {
  const L d0 = c[4] ^ CORVANE_KECCAK_ROL(c[1], 1), d1 = c[0] ^ CORVANE_KECCAK_ROL(c[2], 1);
  const L d2 = c[1] ^ CORVANE_KECCAK_ROL(c[3], 1), d3 = c[2] ^ CORVANE_KECCAK_ROL(c[4], 1);
  const L d4 = c[3] ^ CORVANE_KECCAK_ROL(c[0], 1);
  // Row y of the result takes lanes in[i] ^ d rotated by r, then chi.
#define CORVANE_KECCAK_ROW(y, i0, e0, r0, i1, e1, r1, i2, e2, r2, i3, e3, r3, i4, e4, r4)       \
  do {                                                                                          \
    const L b0 = CORVANE_KECCAK_ROL(in[i0] ^ e0, r0), b1 = CORVANE_KECCAK_ROL(in[i1] ^ e1, r1); \
    const L b2 = CORVANE_KECCAK_ROL(in[i2] ^ e2, r2), b3 = CORVANE_KECCAK_ROL(in[i3] ^ e3, r3); \
    const L b4 = CORVANE_KECCAK_ROL(in[i4] ^ e4, r4);                                           \
    const L o0 = b0 ^ (~b1 & b2), o1 = b1 ^ (~b2 & b3), o2 = b2 ^ (~b3 & b4);                   \
    const L o3 = b3 ^ (~b4 & b0), o4 = b4 ^ (~b0 & b1);                                         \
    out[5 * y] = o0, out[5 * y + 1] = o1, out[5 * y + 2] = o2;                                  \
    out[5 * y + 3] = o3, out[5 * y + 4] = o4;                                                   \
    c[0] ^= o0, c[1] ^= o1, c[2] ^= o2, c[3] ^= o3, c[4] ^= o4;                                 \
  } while (0)
  {
    const L b0 = in[0] ^ d0;
    const L b1 = CORVANE_KECCAK_ROL(in[6] ^ d1, 44), b2 = CORVANE_KECCAK_ROL(in[12] ^ d2, 43);
    const L b3 = CORVANE_KECCAK_ROL(in[18] ^ d3, 21), b4 = CORVANE_KECCAK_ROL(in[24] ^ d4, 14);
    const L o0 = b0 ^ (~b1 & b2) ^ rc;
    const L o1 = b1 ^ (~b2 & b3), o2 = b2 ^ (~b3 & b4), o3 = b3 ^ (~b4 & b0), o4 = b4 ^ (~b0 & b1);
    out[0] = o0, out[1] = o1, out[2] = o2, out[3] = o3, out[4] = o4;
    c[0] = o0, c[1] = o1, c[2] = o2, c[3] = o3, c[4] = o4;
  }
  CORVANE_KECCAK_ROW(1, 3, d3, 28, 9, d4, 20, 10, d0, 3, 16, d1, 45, 22, d2, 61);
  CORVANE_KECCAK_ROW(2, 1, d1, 1, 7, d2, 6, 13, d3, 25, 19, d4, 8, 20, d0, 18);
  CORVANE_KECCAK_ROW(3, 4, d4, 27, 5, d0, 36, 11, d1, 10, 17, d2, 15, 23, d3, 56);
  CORVANE_KECCAK_ROW(4, 2, d2, 62, 8, d3, 55, 14, d4, 39, 15, d0, 41, 21, d1, 2);
#undef CORVANE_KECCAK_ROW
}

// Keccak-f[1600] on s. e is scratch for 25 lanes; it is left holding the
// state one round before the end, for the caller to wipe. Always inlined:
// each user's permutation is this loop itself, not a call to it.
template <class L>
[[gnu::always_inline]] inline void keccak_f1600(L* s, L* e) {
  L c[5];
  for (int x = 0; x < 5; ++x) c[x] = s[x] ^ s[x + 5] ^ s[x + 10] ^ s[x + 15] ^ s[x + 20];
  for (int r = 0; r < 24; r += 2) {
    keccak_round(s, e, c, kRoundConstants[r]);
    keccak_round(e, s, c, kRoundConstants[r + 1]);
  }
}

#undef CORVANE_KECCAK_ROL
