#pragma once
// The regtest chain held in memory: blocks, the unspent outputs indexed by
// lock, a mempool, every transaction's record and raw bytes, and a bounded log
// of chain events. Every public member locks the chain, so readers and the
// HTTP workers may call in from any thread.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/transaction.hpp"
#include "devnode/conf.hpp"
#include "devnode/witness.hpp"

namespace corvane::devnode {

using Json = nlohmann::ordered_json;

inline constexpr std::uint64_t kCoin = 100'000'000;
inline constexpr std::uint64_t kBlockReward = 50 * kCoin;
inline constexpr std::uint32_t kCoinbaseMaturity = 100;
inline constexpr std::uint64_t kMinRelayFeePerKb = 1000;
inline constexpr std::size_t kEventLogSize = 10'000;
inline constexpr std::size_t kMaxListLimit = 5000;
inline constexpr std::size_t kDefaultMaxMempool = 100'000;
// Native units burnt, on top of the relay fee's share, for each issuance.
inline constexpr std::uint64_t kAssetIssuanceFee = kCoin;
inline constexpr std::uint8_t kMaxAssetDecimals = 18;
inline constexpr std::uint8_t kKnownAssetFlags = AssetFlags::MINTABLE | AssetFlags::FREEZABLE | AssetFlags::CLAWBACK;

// Identifiers of issued assets and of their tokens.
Array32 issued_asset_id(const OutPoint& first_input, std::uint32_t index);
Array32 authority_token_id(const Array32& asset);
Array32 control_token_id(const Array32& asset);

struct Hash32 {
  std::size_t operator()(const Array32& a) const noexcept;
};
struct OutPointHash {
  std::size_t operator()(const OutPoint& o) const noexcept;
};
struct OutPointLess {
  bool operator()(const OutPoint& a, const OutPoint& b) const noexcept;
};

struct Coin {
  TxOutput output;
  std::optional<std::uint32_t> height;  // none while its transaction waits in the mempool
  bool coinbase = false;
};

// A hidden coin: a section output, its amount committed.
struct HiddenCoin {
  Array32 asset{};
  Lock lock;
  Bytes coin;
  std::vector<Bytes> envelopes;
  std::optional<std::uint32_t> height;  // none while its transaction waits in the mempool
};

// An issued asset as the chain and the mempool know it.
struct AssetInfo {
  Array32 txid{};  // the issuing transaction
  AssetIssuance issuance;
  std::uint64_t issued = 0;  // the issuance and every mint
  std::uint64_t burned = 0;
};

enum class TxOrigin : std::uint8_t { relayed, funding, coinbase };

struct TxRecord {
  Transaction tx;
  Array32 txid{};
  Bytes raw;                // full form with witnesses
  std::vector<Coin> spent;  // the coin each input spends, as it was when spent
  std::uint64_t fee = 0;
  std::uint64_t burnt_fee = 0;  // the issuance fee inside `fee`, which no miner takes
  // The section's inputs and outputs (without witnesses and proofs), and
  // the hidden coin each input spends, as it was when spent.
  std::optional<ConfSection> section;
  std::vector<HiddenCoin> hidden_spent;
  TxOrigin origin = TxOrigin::relayed;
  std::optional<std::uint32_t> height;
  std::uint32_t position = 0;  // inside its block
  bool in_mempool = false;
  std::optional<Array32> replaced_by;
};

struct Block {
  std::uint32_t height = 0;
  Array32 hash{};
  Array32 prev{};
  std::uint64_t time = 0;
  std::vector<Array32> txids;
};

struct Event {
  std::uint64_t id = 0;
  std::string frame;  // the whole server-sent event, blank line included
};

struct Accepted {
  Array32 txid{};
  std::uint64_t fee = 0;
};

struct Funded {
  Array32 txid{};
  std::uint32_t vout = 0;
  std::optional<std::uint32_t> height;
};

class Chain {
 public:
  using Clock = std::function<std::uint64_t()>;  // Unix seconds

  // The mempool holds at most `max_mempool` transactions, so posts and
  // unconfirmed fundings cannot grow it without bound.
  explicit Chain(Clock clock, std::size_t max_mempool = kDefaultMaxMempool);

  // Validates and admits one transaction (full form, as it travels).
  Expected<Accepted, Refusal> submit(ByteView raw);
  // A parent and a child judged together: the parent may pay below the relay
  // fee when the pair pays enough.
  Expected<std::vector<Accepted>, Refusal> submit_package(ByteView parent, ByteView child);

  // Control operations for tests and for trying the wallet by hand.
  Expected<Funded, Refusal> fund(const Lock& lock, std::uint64_t amount, bool confirm);
  std::vector<Array32> mine(std::uint32_t blocks, const std::optional<Lock>& reward_lock);
  Expected<void, Refusal> drop(const Array32& txid);
  Expected<Accepted, Refusal> replace(const Array32& txid, ByteView raw);
  Expected<std::uint32_t, Refusal> disconnect(std::uint32_t blocks);

  // Reads as the REST answers carry them; nullopt where the object is unknown.
  Json chain_info() const;
  Json address_info(const Lock& lock) const;
  Json address_utxos(const Lock& lock, const std::optional<Array32>& asset, std::size_t limit) const;
  Expected<Json, Refusal> address_txs(const Lock& lock, std::size_t limit, std::optional<std::uint32_t> before_height,
                                      const std::optional<std::string>& cursor) const;
  Json address_mempool(const Lock& lock) const;
  std::optional<Json> tx_info(const Array32& txid) const;
  std::optional<Json> tx_raw(const Array32& txid) const;
  std::optional<Json> block_info(const std::string& id, bool with_txs, std::size_t start, std::size_t limit) const;
  std::optional<Json> native_asset() const;
  // An issued asset by id (hex) or ticker (any case; the earliest issued of
  // that ticker), and the locks at which it is frozen.
  std::optional<Json> asset_info(const std::string& id_or_ticker) const;
  std::optional<Json> frozen_locks(const Array32& asset) const;

  // Confidential payments: hidden coins at a lock (after the cursor
  // "{txid}:{index}"), one hidden coin, and the public coins of the pool or of
  // a lock's tickets.
  Expected<Json, Refusal> address_confidential(const Lock& lock, std::size_t limit,
                                               const std::optional<std::string>& after) const;
  std::optional<Json> confidential_coin(const OutPoint& ref) const;

  // Changes with every mutation: a cached answer of an older version is stale.
  std::uint64_t version() const;
  std::uint32_t height() const;
  bool in_mempool(const Array32& txid) const;

  // Events after `after` (0: from the oldest kept), at most `max` of them.
  std::vector<Event> events_after(std::uint64_t after, std::size_t max) const;
  std::uint64_t last_event_id() const;
  // Called (outside the chain's lock) after new events were logged.
  void set_listener(std::function<void()> listener);

  // The whole chain as JSON, and a chain rebuilt from it (without events).
  Json snapshot() const;
  Expected<void, std::string> restore(const Json& snapshot);

 private:
  struct LockIndex {
    std::set<OutPoint, OutPointLess> coins;
    struct Entry {
      std::uint32_t height;
      std::uint32_t position;
      Array32 txid;
    };
    std::vector<Entry> history;  // confirmed, oldest first
    std::set<Array32> mempool;
  };
  struct Plan {
    std::vector<Coin> spent;
    std::uint64_t fee = 0;
    std::uint64_t burnt_fee = 0;
    std::set<Array32> conflicts;
    std::optional<ConfSection> section;
    std::vector<HiddenCoin> hidden_spent;
  };
  enum class ConflictRule : std::uint8_t { replace_by_fee, allow };
  struct MempoolSave {
    std::vector<Array32> order;
    std::unordered_map<Array32, TxRecord, Hash32> records;
  };
  MempoolSave save_mempool() const;
  void restore_mempool(const MempoolSave& save);
  void emit_replacements(const MempoolSave& before);

  Expected<Plan, Refusal> validate(const Transaction& tx, std::size_t size, bool fee_deferred, ConflictRule rule) const;
  // The issued-coin records: issuances, mints, freezes and clawbacks, with
  // what they add to the inputs' side of each asset.
  std::optional<Refusal> check_issuer_records(const Transaction& tx, const std::vector<Coin>& spent,
                                              const std::set<std::uint32_t>& clawed,
                                              std::map<Array32, std::uint64_t>& in_sums) const;
  // The confidential section: found through its carrier, its hidden inputs,
  // its group rules and its balance proofs.
  std::optional<Refusal> check_section(const Transaction& tx, const Array32& txid, const std::vector<Coin>& spent,
                                       std::uint32_t next, Plan& plan) const;
  std::optional<Refusal> check_public_conf_input(const Transaction& tx, std::uint32_t i, const Coin& coin, bool carrier,
                                                 const SpendContext& ctx) const;
  bool is_frozen(const Array32& asset, const Lock& lock) const;
  void flip_freeze(const Freeze& f);
  std::pair<Json, int> asset_label(const Array32& asset) const;  // ticker (or null) and decimals
  Json asset_json(const Array32& id, const AssetInfo& a) const;
  Json hidden_json(const OutPoint& ref, const HiddenCoin& h) const;
  Expected<Accepted, Refusal> submit_locked(ByteView raw, bool fee_deferred, ConflictRule rule);
  void admit(TxRecord rec);
  void evict(const Array32& txid, const std::optional<Array32>& replaced_by, std::vector<Array32>& removed);
  std::vector<Array32> mempool_children(const TxRecord& rec) const;
  std::vector<Array32> descendants_with(const std::set<Array32>& roots) const;
  Array32 connect_block(const std::vector<Array32>& txids, std::optional<std::uint64_t> time);
  void disconnect_tip();
  TxRecord make_synthetic(TxOrigin origin, const Lock& lock, std::uint64_t amount, Bytes memo) const;
  void emit(const std::string& type, Json data);
  void notify_if_needed(std::unique_lock<std::mutex>& lock);
  void touch() { ++version_; }
  std::uint32_t tip_height() const { return blocks_.back().height; }
  Json coin_item(const OutPoint& op, const Coin& coin) const;
  Json block_json(const Block& b, bool with_txs, std::size_t start, std::size_t limit) const;
  std::uint32_t confirmations(const std::optional<std::uint32_t>& height) const;

  mutable std::mutex mutex_;
  Clock clock_;
  std::size_t max_mempool_;
  std::vector<Block> blocks_;
  std::unordered_map<Array32, std::uint32_t, Hash32> block_by_hash_;
  std::unordered_map<Array32, TxRecord, Hash32> txs_;
  std::unordered_map<OutPoint, Coin, OutPointHash> coins_;
  std::unordered_map<std::string, LockIndex> by_lock_;
  std::vector<Array32> mempool_;
  std::unordered_map<OutPoint, Array32, OutPointHash> mempool_spends_;
  std::unordered_map<OutPoint, HiddenCoin, OutPointHash> hidden_;
  std::unordered_map<OutPoint, Array32, OutPointHash> hidden_spends_;  // by mempool transactions
  std::unordered_map<std::string, std::set<OutPoint, OutPointLess>> hidden_by_lock_;
  std::unordered_map<Array32, AssetInfo, Hash32> assets_;
  std::unordered_map<Array32, Array32, Hash32> token_asset_;  // authority or control token -> its asset
  std::map<Array32, std::map<std::string, Lock>> frozen_;     // asset -> locks it is frozen at
  std::deque<Event> events_;
  std::uint64_t next_event_id_ = 1;
  std::uint64_t version_ = 1;
  std::uint64_t fund_counter_ = 0;
  std::uint64_t issued_ = 0;
  std::uint64_t burned_ = 0;
  bool quiet_ = false;  // no events while a snapshot is restored
  bool pending_notify_ = false;
  std::function<void()> listener_;
};

// Helpers shared with the HTTP layer.
std::string lock_key(const Lock& lock);
std::string lock_kind_name(const Lock& lock);
std::optional<Array32> parse_hash(std::string_view hex);

}  // namespace corvane::devnode
