#include "channels/commitment_requests.hpp"

#include <algorithm>
#include <string>

#include "channels/commitment.hpp"
#include "channels/commitment_rules.hpp"
#include "channels/keys.hpp"
#include "channels/signing.hpp"
#include "core/sighash.hpp"

namespace corvane {
namespace {

using namespace commitment_request_rule;

Role other_side(Role r) noexcept { return r == Role::Side0 ? Role::Side1 : Role::Side0; }

bool signatures_match(const BuiltCommitment& own, std::uint32_t network_magic, const PublicKey& peer_funding_key,
                      std::span<const Bytes> signatures) {
  const Transaction& tx = own.transaction;
  if (signatures.size() != tx.inputs().size()) return false;
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    const auto hash = signature_hash(tx, static_cast<std::uint32_t>(i), own.spent_outputs, network_magic);
    if (!hash || !verify_signature(peer_funding_key, signatures[i], *hash, kInputSigningContext)) return false;
  }
  return true;
}

}  // namespace

SignerResult<std::vector<Bytes>> sign_counterparty_commitment(Validator& validator, std::uint32_t channel,
                                                              const ChannelSetup& setup, Role role,
                                                              const CommitmentState& state,
                                                              const Array32& revocation_hash) {
  Validator::Locked locked = validator.lock();
  CORVANE_TRY(CommitmentUpdate update, check_commitment_rules(locked, channel, setup, role, state));
  auto& hashes = update.record.counterparty_revocation_hashes;
  if (const auto it = hashes.find(state.number); it != hashes.end() && it->second != revocation_hash)
    return refuse(kRetrySame);
  CORVANE_TRY(const BuiltCommitment theirs, build_commitment(setup, other_side(role), state, revocation_hash));
  CORVANE_TRY(const ChannelKeys keys, channel_keys(validator.keys(), channel));
  std::vector<Bytes> signatures = sign_all_inputs(theirs, setup.network_magic, keys.funding_key());
  hashes.insert_or_assign(state.number, revocation_hash);
  update_channel_record(locked, channel, std::move(update));
  return signatures;
}

SignerResult<void> validate_commitment_signatures(Validator& validator, std::uint32_t channel,
                                                  const ChannelSetup& setup, Role role, const CommitmentState& state,
                                                  std::span<const Bytes> signatures) {
  {
    CORVANE_TRY(const ChannelKeys keys, channel_keys(validator.keys(), channel));
    const Array32 revocation_hash = commitment_point(keys.shachain_seed, state.number);
    CORVANE_TRY(const BuiltCommitment ours, build_commitment(setup, role, state, revocation_hash));
    const PublicKey& peer_funding_key = setup.keys[static_cast<std::size_t>(other_side(role))].funding_key;
    if (!signatures_match(ours, setup.network_magic, peer_funding_key, signatures)) return refuse(kSigs);
  }
  Validator::Locked locked = validator.lock();
  CORVANE_TRY(CommitmentUpdate update, check_commitment_rules(locked, channel, setup, role, state));
  auto& countersigned = update.record.holder_countersigned;
  if (!countersigned || countersigned->number < state.number) countersigned = state;
  // The funding these signatures spend: after a splice the peer's signatures
  // on the new funding are what makes signing the splice safe.
  if (countersigned->number == state.number)
    update.record.countersigned_funding = ChannelRecord::Funding{setup.funding_outpoint, setup.value};
  update_channel_record(locked, channel, std::move(update));
  return {};
}

SignerResult<std::vector<Bytes>> sign_holder_commitment(Validator& validator, std::uint32_t channel,
                                                        const ChannelSetup& setup, Role role,
                                                        const CommitmentState& state) {
  Validator::Locked locked = validator.lock();
  ValidatorState& st = locked.state();
  const auto found = st.channels.find(channel);
  if (found == st.channels.end()) return refuse(kHolderUnknown);
  ChannelRecord record = found->second;
  if (record.role != role) return refuse(kHolderRole);
  if (auto field = changed_setup_field(record.setup, setup, /*splice=*/false))
    return refuse(kHolderSetup, {std::string(*field)});
  const std::uint64_t n = state.number;
  if (!record.holder_countersigned || !commitment_state_eq(*record.holder_countersigned, state) ||
      n < record.next_holder_revocation)
    return refuse(kHolderNotRevoked, {std::to_string(n)});
  CORVANE_TRY(std::vector<Bytes> signatures,
              build_and_sign_holder_commitment(validator.keys(), channel, record.setup, record.role, state));
  record.holder_signed = record.holder_signed ? std::min(*record.holder_signed, n) : n;
  st.channels.insert_or_assign(channel, std::move(record));
  locked.touch_records({channel_record_key(channel)});
  return signatures;
}

}  // namespace corvane
