// The public ML-DSA entry points: argument checks, then the fastest build of
// the implementation that this processor runs.
#include "core/mldsa.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/keccak.hpp"
#include "dispatch.hpp"

#define MLDSA_NS generic
#define MLDSA_AVX2 0
#include "mldsa_impl.hpp"
#undef MLDSA_AVX2
#undef MLDSA_NS

#include "mldsa_variants.hpp"

namespace corvane::mldsa {
namespace {

[[noreturn]] void contract_broken(const char* what) {
  std::fprintf(stderr, "internal error: %s\n", what);
  std::abort();
}

#if CORVANE_MLDSA_AVX2
bool use_avx2() {
  static const bool yes =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  return yes && dispatch::limit() != dispatch::Limit::portable;
}
#endif

}  // namespace

template <class P>
void public_key_from_seed(const std::uint8_t seed[kSeedBytes], std::uint8_t* public_key) noexcept {
#if CORVANE_MLDSA_AVX2
  if (use_avx2()) return avx2::public_key_from_seed<P>(seed, public_key);
#endif
  generic::public_key_from_seed<P>(seed, public_key);
}

template <class P>
void sign(const std::uint8_t seed[kSeedBytes], ByteView msg, ByteView ctx, const std::uint8_t rnd[kRandomBytes],
          std::uint8_t* signature) noexcept {
  if (ctx.size() > kMaxContextBytes) contract_broken("ML-DSA signing context longer than 255 bytes");
#if CORVANE_MLDSA_AVX2
  if (use_avx2()) return avx2::sign<P>(seed, msg.data(), msg.size(), ctx.data(), ctx.size(), rnd, signature);
#endif
  generic::sign<P>(seed, msg.data(), msg.size(), ctx.data(), ctx.size(), rnd, signature);
}

template <class P>
bool verify(ByteView public_key, ByteView msg, ByteView ctx, ByteView signature) noexcept {
  if (public_key.size() != P::public_key_bytes || signature.size() != P::signature_bytes ||
      ctx.size() > kMaxContextBytes)
    return false;
#if CORVANE_MLDSA_AVX2
  if (use_avx2())
    return avx2::verify<P>(public_key.data(), msg.data(), msg.size(), ctx.data(), ctx.size(), signature.data());
#endif
  return generic::verify<P>(public_key.data(), msg.data(), msg.size(), ctx.data(), ctx.size(), signature.data());
}

template void public_key_from_seed<MlDsa65>(const std::uint8_t*, std::uint8_t*) noexcept;
template void public_key_from_seed<MlDsa87>(const std::uint8_t*, std::uint8_t*) noexcept;
template void sign<MlDsa65>(const std::uint8_t*, ByteView, ByteView, const std::uint8_t*, std::uint8_t*) noexcept;
template void sign<MlDsa87>(const std::uint8_t*, ByteView, ByteView, const std::uint8_t*, std::uint8_t*) noexcept;
template bool verify<MlDsa65>(ByteView, ByteView, ByteView, ByteView) noexcept;
template bool verify<MlDsa87>(ByteView, ByteView, ByteView, ByteView) noexcept;

}  // namespace corvane::mldsa
