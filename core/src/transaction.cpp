#include "core/transaction.hpp"

#include "core/hash.hpp"

namespace corvane {

Transaction::Transaction(const Transaction& other) : body_(other.body_), witnesses(other.witnesses) {
  txid_ = other.cached_txid();
}

Transaction::Transaction(Transaction&& other) noexcept
    : body_(std::move(other.body_)), witnesses(std::move(other.witnesses)) {
  std::lock_guard lock(other.txid_mutex_);
  txid_ = other.txid_;
  other.txid_.reset();
}

Transaction& Transaction::operator=(const Transaction& other) {
  if (this == &other) return *this;
  auto cached = other.cached_txid();
  body_ = other.body_;
  witnesses = other.witnesses;
  std::lock_guard lock(txid_mutex_);
  txid_ = cached;
  return *this;
}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this == &other) return *this;
  std::optional<Array32> cached;
  {
    std::lock_guard lock(other.txid_mutex_);
    cached = other.txid_;
    other.txid_.reset();
  }
  body_ = std::move(other.body_);
  witnesses = std::move(other.witnesses);
  std::lock_guard lock(txid_mutex_);
  txid_ = cached;
  return *this;
}

std::optional<Array32> Transaction::cached_txid() const {
  std::lock_guard lock(txid_mutex_);
  return txid_;
}

void encode_tx_output(const TxOutput& output, Bytes& out) {
  write_array32(output.asset, out);
  write_u64(output.amount, out);
  encode_lock(output.lock, out);
}

DecodeResult<TxOutput> decode_tx_output(Reader& reader) {
  TxOutput o;
  CORVANE_TRY(o.asset, reader.read_array32());
  CORVANE_TRY(o.amount, reader.read_u64());
  CORVANE_TRY(o.lock, decode_lock(reader));
  return o;
}

void write_transaction(const Transaction& tx, Bytes& out) {
  const TransactionBody& b = tx.body();
  write_u32(b.version, out);
  write_varint(b.inputs.size(), out);
  for (const auto& in : b.inputs) {
    write_array32(in.prevout.txid, out);
    write_u32(in.prevout.vout, out);
    write_u32(in.sequence, out);
  }
  write_varint(b.outputs.size(), out);
  for (const auto& o : b.outputs) encode_tx_output(o, out);
  write_varint(b.issuances.size(), out);
  for (const auto& is : b.issuances) {
    write_string(is.ticker, out);
    write_string(is.name, out);
    write_u8(is.decimals, out);
    write_u64(is.amount, out);
    write_u64(is.max_supply, out);
    write_u8(is.flags, out);
    write_array32(is.metadata_hash, out);
  }
  write_varint(b.mints.size(), out);
  for (const auto& m : b.mints) {
    write_array32(m.asset, out);
    write_u64(m.amount, out);
  }
  write_varint(b.freezes.size(), out);
  for (const auto& f : b.freezes) {
    write_array32(f.asset, out);
    encode_lock(f.lock, out);
    write_u8(f.frozen ? 1 : 0, out);
  }
  write_varint(b.clawbacks.size(), out);
  for (auto c : b.clawbacks) write_u32(c, out);
  write_u32(b.lock_time, out);
  if (b.version >= 2) write_u32(b.valid_until, out);
  write_var_bytes(b.memo, out);
}

Bytes encode_transaction(const Transaction& tx) {
  Bytes out;
  out.reserve(256);
  write_transaction(tx, out);
  return out;
}

void write_witness(const WitnessStack& stack, Bytes& out) {
  write_varint(stack.size(), out);
  for (const auto& item : stack) write_var_bytes(item, out);
}

Expected<Bytes, std::string> encode_transaction_full(const Transaction& tx) {
  if (tx.witnesses.size() != tx.inputs().size())
    return Unexpected(std::string("witness count must equal input count to serialize"));
  Bytes out = encode_transaction(tx);
  for (const auto& w : tx.witnesses) write_witness(w, out);
  return out;
}

DecodeResult<WitnessStack> read_witness(Reader& reader) {
  CORVANE_TRY(std::uint64_t n, reader.read_varint(kMaxWitnessItems));
  WitnessStack stack;
  for (std::uint64_t i = 0; i < n; ++i) {
    CORVANE_TRY(ByteView item, reader.read_var_bytes(kMaxWitnessItemBytes));
    stack.emplace_back(item.begin(), item.end());
  }
  return stack;
}

// Lists grow only as their elements are actually read: a declared count never
// sizes an allocation.
DecodeResult<Transaction> read_transaction(Reader& r) {
  TransactionBody b;
  CORVANE_TRY(b.version, r.read_u32());

  CORVANE_TRY(std::uint64_t n_in, r.read_varint(kMaxTxInputs));
  for (std::uint64_t i = 0; i < n_in; ++i) {
    TxInput in;
    CORVANE_TRY(in.prevout.txid, r.read_array32());
    CORVANE_TRY(in.prevout.vout, r.read_u32());
    CORVANE_TRY(in.sequence, r.read_u32());
    b.inputs.push_back(in);
  }

  CORVANE_TRY(std::uint64_t n_out, r.read_varint(kMaxTxOutputs));
  for (std::uint64_t i = 0; i < n_out; ++i) {
    CORVANE_TRY(TxOutput o, decode_tx_output(r));
    b.outputs.push_back(std::move(o));
  }

  CORVANE_TRY(std::uint64_t n_iss, r.read_varint(kMaxIssuances));
  for (std::uint64_t i = 0; i < n_iss; ++i) {
    AssetIssuance is;
    CORVANE_TRY(is.ticker, r.read_string(kMaxTickerBytes));
    CORVANE_TRY(is.name, r.read_string(kMaxAssetNameBytes));
    CORVANE_TRY(is.decimals, r.read_u8());
    CORVANE_TRY(is.amount, r.read_u64());
    CORVANE_TRY(is.max_supply, r.read_u64());
    CORVANE_TRY(is.flags, r.read_u8());
    CORVANE_TRY(is.metadata_hash, r.read_array32());
    b.issuances.push_back(std::move(is));
  }

  CORVANE_TRY(std::uint64_t n_mint, r.read_varint(kMaxMints));
  for (std::uint64_t i = 0; i < n_mint; ++i) {
    Mint m;
    CORVANE_TRY(m.asset, r.read_array32());
    CORVANE_TRY(m.amount, r.read_u64());
    b.mints.push_back(m);
  }

  CORVANE_TRY(std::uint64_t n_fr, r.read_varint(kMaxFreezes));
  for (std::uint64_t i = 0; i < n_fr; ++i) {
    Freeze f;
    CORVANE_TRY(f.asset, r.read_array32());
    CORVANE_TRY(f.lock, decode_lock(r));
    CORVANE_TRY(std::uint8_t flag, r.read_u8());
    if (flag > 1) return decode_error("freeze flag must be 0 or 1");
    f.frozen = flag == 1;
    b.freezes.push_back(std::move(f));
  }

  CORVANE_TRY(std::uint64_t n_claw, r.read_varint(b.inputs.size()));
  for (std::uint64_t i = 0; i < n_claw; ++i) {
    CORVANE_TRY(std::uint32_t c, r.read_u32());
    b.clawbacks.push_back(c);
  }

  CORVANE_TRY(b.lock_time, r.read_u32());
  if (b.version >= 2) {
    CORVANE_TRY(b.valid_until, r.read_u32());
  }
  CORVANE_TRY(ByteView memo, r.read_var_bytes(kMaxMemoBytes));
  b.memo.assign(memo.begin(), memo.end());

  std::vector<WitnessStack> witnesses;
  for (std::size_t i = 0; i < b.inputs.size(); ++i) {
    CORVANE_TRY(WitnessStack w, read_witness(r));
    witnesses.push_back(std::move(w));
  }
  return Transaction(std::move(b), std::move(witnesses));
}

DecodeResult<Transaction> decode_transaction(ByteView bytes) {
  Reader r(bytes);
  CORVANE_TRY(Transaction tx, read_transaction(r));
  CORVANE_CHECK(r.finish());
  return tx;
}

Array32 compute_txid(const Transaction& tx) {
  if (auto cached = tx.cached_txid()) return *cached;
  Array32 id = tagged_hash("txid", encode_transaction(tx));
  std::lock_guard lock(tx.txid_mutex_);
  tx.txid_ = id;
  return id;
}

}  // namespace corvane
