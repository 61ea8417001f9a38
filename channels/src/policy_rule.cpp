#include "channels/policy_rule.hpp"

#include <algorithm>

namespace corvane {

SignerError refusal(const PolicyRule& rule, std::initializer_list<std::string> args) {
  std::string message;
  message.reserve(rule.message.size() + 32);
  auto arg = args.begin();
  std::string_view rest = rule.message;
  for (std::size_t at = rest.find("{}"); at != std::string_view::npos; at = rest.find("{}")) {
    message.append(rest.substr(0, at));
    if (arg != args.end()) message.append(*arg++);
    rest.remove_prefix(at + 2);
  }
  message.append(rest);
  return SignerError::rejected(std::string(rule.id), std::move(message));
}

std::string to_decimal(Uint128 value) {
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace corvane
