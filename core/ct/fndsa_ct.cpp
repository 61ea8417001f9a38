// Constant-time check of FN-DSA key generation and signing, for valgrind's
// memcheck: the seed is marked undefined, so any branch or memory address
// that depends on it (and was not declassified as a public verdict) is
// reported as a use of uninitialised memory. Run by scripts/ct-check.
#include <valgrind/memcheck.h>

#include <cstdint>
#include <cstdio>

#include "core/fndsa.hpp"
#include "../src/dispatch.hpp"

int main() {
  using namespace corvane;
  std::uint8_t seed[32], pk[fndsa::kPublicKeyBytes], sig[fndsa::kSignatureBytes];
  const std::uint8_t msg[32] = {1, 2, 3}, nonce[fndsa::kNonceBytes] = {4};
  // Both the vector code and the portable code, where the processor has
  // the former.
  for (int i = 0; i < 4; ++i) {
    dispatch::set_limit(i < 2 ? dispatch::Limit::none : dispatch::Limit::portable);
    for (int j = 0; j < 32; ++j) seed[j] = static_cast<std::uint8_t>(17 * i + j);
    VALGRIND_MAKE_MEM_UNDEFINED(seed, sizeof seed);
    fndsa::public_key_from_seed(seed, pk);
    fndsa::sign(seed, ByteView(msg, sizeof msg), ByteView(), nonce, sig);
    // The outputs are public: the verifier may look at them freely.
    VALGRIND_MAKE_MEM_DEFINED(pk, sizeof pk);
    VALGRIND_MAKE_MEM_DEFINED(sig, sizeof sig);
    if (!fndsa::verify(ByteView(pk, sizeof pk), ByteView(msg, sizeof msg), ByteView(), ByteView(sig, sizeof sig))) {
      std::fprintf(stderr, "signature %d does not verify\n", i);
      return 1;
    }
  }
  std::puts("fndsa constant-time check ran");
  return 0;
}
