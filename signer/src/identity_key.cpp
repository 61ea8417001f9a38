#include "signer/commands.hpp"

namespace corvane::signer {

// The identity key needs the hardened derivation and ML-DSA-65 key
// generation of the core formats; until those are part of the build the
// key command answers this failure for every seed of a valid length.
Expected<Bytes, std::string> signer_identity_public_key(ByteView) {
  return Unexpected(std::string("the hosted signer is not available in this build"));
}

}  // namespace corvane::signer
