// The ML-DSA implementation built for AVX2 (this file alone is compiled with
// -mavx2 -mbmi -mbmi2); mldsa.cpp calls it only on processors that have all three.
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "core/keccak.hpp"
#include "core/mldsa.hpp"
#include "mldsa_variants.hpp"

#if CORVANE_MLDSA_AVX2
#define MLDSA_NS avx2
#define MLDSA_AVX2 1
#include "mldsa_impl.hpp"
#undef MLDSA_AVX2
#undef MLDSA_NS
#endif
