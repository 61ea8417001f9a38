/*
 * Reads JSON test vectors from the directory named by CORVANE_VECTORS_DIR and converts their
 * fields.
 */
#pragma once
// Loads a shared vector file (vectors/*.json) for native tests.
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::testing {

inline nlohmann::json load_vectors(const std::string& file) {
  std::ifstream in(std::string(CORVANE_VECTORS_DIR) + "/" + file);
  if (!in) throw std::runtime_error("cannot open vectors/" + file);
  return nlohmann::json::parse(in);
}

// "0aff" gives 10 and 255; an odd last digit is dropped.
inline std::vector<std::uint8_t> hex_bytes(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Strings are accepted because numbers above 2^53 lose precision in JSON readers that use doubles.
inline std::uint64_t dec_u64(const nlohmann::json& v) {
  return v.is_string() ? std::stoull(v.get<std::string>()) : v.get<std::uint64_t>();
}

}  // namespace corvane::testing
