/*
 * Builds signer errors of four kinds and renders them as text. The factories fix the kind and move
 * the strings in; signer_error_display holds the wording, and both the string conversion and the
 * stream operator go through it, so the two outputs agree.
 */
#include "channels/signer_error.hpp"

#include <sstream>

namespace corvane {

SignerError SignerError::protocol_violation(std::string code, std::string message) {
  return SignerError(Kind::ProtocolViolation, std::move(code), std::move(message));
}

SignerError SignerError::rejected(Rejection rejection) {
  return SignerError(Kind::Rejected, std::move(rejection.code), std::move(rejection.message));
}

SignerError SignerError::rejected(std::string code, std::string message) {
  return SignerError(Kind::Rejected, std::move(code), std::move(message));
}

// Decode and data loss errors carry an empty code, and the display leaves the code out for these
// kinds.
SignerError SignerError::decode(std::string message) { return SignerError(Kind::Decode, {}, std::move(message)); }

SignerError SignerError::data_loss(std::string message) { return SignerError(Kind::DataLoss, {}, std::move(message)); }

SignerError::SignerError(DecodeError e) : kind_(Kind::Decode), message_(e.message()) {}

void signer_error_display(const SignerError& error, std::ostream& sink) {
  // There is no default case, so a kind added without its own case would write nothing.
  switch (error.kind()) {
    case SignerError::Kind::ProtocolViolation:
      sink << "protocol violation (" << error.code() << "): " << error.message();
      return;
    case SignerError::Kind::Rejected:
      sink << "rejected (" << error.code() << "): " << error.message();
      return;
    case SignerError::Kind::Decode:
      sink << "decode: " << error.message();
      return;
    case SignerError::Kind::DataLoss:
      sink << "data loss: " << error.message();
      return;
  }
}

std::string signer_error_to_string(const SignerError& error) {
  std::ostringstream out;
  signer_error_display(error, out);
  return std::move(out).str();
}

std::ostream& operator<<(std::ostream& os, const SignerError& error) {
  signer_error_display(error, os);
  return os;
}

}  // namespace corvane
