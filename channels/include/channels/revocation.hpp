#pragma once
// Revocation both ways. The signer releases the secret of its own commitment
// n only in order, only once the peer has countersigned a newer one, and
// never for a commitment it signed for broadcast. It takes the peer's
// released secrets, checks them against the revocation hashes it signed the
// peer's commitments with, and forgets the commitments they open, which lets
// the commitment rules move on.
#include <cstdint>

#include "channels/policy_rule.hpp"
#include "channels/validator.hpp"

namespace corvane {

namespace revocation_rule {
inline constexpr PolicyRule kUnknownChannel{"policy-revoke-unknown-channel", "no record of this channel"};
inline constexpr PolicyRule kHolderSigned{"policy-revoke-holder-signed", "our commitment {} was signed for broadcast"};
inline constexpr PolicyRule kNotCountersigned{"policy-revoke-not-countersigned",
                                              "revoking our commitment {} before the peer signed the next one"};
inline constexpr PolicyRule kMismatch{"policy-revocation-mismatch",
                                      "the secret does not open the peer's commitment {}"};
}  // namespace revocation_rule

// The per-commitment secret of our commitment n. Asking again for a number
// already revoked answers the same secret and changes nothing.
SignerResult<Array32> revoke_holder_commitment(Validator& validator, std::uint32_t channel, std::uint64_t number);

// Whether 32 bytes are the secret of our commitment n, released already.
// Never refuses: an unknown channel or an unrevoked number answers false.
SignerResult<bool> check_holder_secret(Validator& validator, std::uint32_t channel, std::uint64_t number,
                                       const Array32& secret);

// Takes the peer's secret of its commitment n; a number the signer holds no
// hash for is accepted without effect.
SignerResult<void> validate_counterparty_revocation(Validator& validator, std::uint32_t channel, std::uint64_t number,
                                                    const Array32& secret);

// Equality of two secrets in time that does not depend on where they differ.
bool secrets_equal(const Array32& a, const Array32& b) noexcept;

}  // namespace corvane
