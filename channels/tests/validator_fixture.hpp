#pragma once
// A Validator over a fixed test seed whose sink remembers every call, a
// channel in which the signer holds its real keys and the peer another
// signer's real keys (so the peer can sign our commitments), and helpers to
// put records into the state directly.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/commitment.hpp"
#include "channels/keys.hpp"
#include "channels/signing.hpp"
#include "channels/validator.hpp"

namespace corvane::testing {

inline constexpr std::uint32_t kTestChannel = 3;
inline constexpr std::uint32_t kTestMagic = 0xFF4A7EA7u;
// A native-coin channel: 1,020,000 pays 1,000,000 to the parties and both anchors.
inline constexpr std::uint64_t kTestValue = 1'020'000;
inline constexpr std::uint64_t kTestSide1Opening = 400'000;

inline HdKey master_of(std::uint8_t fill) {
  Bytes seed(32, fill);
  return *HdKey::master(seed);
}

inline Array32 filled(std::uint8_t b) {
  Array32 a;
  a.fill(b);
  return a;
}

inline Role other(Role r) { return r == Role::Side0 ? Role::Side1 : Role::Side0; }

// The peer's keys come from a signer of its own, shared by every fixture.
inline const SignerKeys& peer_keys() {
  static SignerKeys keys(master_of(0x77));
  return keys;
}

struct ValidatorFixture {
  explicit ValidatorFixture(ValidatorConfig config = quick_config(), Role role = Role::Side0)
      : role(role),
        validator(std::move(config), std::make_unique<SignerKeys>(master_of(0x3c)),
                  [this](const std::vector<SignerRecord>& records) { sink_calls.push_back(records); }) {}

  static ValidatorConfig quick_config() {
    ValidatorConfig c;
    c.address_lookahead = 0;  // wallet locks cost key generations; few tests need them
    return c;
  }

  ChannelSetup setup(std::uint32_t channel = kTestChannel) const {
    ChannelSetup s;
    s.network_magic = kTestMagic;
    s.value = kTestValue;
    s.funding_outpoint = OutPoint{filled(0xf1), 1};
    s.keys[static_cast<std::size_t>(role)] = *channel_public_keys(validator.keys(), channel);
    s.keys[static_cast<std::size_t>(other(role))] = *channel_public_keys(peer_keys(), channel);
    s.side1_opening_balance = kTestSide1Opening;
    s.delays = {144, 72};
    return s;
  }

  // Balances as the opening split at number n.
  static CommitmentState state(std::uint64_t n, std::uint64_t side0 = kTestValue - 20'000 - kTestSide1Opening,
                               std::uint64_t side1 = kTestSide1Opening) {
    return CommitmentState{n, {side0, side1}, {}};
  }

  // A stored record at state s, with s - 1 remembered before it.
  ChannelRecord record_at(std::uint64_t s, std::uint32_t channel = kTestChannel) const {
    ChannelRecord r;
    r.role = role;
    r.setup = setup(channel);
    r.state = state(s);
    if (s > 0) r.previous_state = state(s - 1);
    return r;
  }

  void put(const ChannelRecord& r, std::uint32_t channel = kTestChannel) {
    auto locked = validator.lock();
    locked.state().channels.insert_or_assign(channel, r);
  }

  ValidatorState snapshot() {
    auto locked = validator.lock();
    return locked.state();
  }

  ChannelRecord stored(std::uint32_t channel = kTestChannel) {
    auto locked = validator.lock();
    return locked.state().channels.at(channel);
  }

  std::uint64_t version(const std::string& key) {
    auto locked = validator.lock();
    auto it = locked.state().record_versions.find(key);
    return it == locked.state().record_versions.end() ? 0 : it->second;
  }

  // The keys of every sink call, in call order.
  std::vector<std::vector<std::string>> touched() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : sink_calls) {
      out.emplace_back();
      for (const auto& r : call) out.back().push_back(r.key);
    }
    return out;
  }

  Array32 shachain_seed(std::uint32_t channel = kTestChannel) const {
    return channel_keys(validator.keys(), channel)->shachain_seed;
  }

  // The peer's signatures over our commitment at `st`.
  std::vector<Bytes> peer_signatures(const ChannelSetup& s, const CommitmentState& st,
                                     std::uint32_t channel = kTestChannel) const {
    auto ours = build_commitment(s, role, st, commitment_point(shachain_seed(channel), st.number));
    EXPECT_TRUE(ours) << ours.error();
    return sign_all_inputs(*ours, s.network_magic, channel_keys(peer_keys(), channel)->funding_key());
  }

  Role role;
  std::vector<std::vector<SignerRecord>> sink_calls;
  Validator validator;
};

inline SignerError rejected(const std::string& code, const std::string& message) {
  return SignerError::rejected(code, message);
}

}  // namespace corvane::testing
