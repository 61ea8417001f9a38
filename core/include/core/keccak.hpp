#pragma once
// Keccak-f[1600] and the FIPS 202 functions built on it, with incremental
// absorb and squeeze. Freestanding: only the compiler's own headers, no
// allocation, so the confidential engine's wasm module can build this too.
#include <stddef.h>
#include <stdint.h>

namespace corvane::keccak {

void f1600(uint64_t state[25]) noexcept;

// A sponge over Keccak-f[1600]. `rate` in bytes; `pad` is the domain byte
// (0x06 for SHA3, 0x1F for SHAKE).
class Sponge {
 public:
  Sponge(size_t rate, uint8_t pad) noexcept : rate_(rate), pad_(pad) { reset(); }
  ~Sponge() { wipe(); }
  Sponge(const Sponge&) = default;
  Sponge& operator=(const Sponge&) = default;

  void reset() noexcept;
  void absorb(const uint8_t* data, size_t len) noexcept;
  // Pads on the first call; may be called repeatedly to continue the stream.
  void squeeze(uint8_t* out, size_t len) noexcept;
  // Squeezes whole blocks straight out of the state (rate bytes each); only
  // valid before any partial squeeze. Used by samplers that eat full blocks.
  void squeeze_blocks(uint8_t* out, size_t nblocks) noexcept;
  void wipe() noexcept;
  size_t rate() const noexcept { return rate_; }

 private:
  void finalize() noexcept;
  uint64_t st_[25];
  size_t rate_;
  size_t pos_;
  uint8_t pad_;
  bool squeezing_;
};

struct Shake128 : Sponge {
  static constexpr size_t kRate = 168;
  Shake128() noexcept : Sponge(kRate, 0x1F) {}
};
struct Shake256 : Sponge {
  static constexpr size_t kRate = 136;
  Shake256() noexcept : Sponge(kRate, 0x1F) {}
};
struct Sha3_256 : Sponge {
  static constexpr size_t kRate = 136;
  Sha3_256() noexcept : Sponge(kRate, 0x06) {}
  void finish(uint8_t out[32]) noexcept { squeeze(out, 32); }
};
struct Sha3_512 : Sponge {
  static constexpr size_t kRate = 72;
  Sha3_512() noexcept : Sponge(kRate, 0x06) {}
  void finish(uint8_t out[64]) noexcept { squeeze(out, 64); }
};

void sha3_256(const uint8_t* data, size_t len, uint8_t out[32]) noexcept;
void sha3_512(const uint8_t* data, size_t len, uint8_t out[64]) noexcept;
void shake128(const uint8_t* data, size_t len, uint8_t* out, size_t outlen) noexcept;
void shake256(const uint8_t* data, size_t len, uint8_t* out, size_t outlen) noexcept;

}  // namespace corvane::keccak
