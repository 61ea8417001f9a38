/*
 * Decodes a confidential section from its chunks and supplies the hashes, lock forms and balance
 * check used with it. Chunks are joined and parsed in one forward pass, which also hashes the part
 * before the witnesses and proofs. That hash has the same 32-byte size as the commitment read from
 * a burn output, but nothing here compares the two. The statement hash binds a group proof to a
 * network magic and a txid, and is passed in by whoever calls the proof check.
 */
#include "devnode/conf.hpp"

#include <cstring>

#include "conf_engine/balance.hpp"
#include "conf_engine/expand.hpp"
#include "conf_engine/proof.hpp"
#include "core/hash.hpp"

namespace corvane::devnode {
namespace {

// Opens both the section header and the 36-byte burn payload, so changing it alters both formats.
constexpr std::uint8_t kMagic[4] = {'C', 'R', 'V', 'C'};
constexpr std::string_view kRegtest = "regtest";

void write_magic(std::uint32_t magic, Bytes& out) { write_u32(magic, out); }

// Fields are consumed strictly in wire order, and the first failed read ends the parse with its
// message, so a partly filled section is never returned.
Expected<ConfSection, std::string> read_section(ByteView bytes) {
  auto fail = [](const std::string& m) -> Expected<ConfSection, std::string> { return Unexpected(m); };
  Reader r(bytes);
  ConfSection s;
  auto head = r.read_bytes(5);
  if (!head || std::memcmp(head->data(), kMagic, 4) != 0 || (*head)[4] != 1) return fail("confidential section header");
  auto n_in = r.read_varint(kConfMaxInputs);
  if (!n_in) return fail(n_in.error().message());
  for (std::uint64_t i = 0; i < *n_in; ++i) {
    auto txid = r.read_array32();
    if (!txid) return fail(txid.error().message());
    auto index = r.read_u32();
    if (!index) return fail(index.error().message());
    s.inputs.push_back(OutPoint{*txid, *index});
  }
  auto n_out = r.read_varint(kConfMaxOutputs);
  if (!n_out) return fail(n_out.error().message());
  for (std::uint64_t i = 0; i < *n_out; ++i) {
    ConfOutput o;
    auto asset = r.read_array32();
    if (!asset) return fail(asset.error().message());
    o.asset = *asset;
    auto lock = decode_lock(r);
    if (!lock) return fail(lock.error().message());
    o.lock = std::move(*lock);
    auto coin = r.read_bytes(kConfCoinBytes);
    if (!coin) return fail(coin.error().message());
    o.coin.assign(coin->begin(), coin->end());
    auto n_env = r.read_u8();
    if (!n_env) return fail(n_env.error().message());
    // The count is checked before any envelope is read or stored.
    if (*n_env > kConfMaxEnvelopes) return fail("too many envelopes");
    for (unsigned e = 0; e < *n_env; ++e) {
      auto env = r.read_bytes(kConfEnvelopeBytes);
      if (!env) return fail(env.error().message());
      o.envelopes.emplace_back(env->begin(), env->end());
    }
    s.outputs.push_back(std::move(o));
  }
  auto n_groups = r.read_varint(kConfMaxGroups);
  if (!n_groups) return fail(n_groups.error().message());
  for (std::uint64_t g = 0; g < *n_groups; ++g) {
    ConfGroup group;
    auto asset = r.read_array32();
    if (!asset) return fail(asset.error().message());
    group.asset = *asset;
    // Both sides share one layout: a count byte, then that many one-byte indices. A count of 0
    // leaves the side empty.
    for (auto* side : {&group.inputs, &group.outputs}) {
      auto n = r.read_u8();
      if (!n) return fail(n.error().message());
      if (*n > kConfMaxGroupSide) return fail("group too large");
      auto idx = r.read_bytes(*n);
      if (!idx) return fail(idx.error().message());
      side->assign(idx->begin(), idx->end());
    }
    s.groups.push_back(std::move(group));
  }
  // Must stay between the groups and the witnesses: the reader's position marks the end of the
  // hashed prefix. Witnesses and proofs can therefore change without changing this hash.
  s.hash = tagged_hash("conf/commit", bytes.subspan(0, r.position()));
  // No witness count is encoded; there is one stack per input, in input order. Proofs follow the
  // same rule, one per group.
  for (std::size_t i = 0; i < s.inputs.size(); ++i) {
    auto stack = read_witness(r);
    if (!stack) return fail(stack.error().message());
    s.witnesses.push_back(std::move(*stack));
  }
  for (std::size_t g = 0; g < s.groups.size(); ++g) {
    auto proof = r.read_var_bytes(kConfMaxProofBytes);
    if (!proof) return fail(proof.error().message());
    s.proofs.emplace_back(proof->begin(), proof->end());
  }
  if (auto end = r.finish(); !end) return fail(end.error().message());
  return s;
}

}  // namespace

bool is_pool_lock(const Lock& lock) {
  return lock.kind.byte() == kConfLockKind && lock.payload.size() == 1 && lock.payload[0] == 1;
}

// The 34 bytes are the tag 2 plus 33 bytes of owner payload.
bool is_ticket_lock(const Lock& lock) {
  return lock.kind.byte() == kConfLockKind && lock.payload.size() == 34 && lock.payload[0] == 2;
}

Lock pool_lock() { return Lock{*LockKind::reserved(kConfLockKind), Bytes{1}}; }

// Drops the tag byte, so 34 bytes become 33. Check is_ticket_lock first, because an empty payload
// would put the start iterator past the end.
Lock ticket_owner(const Lock& ticket) {
  return Lock{LockKind::pubkey_hash(), Bytes(ticket.payload.begin() + 1, ticket.payload.end())};
}

// Only the owner's payload is kept, not its kind, and ticket_owner always answers with a
// pubkey-hash lock. The result passes is_ticket_lock only if that payload is 33 bytes long.
Lock ticket_lock_of(const Lock& owner) {
  Bytes payload{2};
  payload.insert(payload.end(), owner.payload.begin(), owner.payload.end());
  return Lock{*LockKind::reserved(kConfLockKind), std::move(payload)};
}

// Requires a burn lock holding exactly 4 magic bytes and a 32-byte hash; anything else gives
// nullopt.
std::optional<Array32> commitment_of(const TxOutput& out) {
  const Bytes& p = out.lock.payload;
  if (out.lock.kind != LockKind::burn() || p.size() != 36 || std::memcmp(p.data(), kMagic, 4) != 0) return std::nullopt;
  Array32 h{};
  std::memcpy(h.data(), p.data() + 4, 32);
  return h;
}

Expected<ConfSection, std::string> decode_conf_chunks(const std::vector<Bytes>& chunks) {
  if (chunks.empty()) return Unexpected(std::string("confidential section chunks"));
  Bytes joined;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Every chunk but the last must be full and none may be empty, so a given byte string can be
    // split in only one way.
    const std::size_t n = chunks[i].size();
    if (n == 0 || n > kConfChunkBytes || (i + 1 < chunks.size() && n != kConfChunkBytes))
      return Unexpected(std::string("confidential section chunks"));
    joined.insert(joined.end(), chunks[i].begin(), chunks[i].end());
  }
  return read_section(joined);
}

Array32 conf_statement(std::uint32_t magic, const Array32& txid) {
  Bytes pre;
  write_magic(magic, pre);
  write_array32(txid, pre);
  return tagged_hash("conf/statement", pre);
}

// Field order is part of the signed message, so signer and checker must build it identically. The
// coin bytes go last, without a length prefix.
Array32 conf_signature_hash(std::uint32_t magic, const Array32& txid, std::uint32_t index, const OutPoint& coin_ref,
                            std::uint32_t height, const Array32& asset, const Lock& lock, const Bytes& coin) {
  Bytes pre;
  write_magic(magic, pre);
  write_array32(txid, pre);
  write_u32(index, pre);
  pre.push_back(0x43);  // the coin item
  write_array32(coin_ref.txid, pre);
  write_u32(coin_ref.vout, pre);
  write_u32(height, pre);
  write_array32(asset, pre);
  encode_lock(lock, pre);
  pre.insert(pre.end(), coin.begin(), coin.end());
  return tagged_hash("conf/sighash", pre);
}

bool conf_shape_ok(std::size_t n_in, std::size_t n_out, bool negative, std::uint64_t magnitude) {
  // Must precede the casts below: a count of 257 would otherwise narrow to 1.
  if (n_in > kConfMaxGroupSide || n_out > kConfMaxGroupSide) return false;
  std::uint8_t field[conf::kShapeBytes] = {static_cast<std::uint8_t>(n_in), static_cast<std::uint8_t>(n_out),
                                           static_cast<std::uint8_t>(negative ? 1 : 0)};
  // Writes the magnitude low byte first: 0x0102 puts 0x02 in field[3] and 0x01 in field[4].
  for (int i = 0; i < 8; ++i) field[3 + i] = static_cast<std::uint8_t>(magnitude >> (8 * i));
  conf::Shape shape{};
  return conf::parse_shape(field, shape);
}

bool verify_group_proof(const Array32& statement, const std::vector<const Bytes*>& in_coins,
                        const std::vector<const Bytes*>& out_coins, bool negative, std::uint64_t magnitude,
                        const Bytes& proof) {
  if (!conf_shape_ok(in_coins.size(), out_coins.size(), negative, magnitude)) return false;
  const conf::Shape shape{static_cast<std::uint8_t>(in_coins.size()), static_cast<std::uint8_t>(out_coins.size()),
                          negative && magnitude != 0, magnitude};
  // The context field is a length byte followed by the name, 8 bytes for "regtest", while the seed
  // is derived from the name alone.
  Bytes field{static_cast<std::uint8_t>(kRegtest.size())};
  field.insert(field.end(), kRegtest.begin(), kRegtest.end());
  std::uint8_t seed[32];
  conf::parameter_seed(reinterpret_cast<const std::uint8_t*>(kRegtest.data()), kRegtest.size(), seed);
  Bytes coins;
  coins.reserve((in_coins.size() + out_coins.size()) * kConfCoinBytes);
  for (const auto* side : {&in_coins, &out_coins})
    for (const Bytes* c : *side) {
      // verify_balance receives the coins as a bare pointer, so each must have the exact size for
      // the shape's counts to locate them. With 2 inputs, the first output starts at 2 *
      // kConfCoinBytes.
      if (c->size() != kConfCoinBytes) return false;
      coins.insert(coins.end(), c->begin(), c->end());
    }
  // Holds pointers to field, seed and statement, which must outlive the call below.
  const conf::ProofContext ctx{field.data(), field.size(), seed, statement.data()};
  return conf::verify_balance(ctx, shape, coins.data(), proof.data(), proof.size());
}

}  // namespace corvane::devnode
