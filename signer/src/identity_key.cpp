/*
 * Derives the signer's identity from a seed with the same calls as a link's AuthReply, returning
 * the encoded public key or error text.
 */
#include "core/hd.hpp"
#include "core/keys.hpp"
#include "signer/commands.hpp"
#include "signer/error.hpp"

namespace corvane::signer {

Expected<Bytes, std::string> signer_identity_public_key(ByteView seed) {
  auto key = signer_key_from_seed(seed);
  if (!key) return Unexpected(signer_error_to_string(SignerError(std::move(key).error())));
  return encode_public_key(public_key_from_seed(*key));
}

}  // namespace corvane::signer
