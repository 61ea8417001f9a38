#include "channels/commitment.hpp"

#include <algorithm>
#include <string>

namespace corvane {
namespace {

constexpr std::uint32_t kMaxDelay = 65535;

std::size_t side_index(Role r) noexcept { return static_cast<std::size_t>(r); }
Role other_side(Role r) noexcept { return r == Role::Side0 ? Role::Side1 : Role::Side0; }

Unexpected<SignerError> refuse(std::string code, std::string message) {
  return Unexpected(SignerError::rejected(std::move(code), std::move(message)));
}

SignerResult<Lock> output_lock(const Policy& policy, CommitmentOutputKind kind) {
  auto lock = policy_lock(policy);
  if (!lock)
    return refuse("policy-commitment-keys",
                  "the " + std::string(commitment_output_name(kind)) + " output's policy is refused: " + lock.error());
  return std::move(*lock);
}

// The wire form of a lock, up to its payload: kind byte and CompactSize length.
std::size_t lock_header(const Lock& lock, std::uint8_t (&out)[10]) {
  out[0] = lock.kind.byte();
  const std::uint64_t n = lock.payload.size();
  if (n <= 252) {
    out[1] = static_cast<std::uint8_t>(n);
    return 2;
  }
  const std::size_t width = n <= 0xFFFF ? 2 : n <= 0xFFFFFFFFull ? 4 : 8;
  out[1] = width == 2 ? 253 : width == 4 ? 254 : 255;
  for (std::size_t i = 0; i < width; ++i) out[2 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return 2 + width;
}

bool lock_wire_less(const Lock& x, const Lock& y) {
  std::uint8_t hx[10], hy[10];
  const std::size_t nx = lock_header(x, hx), ny = lock_header(y, hy);
  const std::size_t lx = nx + x.payload.size(), ly = ny + y.payload.size();
  auto at = [](const std::uint8_t* h, std::size_t n, const Lock& l, std::size_t i) {
    return i < n ? h[i] : l.payload[i - n];
  };
  const std::size_t common = std::min(lx, ly);
  for (std::size_t i = 0; i < common; ++i) {
    const std::uint8_t a = at(hx, nx, x, i), b = at(hy, ny, y, i);
    if (a != b) return a < b;
  }
  return lx < ly;
}

}  // namespace

std::string_view commitment_output_name(CommitmentOutputKind kind) noexcept {
  switch (kind) {
    case CommitmentOutputKind::ToBroadcaster:
      return "to-broadcaster";
    case CommitmentOutputKind::ToOther:
      return "to-other";
    case CommitmentOutputKind::BroadcasterAnchor:
      return "broadcaster's anchor";
    case CommitmentOutputKind::OtherAnchor:
      return "other's anchor";
    case CommitmentOutputKind::OfferedHtlc:
      return "offered HTLC";
    case CommitmentOutputKind::ReceivedHtlc:
      return "received HTLC";
  }
  return "unknown";
}

Policy funding_policy(const PublicKey& side0_funding_key, const PublicKey& side1_funding_key) {
  return Policy::multi(2, {side0_funding_key, side1_funding_key});
}

Policy to_broadcaster_policy(const PublicKey& other_revocation_key, const Array32& revocation_hash,
                             const PublicKey& own_delayed_key, std::uint32_t delay) {
  return Policy::or_(Policy::and_(Policy::key(other_revocation_key), Policy::sha3(revocation_hash)),
                     Policy::and_(Policy::key(own_delayed_key), Policy::older(delay)));
}

Policy to_other_policy(const PublicKey& other_payment_key) {
  return Policy::and_(Policy::key(other_payment_key), Policy::older(1));
}

Policy anchor_policy(const PublicKey& anchor_key) {
  return Policy::or_(Policy::key(anchor_key), Policy::older(kAnchorDelay));
}

Policy offered_htlc_policy(const PublicKey& other_revocation_key, const Array32& revocation_hash,
                           const PublicKey& other_payment_key, const Array32& payment_hash,
                           const PublicKey& own_payment_key, std::uint32_t expiry, std::uint32_t delay) {
  return Policy::or_(Policy::and_(Policy::key(other_revocation_key), Policy::sha3(revocation_hash)),
                     Policy::or_(Policy::and_(Policy::key(other_payment_key), Policy::sha3(payment_hash)),
                                 Policy::and_(Policy::key(own_payment_key),
                                              Policy::and_(Policy::after(expiry), Policy::older(delay)))));
}

Policy received_htlc_policy(const PublicKey& other_revocation_key, const Array32& revocation_hash,
                            const PublicKey& own_payment_key, const Array32& payment_hash, std::uint32_t delay,
                            const PublicKey& other_payment_key, std::uint32_t expiry) {
  return Policy::or_(Policy::and_(Policy::key(other_revocation_key), Policy::sha3(revocation_hash)),
                     Policy::or_(Policy::and_(Policy::key(own_payment_key),
                                              Policy::and_(Policy::sha3(payment_hash), Policy::older(delay))),
                                 Policy::and_(Policy::key(other_payment_key), Policy::after(expiry))));
}

bool compare_outputs(const TxOutput& x, const TxOutput& y) {
  if (x.asset != y.asset) return x.asset < y.asset;
  if (x.amount != y.amount) return x.amount < y.amount;
  return lock_wire_less(x.lock, y.lock);
}

SignerResult<BuiltCommitment> build_commitment(const ChannelSetup& setup, Role broadcaster,
                                               const CommitmentState& state, const Array32& revocation_hash) {
  const ChannelPublicKeys& own = setup.keys[side_index(broadcaster)];
  const ChannelPublicKeys& other = setup.keys[side_index(other_side(broadcaster))];
  const std::uint32_t delay = setup.delays[side_index(broadcaster)];
  const Array32& asset = setup.asset;
  const Array32& h = revocation_hash;

  // Only trees that are built need the delay, so a delay that no output
  // uses does not stop the build.
  auto check_delay = [&]() -> Expected<void, SignerError> {
    if (delay == 0 || delay > kMaxDelay)
      return refuse("policy-commitment-delay", "delay " + std::to_string(delay) + " is outside 1..65535 blocks");
    return {};
  };

  std::vector<TxOutput> outputs;
  outputs.reserve(4 + state.htlcs.size());
  auto add = [&](const Array32& out_asset, std::uint64_t amount, const Policy& policy,
                 CommitmentOutputKind kind) -> Expected<void, SignerError> {
    CORVANE_TRY(Lock lock, output_lock(policy, kind));
    outputs.push_back(TxOutput{out_asset, amount, std::move(lock)});
    return {};
  };

  if (const std::uint64_t amount = state.balances[side_index(broadcaster)]; amount != 0) {
    CORVANE_CHECK(check_delay());
    CORVANE_CHECK(add(asset, amount, to_broadcaster_policy(other.revocation_key, h, own.delayed_key, delay),
                      CommitmentOutputKind::ToBroadcaster));
  }
  if (const std::uint64_t amount = state.balances[side_index(other_side(broadcaster))]; amount != 0) {
    CORVANE_CHECK(add(asset, amount, to_other_policy(other.payment_key), CommitmentOutputKind::ToOther));
  }
  CORVANE_CHECK(
      add(NATIVE_ASSET, kAnchorAmount, anchor_policy(own.anchor_key), CommitmentOutputKind::BroadcasterAnchor));
  CORVANE_CHECK(add(NATIVE_ASSET, kAnchorAmount, anchor_policy(other.anchor_key), CommitmentOutputKind::OtherAnchor));
  for (const Htlc& htlc : state.htlcs) {
    if (htlc.amount == 0) continue;
    CORVANE_CHECK(check_delay());
    if (htlc.expiry == 0)
      return refuse("policy-commitment-expiry", "HTLC " + std::to_string(htlc.id) + " expires at height 0");
    if (htlc.offerer == broadcaster) {
      CORVANE_CHECK(add(asset, htlc.amount,
                        offered_htlc_policy(other.revocation_key, h, other.payment_key, htlc.payment_hash,
                                            own.payment_key, htlc.expiry, delay),
                        CommitmentOutputKind::OfferedHtlc));
    } else {
      CORVANE_CHECK(add(asset, htlc.amount,
                        received_htlc_policy(other.revocation_key, h, own.payment_key, htlc.payment_hash, delay,
                                             other.payment_key, htlc.expiry),
                        CommitmentOutputKind::ReceivedHtlc));
    }
  }
  std::stable_sort(outputs.begin(), outputs.end(), compare_outputs);

  const PublicKey& funding0 = setup.keys[0].funding_key;
  const PublicKey& funding1 = setup.keys[1].funding_key;
  if (funding0 == funding1) return refuse("policy-funding-keys", "the two funding keys are equal");
  auto funding_lock = policy_lock(funding_policy(funding0, funding1));
  if (!funding_lock) return refuse("policy-funding-keys", "the funding policy is refused: " + funding_lock.error());

  BuiltCommitment built;
  TransactionBody body;
  body.version = kCommitmentVersion;
  body.inputs.push_back(TxInput{setup.funding_outpoint, kSequenceFinal});
  built.spent_outputs.push_back(TxOutput{asset, setup.value, *funding_lock});
  if (asset != NATIVE_ASSET && setup.reserve_outpoint) {
    body.inputs.push_back(TxInput{*setup.reserve_outpoint, kSequenceFinal});
    built.spent_outputs.push_back(TxOutput{NATIVE_ASSET, kReserveAmount, std::move(*funding_lock)});
  }
  body.outputs = std::move(outputs);
  body.lock_time = 0;
  body.valid_until = 0;
  built.transaction = Transaction(std::move(body));
  return built;
}

}  // namespace corvane
