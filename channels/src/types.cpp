/*
 * Converts the channel types to and from their wire form. Decoders read fields in a fixed order
 * from a shared Reader and stop at the first failure, so the order of the reads is the format. The
 * encoders append the same fields in the same order to a byte buffer, and a change to one side
 * needs the matching change to the other. Small decoders such as those for outpoints, keys and
 * roles are the building blocks of the larger ones.
 */
#include "channels/types.hpp"

#include <string>

namespace corvane {

SignerResult<OutPoint> decode_outpoint(Reader& rd) {
  OutPoint out;
  CORVANE_TRY(out.txid, rd.read_array32());
  CORVANE_TRY(out.vout, rd.read_u32());
  return out;
}

namespace {

SignerResult<PublicKey> decode_channel_key(Reader& rd) {
  CORVANE_TRY(ByteView wire, rd.read_var_bytes(kMaxChannelKeyBytes));
  CORVANE_TRY(PublicKey key, decode_public_key(wire));
  return key;
}

void encode_channel_key(Bytes& out, const PublicKey& key) {
  // The length prefix counts the scheme byte as well as the key, so a raw key of 32 bytes is
  // written with length 33.
  write_varint(1 + key.raw.size(), out);
  write_u8(static_cast<std::uint8_t>(key.scheme), out);
  write_raw(key.raw, out);
}

}  // namespace

SignerResult<ChannelPublicKeys> decode_channel_public_keys(Reader& rd) {
  ChannelPublicKeys keys;
  // This order must match the list in encode_channel_public_keys. The fields have the same type,
  // so a swapped pair would decode without an error and put keys in the wrong role.
  for (PublicKey* slot :
       {&keys.funding_key, &keys.payment_key, &keys.delayed_key, &keys.revocation_key, &keys.anchor_key}) {
    CORVANE_TRY(*slot, decode_channel_key(rd));
  }
  return keys;
}

SignerResult<ChannelSetup> decode_channel_setup(Reader& rd) {
  ChannelSetup s;
  CORVANE_TRY(s.network_magic, rd.read_u32());
  CORVANE_TRY(s.asset, rd.read_array32());
  CORVANE_TRY(s.value, rd.read_u64());
  CORVANE_TRY(s.funding_outpoint, decode_outpoint(rd));
  CORVANE_TRY(std::uint8_t flag, rd.read_u8());
  // Only 0 and 1 are accepted, so the presence of a reserve outpoint has a single encoding. With
  // 0, no outpoint bytes follow and the next field is the first key set.
  if (flag > 1) return signer_decode_error("bad reserve flag");
  if (flag == 1) {
    CORVANE_TRY(OutPoint reserve, decode_outpoint(rd));
    s.reserve_outpoint = reserve;
  }
  CORVANE_TRY(s.keys[0], decode_channel_public_keys(rd));
  CORVANE_TRY(s.keys[1], decode_channel_public_keys(rd));
  CORVANE_TRY(s.side1_opening_balance, rd.read_u64());
  CORVANE_TRY(s.delays[0], rd.read_u32());
  CORVANE_TRY(s.delays[1], rd.read_u32());
  return s;
}

SignerResult<Role> decode_role(std::uint8_t byte) {
  // The range is checked before the cast, because the role's value is used elsewhere as an index
  // into two-element arrays such as the balances.
  if (byte > 1) return signer_decode_error("bad role " + std::to_string(byte));
  return static_cast<Role>(byte);
}

SignerResult<Htlc> decode_htlc(Reader& rd) {
  Htlc h;
  CORVANE_TRY(h.id, rd.read_u64());
  CORVANE_TRY(std::uint8_t offerer, rd.read_u8());
  CORVANE_TRY(h.offerer, decode_role(offerer));
  CORVANE_TRY(h.amount, rd.read_u64());
  CORVANE_TRY(h.payment_hash, rd.read_array32());
  CORVANE_TRY(h.expiry, rd.read_u32());
  return h;
}

// The count comes from the caller, which must bound it; decode_commitment_state does so with
// kMaxHtlcs. The vector grows only as entries are decoded, so a large count on short input fails
// at a read instead of reserving memory up front.
SignerResult<std::vector<Htlc>> decode_htlcs(Reader& rd, std::uint64_t count) {
  std::vector<Htlc> out;
  for (std::uint64_t i = 0; i < count; ++i) {
    CORVANE_TRY(Htlc h, decode_htlc(rd));
    out.push_back(std::move(h));
  }
  return out;
}

SignerResult<CommitmentState> decode_commitment_state(Reader& rd) {
  CommitmentState s;
  CORVANE_TRY(s.number, rd.read_u64());
  CORVANE_TRY(s.balances[0], rd.read_u64());
  CORVANE_TRY(s.balances[1], rd.read_u64());
  CORVANE_TRY(std::uint64_t count, rd.read_varint(kMaxHtlcs));
  CORVANE_TRY(s.htlcs, decode_htlcs(rd, count));
  return s;
}

// The first byte selects the form: 0 is a channel key, with a channel and a slot from 0 to 4, and
// 1 is a wallet key, with a chain and an index. Other tags are refused.
SignerResult<KeyRef> decode_key_ref(Reader& rd) {
  CORVANE_TRY(std::uint8_t tag, rd.read_u8());
  if (tag == 0) {
    KeyRef::ChannelKey k;
    CORVANE_TRY(k.channel, rd.read_u32());
    CORVANE_TRY(k.slot, rd.read_u8());
    if (k.slot > 4) return signer_decode_error("bad channel key");
    return KeyRef{k};
  }
  if (tag == 1) {
    KeyRef::WalletKey k;
    CORVANE_TRY(k.chain, rd.read_u32());
    CORVANE_TRY(k.index, rd.read_u32());
    return KeyRef{k};
  }
  return signer_decode_error("bad key ref");
}

// As with decode_htlcs, the caller has to limit the count.
SignerResult<std::vector<KeyRef>> decode_key_ref_list(Reader& rd, std::uint64_t count) {
  std::vector<KeyRef> out;
  for (std::uint64_t i = 0; i < count; ++i) {
    CORVANE_TRY(KeyRef k, decode_key_ref(rd));
    out.push_back(k);
  }
  return out;
}

SignerResult<std::vector<std::uint32_t>> decode_u32_list(Reader& rd, std::uint64_t count) {
  std::vector<std::uint32_t> out;
  for (std::uint64_t i = 0; i < count; ++i) {
    CORVANE_TRY(std::uint32_t v, rd.read_u32());
    out.push_back(v);
  }
  return out;
}

SignerResult<std::vector<Bytes>> decode_signature_list(Reader& rd) {
  CORVANE_TRY(std::uint64_t count, rd.read_varint(kMaxSignatures));
  std::vector<Bytes> out;
  for (std::uint64_t i = 0; i < count; ++i) {
    CORVANE_TRY(ByteView sig, rd.read_var_bytes(kMaxSignatureBytes));
    // The bytes are copied because a ByteView does not own them; the result must not depend on the
    // input buffer.
    out.emplace_back(sig.begin(), sig.end());
  }
  return out;
}

SignerResult<std::vector<TxOutput>> decode_spent_outputs(Reader& rd) {
  CORVANE_TRY(std::uint64_t count, rd.read_varint(kMaxSpentOutputs));
  std::vector<TxOutput> out;
  for (std::uint64_t i = 0; i < count; ++i) {
    CORVANE_TRY(TxOutput o, decode_tx_output(rd));
    out.push_back(std::move(o));
  }
  return out;
}

SignerResult<Transaction> decode_embedded_transaction(Reader& rd) {
  // The transaction is length-prefixed, so its decoder sees only its own bytes and the reader
  // continues after them whatever they contain.
  CORVANE_TRY(ByteView bytes, rd.read_var_bytes(kMaxEmbeddedTransactionBytes));
  CORVANE_TRY(Transaction tx, decode_transaction(bytes));
  return tx;
}

SignerResult<Array32> read_hash32(Reader& rd) {
  CORVANE_TRY(Array32 v, rd.read_array32());
  return v;
}

SignerResult<std::array<std::uint8_t, 16>> read_nonce16(Reader& rd) {
  // Asking for exactly 16 bytes is what makes the unchecked copy below fit the array.
  CORVANE_TRY(ByteView b, rd.read_bytes(16));
  std::array<std::uint8_t, 16> v;
  std::copy(b.begin(), b.end(), v.begin());
  return v;
}

SignerResult<std::uint32_t> read_magic(Reader& rd) {
  CORVANE_TRY(std::uint32_t v, rd.read_u32());
  return v;
}

void encode_commitment_state(Bytes& out, const CommitmentState& state) {
  write_u64(state.number, out);
  write_u64(state.balances[0], out);
  write_u64(state.balances[1], out);
  // No limit is applied when writing, but the decoder refuses a count above kMaxHtlcs, so the
  // caller must keep the list within it.
  write_varint(state.htlcs.size(), out);
  for (const Htlc& h : state.htlcs) {
    write_u64(h.id, out);
    write_u8(static_cast<std::uint8_t>(h.offerer), out);
    write_u64(h.amount, out);
    write_array32(h.payment_hash, out);
    write_u32(h.expiry, out);
  }
}

void encode_channel_public_keys(Bytes& out, const ChannelPublicKeys& keys) {
  for (const PublicKey* k :
       {&keys.funding_key, &keys.payment_key, &keys.delayed_key, &keys.revocation_key, &keys.anchor_key}) {
    encode_channel_key(out, *k);
  }
}

void encode_outpoint(Bytes& out, const OutPoint& outpoint) {
  write_array32(outpoint.txid, out);
  write_u32(outpoint.vout, out);
}

void encode_channel_setup(Bytes& out, const ChannelSetup& setup) {
  write_u32(setup.network_magic, out);
  write_array32(setup.asset, out);
  write_u64(setup.value, out);
  encode_outpoint(out, setup.funding_outpoint);
  // The flag must agree with whether the outpoint follows, since the decoder relies on it to find
  // the next field.
  write_u8(setup.reserve_outpoint ? 1 : 0, out);
  if (setup.reserve_outpoint) encode_outpoint(out, *setup.reserve_outpoint);
  encode_channel_public_keys(out, setup.keys[0]);
  encode_channel_public_keys(out, setup.keys[1]);
  write_u64(setup.side1_opening_balance, out);
  write_u32(setup.delays[0], out);
  write_u32(setup.delays[1], out);
}

void encode_key_ref(Bytes& out, const KeyRef& ref) {
  if (const auto* c = std::get_if<KeyRef::ChannelKey>(&ref.ref)) {
    write_u8(0, out);
    write_u32(c->channel, out);
    write_u8(c->slot, out);
  } else {
    // std::get throws if the variant holds anything else, so a new kind of key reference needs its
    // own branch and tag here and in decode_key_ref.
    const auto& w = std::get<KeyRef::WalletKey>(ref.ref);
    write_u8(1, out);
    write_u32(w.chain, out);
    write_u32(w.index, out);
  }
}

}  // namespace corvane
