#pragma once
// The network's transaction: inputs spending earlier outputs, outputs holding
// an amount of one asset under a lock, asset issuance, mint, freeze and
// clawback records, and one witness stack per input outside the identifier.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/lock.hpp"

namespace corvane {

inline constexpr Array32 NATIVE_ASSET{};

struct OutPoint {
  Array32 txid{};
  std::uint32_t vout = 0;
  friend bool operator==(const OutPoint&, const OutPoint&) = default;
};

inline constexpr std::uint32_t kSequenceFinal = 0xFFFFFFFFu;

struct TxInput {
  OutPoint prevout;
  std::uint32_t sequence = kSequenceFinal;
  friend bool operator==(const TxInput&, const TxInput&) = default;
};

struct TxOutput {
  Array32 asset{};
  std::uint64_t amount = 0;
  Lock lock;
  friend bool operator==(const TxOutput&, const TxOutput&) = default;
};

namespace AssetFlags {
inline constexpr std::uint8_t MINTABLE = 1;
inline constexpr std::uint8_t FREEZABLE = 2;
inline constexpr std::uint8_t CLAWBACK = 4;
}  // namespace AssetFlags

struct AssetIssuance {
  std::string ticker;
  std::string name;
  std::uint8_t decimals = 0;
  std::uint64_t amount = 0;
  std::uint64_t max_supply = 0;
  std::uint8_t flags = 0;
  Array32 metadata_hash{};
  friend bool operator==(const AssetIssuance&, const AssetIssuance&) = default;
};

struct Mint {
  Array32 asset{};
  std::uint64_t amount = 0;
  friend bool operator==(const Mint&, const Mint&) = default;
};

struct Freeze {
  Array32 asset{};
  Lock lock;
  bool frozen = false;
  friend bool operator==(const Freeze&, const Freeze&) = default;
};

using WitnessStack = std::vector<Bytes>;

// Everything the identifier covers.
struct TransactionBody {
  std::uint32_t version = 1;
  std::vector<TxInput> inputs;
  std::vector<TxOutput> outputs;
  std::vector<AssetIssuance> issuances;
  std::vector<Mint> mints;
  std::vector<Freeze> freezes;
  std::vector<std::uint32_t> clawbacks;
  std::uint32_t lock_time = 0;
  std::uint32_t valid_until = 0;  // encoded only when version >= 2
  Bytes memo;
  friend bool operator==(const TransactionBody&, const TransactionBody&) = default;
};

// The body can only be changed through edit(), which drops the cached
// identifier once the change is made, so a txid read from the cache always
// belongs to the current body.
// Witnesses are outside the identifier and may be changed freely.
class Transaction {
  TransactionBody body_;

 public:
  Transaction() = default;
  explicit Transaction(TransactionBody body, std::vector<WitnessStack> stacks = {})
      : body_(std::move(body)), witnesses(std::move(stacks)) {}
  Transaction(const Transaction& other);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(const Transaction& other);
  Transaction& operator=(Transaction&& other) noexcept;
  ~Transaction() = default;

  const TransactionBody& body() const noexcept { return body_; }
  // Applies a change to the body and drops the cached identifier after it.
  template <class F>
  void edit(F&& change) {
    change(body_);
    std::lock_guard lock(txid_mutex_);
    txid_.reset();
  }

  std::uint32_t version() const noexcept { return body_.version; }
  const std::vector<TxInput>& inputs() const noexcept { return body_.inputs; }
  const std::vector<TxOutput>& outputs() const noexcept { return body_.outputs; }
  const std::vector<AssetIssuance>& issuances() const noexcept { return body_.issuances; }
  const std::vector<Mint>& mints() const noexcept { return body_.mints; }
  const std::vector<Freeze>& freezes() const noexcept { return body_.freezes; }
  const std::vector<std::uint32_t>& clawbacks() const noexcept { return body_.clawbacks; }
  std::uint32_t lock_time() const noexcept { return body_.lock_time; }
  std::uint32_t valid_until() const noexcept { return body_.valid_until; }
  const Bytes& memo() const noexcept { return body_.memo; }

  // One stack per input once signed; empty stacks before.
  std::vector<WitnessStack> witnesses;

  friend bool operator==(const Transaction& a, const Transaction& b) {
    return a.body_ == b.body_ && a.witnesses == b.witnesses;
  }

 private:
  friend Array32 compute_txid(const Transaction& tx);
  std::optional<Array32> cached_txid() const;

  // Guards the cache only: a const transaction may be identified from several
  // threads at once.
  mutable std::mutex txid_mutex_;
  mutable std::optional<Array32> txid_;
};

// Decoding limits.
inline constexpr std::uint64_t kMaxTxInputs = 100'000;
inline constexpr std::uint64_t kMaxTxOutputs = 100'000;
inline constexpr std::uint64_t kMaxIssuances = 8;
inline constexpr std::uint64_t kMaxTickerBytes = 16;
inline constexpr std::uint64_t kMaxAssetNameBytes = 256;
inline constexpr std::uint64_t kMaxMints = 8;
inline constexpr std::uint64_t kMaxFreezes = 64;
inline constexpr std::uint64_t kMaxMemoBytes = 256;
inline constexpr std::uint64_t kMaxWitnessItems = 64;
inline constexpr std::uint64_t kMaxWitnessItemBytes = 65'536;

void encode_tx_output(const TxOutput& output, Bytes& out);
DecodeResult<TxOutput> decode_tx_output(Reader& reader);

// The encoding without witnesses: the identifier's preimage. Checks no limit.
Bytes encode_transaction(const Transaction& tx);
void write_transaction(const Transaction& tx, Bytes& out);
// The full form as it travels: the encoding above, then every input's stack.
// Fails with "witness count must equal input count to serialize" unless there
// is exactly one stack per input, since any other count would not decode.
Expected<Bytes, std::string> encode_transaction_full(const Transaction& tx);

void write_witness(const WitnessStack& stack, Bytes& out);
DecodeResult<WitnessStack> read_witness(Reader& reader);

// One full transaction from the reader's position (leftovers are the caller's).
DecodeResult<Transaction> read_transaction(Reader& reader);
// Exactly one full transaction; leftover bytes fail.
DecodeResult<Transaction> decode_transaction(ByteView bytes);

// tagged_hash("txid", encoding without witnesses), computed once per body.
Array32 compute_txid(const Transaction& tx);

}  // namespace corvane
