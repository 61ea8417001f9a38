#include "devnode/chain.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/hash.hpp"
#include "core/sighash.hpp"
#include "devnode/address.hpp"

namespace corvane::devnode {
namespace {

std::string hex(const Array32& a) { return to_hex(a); }
std::string dec(std::uint64_t v) { return std::to_string(v); }

Refusal refuse(std::string code, std::string detail) { return Refusal{std::move(code), std::move(detail)}; }

bool add_checked(std::uint64_t& sum, std::uint64_t v) {
  if (sum > std::numeric_limits<std::uint64_t>::max() - v) return false;
  sum += v;
  return true;
}

Json address_or_null(const Lock& lock) {
  auto a = lock_to_address(lock);
  return a ? Json(*a) : Json(nullptr);
}

}  // namespace

std::size_t Hash32::operator()(const Array32& a) const noexcept {
  std::size_t h;
  std::memcpy(&h, a.data(), sizeof h);
  return h;
}

std::size_t OutPointHash::operator()(const OutPoint& o) const noexcept {
  return Hash32{}(o.txid) ^ (static_cast<std::size_t>(o.vout) * 0x9E3779B97F4A7C15ull);
}

bool OutPointLess::operator()(const OutPoint& a, const OutPoint& b) const noexcept {
  if (a.txid != b.txid) return a.txid < b.txid;
  return a.vout < b.vout;
}

std::string lock_key(const Lock& lock) {
  Bytes b;
  encode_lock(lock, b);
  return std::string(b.begin(), b.end());
}

std::string lock_kind_name(const Lock& lock) {
  switch (lock.kind.byte()) {
    case 0:
      return "burn";
    case 1:
      return "pubkey_hash";
    case 2:
      return "multisig_hash";
    case 3:
      return "policy";
    case 16:
      return "guard";
    case 18:
      return "delegated";
    default:
      return "reserved";
  }
}

std::optional<Array32> parse_hash(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto bytes = from_hex(text);
  if (!bytes) return std::nullopt;
  Array32 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

Chain::Chain(Clock clock, std::size_t max_mempool) : clock_(std::move(clock)), max_mempool_(max_mempool) {
  Block genesis;
  genesis.time = clock_();
  Bytes pre;
  write_string("corvane regtest genesis", pre);
  genesis.hash = tagged_hash("devnode/block", pre);
  block_by_hash_[genesis.hash] = 0;
  blocks_.push_back(genesis);
}

void Chain::set_listener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void Chain::emit(const std::string& type, Json data) {
  if (quiet_) return;
  const std::uint64_t id = next_event_id_++;
  Json envelope;
  envelope["id"] = dec(id);
  envelope["type"] = type;
  envelope["time"] = clock_();
  envelope["data"] = std::move(data);
  Event ev{id, "id: " + dec(id) + "\nevent: " + type + "\ndata: " + envelope.dump() + "\n\n"};
  events_.push_back(std::move(ev));
  while (events_.size() > kEventLogSize) events_.pop_front();
  pending_notify_ = true;
}

void Chain::notify_if_needed(std::unique_lock<std::mutex>& lock) {
  if (!pending_notify_) return;
  pending_notify_ = false;
  auto listener = listener_;
  lock.unlock();
  if (listener) listener();
}

std::uint32_t Chain::confirmations(const std::optional<std::uint32_t>& height) const {
  return height ? tip_height() - *height + 1 : 0;
}

// ---- validation and admission ------------------------------------------

Expected<Chain::Plan, Refusal> Chain::validate(const Transaction& tx, std::size_t size, bool fee_deferred,
                                               ConflictRule rule) const {
  const Array32 txid = compute_txid(tx);
  if (auto it = txs_.find(txid); it != txs_.end() && (it->second.in_mempool || it->second.height))
    return Unexpected(refuse("already-known", "transaction " + hex(txid) + " is already known"));
  if (tx.inputs().empty()) return Unexpected(refuse("no-inputs", "a transaction must spend at least one output"));
  if (!tx.issuances().empty() || !tx.mints().empty() || !tx.freezes().empty() || !tx.clawbacks().empty())
    return Unexpected(refuse("unsupported", "issued-coin records are not supported by this node"));

  const std::uint32_t next = tip_height() + 1;
  if (tx.lock_time() > next)
    return Unexpected(
        refuse("non-final", "lock time " + dec(tx.lock_time()) + " is above the next block height " + dec(next)));
  if (tx.version() >= 2 && tx.valid_until() != 0 && tx.valid_until() < next)
    return Unexpected(
        refuse("expired", "valid until height " + dec(tx.valid_until()) + ", next block is " + dec(next)));

  Plan plan;
  std::set<OutPoint, OutPointLess> seen;
  std::map<Array32, std::uint64_t> in_sums, out_sums;
  for (std::size_t i = 0; i < tx.inputs().size(); ++i) {
    const TxInput& in = tx.inputs()[i];
    const std::string where = "input " + dec(i) + " (" + hex(in.prevout.txid) + ":" + dec(in.prevout.vout) + ")";
    if (!seen.insert(in.prevout).second) return Unexpected(refuse("duplicate-input", where + " is spent twice"));
    auto coin = coins_.find(in.prevout);
    if (coin == coins_.end()) {
      auto parent = txs_.find(in.prevout.txid);
      const bool existed =
          parent != txs_.end() && parent->second.height && in.prevout.vout < parent->second.tx.outputs().size();
      if (existed) return Unexpected(refuse("double-spend", where + " is already spent"));
      return Unexpected(refuse("missing-input", where + " spends an output this node does not know"));
    }
    if (auto spender = mempool_spends_.find(in.prevout); spender != mempool_spends_.end())
      plan.conflicts.insert(spender->second);
    const Coin& c = coin->second;
    const std::uint32_t age = c.height ? next - *c.height : 0;
    if (c.coinbase && age < kCoinbaseMaturity)
      return Unexpected(refuse("immature-coinbase", where + " spends a coinbase output of " + dec(age) +
                                                        " confirmations; " + dec(kCoinbaseMaturity) + " are needed"));
    if (auto rel = relative_lock_blocks(tx.version(), in.sequence); rel && *rel > age)
      return Unexpected(refuse("non-final-sequence",
                               where + " has a relative lock of " + dec(*rel) + " blocks, its coin has " + dec(age)));
    if (!add_checked(in_sums[c.output.asset], c.output.amount))
      return Unexpected(refuse("amount-overflow", "input amounts overflow"));
    plan.spent.push_back(c);
  }
  for (const TxOutput& out : tx.outputs())
    if (!add_checked(out_sums[out.asset], out.amount))
      return Unexpected(refuse("amount-overflow", "output amounts overflow"));
  for (const auto& [asset, out] : out_sums) {
    const std::uint64_t in = in_sums.contains(asset) ? in_sums[asset] : 0;
    if (asset == NATIVE_ASSET) {
      if (out > in)
        return Unexpected(refuse("unbalanced", "native outputs " + dec(out) + " exceed native inputs " + dec(in)));
    } else if (out != in) {
      return Unexpected(
          refuse("unbalanced", "asset " + hex(asset) + " inputs " + dec(in) + " but outputs " + dec(out)));
    }
  }
  for (const auto& [asset, in] : in_sums)
    if (asset != NATIVE_ASSET && !out_sums.contains(asset))
      return Unexpected(refuse("unbalanced", "asset " + hex(asset) + " inputs " + dec(in) + " but outputs 0"));
  const std::uint64_t native_in = in_sums.contains(NATIVE_ASSET) ? in_sums[NATIVE_ASSET] : 0;
  const std::uint64_t native_out = out_sums.contains(NATIVE_ASSET) ? out_sums[NATIVE_ASSET] : 0;
  plan.fee = native_in - native_out;
  const std::uint64_t min_fee = (static_cast<std::uint64_t>(size) * kMinRelayFeePerKb + 999) / 1000;
  if (!fee_deferred && plan.fee < min_fee)
    return Unexpected(refuse("fee-too-low", "fee " + dec(plan.fee) + " is below the relay minimum " + dec(min_fee) +
                                                " for " + dec(size) + " bytes"));

  std::vector<TxOutput> spent_outputs;
  spent_outputs.reserve(plan.spent.size());
  for (const Coin& c : plan.spent) spent_outputs.push_back(c.output);
  for (std::uint32_t i = 0; i < tx.inputs().size(); ++i) {
    auto sighash = signature_hash(tx, i, spent_outputs, kMagicRegtest);
    if (!sighash) return Unexpected(refuse("internal", sighash.error()));
    SpendContext ctx;
    ctx.sighash = *sighash;
    ctx.lock_time = tx.lock_time();
    ctx.tx_version = tx.version();
    ctx.sequence = tx.inputs()[i].sequence;
    // Every upgrade is active here: guard conditions read the whole
    // transaction, and a coin still in the mempool is counted from the next
    // block, the earliest it can be confirmed.
    ctx.outputs = &tx.outputs();
    ctx.spent = &spent_outputs;
    ctx.valid_until = tx.version() >= 2 ? tx.valid_until() : 0;
    ctx.coin_height = plan.spent[i].height.value_or(next);
    ctx.deadlines = true;
    ctx.windows = true;
    if (auto r = check_lock_witness(plan.spent[i].output.lock, tx.witnesses[i], ctx))
      return Unexpected(refuse(r->code, "input " + dec(i) + ": " + (r->detail.empty() ? r->code : r->detail)));
  }

  if (!plan.conflicts.empty() && rule == ConflictRule::replace_by_fee) {
    std::uint64_t replaced_fees = 0;
    for (const Array32& id : descendants_with(plan.conflicts)) replaced_fees += txs_.at(id).fee;
    if (plan.fee < replaced_fees + min_fee)
      return Unexpected(refuse("double-spend", "inputs already spent by mempool transaction " +
                                                   hex(*plan.conflicts.begin()) + "; a replacement must pay at least " +
                                                   dec(replaced_fees + min_fee)));
  }
  return plan;
}

std::vector<Array32> Chain::mempool_children(const TxRecord& rec) const {
  std::vector<Array32> out;
  for (std::uint32_t v = 0; v < rec.tx.outputs().size(); ++v)
    if (auto it = mempool_spends_.find(OutPoint{rec.txid, v}); it != mempool_spends_.end()) out.push_back(it->second);
  return out;
}

std::vector<Array32> Chain::descendants_with(const std::set<Array32>& roots) const {
  std::set<Array32> seen;
  std::vector<Array32> stack(roots.begin(), roots.end()), out;
  while (!stack.empty()) {
    Array32 id = stack.back();
    stack.pop_back();
    if (!seen.insert(id).second) continue;
    out.push_back(id);
    for (const Array32& c : mempool_children(txs_.at(id))) stack.push_back(c);
  }
  return out;
}

void Chain::admit(TxRecord rec) {
  const Array32 txid = rec.txid;
  for (std::size_t i = 0; i < rec.tx.inputs().size(); ++i) {
    const OutPoint& op = rec.tx.inputs()[i].prevout;
    mempool_spends_[op] = txid;
    by_lock_[lock_key(rec.spent[i].output.lock)].mempool.insert(txid);
  }
  for (std::uint32_t v = 0; v < rec.tx.outputs().size(); ++v) {
    const TxOutput& out = rec.tx.outputs()[v];
    const std::string key = lock_key(out.lock);
    by_lock_[key].mempool.insert(txid);
    if (out.lock.kind == LockKind::burn()) continue;  // never spendable, so never a coin
    coins_[OutPoint{txid, v}] = Coin{out, std::nullopt, rec.origin == TxOrigin::coinbase};
    by_lock_[key].coins.insert(OutPoint{txid, v});
  }
  rec.in_mempool = true;
  rec.height.reset();
  rec.replaced_by.reset();
  mempool_.push_back(txid);
  txs_.insert_or_assign(txid, std::move(rec));
  touch();
}

void Chain::evict(const Array32& txid, const std::optional<Array32>& replaced_by, std::vector<Array32>& removed) {
  TxRecord& rec = txs_.at(txid);
  if (!rec.in_mempool) return;
  for (const Array32& child : mempool_children(rec)) evict(child, replaced_by, removed);
  for (const TxInput& in : rec.tx.inputs()) mempool_spends_.erase(in.prevout);
  for (const Coin& c : rec.spent) {
    auto it = by_lock_.find(lock_key(c.output.lock));
    if (it != by_lock_.end()) it->second.mempool.erase(txid);
  }
  for (std::uint32_t v = 0; v < rec.tx.outputs().size(); ++v) {
    const std::string key = lock_key(rec.tx.outputs()[v].lock);
    auto& idx = by_lock_[key];
    idx.mempool.erase(txid);
    idx.coins.erase(OutPoint{txid, v});
    coins_.erase(OutPoint{txid, v});
  }
  mempool_.erase(std::remove(mempool_.begin(), mempool_.end(), txid), mempool_.end());
  rec.in_mempool = false;
  rec.replaced_by = replaced_by;
  removed.push_back(txid);
  touch();
}

Expected<Accepted, Refusal> Chain::submit_locked(ByteView raw, bool fee_deferred, ConflictRule rule) {
  auto tx = decode_transaction(raw);
  if (!tx) return Unexpected(refuse("decode-error", tx.error().message()));
  CORVANE_TRY(Plan plan, validate(*tx, raw.size(), fee_deferred, rule));
  if (mempool_.size() >= max_mempool_ && plan.conflicts.empty())
    return Unexpected(
        refuse("mempool-full", "the mempool holds " + dec(mempool_.size()) + " transactions; mine a block"));
  TxRecord rec;
  rec.txid = compute_txid(*tx);
  rec.tx = std::move(*tx);
  rec.raw.assign(raw.begin(), raw.end());
  rec.spent = std::move(plan.spent);
  rec.fee = plan.fee;
  const Array32 txid = rec.txid;
  for (const Array32& id : descendants_with(plan.conflicts)) {
    std::vector<Array32> removed;
    evict(id, txid, removed);
    for (const Array32& r : removed) emit("tx_replaced", Json{{"txid", hex(r)}, {"replaced_by", hex(txid)}});
  }
  admit(std::move(rec));
  emit("tx_accepted", Json{{"txid", hex(txid)}, {"fee", dec(plan.fee)}});
  return Accepted{txid, plan.fee};
}

Expected<Accepted, Refusal> Chain::submit(ByteView raw) {
  std::unique_lock lock(mutex_);
  auto r = submit_locked(raw, false, ConflictRule::replace_by_fee);
  notify_if_needed(lock);
  return r;
}

Chain::MempoolSave Chain::save_mempool() const {
  MempoolSave save;
  save.order = mempool_;
  for (const Array32& id : mempool_) save.records.emplace(id, txs_.at(id));
  return save;
}

void Chain::restore_mempool(const MempoolSave& save) {
  std::vector<Array32> removed;
  for (const Array32& id : std::vector<Array32>(mempool_))
    if (!save.records.contains(id)) evict(id, std::nullopt, removed);
  for (const Array32& id : removed)
    if (!save.records.contains(id)) txs_.erase(id);
  for (const Array32& id : save.order)
    if (!txs_.at(id).in_mempool) admit(save.records.at(id));
  // Admission appends, so a restored transaction may now stand after its
  // own children; put the saved order back.
  mempool_ = save.order;
}

void Chain::emit_replacements(const MempoolSave& before) {
  for (const Array32& id : before.order) {
    const TxRecord& rec = txs_.at(id);
    if (!rec.in_mempool && !rec.height)
      emit("tx_replaced",
           Json{{"txid", hex(id)}, {"replaced_by", rec.replaced_by ? Json(hex(*rec.replaced_by)) : Json(nullptr)}});
  }
}

Expected<std::vector<Accepted>, Refusal> Chain::submit_package(ByteView parent, ByteView child) {
  std::unique_lock lock(mutex_);
  const MempoolSave before = save_mempool();
  quiet_ = true;  // nothing is announced unless both are admitted
  auto fail = [&](Refusal r) -> Expected<std::vector<Accepted>, Refusal> {
    restore_mempool(before);
    quiet_ = false;
    return Unexpected(std::move(r));
  };
  auto first = submit_locked(parent, true, ConflictRule::replace_by_fee);
  if (!first) return fail(refuse(first.error().code, "parent: " + first.error().detail));
  auto second = submit_locked(child, true, ConflictRule::replace_by_fee);
  if (!second) return fail(refuse(second.error().code, "child: " + second.error().detail));
  const std::size_t size = parent.size() + child.size();
  const std::uint64_t min_fee = (static_cast<std::uint64_t>(size) * kMinRelayFeePerKb + 999) / 1000;
  const std::uint64_t child_min = (static_cast<std::uint64_t>(child.size()) * kMinRelayFeePerKb + 999) / 1000;
  if (second->fee < child_min || first->fee + second->fee < min_fee)
    return fail(refuse("fee-too-low", "package fee " + dec(first->fee + second->fee) + " is below the relay minimum " +
                                          dec(min_fee) + " for " + dec(size) + " bytes"));
  quiet_ = false;
  emit_replacements(before);
  emit("tx_accepted", Json{{"txid", hex(first->txid)}, {"fee", dec(first->fee)}});
  emit("tx_accepted", Json{{"txid", hex(second->txid)}, {"fee", dec(second->fee)}});
  notify_if_needed(lock);
  return std::vector<Accepted>{*first, *second};
}

// ---- blocks -------------------------------------------------------------

TxRecord Chain::make_synthetic(TxOrigin origin, const Lock& lock, std::uint64_t amount, Bytes memo) const {
  TransactionBody body;
  body.outputs.push_back(TxOutput{NATIVE_ASSET, amount, lock});
  body.memo = std::move(memo);
  TxRecord rec;
  rec.tx = Transaction(std::move(body));
  rec.txid = compute_txid(rec.tx);
  rec.raw = *encode_transaction_full(rec.tx);
  rec.origin = origin;
  return rec;
}

Array32 Chain::connect_block(const std::vector<Array32>& txids, std::optional<std::uint64_t> time) {
  Block b;
  b.height = tip_height() + 1;
  b.prev = blocks_.back().hash;
  b.time = time ? *time : std::max(clock_(), blocks_.back().time);
  b.txids = txids;
  Bytes pre;
  write_array32(b.prev, pre);
  write_u32(b.height, pre);
  write_u64(b.time, pre);
  for (const Array32& id : txids) write_array32(id, pre);
  b.hash = tagged_hash("devnode/block", pre);

  std::uint32_t pos = 0;
  std::uint64_t fees = 0;
  for (const Array32& id : txids) {
    TxRecord& rec = txs_.at(id);
    std::set<std::string> touched;
    for (std::size_t i = 0; i < rec.tx.inputs().size(); ++i) {
      const OutPoint& op = rec.tx.inputs()[i].prevout;
      auto coin = coins_.find(op);
      rec.spent[i] = coin->second;
      const std::string key = lock_key(coin->second.output.lock);
      by_lock_[key].coins.erase(op);
      coins_.erase(coin);
      mempool_spends_.erase(op);
      touched.insert(key);
    }
    for (std::uint32_t v = 0; v < rec.tx.outputs().size(); ++v) {
      const TxOutput& out = rec.tx.outputs()[v];
      if (out.asset == NATIVE_ASSET && out.lock.kind == LockKind::burn()) burned_ += out.amount;
      if (auto c = coins_.find(OutPoint{id, v}); c != coins_.end()) c->second.height = b.height;
      touched.insert(lock_key(out.lock));
    }
    if (rec.origin != TxOrigin::relayed)
      issued_ += rec.tx.outputs()[0].amount;
    else
      fees += rec.fee;
    for (const std::string& key : touched) {
      auto& idx = by_lock_[key];
      idx.mempool.erase(id);
      idx.history.push_back({b.height, pos, id});
    }
    rec.in_mempool = false;
    rec.height = b.height;
    rec.position = pos++;
  }
  // One pass over the mempool, however many transactions the block took.
  std::erase_if(mempool_, [this](const Array32& id) { return !txs_.at(id).in_mempool; });
  // A coinbase's reward takes the block's fees, which were issued already.
  for (const Array32& id : txids)
    if (txs_.at(id).origin == TxOrigin::coinbase) issued_ -= std::min(fees, issued_);
  block_by_hash_[b.hash] = b.height;
  blocks_.push_back(b);
  touch();
  Json ids = Json::array();
  for (const Array32& id : txids) ids.push_back(hex(id));
  emit("block_connected", Json{{"height", b.height}, {"hash", hex(b.hash)}, {"txids", ids}});
  return b.hash;
}

void Chain::disconnect_tip() {
  Block b = blocks_.back();
  blocks_.pop_back();
  block_by_hash_.erase(b.hash);
  std::uint64_t fees = 0;
  bool has_coinbase = false;
  for (const Array32& id : b.txids) {
    fees += txs_.at(id).fee;
    has_coinbase = has_coinbase || txs_.at(id).origin == TxOrigin::coinbase;
  }
  if (has_coinbase) issued_ += fees;
  std::vector<Array32> back_to_mempool;
  for (auto it = b.txids.rbegin(); it != b.txids.rend(); ++it) {
    TxRecord& rec = txs_.at(*it);
    std::set<std::string> touched;
    for (std::uint32_t v = 0; v < rec.tx.outputs().size(); ++v) touched.insert(lock_key(rec.tx.outputs()[v].lock));
    for (const Coin& c : rec.spent) touched.insert(lock_key(c.output.lock));
    for (const std::string& key : touched) {
      auto& h = by_lock_[key].history;
      if (!h.empty() && h.back().txid == *it) h.pop_back();
    }
    if (rec.origin != TxOrigin::relayed) issued_ -= rec.tx.outputs()[0].amount;
    for (const TxOutput& out : rec.tx.outputs())
      if (out.asset == NATIVE_ASSET && out.lock.kind == LockKind::burn()) burned_ -= out.amount;
    if (rec.origin == TxOrigin::coinbase) {
      // A coinbase has no place in the mempool: it and whatever spends it go.
      std::vector<Array32> removed;
      for (const Array32& child : mempool_children(rec)) evict(child, std::nullopt, removed);
      for (const Array32& r : removed) emit("tx_replaced", Json{{"txid", hex(r)}, {"replaced_by", nullptr}});
      for (std::uint32_t v = 0; v < rec.tx.outputs().size(); ++v) {
        by_lock_[lock_key(rec.tx.outputs()[v].lock)].coins.erase(OutPoint{*it, v});
        coins_.erase(OutPoint{*it, v});
      }
      rec.height.reset();
      continue;
    }
    for (std::uint32_t v = 0; v < rec.tx.outputs().size(); ++v)
      if (auto c = coins_.find(OutPoint{*it, v}); c != coins_.end()) c->second.height.reset();
    for (std::size_t i = 0; i < rec.tx.inputs().size(); ++i) {
      const OutPoint& op = rec.tx.inputs()[i].prevout;
      coins_[op] = rec.spent[i];
      by_lock_[lock_key(rec.spent[i].output.lock)].coins.insert(op);
      mempool_spends_[op] = *it;
    }
    for (const std::string& key : touched) by_lock_[key].mempool.insert(*it);
    rec.height.reset();
    rec.in_mempool = true;
    back_to_mempool.push_back(*it);
  }
  std::reverse(back_to_mempool.begin(), back_to_mempool.end());
  mempool_.insert(mempool_.begin(), back_to_mempool.begin(), back_to_mempool.end());
  touch();
  emit("block_disconnected", Json{{"height", b.height}, {"hash", hex(b.hash)}});
}

// ---- control ------------------------------------------------------------

Expected<Funded, Refusal> Chain::fund(const Lock& lock, std::uint64_t amount, bool confirm) {
  std::unique_lock guard(mutex_);
  if (amount == 0) return Unexpected(refuse("bad-request", "amount must be above 0"));
  if (lock.kind == LockKind::burn()) return Unexpected(refuse("bad-request", "cannot fund a burn lock"));
  if (issued_ > std::numeric_limits<std::uint64_t>::max() - amount - kBlockReward)
    return Unexpected(refuse("amount-overflow", "the chain's supply would overflow"));
  if (!confirm && mempool_.size() >= max_mempool_)
    return Unexpected(
        refuse("mempool-full", "the mempool holds " + dec(mempool_.size()) + " transactions; mine a block"));
  Bytes memo;
  write_string("devnode fund", memo);
  write_u64(fund_counter_++, memo);
  TxRecord rec = make_synthetic(TxOrigin::funding, lock, amount, std::move(memo));
  const Array32 txid = rec.txid;
  admit(std::move(rec));
  Funded out{txid, 0, std::nullopt};
  if (confirm) {
    connect_block({txid}, std::nullopt);
    out.height = tip_height();
  } else {
    emit("tx_accepted", Json{{"txid", hex(txid)}, {"fee", "0"}});
  }
  notify_if_needed(guard);
  return out;
}

std::vector<Array32> Chain::mine(std::uint32_t blocks, const std::optional<Lock>& reward_lock) {
  std::unique_lock guard(mutex_);
  std::vector<Array32> hashes;
  for (std::uint32_t n = 0; n < blocks; ++n) {
    std::vector<Array32> txids;
    if (reward_lock && issued_ <= std::numeric_limits<std::uint64_t>::max() - 2 * kBlockReward) {
      std::uint64_t fees = 0;
      for (const Array32& id : mempool_) fees += txs_.at(id).fee;
      Bytes memo;
      write_string("devnode coinbase", memo);
      write_u32(tip_height() + 1, memo);
      TxRecord cb = make_synthetic(TxOrigin::coinbase, *reward_lock, kBlockReward + fees, std::move(memo));
      txids.push_back(cb.txid);
      admit(std::move(cb));
    }
    for (const Array32& id : mempool_)
      if (txids.empty() || id != txids.front()) txids.push_back(id);
    hashes.push_back(connect_block(txids, std::nullopt));
  }
  notify_if_needed(guard);
  return hashes;
}

Expected<void, Refusal> Chain::drop(const Array32& txid) {
  std::unique_lock guard(mutex_);
  auto it = txs_.find(txid);
  if (it == txs_.end() || !it->second.in_mempool)
    return Unexpected(refuse("not-found", "transaction " + hex(txid) + " is not in the mempool"));
  std::vector<Array32> removed;
  evict(txid, std::nullopt, removed);
  for (const Array32& r : removed) emit("tx_replaced", Json{{"txid", hex(r)}, {"replaced_by", nullptr}});
  notify_if_needed(guard);
  return {};
}

Expected<Accepted, Refusal> Chain::replace(const Array32& txid, ByteView raw) {
  std::unique_lock guard(mutex_);
  auto it = txs_.find(txid);
  if (it == txs_.end() || !it->second.in_mempool)
    return Unexpected(refuse("not-found", "transaction " + hex(txid) + " is not in the mempool"));
  auto tx = decode_transaction(raw);
  if (!tx) return Unexpected(refuse("decode-error", tx.error().message()));
  // The old transaction leaves first, so the new one may spend its inputs
  // whatever it pays; a refused replacement leaves the mempool as it was.
  const Array32 new_id = compute_txid(*tx);
  const MempoolSave before = save_mempool();
  quiet_ = true;
  std::vector<Array32> removed;
  evict(txid, new_id, removed);
  auto r = submit_locked(raw, false, ConflictRule::allow);
  if (!r) {
    restore_mempool(before);
    quiet_ = false;
    return Unexpected(r.error());
  }
  quiet_ = false;
  emit_replacements(before);
  emit("tx_accepted", Json{{"txid", hex(new_id)}, {"fee", dec(r->fee)}});
  notify_if_needed(guard);
  return r;
}

Expected<std::uint32_t, Refusal> Chain::disconnect(std::uint32_t blocks) {
  std::unique_lock guard(mutex_);
  if (blocks > tip_height())
    return Unexpected(refuse("bad-request", "only " + dec(tip_height()) + " blocks can be disconnected"));
  for (std::uint32_t n = 0; n < blocks; ++n) disconnect_tip();
  const std::uint32_t h = tip_height();
  notify_if_needed(guard);
  return h;
}

// ---- reads --------------------------------------------------------------

std::uint64_t Chain::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

std::uint32_t Chain::height() const {
  std::lock_guard lock(mutex_);
  return tip_height();
}

bool Chain::in_mempool(const Array32& txid) const {
  std::lock_guard lock(mutex_);
  auto it = txs_.find(txid);
  return it != txs_.end() && it->second.in_mempool;
}

Json Chain::chain_info() const {
  std::lock_guard lock(mutex_);
  return Json{{"network", "regtest"},
              {"height", tip_height()},
              {"tip", hex(blocks_.back().hash)},
              {"time", blocks_.back().time},
              {"mempool_size", mempool_.size()}};
}

Json Chain::coin_item(const OutPoint& op, const Coin& c) const {
  const bool native = c.output.asset == NATIVE_ASSET;
  const bool mature = !c.coinbase || confirmations(c.height) >= kCoinbaseMaturity;
  Json j;
  j["txid"] = hex(op.txid);
  j["vout"] = op.vout;
  j["asset"] = hex(c.output.asset);
  j["amount"] = dec(c.output.amount);
  j["height"] = c.height ? Json(*c.height) : Json(nullptr);
  j["coinbase"] = c.coinbase;
  j["mature"] = mature;
  j["spent_in_mempool"] = mempool_spends_.contains(op);
  j["ticker"] = native ? Json("RCRVN") : Json(nullptr);
  j["decimals"] = native ? 8 : 0;
  j["authority_for"] = nullptr;
  j["control_for"] = nullptr;
  return j;
}

Json Chain::address_info(const Lock& lock) const {
  std::lock_guard guard(mutex_);
  std::map<Array32, std::pair<std::uint64_t, std::uint64_t>> sums;  // spendable, immature
  sums[NATIVE_ASSET];
  if (auto it = by_lock_.find(lock_key(lock)); it != by_lock_.end()) {
    for (const OutPoint& op : it->second.coins) {
      const Coin& c = coins_.at(op);
      if (!c.height) continue;
      auto& s = sums[c.output.asset];
      if (c.coinbase && confirmations(c.height) < kCoinbaseMaturity)
        s.second += c.output.amount;
      else
        s.first += c.output.amount;
    }
  }
  Json balances = Json::array();
  for (const auto& [asset, s] : sums) {
    const bool native = asset == NATIVE_ASSET;
    balances.push_back(Json{{"asset", hex(asset)},
                            {"ticker", native ? Json("RCRVN") : Json(nullptr)},
                            {"decimals", native ? 8 : 0},
                            {"spendable", dec(s.first)},
                            {"immature", dec(s.second)},
                            {"frozen", "0"}});
  }
  return Json{{"address", address_or_null(lock)}, {"balances", balances}};
}

Json Chain::address_utxos(const Lock& lock, const std::optional<Array32>& asset, std::size_t limit) const {
  std::lock_guard guard(mutex_);
  Json items = Json::array();
  if (auto it = by_lock_.find(lock_key(lock)); it != by_lock_.end()) {
    for (const OutPoint& op : it->second.coins) {
      if (items.size() >= limit) break;
      const Coin& c = coins_.at(op);
      if (!c.height) continue;
      if (asset && c.output.asset != *asset) continue;
      items.push_back(coin_item(op, c));
    }
  }
  return Json{{"utxos", std::move(items)}};
}

Expected<Json, Refusal> Chain::address_txs(const Lock& lock, std::size_t limit,
                                           std::optional<std::uint32_t> before_height,
                                           const std::optional<std::string>& cursor) const {
  // The cursor names the last entry already returned: "{height}:{position}".
  std::optional<std::pair<std::uint32_t, std::uint32_t>> after;
  if (cursor) {
    const auto colon = cursor->find(':');
    try {
      if (colon == std::string::npos) throw std::invalid_argument("cursor");
      std::size_t used = 0;
      const unsigned long h = std::stoul(cursor->substr(0, colon), &used);
      if (used != colon) throw std::invalid_argument("cursor");
      const unsigned long p = std::stoul(cursor->substr(colon + 1), &used);
      if (used != cursor->size() - colon - 1 || h > UINT32_MAX || p > UINT32_MAX) throw std::invalid_argument("cursor");
      after = std::pair{static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(p)};
    } catch (const std::exception&) {
      return Unexpected(refuse("bad-request", "invalid cursor"));
    }
  }
  std::lock_guard guard(mutex_);
  Json items = Json::array();
  Json next = nullptr;
  std::uint32_t last_height = 0, last_position = 0;
  if (auto it = by_lock_.find(lock_key(lock)); it != by_lock_.end()) {
    const auto& h = it->second.history;
    for (auto e = h.rbegin(); e != h.rend(); ++e) {
      if (before_height && e->height >= *before_height) continue;
      if (after && std::pair{e->height, e->position} >= *after) continue;
      if (items.size() == limit) {
        next = dec(last_height) + ":" + dec(last_position);
        break;
      }
      items.push_back(Json{{"txid", hex(e->txid)}, {"height", e->height}});
      last_height = e->height;
      last_position = e->position;
    }
  }
  return Json{{"items", std::move(items)}, {"next_cursor", next}};
}

Json Chain::address_mempool(const Lock& lock) const {
  std::lock_guard guard(mutex_);
  Json items = Json::array();
  if (auto it = by_lock_.find(lock_key(lock)); it != by_lock_.end())
    for (const Array32& id : mempool_)
      if (it->second.mempool.contains(id)) items.push_back(Json{{"txid", hex(id)}});
  return Json{{"items", std::move(items)}};
}

std::optional<Json> Chain::tx_info(const Array32& txid) const {
  std::lock_guard guard(mutex_);
  auto it = txs_.find(txid);
  if (it == txs_.end()) return std::nullopt;
  const TxRecord& rec = it->second;
  const std::uint32_t conf = confirmations(rec.height);
  Json status{{"confirmed", rec.height.has_value()},
              {"block_height", rec.height ? Json(*rec.height) : Json(nullptr)},
              {"block_hash", rec.height ? Json(hex(blocks_[*rec.height].hash)) : Json(nullptr)},
              {"in_mempool", rec.in_mempool},
              {"replaced_by", rec.replaced_by ? Json(hex(*rec.replaced_by)) : Json(nullptr)},
              {"confirmations", conf}};
  Json inputs = Json::array();
  for (std::size_t i = 0; i < rec.tx.inputs().size(); ++i) {
    const TxInput& in = rec.tx.inputs()[i];
    const Coin& c = rec.spent[i];
    const bool native = c.output.asset == NATIVE_ASSET;
    inputs.push_back(Json{{"txid", hex(in.prevout.txid)},
                          {"vout", in.prevout.vout},
                          {"sequence", in.sequence},
                          {"address", address_or_null(c.output.lock)},
                          {"asset", hex(c.output.asset)},
                          {"ticker", native ? Json("RCRVN") : Json(nullptr)},
                          {"decimals", native ? 8 : 0},
                          {"amount", dec(c.output.amount)}});
  }
  Json outputs = Json::array();
  for (std::uint32_t v = 0; v < rec.tx.outputs().size(); ++v) {
    const TxOutput& out = rec.tx.outputs()[v];
    const bool native = out.asset == NATIVE_ASSET;
    Json o{{"n", v},
           {"address", address_or_null(out.lock)},
           {"asset", hex(out.asset)},
           {"ticker", native ? Json("RCRVN") : Json(nullptr)},
           {"decimals", native ? 8 : 0},
           {"amount", dec(out.amount)},
           {"lock", lock_kind_name(out.lock)}};
    if (out.lock.kind == LockKind::burn()) o["burn_data"] = to_hex(out.lock.payload);
    Bytes lock;
    encode_lock(out.lock, lock);
    o["lock_hex"] = to_hex(lock);
    outputs.push_back(std::move(o));
  }
  return Json{{"txid", hex(txid)},
              {"status", status},
              {"confirmations", conf},
              {"coinbase", rec.origin == TxOrigin::coinbase},
              {"version", rec.tx.version()},
              {"lock_time", rec.tx.lock_time()},
              {"valid_until", rec.tx.valid_until()},
              {"inputs", inputs},
              {"outputs", outputs},
              {"issuances", Json::array()},
              {"mints", Json::array()},
              {"freezes", Json::array()},
              {"clawback_inputs", Json::array()},
              {"memo", to_hex(rec.tx.memo())},
              {"fee", dec(rec.fee)},
              {"size", rec.raw.size()}};
}

std::optional<Json> Chain::tx_raw(const Array32& txid) const {
  std::lock_guard guard(mutex_);
  auto it = txs_.find(txid);
  if (it == txs_.end()) return std::nullopt;
  return Json{{"txid", hex(txid)}, {"hex", to_hex(it->second.raw)}};
}

Json Chain::block_json(const Block& b, bool with_txs, std::size_t start, std::size_t limit) const {
  Json j{{"height", b.height},
         {"hash", hex(b.hash)},
         {"prev", b.height == 0 ? Json(nullptr) : Json(hex(b.prev))},
         {"time", b.time},
         {"confirmations", tip_height() - b.height + 1},
         {"tx_count", b.txids.size()}};
  if (!with_txs) return j;
  Json txs = Json::array();
  for (std::size_t i = start; i < b.txids.size() && txs.size() < limit; ++i) {
    const TxRecord& rec = txs_.at(b.txids[i]);
    Json outs = Json::array();
    for (std::uint32_t v = 0; v < rec.tx.outputs().size(); ++v) {
      const TxOutput& out = rec.tx.outputs()[v];
      Json o{{"n", v},
             {"lock", lock_kind_name(out.lock)},
             {"address", address_or_null(out.lock)},
             {"asset", hex(out.asset)},
             {"amount", dec(out.amount)}};
      if (out.lock.kind == LockKind::burn()) o["burn_data"] = to_hex(out.lock.payload);
      outs.push_back(std::move(o));
    }
    txs.push_back(Json{{"txid", hex(rec.txid)}, {"outputs", std::move(outs)}});
  }
  j["txs"] = std::move(txs);
  j["txs_next"] = start + limit < b.txids.size() ? Json(start + limit) : Json(nullptr);
  return j;
}

std::optional<Json> Chain::block_info(const std::string& id, bool with_txs, std::size_t start,
                                      std::size_t limit) const {
  std::lock_guard guard(mutex_);
  if (auto hash = parse_hash(id)) {
    auto it = block_by_hash_.find(*hash);
    if (it == block_by_hash_.end()) return std::nullopt;
    return block_json(blocks_[it->second], with_txs, start, limit);
  }
  if (id.empty() || id.size() > 10 || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const unsigned long long h = std::stoull(id);
  if (h > tip_height()) return std::nullopt;
  return block_json(blocks_[h], with_txs, start, limit);
}

std::optional<Json> Chain::native_asset() const {
  std::lock_guard guard(mutex_);
  return Json{{"asset", hex(NATIVE_ASSET)},
              {"ticker", "RCRVN"},
              {"decimals", 8},
              {"name", "Corvane"},
              {"native", true},
              {"issued", dec(issued_)},
              {"burned", dec(burned_)},
              {"circulating", dec(issued_ - burned_)},
              {"max_supply", nullptr},
              {"mintable", false},
              {"freezable", false},
              {"clawback", false},
              {"metadata_hash", nullptr}};
}

// ---- events -------------------------------------------------------------

std::vector<Event> Chain::events_after(std::uint64_t after, std::size_t max) const {
  std::lock_guard guard(mutex_);
  std::vector<Event> out;
  if (events_.empty()) return out;
  // Ids are consecutive, so the first wanted one is found by arithmetic.
  const std::uint64_t first = events_.front().id;
  std::size_t start = after < first ? 0 : static_cast<std::size_t>(after - first + 1);
  for (std::size_t i = start; i < events_.size() && out.size() < max; ++i) out.push_back(events_[i]);
  return out;
}

std::uint64_t Chain::last_event_id() const {
  std::lock_guard guard(mutex_);
  return next_event_id_ - 1;
}

// ---- persistence --------------------------------------------------------

Json Chain::snapshot() const {
  std::lock_guard guard(mutex_);
  auto entry = [&](const Array32& id) {
    const TxRecord& rec = txs_.at(id);
    const char* origin = rec.origin == TxOrigin::coinbase  ? "coinbase"
                         : rec.origin == TxOrigin::funding ? "funding"
                                                           : "relayed";
    return Json{{"origin", origin}, {"hex", to_hex(rec.raw)}};
  };
  Json blocks = Json::array();
  for (std::size_t i = 1; i < blocks_.size(); ++i) {
    Json txs = Json::array();
    for (const Array32& id : blocks_[i].txids) txs.push_back(entry(id));
    blocks.push_back(Json{{"time", blocks_[i].time}, {"txs", std::move(txs)}});
  }
  Json mempool = Json::array();
  for (const Array32& id : mempool_) mempool.push_back(entry(id));
  return Json{{"format", 1},
              {"genesis_time", blocks_[0].time},
              {"fund_counter", fund_counter_},
              {"next_event_id", next_event_id_},
              {"blocks", std::move(blocks)},
              {"mempool", std::move(mempool)}};
}

Expected<void, std::string> Chain::restore(const Json& snap) {
  std::unique_lock guard(mutex_);
  if (blocks_.size() != 1 || !txs_.empty()) return Unexpected(std::string("restore needs a fresh chain"));
  try {
    if (snap.at("format").get<int>() != 1) return Unexpected(std::string("unknown snapshot format"));
    quiet_ = true;
    blocks_[0].time = snap.at("genesis_time").get<std::uint64_t>();
    auto load = [&](const Json& e) -> Expected<Array32, std::string> {
      auto raw = from_hex(e.at("hex").get<std::string>());
      if (!raw) return Unexpected("bad transaction hex: " + raw.error().message());
      auto tx = decode_transaction(*raw);
      if (!tx) return Unexpected("bad transaction: " + tx.error().message());
      const std::string origin = e.at("origin").get<std::string>();
      TxRecord rec;
      rec.txid = compute_txid(*tx);
      rec.origin = origin == "coinbase"  ? TxOrigin::coinbase
                   : origin == "funding" ? TxOrigin::funding
                                         : TxOrigin::relayed;
      std::uint64_t in = 0, out = 0;
      for (const TxInput& i : tx->inputs()) {
        auto c = coins_.find(i.prevout);
        if (c == coins_.end()) return Unexpected("transaction " + hex(rec.txid) + " spends an unknown output");
        rec.spent.push_back(c->second);
        if (c->second.output.asset == NATIVE_ASSET) in += c->second.output.amount;
      }
      for (const TxOutput& o : tx->outputs())
        if (o.asset == NATIVE_ASSET) out += o.amount;
      rec.fee = rec.origin == TxOrigin::relayed && in >= out ? in - out : 0;
      rec.tx = std::move(*tx);
      rec.raw = std::move(*raw);
      const Array32 id = rec.txid;
      admit(std::move(rec));
      return id;
    };
    for (const Json& b : snap.at("blocks")) {
      std::vector<Array32> ids;
      for (const Json& e : b.at("txs")) {
        auto id = load(e);
        if (!id) {
          quiet_ = false;
          return Unexpected(id.error());
        }
        ids.push_back(*id);
      }
      connect_block(ids, b.at("time").get<std::uint64_t>());
    }
    for (const Json& e : snap.at("mempool"))
      if (auto id = load(e); !id) {
        quiet_ = false;
        return Unexpected(id.error());
      }
    fund_counter_ = snap.at("fund_counter").get<std::uint64_t>();
    next_event_id_ = std::max<std::uint64_t>(1, snap.at("next_event_id").get<std::uint64_t>());
  } catch (const nlohmann::json::exception& e) {
    quiet_ = false;
    return Unexpected(std::string("bad snapshot: ") + e.what());
  }
  quiet_ = false;
  pending_notify_ = false;
  return {};
}

}  // namespace corvane::devnode
