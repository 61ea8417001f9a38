#pragma once
// A signing-policy rule as the node sees its refusal: a stable id and a
// message whose "{}" places are filled in order.
#include <initializer_list>
#include <string>
#include <string_view>

#include "channels/signer_error.hpp"

namespace corvane {

struct PolicyRule {
  std::string_view id;
  std::string_view message;
};

// The Rejected error of a rule, its message filled with the arguments.
SignerError refusal(const PolicyRule& rule, std::initializer_list<std::string> args = {});

inline Unexpected<SignerError> refuse(const PolicyRule& rule, std::initializer_list<std::string> args = {}) {
  return Unexpected(refusal(rule, args));
}

// Exact decimal text of a 128-bit sum.
__extension__ typedef unsigned __int128 Uint128;
std::string to_decimal(Uint128 value);

}  // namespace corvane
