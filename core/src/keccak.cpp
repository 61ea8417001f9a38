#include "core/keccak.hpp"

namespace corvane::keccak {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ull, 0x0000000000008082ull, 0x800000000000808Aull, 0x8000000080008000ull,
    0x000000000000808Bull, 0x0000000080000001ull, 0x8000000080008081ull, 0x8000000000008009ull,
    0x000000000000008Aull, 0x0000000000000088ull, 0x0000000080008009ull, 0x000000008000000Aull,
    0x000000008000808Bull, 0x800000000000008Bull, 0x8000000000008089ull, 0x8000000000008003ull,
    0x8000000000008002ull, 0x8000000000000080ull, 0x000000000000800Aull, 0x800000008000000Aull,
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

inline void xor_byte(uint64_t* st, size_t i, uint8_t b) {
  st[i >> 3] ^= static_cast<uint64_t>(b) << (8 * (i & 7));
}

inline uint8_t get_byte(const uint64_t* st, size_t i) {
  return static_cast<uint8_t>(st[i >> 3] >> (8 * (i & 7)));
}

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

}  // namespace

void f1600(uint64_t s[25]) noexcept {
  uint64_t a00 = s[0], a01 = s[1], a02 = s[2], a03 = s[3], a04 = s[4];
  uint64_t a05 = s[5], a06 = s[6], a07 = s[7], a08 = s[8], a09 = s[9];
  uint64_t a10 = s[10], a11 = s[11], a12 = s[12], a13 = s[13], a14 = s[14];
  uint64_t a15 = s[15], a16 = s[16], a17 = s[17], a18 = s[18], a19 = s[19];
  uint64_t a20 = s[20], a21 = s[21], a22 = s[22], a23 = s[23], a24 = s[24];
  for (int r = 0; r < 24; ++r) {
    // theta
    uint64_t c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
    uint64_t c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
    uint64_t c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
    uint64_t c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
    uint64_t c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
    uint64_t d0 = c4 ^ rol(c1, 1), d1 = c0 ^ rol(c2, 1), d2 = c1 ^ rol(c3, 1);
    uint64_t d3 = c2 ^ rol(c4, 1), d4 = c3 ^ rol(c0, 1);
    // rho and pi: b[y][2x+3y] = rol(a[x][y] ^ d[x], r[x][y])
    uint64_t b00 = a00 ^ d0;
    uint64_t b10 = rol(a01 ^ d1, 1);
    uint64_t b20 = rol(a02 ^ d2, 62);
    uint64_t b05 = rol(a03 ^ d3, 28);
    uint64_t b15 = rol(a04 ^ d4, 27);
    uint64_t b16 = rol(a05 ^ d0, 36);
    uint64_t b01 = rol(a06 ^ d1, 44);
    uint64_t b11 = rol(a07 ^ d2, 6);
    uint64_t b21 = rol(a08 ^ d3, 55);
    uint64_t b06 = rol(a09 ^ d4, 20);
    uint64_t b07 = rol(a10 ^ d0, 3);
    uint64_t b17 = rol(a11 ^ d1, 10);
    uint64_t b02 = rol(a12 ^ d2, 43);
    uint64_t b12 = rol(a13 ^ d3, 25);
    uint64_t b22 = rol(a14 ^ d4, 39);
    uint64_t b23 = rol(a15 ^ d0, 41);
    uint64_t b08 = rol(a16 ^ d1, 45);
    uint64_t b18 = rol(a17 ^ d2, 15);
    uint64_t b03 = rol(a18 ^ d3, 21);
    uint64_t b13 = rol(a19 ^ d4, 8);
    uint64_t b14 = rol(a20 ^ d0, 18);
    uint64_t b24 = rol(a21 ^ d1, 2);
    uint64_t b09 = rol(a22 ^ d2, 61);
    uint64_t b19 = rol(a23 ^ d3, 56);
    uint64_t b04 = rol(a24 ^ d4, 14);
    // chi and iota
    a00 = b00 ^ (~b01 & b02) ^ kRoundConstants[r];
    a01 = b01 ^ (~b02 & b03);
    a02 = b02 ^ (~b03 & b04);
    a03 = b03 ^ (~b04 & b00);
    a04 = b04 ^ (~b00 & b01);
    a05 = b05 ^ (~b06 & b07);
    a06 = b06 ^ (~b07 & b08);
    a07 = b07 ^ (~b08 & b09);
    a08 = b08 ^ (~b09 & b05);
    a09 = b09 ^ (~b05 & b06);
    a10 = b10 ^ (~b11 & b12);
    a11 = b11 ^ (~b12 & b13);
    a12 = b12 ^ (~b13 & b14);
    a13 = b13 ^ (~b14 & b10);
    a14 = b14 ^ (~b10 & b11);
    a15 = b15 ^ (~b16 & b17);
    a16 = b16 ^ (~b17 & b18);
    a17 = b17 ^ (~b18 & b19);
    a18 = b18 ^ (~b19 & b15);
    a19 = b19 ^ (~b15 & b16);
    a20 = b20 ^ (~b21 & b22);
    a21 = b21 ^ (~b22 & b23);
    a22 = b22 ^ (~b23 & b24);
    a23 = b23 ^ (~b24 & b20);
    a24 = b24 ^ (~b20 & b21);
  }
  s[0] = a00; s[1] = a01; s[2] = a02; s[3] = a03; s[4] = a04;
  s[5] = a05; s[6] = a06; s[7] = a07; s[8] = a08; s[9] = a09;
  s[10] = a10; s[11] = a11; s[12] = a12; s[13] = a13; s[14] = a14;
  s[15] = a15; s[16] = a16; s[17] = a17; s[18] = a18; s[19] = a19;
  s[20] = a20; s[21] = a21; s[22] = a22; s[23] = a23; s[24] = a24;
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
