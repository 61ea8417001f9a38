#pragma once
// The per-instruction-set builds of the ML-DSA implementation.
#include <cstddef>
#include <cstdint>

#ifndef CORVANE_MLDSA_AVX2
#if defined(__x86_64__)
#define CORVANE_MLDSA_AVX2 1
#else
#define CORVANE_MLDSA_AVX2 0
#endif
#endif

namespace corvane::mldsa::avx2 {

template <class P>
void public_key_from_seed(const std::uint8_t* seed, std::uint8_t* public_key);
template <class P>
void sign(const std::uint8_t* seed, const std::uint8_t* msg, std::size_t msg_len, const std::uint8_t* ctx,
          std::size_t ctx_len, const std::uint8_t* rnd, std::uint8_t* signature);
template <class P>
bool verify(const std::uint8_t* public_key, const std::uint8_t* msg, std::size_t msg_len, const std::uint8_t* ctx,
            std::size_t ctx_len, const std::uint8_t* signature);

}  // namespace corvane::mldsa::avx2
