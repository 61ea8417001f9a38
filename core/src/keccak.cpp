#include "core/keccak.hpp"

namespace corvane::keccak {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ull, 0x0000000000008082ull, 0x800000000000808Aull, 0x8000000080008000ull, 0x000000000000808Bull,
    0x0000000080000001ull, 0x8000000080008081ull, 0x8000000000008009ull, 0x000000000000008Aull, 0x0000000000000088ull,
    0x0000000080008009ull, 0x000000008000000Aull, 0x000000008000808Bull, 0x800000000000008Bull, 0x8000000000008089ull,
    0x8000000000008003ull, 0x8000000000008002ull, 0x8000000000000080ull, 0x000000000000800Aull, 0x800000008000000Aull,
    0x8000000080008081ull, 0x8000000000008080ull, 0x0000000080000001ull, 0x8000000080008008ull,
};

inline uint64_t rol(uint64_t x, unsigned n) { return (x << n) | (x >> ((64 - n) & 63)); }

// Spelled out byte by byte so that the file stays free of libc and of any
// assumption about byte order; compilers turn each into one load or store.
inline uint64_t load64(const uint8_t* p) {
  return static_cast<uint64_t>(p[0]) | static_cast<uint64_t>(p[1]) << 8 | static_cast<uint64_t>(p[2]) << 16 |
         static_cast<uint64_t>(p[3]) << 24 | static_cast<uint64_t>(p[4]) << 32 | static_cast<uint64_t>(p[5]) << 40 |
         static_cast<uint64_t>(p[6]) << 48 | static_cast<uint64_t>(p[7]) << 56;
}

inline void store64(uint8_t* p, uint64_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
  p[4] = static_cast<uint8_t>(v >> 32);
  p[5] = static_cast<uint8_t>(v >> 40);
  p[6] = static_cast<uint8_t>(v >> 48);
  p[7] = static_cast<uint8_t>(v >> 56);
}

inline void xor_byte(uint64_t* st, size_t i, uint8_t b) { st[i >> 3] ^= static_cast<uint64_t>(b) << (8 * (i & 7)); }

inline uint8_t get_byte(const uint64_t* st, size_t i) { return static_cast<uint8_t>(st[i >> 3] >> (8 * (i & 7))); }

// n bytes into the state from byte offset pos on, whole lanes where aligned.
inline void xor_bytes(uint64_t* st, size_t pos, const uint8_t* in, size_t n) {
  size_t i = 0;
  for (; i < n && ((pos + i) & 7) != 0; ++i) xor_byte(st, pos + i, in[i]);
  for (; i + 8 <= n; i += 8) st[(pos + i) >> 3] ^= load64(in + i);
  for (; i < n; ++i) xor_byte(st, pos + i, in[i]);
}

inline void get_bytes(const uint64_t* st, size_t pos, uint8_t* out, size_t n) {
  size_t i = 0;
  for (; i < n && ((pos + i) & 7) != 0; ++i) out[i] = get_byte(st, pos + i);
  for (; i + 8 <= n; i += 8) store64(out + i, st[(pos + i) >> 3]);
  for (; i < n; ++i) out[i] = get_byte(st, pos + i);
}

// One round from `in` to `out`, row by row: each output row of chi needs
// five input lanes and the five theta differences only, so few values are
// live at once, and the column parities of the next round (c) are gathered
// on the way.
inline void round_rows(const uint64_t* in, uint64_t* out, uint64_t (&c)[5], uint64_t rc) {
  const uint64_t d0 = c[4] ^ rol(c[1], 1), d1 = c[0] ^ rol(c[2], 1), d2 = c[1] ^ rol(c[3], 1);
  const uint64_t d3 = c[2] ^ rol(c[4], 1), d4 = c[3] ^ rol(c[0], 1);
  // Row y of the result: lanes in[i] ^ d rotated by r, then chi.
  auto row = [&](int y, int i0, uint64_t e0, unsigned r0, int i1, uint64_t e1, unsigned r1, int i2, uint64_t e2,
                 unsigned r2, int i3, uint64_t e3, unsigned r3, int i4, uint64_t e4, unsigned r4) {
    const uint64_t b0 = rol(in[i0] ^ e0, r0), b1 = rol(in[i1] ^ e1, r1), b2 = rol(in[i2] ^ e2, r2);
    const uint64_t b3 = rol(in[i3] ^ e3, r3), b4 = rol(in[i4] ^ e4, r4);
    const uint64_t o0 = b0 ^ (~b1 & b2), o1 = b1 ^ (~b2 & b3), o2 = b2 ^ (~b3 & b4);
    const uint64_t o3 = b3 ^ (~b4 & b0), o4 = b4 ^ (~b0 & b1);
    uint64_t* o = out + 5 * y;
    o[0] = o0, o[1] = o1, o[2] = o2, o[3] = o3, o[4] = o4;
    c[0] ^= o0, c[1] ^= o1, c[2] ^= o2, c[3] ^= o3, c[4] ^= o4;
  };
  {
    const uint64_t b0 = in[0] ^ d0, b1 = rol(in[6] ^ d1, 44), b2 = rol(in[12] ^ d2, 43);
    const uint64_t b3 = rol(in[18] ^ d3, 21), b4 = rol(in[24] ^ d4, 14);
    const uint64_t o0 = b0 ^ (~b1 & b2) ^ rc;
    const uint64_t o1 = b1 ^ (~b2 & b3), o2 = b2 ^ (~b3 & b4), o3 = b3 ^ (~b4 & b0), o4 = b4 ^ (~b0 & b1);
    out[0] = o0, out[1] = o1, out[2] = o2, out[3] = o3, out[4] = o4;
    c[0] = o0, c[1] = o1, c[2] = o2, c[3] = o3, c[4] = o4;
  }
  row(1, 3, d3, 28, 9, d4, 20, 10, d0, 3, 16, d1, 45, 22, d2, 61);
  row(2, 1, d1, 1, 7, d2, 6, 13, d3, 25, 19, d4, 8, 20, d0, 18);
  row(3, 4, d4, 27, 5, d0, 36, 11, d1, 10, 17, d2, 15, 23, d3, 56);
  row(4, 2, d2, 62, 8, d3, 55, 14, d4, 39, 15, d0, 41, 21, d1, 2);
}

}  // namespace

void f1600(uint64_t s[25]) noexcept {
  uint64_t e[25];
  uint64_t c[5];
  for (int x = 0; x < 5; ++x) c[x] = s[x] ^ s[x + 5] ^ s[x + 10] ^ s[x + 15] ^ s[x + 20];
  for (int r = 0; r < 24; r += 2) {
    round_rows(s, e, c, kRoundConstants[r]);
    round_rows(e, s, c, kRoundConstants[r + 1]);
  }
  // e holds the state one round before the end; it goes the way of the state.
  volatile uint64_t* w = e;
  for (int i = 0; i < 25; ++i) w[i] = 0;
}

void Sponge::reset() noexcept {
  for (auto& w : st_) w = 0;
  pos_ = 0;
  squeezing_ = false;
}

void Sponge::wipe() noexcept {
  volatile uint64_t* p = st_;
  for (int i = 0; i < 25; ++i) p[i] = 0;
  pos_ = 0;
}

void Sponge::absorb(const uint8_t* data, size_t len) noexcept {
  // Absorbing after squeezing would silently restart nothing; callers never do it.
  while (len > 0) {
    if (pos_ == 0) {
      while (len >= rate_) {
        for (size_t i = 0; i < rate_ / 8; ++i) st_[i] ^= load64(data + 8 * i);
        f1600(st_);
        data += rate_;
        len -= rate_;
      }
      if (len == 0) break;
    }
    size_t take = rate_ - pos_ < len ? rate_ - pos_ : len;
    xor_bytes(st_, pos_, data, take);
    pos_ += take;
    data += take;
    len -= take;
    if (pos_ == rate_) {
      f1600(st_);
      pos_ = 0;
    }
  }
}

void Sponge::finalize() noexcept {
  xor_byte(st_, pos_, pad_);
  xor_byte(st_, rate_ - 1, 0x80);
  f1600(st_);
  pos_ = 0;
  squeezing_ = true;
}

void Sponge::squeeze(uint8_t* out, size_t len) noexcept {
  if (!squeezing_) finalize();
  while (len > 0) {
    if (pos_ == rate_) {
      f1600(st_);
      pos_ = 0;
    }
    if (pos_ == 0 && len >= rate_) {
      for (size_t i = 0; i < rate_ / 8; ++i) store64(out + 8 * i, st_[i]);
      out += rate_;
      len -= rate_;
      pos_ = rate_;
      continue;
    }
    size_t take = rate_ - pos_ < len ? rate_ - pos_ : len;
    get_bytes(st_, pos_, out, take);
    pos_ += take;
    out += take;
    len -= take;
  }
}

void Sponge::squeeze_blocks(uint8_t* out, size_t nblocks) noexcept { squeeze(out, nblocks * rate_); }

void sha3_256(const uint8_t* data, size_t len, uint8_t out[32]) noexcept {
  Sha3_256 h;
  h.absorb(data, len);
  h.finish(out);
}

void sha3_512(const uint8_t* data, size_t len, uint8_t out[64]) noexcept {
  Sha3_512 h;
  h.absorb(data, len);
  h.finish(out);
}

void shake128(const uint8_t* data, size_t len, uint8_t* out, size_t outlen) noexcept {
  Shake128 h;
  h.absorb(data, len);
  h.squeeze(out, outlen);
}

void shake256(const uint8_t* data, size_t len, uint8_t* out, size_t outlen) noexcept {
  Shake256 h;
  h.absorb(data, len);
  h.squeeze(out, outlen);
}

}  // namespace corvane::keccak
