#pragma once
// The one error value of the hosted signer and of the channel validator. It
// lives beside the validator, the lowest layer that raises it, so that the
// validator and the signer on top of it share one type.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "core/codec.hpp"
#include "core/expected.hpp"

namespace corvane {

// A policy refusal: a stable kebab-case code and a human sentence.
struct Rejection {
  std::string code;
  std::string message;
  friend bool operator==(const Rejection&, const Rejection&) = default;
};

class SignerError {
 public:
  enum class Kind : std::uint8_t { ProtocolViolation, Rejected, Decode, DataLoss };

  static SignerError protocol_violation(std::string code, std::string message);
  static SignerError rejected(Rejection rejection);
  static SignerError rejected(std::string code, std::string message);
  static SignerError decode(std::string message);
  static SignerError data_loss(std::string message);

  // Only so that Expected<void, SignerError> can hold one; every real error
  // is made by the named constructors above.
  SignerError() = default;
  // Lets a decoder's failure pass through CORVANE_TRY unchanged.
  explicit SignerError(DecodeError e);

  Kind kind() const noexcept { return kind_; }
  // Empty for Decode and DataLoss, which carry no code.
  const std::string& code() const noexcept { return code_; }
  // The bare message, without the display wrapping.
  const std::string& message() const noexcept { return message_; }

  // The refusal of a Rejected error (code and message of the others).
  Rejection rejection() const { return {code_, message_}; }
  // The decoder's error of a Decode error (the bare message of the others).
  DecodeError decode_error() const { return DecodeError(message_); }

  friend bool operator==(const SignerError&, const SignerError&) = default;

 private:
  SignerError(Kind kind, std::string code, std::string message)
      : kind_(kind), code_(std::move(code)), message_(std::move(message)) {}
  Kind kind_ = Kind::Decode;
  std::string code_;
  std::string message_;
};

template <class T>
using SignerResult = Expected<T, SignerError>;

inline Unexpected<SignerError> signer_decode_error(std::string message) {
  return Unexpected(SignerError::decode(std::move(message)));
}

// "protocol violation ({code}): {message}", "rejected ({code}): {message}",
// "decode: {message}" or "data loss: {message}".
void signer_error_display(const SignerError& error, std::ostream& sink);
std::string signer_error_to_string(const SignerError& error);
std::ostream& operator<<(std::ostream& os, const SignerError& error);

}  // namespace corvane
