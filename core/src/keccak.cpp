/*
 * Implements the Keccak sponge behind SHA-3 and SHAKE, with incremental input and output. While
 * absorbing, pos_ is the next byte to XOR into; finalize pads and switches over, after which pos_
 * counts the bytes already read from the current block. The first squeeze finalizes by itself, so
 * callers absorb, then squeeze, and reset before a new message. The one-shot functions run that
 * sequence on a local object.
 */
#include "core/keccak.hpp"

namespace corvane::keccak {
namespace {

#include "keccak_rounds.hpp"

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
  // With pos 5 and n 20, three single bytes reach the lane boundary at 8, two whole lanes take 16
  // more, and one byte is left for the last loop.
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
  uint64_t e[25];
  keccak_f1600(s, e);
  // e holds the state one round before the end; it goes the way of the state.
  volatile uint64_t* w = e;
  // Writes through a volatile pointer can't be dropped as dead stores, though e is about to go out
  // of scope.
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
    // On a block boundary whole blocks go in straight from the input; a short remainder, or a
    // start in mid-block, takes the bytewise path below.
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
    // A full block is permuted at once, so pos_ is below rate_ on return and finalize has room for
    // its pad byte.
    if (pos_ == rate_) {
      f1600(st_);
      pos_ = 0;
    }
  }
}

void Sponge::finalize() noexcept {
  xor_byte(st_, pos_, pad_);
  // When only one byte of the block is free, both XORs land on it and combine: a pad of 0x06 would
  // give 0x86.
  xor_byte(st_, rate_ - 1, 0x80);
  f1600(st_);
  pos_ = 0;
  squeezing_ = true;
}

void Sponge::squeeze(uint8_t* out, size_t len) noexcept {
  if (!squeezing_) finalize();
  while (len > 0) {
    // The next permutation waits until more output is wanted, so a read that ends exactly at the
    // block's end doesn't pay for one.
    if (pos_ == rate_) {
      f1600(st_);
      pos_ = 0;
    }
    if (pos_ == 0 && len >= rate_) {
      for (size_t i = 0; i < rate_ / 8; ++i) store64(out + 8 * i, st_[i]);
      out += rate_;
      len -= rate_;
      // Marks the block as used up, so a further pass permutes before it reads.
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
