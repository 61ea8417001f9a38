#pragma once
// Run-time choice between the portable code and the builds for wider
// instruction sets. All of them give the same bytes; tests lower the limit to
// run, on processors that would otherwise never reach them, the slower paths.
namespace corvane::dispatch {

enum class Limit {
  none,      // the fastest code the processor runs
  avx2,      // nothing beyond AVX2 (in particular no SHA extensions)
  portable,  // no vector code of our own
};

void set_limit(Limit limit) noexcept;
Limit limit() noexcept;

}  // namespace corvane::dispatch
