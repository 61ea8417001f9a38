#pragma once
// Reads the channel values of vectors/channels.json. Test keys there are
// named by a label: an ML-DSA-65-shaped key whose raw bytes are the first
// 1,952 bytes of SHAKE256 over the label.
#include <string>

#include <nlohmann/json.hpp>

#include "channels/types.hpp"
#include "core/keccak.hpp"
#include "vectors.hpp"

namespace corvane::testing {

// The cases of vectors/channels.json, read once.
inline const nlohmann::json& channel_cases() {
  static const nlohmann::json cases = load_vectors("channels.json")["cases"];
  return cases;
}

inline PublicKey labelled_key(const std::string& label) {
  PublicKey key{SignatureScheme::ML_DSA_65, Bytes(1952)};
  keccak::shake256(reinterpret_cast<const std::uint8_t*>(label.data()), label.size(), key.raw.data(), key.raw.size());
  return key;
}

inline Array32 array32(const nlohmann::json& hex) {
  Bytes b = hex_bytes(hex.get<std::string>());
  Array32 a{};
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

inline OutPoint outpoint_of(const nlohmann::json& j) {
  return OutPoint{array32(j["txid"]), j["vout"].get<std::uint32_t>()};
}

inline ChannelPublicKeys side_keys_of(const nlohmann::json& labels) {
  return {labelled_key(labels[0]), labelled_key(labels[1]), labelled_key(labels[2]), labelled_key(labels[3]),
          labelled_key(labels[4])};
}

inline ChannelSetup setup_of(const nlohmann::json& j) {
  ChannelSetup s;
  s.network_magic = j["network_magic"].get<std::uint32_t>();
  s.asset = array32(j["asset"]);
  s.value = dec_u64(j["value"]);
  s.funding_outpoint = outpoint_of(j["funding_outpoint"]);
  if (!j["reserve_outpoint"].is_null()) s.reserve_outpoint = outpoint_of(j["reserve_outpoint"]);
  s.keys = {side_keys_of(j["keys"][0]), side_keys_of(j["keys"][1])};
  s.side1_opening_balance = dec_u64(j["side1_opening_balance"]);
  s.delays = {j["delays"][0].get<std::uint32_t>(), j["delays"][1].get<std::uint32_t>()};
  return s;
}

inline Role role_of(const nlohmann::json& j) { return j.get<int>() == 0 ? Role::Side0 : Role::Side1; }

inline CommitmentState state_of(const nlohmann::json& j) {
  CommitmentState st;
  st.number = dec_u64(j["number"]);
  st.balances = {dec_u64(j["balances"][0]), dec_u64(j["balances"][1])};
  for (const auto& h : j["htlcs"]) {
    st.htlcs.push_back(Htlc{dec_u64(h["id"]), role_of(h["offerer"]), dec_u64(h["amount"]), array32(h["payment_hash"]),
                            h["expiry"].get<std::uint32_t>()});
  }
  return st;
}

}  // namespace corvane::testing
