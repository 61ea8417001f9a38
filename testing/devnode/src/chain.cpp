/*
 * Keeps a regtest chain in memory: it checks raw transactions, holds them in a mempool, moves them
 * into and out of blocks, and reports balances, assets and events as JSON. A submitted transaction
 * is decoded, validate checks it against the coin, hidden-coin and asset tables and returns a
 * plan, conflicting transactions are evicted, and admit writes its effects into those tables.
 * Because effects land on admission, connect_block mainly sets heights, removes spent coins and
 * writes history, and disconnect_tip undoes that newest first. Helpers expect mutex_ to be held by
 * the public call, which runs the listener after unlocking. While quiet_ is set, emit records
 * nothing, so work can be rolled back unannounced.
 */
#include "devnode/chain.hpp"

#include <algorithm>
#include <cctype>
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

// Adds v to sum if the result fits, otherwise returns false and leaves sum as it was. Comparing
// with max - v avoids the wrap itself: with sum at max - 5, v = 5 lands exactly on max and passes,
// while v = 6 is refused.
bool add_checked(std::uint64_t& sum, std::uint64_t v) {
  if (sum > std::numeric_limits<std::uint64_t>::max() - v) return false;
  sum += v;
  return true;
}

// A lock that has no address form is reported as JSON null, so callers can list any output without
// handling a failure.
Json address_or_null(const Lock& lock) {
  auto a = lock_to_address(lock);
  return a ? Json(*a) : Json(nullptr);
}

// The ticker rule: 2 to 10 letters and digits, a letter first, in any case;
// the native coin's tickers name no issued coin.
bool ticker_ok(const std::string& t) {
  if (t.size() < 2 || t.size() > 10 || !std::isalpha(static_cast<unsigned char>(t[0]))) return false;
  std::string lower;
  for (char c : t) {
    // The casts to unsigned char are needed because the ctype functions have undefined behaviour
    // on negative values. The test above 127 keeps the rule to ASCII even where the C locale
    // counts other bytes as letters.
    if (!std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) > 127) return false;
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // Compared in lower case, so no mix of capitals gets past: "CrVn" becomes "crvn" and is refused.
  return lower != "crvn" && lower != "tcrvn" && lower != "rcrvn";
}

bool name_ok(const std::string& n) {
  if (n.empty()) return false;
  // Without the cast, bytes of 0x80 and above would be negative where char is signed and would
  // count as control characters. With it, UTF-8 names pass and only bytes below 0x20 and 0x7f are
  // refused.
  return std::none_of(n.begin(), n.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The section a transaction carries, found through the output that commits
// to it and the carrier (the first input spending a confidential lock); none
// when it commits to none.
Expected<std::optional<ConfSection>, Refusal> carried_section(const Transaction& tx, const std::vector<Coin>& spent) {
  // At most one output may commit to a section. A second one is refused rather than ignored,
  // because the hash check at the end compares against a single value.
  std::optional<Array32> committed;
  for (const TxOutput& out : tx.outputs())
    if (auto h = commitment_of(out)) {
      if (committed)
        return Unexpected(refuse("conf-section", "more than one output commits to a confidential section"));
      committed = h;
    }
  std::optional<std::uint32_t> carrier;
  // pool becomes true when a pool lock appears on either side, spent or created. It matters only
  // when no output commits to a section: tickets may then move as ordinary coins, but pool coins
  // may not, as no proof would account for them.
  bool pool = false;
  for (std::uint32_t i = 0; i < spent.size(); ++i) {
    const Lock& l = spent[i].output.lock;
    if (l.kind.byte() == kConfLockKind && !carrier) carrier = i;
    pool = pool || is_pool_lock(l);
  }
  for (const TxOutput& out : tx.outputs()) pool = pool || is_pool_lock(out.lock);
  if (!committed) {
    if (pool)
      return Unexpected(refuse("conf-pool", "the pool's coins move only with a confidential section and its proofs"));
    return std::optional<ConfSection>();
  }
  if (!carrier)
    return Unexpected(refuse("conf-carrier", "a confidential section needs a ticket or pool input to carry it"));
  const WitnessStack& w = tx.witnesses[*carrier];
  // On a ticket the first two witness items are the owner's key and signature, so the section's
  // chunks start at index 2. On a pool input the whole witness is the section. A witness with
  // nothing past that start is refused before decoding.
  const std::size_t from = is_ticket_lock(spent[*carrier].output.lock) ? 2 : 0;
  if (w.size() <= from) return Unexpected(refuse("conf-section", "the carrier input holds no confidential section"));
  auto section = decode_conf_chunks(std::vector<Bytes>(w.begin() + static_cast<std::ptrdiff_t>(from), w.end()));
  if (!section)
    return Unexpected(refuse("conf-section", "the confidential section does not decode: " + section.error()));
  // The section travels in the witness and the commitment in an output. This comparison ties the
  // two together, so a section swapped for another one that decodes is still refused.
  if (section->hash != *committed)
    return Unexpected(refuse("conf-commit", "the carried section is not the one the transaction commits to"));
  return std::optional<ConfSection>(std::move(*section));
}

std::string lower(std::string t) {
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

}  // namespace

// The id hashes the first input's txid and output number with the issuance's index. An output is
// spent once on the chain, so the first input separates transactions, and the index separates
// several issuances within one transaction. Validation, admission, eviction and tx_info recompute
// it this way, so the field order must not change.
Array32 issued_asset_id(const OutPoint& first_input, std::uint32_t index) {
  Bytes pre;
  write_array32(first_input.txid, pre);
  write_u32(first_input.vout, pre);
  write_u32(index, pre);
  return tagged_hash("asset", pre);
}

// The two token ids differ from each other through their tags. They are derived one way from the
// asset id, which is why admit also fills token_asset_, the table that leads from a token back to
// its asset.
Array32 authority_token_id(const Array32& asset) { return tagged_hash("asset-authority", asset); }
Array32 control_token_id(const Array32& asset) { return tagged_hash("asset-control", asset); }

// Takes the leading bytes of the array as the hash, which spreads well when the key is itself a
// hash such as a txid. The memcpy avoids reading through a misaligned pointer.
std::size_t Hash32::operator()(const Array32& a) const noexcept {
  std::size_t h;
  std::memcpy(&h, a.data(), sizeof h);
  return h;
}

// Mixes the output number into the txid's hash. The multiplier is odd, so two outputs of the same
// transaction get different values; output 0 keeps the txid's hash unchanged.
std::size_t OutPointHash::operator()(const OutPoint& o) const noexcept {
  return Hash32{}(o.txid) ^ (static_cast<std::size_t>(o.vout) * 0x9E3779B97F4A7C15ull);
}

// Orders by txid and then by output number. Paging through hidden coins relies on this being a
// stable, strict order.
bool OutPointLess::operator()(const OutPoint& a, const OutPoint& b) const noexcept {
  if (a.txid != b.txid) return a.txid < b.txid;
  return a.vout < b.vout;
}

// The lock's encoding held in a string, used as the key of by_lock_, hidden_by_lock_ and the
// per-asset freeze tables. It is raw bytes and may contain zeros, so it is for lookup and not for
// display.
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

// Accepts exactly 64 hex characters, which decode to the 32 bytes of the array. The length is
// tested first, so the copy into the fixed-size array cannot run past its end.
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
  // The genesis hash covers a fixed string and not the time. Restore can therefore overwrite the
  // genesis time with the saved one while later block hashes, which chain from this hash, come out
  // the same.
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
  // Returning before an id is taken keeps event ids consecutive, which events_after depends on.
  // Work done quietly leaves no gap.
  if (quiet_) return;
  const std::uint64_t id = next_event_id_++;
  Json envelope;
  envelope["id"] = dec(id);
  envelope["type"] = type;
  envelope["time"] = clock_();
  envelope["data"] = std::move(data);
  // The text is a ready server-sent event: id, event and data lines closed by a blank line. dump()
  // without indentation gives a single line, and line breaks inside strings are escaped, so the
  // data cannot end the event early.
  Event ev{id, "id: " + dec(id) + "\nevent: " + type + "\ndata: " + envelope.dump() + "\n\n"};
  events_.push_back(std::move(ev));
  while (events_.size() > kEventLogSize) events_.pop_front();
  pending_notify_ = true;
}

// Runs the listener with the mutex released, since std::mutex is not recursive and a listener that
// calls back into the chain would deadlock. The flag is cleared and the listener copied while
// still locked. When it returns after a notification the caller no longer holds the lock, so
// callers do this last and touch only their own locals afterwards.
void Chain::notify_if_needed(std::unique_lock<std::mutex>& lock) {
  if (!pending_notify_) return;
  pending_notify_ = false;
  auto listener = listener_;
  lock.unlock();
  if (listener) listener();
}

std::uint32_t Chain::confirmations(const std::optional<std::uint32_t>& height) const {
  // The block that holds the transaction counts as the first confirmation: with the tip at 10,
  // height 8 gives 10 - 8 + 1 = 3. No height means unconfirmed and gives 0.
  return height ? tip_height() - *height + 1 : 0;
}

// ---- validation and admission ------------------------------------------

Expected<Chain::Plan, Refusal> Chain::validate(const Transaction& tx, std::size_t size, bool fee_deferred,
                                               ConflictRule rule) const {
  // Checks a transaction against the current tables without changing them and collects in a Plan
  // what admission needs: spent coins, fees, the section and conflicts. An id counts as known only
  // while it is in the mempool or a block, so one that was dropped or replaced may be submitted
  // again although its record remains.
  const Array32 txid = compute_txid(tx);
  if (auto it = txs_.find(txid); it != txs_.end() && (it->second.in_mempool || it->second.height))
    return Unexpected(refuse("already-known", "transaction " + hex(txid) + " is already known"));
  if (tx.inputs().empty()) return Unexpected(refuse("no-inputs", "a transaction must spend at least one output"));

  // Height rules are judged for the next block, the earliest that could take the transaction. With
  // the tip at 100, next is 101: a lock time of 101 passes and 102 does not, while a valid-until
  // of 101 passes and 100 has expired.
  const std::uint32_t next = tip_height() + 1;
  if (tx.lock_time() > next)
    return Unexpected(
        refuse("non-final", "lock time " + dec(tx.lock_time()) + " is above the next block height " + dec(next)));
  if (tx.version() >= 2 && tx.valid_until() != 0 && tx.valid_until() < next)
    return Unexpected(
        refuse("expired", "valid until height " + dec(tx.valid_until()) + ", next block is " + dec(next)));

  // Collected before the input loop because a clawed-back input skips the freeze test there and
  // the witness check later. A repeated or out-of-range index is refused, so check_issuer_records
  // can index the spent coins without testing again.
  std::set<std::uint32_t> clawed;
  for (std::uint32_t index : tx.clawbacks()) {
    if (index >= tx.inputs().size())
      return Unexpected(refuse("bad-clawback", "clawback of input " + dec(index) + ", which does not exist"));
    if (!clawed.insert(index).second)
      return Unexpected(refuse("bad-clawback", "input " + dec(index) + " is clawed back twice"));
  }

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
      // Tells a spent coin from an unknown one. The coin is gone from coins_, so if its parent is
      // in a block and has an output of that number, something else confirmed has spent it. A
      // parent that is not in a block gives missing-input instead.
      const bool existed =
          parent != txs_.end() && parent->second.height && in.prevout.vout < parent->second.tx.outputs().size();
      if (existed) return Unexpected(refuse("double-spend", where + " is already spent"));
      return Unexpected(refuse("missing-input", where + " spends an output this node does not know"));
    }
    // Admission leaves spent coins in coins_ until a block takes them, so a coin being found does
    // not mean it is free. mempool_spends_ shows whether a waiting transaction already uses it;
    // that is noted as a conflict and settled by fee at the end.
    if (auto spender = mempool_spends_.find(in.prevout); spender != mempool_spends_.end())
      plan.conflicts.insert(spender->second);
    const Coin& c = coin->second;
    // Age is what the coin's confirmations will be just before the next block: with the tip at 10,
    // a coin from height 8 has 11 - 8 = 3. A coin still in the mempool has age 0, so a relative
    // lock of one block or more refuses it.
    const std::uint32_t age = c.height ? next - *c.height : 0;
    if (c.coinbase && age < kCoinbaseMaturity)
      return Unexpected(refuse("immature-coinbase", where + " spends a coinbase output of " + dec(age) +
                                                        " confirmations; " + dec(kCoinbaseMaturity) + " are needed"));
    if (auto rel = relative_lock_blocks(tx.version(), in.sequence); rel && *rel > age)
      return Unexpected(refuse("non-final-sequence",
                               where + " has a relative lock of " + dec(*rel) + " blocks, its coin has " + dec(age)));
    // The issuer takes a clawed-back coin whether or not it is frozen.
    if (!clawed.contains(static_cast<std::uint32_t>(i)) && is_frozen(c.output.asset, c.output.lock))
      return Unexpected(refuse("frozen", where + " holds asset " + hex(c.output.asset) +
                                             ", which its issuer froze at this lock; it moves once unfrozen"));
    if (!add_checked(in_sums[c.output.asset], c.output.amount))
      return Unexpected(refuse("amount-overflow", "input amounts overflow"));
    plan.spent.push_back(c);
  }
  // This runs after the inputs are summed and before the outputs are compared, because it adds
  // newly issued and minted units to in_sums. Without that, an issuance would fail the balance
  // check as outputs with no inputs behind them.
  if (auto r = check_issuer_records(tx, plan.spent, clawed, in_sums)) return Unexpected(*r);
  for (const TxOutput& out : tx.outputs())
    if (!add_checked(out_sums[out.asset], out.amount))
      return Unexpected(refuse("amount-overflow", "output amounts overflow"));
  // The native coin may come out lower than it went in, and the difference is the fee. An issued
  // asset has to match exactly, so units cannot vanish by omission: destroying them takes an
  // explicit burn output.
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
  // The loop above walks assets that have outputs. This one catches an asset that has inputs but
  // no output at all, which would otherwise drop out of the balance unnoticed.
  for (const auto& [asset, in] : in_sums)
    if (asset != NATIVE_ASSET && in != 0 && !out_sums.contains(asset))
      return Unexpected(refuse("unbalanced", "asset " + hex(asset) + " inputs " + dec(in) + " but outputs 0"));
  const std::uint64_t native_in = in_sums.contains(NATIVE_ASSET) ? in_sums[NATIVE_ASSET] : 0;
  const std::uint64_t native_out = out_sums.contains(NATIVE_ASSET) ? out_sums[NATIVE_ASSET] : 0;
  // Cannot wrap: native outputs above native inputs were refused above, and with no native output
  // the subtrahend is 0.
  plan.fee = native_in - native_out;
  plan.burnt_fee = kAssetIssuanceFee * tx.issuances().size();
  if (plan.fee < plan.burnt_fee)
    return Unexpected(refuse("issuance-fee", "fee " + dec(plan.fee) + " is below the issuance fee " +
                                                 dec(plan.burnt_fee) + " of " + dec(tx.issuances().size()) +
                                                 " issuance(s)"));
  // Rounds up to a whole unit. A product of 1000 gives 1999 / 1000 = 1, and a product of 1001
  // gives 2000 / 1000 = 2, so a partial thousand is charged in full.
  const std::uint64_t relay_fee = (static_cast<std::uint64_t>(size) * kMinRelayFeePerKb + 999) / 1000;
  const std::uint64_t min_fee = std::max(relay_fee, plan.burnt_fee);
  // A package member defers this test because its fee is judged together with its partner's. The
  // issuance fee above is not deferred, so each transaction covers its own.
  if (!fee_deferred && plan.fee < min_fee)
    return Unexpected(refuse("fee-too-low", "fee " + dec(plan.fee) + " is below the relay minimum " + dec(min_fee) +
                                                " for " + dec(size) + " bytes"));

  // Fills in the plan's section and hidden coins and may add conflicts found among hidden inputs.
  // It must come before the input loop, which asks whether a section is present, and before the
  // replacement rule, which reads the full set of conflicts.
  if (auto r = check_section(tx, txid, plan.spent, next, plan)) return Unexpected(*r);
  // Picks the first input under a confidential lock, the same choice carried_section makes. The
  // two must agree, or the witness of the wrong input would be taken as the section.
  std::optional<std::uint32_t> carrier;
  for (std::uint32_t i = 0; i < plan.spent.size() && !carrier; ++i)
    if (plan.spent[i].output.lock.kind.byte() == kConfLockKind) carrier = i;

  // The signature hash takes the outputs being spent as well as the transaction, so they are
  // gathered in input order before any witness is checked.
  std::vector<TxOutput> spent_outputs;
  spent_outputs.reserve(plan.spent.size());
  for (const Coin& c : plan.spent) spent_outputs.push_back(c.output);
  for (std::uint32_t i = 0; i < tx.inputs().size(); ++i) {
    if (clawed.contains(i)) {
      // The holder does not sign away a clawed-back coin; the control token's
      // input authorises it.
      if (!tx.witnesses[i].empty())
        return Unexpected(refuse("clawback-witness", "input " + dec(i) + " is clawed back and carries a witness"));
      continue;
    }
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
    std::optional<Refusal> r;
    if (plan.spent[i].output.lock.kind.byte() == kConfLockKind)
      r = check_public_conf_input(tx, i, plan.spent[i], carrier == i && plan.section.has_value(), ctx);
    else
      r = check_lock_witness(plan.spent[i].output.lock, tx.witnesses[i], ctx);
    if (r) return Unexpected(refuse(r->code, "input " + dec(i) + ": " + (r->detail.empty() ? r->code : r->detail)));
  }

  if (!plan.conflicts.empty() && rule == ConflictRule::replace_by_fee) {
    std::uint64_t replaced_fees = 0;
    // Everything a replacement pushes out has to be paid for, descendants included. If the
    // conflict paid 500, its child 300, and this one's relay fee is 250, the new fee must be at
    // least 1050. With ConflictRule::allow this test is skipped, while the relay minimum above
    // still applies.
    for (const Array32& id : descendants_with(plan.conflicts)) replaced_fees += txs_.at(id).fee;
    // The replaced fees (their issuance fees included) and the relay fee
    // of this one's own size.
    if (plan.fee < replaced_fees + relay_fee)
      return Unexpected(refuse("double-spend", "inputs already spent by mempool transaction " +
                                                   hex(*plan.conflicts.begin()) + "; a replacement must pay at least " +
                                                   dec(replaced_fees + relay_fee)));
  }
  return plan;
}

// The native coin is never frozen. For other assets a freeze belongs to an asset and lock pair, so
// the same holder's other assets still move.
bool Chain::is_frozen(const Array32& asset, const Lock& lock) const {
  if (asset == NATIVE_ASSET) return false;
  auto it = frozen_.find(asset);
  return it != frozen_.end() && it->second.contains(lock_key(lock));
}

// Checks issuances, mints, freezes and clawbacks against the asset table and adds the units they
// create to in_sums for the caller's balance check. It runs once the inputs are summed and the
// clawback indexes are known to be in range, and it relies on both. The first broken rule is
// returned; none means the records are acceptable.
std::optional<Refusal> Chain::check_issuer_records(const Transaction& tx, const std::vector<Coin>& spent,
                                                   const std::set<std::uint32_t>& clawed,
                                                   std::map<Array32, std::uint64_t>& in_sums) const {
  // Tokens count only when spent by the issuer's own inputs, never clawed in.
  std::map<Array32, std::uint64_t> held;
  // Plain addition cannot wrap here, because validate has already summed these same amounts per
  // asset with overflow checks.
  for (std::uint32_t i = 0; i < spent.size(); ++i)
    if (!clawed.contains(i)) held[spent[i].output.asset] += spent[i].output.amount;
  auto known = [&](const Array32& asset) -> const AssetInfo* {
    auto it = assets_.find(asset);
    return it == assets_.end() ? nullptr : &it->second;
  };
  auto create = [&](const Array32& asset, std::uint64_t amount) { return add_checked(in_sums[asset], amount); };

  for (std::uint32_t i = 0; i < tx.issuances().size(); ++i) {
    const AssetIssuance& is = tx.issuances()[i];
    const std::string where = "issuance " + dec(i);
    if (!ticker_ok(is.ticker))
      return refuse("bad-ticker",
                    where + ": ticker '" + is.ticker + "' must be 2 to 10 letters and digits, a letter first");
    if (!name_ok(is.name)) return refuse("bad-asset-name", where + ": the name is empty or holds control characters");
    if (is.decimals > kMaxAssetDecimals)
      return refuse("bad-decimals", where + ": " + dec(is.decimals) + " decimals, at most " + dec(kMaxAssetDecimals));
    if ((is.flags & ~kKnownAssetFlags) != 0) return refuse("bad-flags", where + ": unknown flags " + dec(is.flags));
    // An issuance may start below its maximum, or even at zero, but then the mintable flag is
    // required. With a maximum of 1000 and an amount of 400, a mintable asset passes, while one
    // without the flag is refused because 600 units could never exist.
    if (is.max_supply == 0 || is.amount > is.max_supply)
      return refuse("bad-supply",
                    where + ": issues " + dec(is.amount) + " of a maximum supply of " + dec(is.max_supply));
    if (is.amount < is.max_supply && (is.flags & AssetFlags::MINTABLE) == 0)
      return refuse("bad-supply", where + ": " + dec(is.max_supply - is.amount) +
                                      " units below the maximum could never be minted without the mintable flag");
    const Array32 id = issued_asset_id(tx.inputs()[0].prevout, i);
    // Only a transaction spending the same first input issues the same id: one
    // still in the mempool is a conflict that replace-by-fee settles.
    if (const AssetInfo* a = known(id); a && !txs_.at(a->txid).in_mempool)
      return refuse("asset-exists", where + ": asset " + hex(id) + " is already issued");
    // The issuance creates its units and one unit of each token its flags ask for.
    if (!create(id, is.amount)) return refuse("amount-overflow", where + ": amounts overflow");
    // The token is added on the input side like any other unit, so the balance check forces the
    // transaction to place it in an output. The issuer cannot leave it out by accident.
    if ((is.flags & AssetFlags::MINTABLE) != 0) create(authority_token_id(id), 1);
    if ((is.flags & (AssetFlags::FREEZABLE | AssetFlags::CLAWBACK)) != 0) create(control_token_id(id), 1);
  }

  std::map<Array32, std::uint64_t> minted;
  for (std::size_t i = 0; i < tx.mints().size(); ++i) {
    const Mint& m = tx.mints()[i];
    const std::string where = "mint " + dec(i) + " of asset " + hex(m.asset);
    const AssetInfo* a = known(m.asset);
    if (!a) return refuse("unknown-asset", where + ": no such issued asset");
    if ((a->issuance.flags & AssetFlags::MINTABLE) == 0) return refuse("not-mintable", where + ": not mintable");
    if (m.amount == 0) return refuse("bad-mint", where + ": mints nothing");
    if (held[authority_token_id(m.asset)] == 0)
      return refuse("no-authority", where + ": the transaction does not spend the asset's authority token");
    // a->issued already counts mints still in the mempool, as admission adds them, and minted
    // counts earlier mints of this same transaction. With 900 issued and a maximum of 1000, two
    // mints of 60 give 960 and then 1020: the second is refused although each would fit alone.
    std::uint64_t total = a->issued;
    if (!add_checked(total, minted[m.asset]) || !add_checked(total, m.amount) || total > a->issuance.max_supply)
      return refuse("supply-cap", where + ": " + dec(a->issued) + " issued, " + dec(m.amount) +
                                      " more would pass the maximum supply " + dec(a->issuance.max_supply));
    minted[m.asset] += m.amount;
    if (!create(m.asset, m.amount)) return refuse("amount-overflow", where + ": amounts overflow");
  }

  std::set<std::pair<Array32, std::string>> targets;
  for (std::size_t i = 0; i < tx.freezes().size(); ++i) {
    const Freeze& f = tx.freezes()[i];
    const std::string where = std::string(f.frozen ? "freeze " : "unfreeze ") + dec(i) + " of asset " + hex(f.asset);
    const AssetInfo* a = known(f.asset);
    if (!a) return refuse("unknown-asset", where + ": no such issued asset");
    if ((a->issuance.flags & AssetFlags::FREEZABLE) == 0) return refuse("not-freezable", where + ": not freezable");
    if (held[control_token_id(f.asset)] == 0)
      return refuse("no-control", where + ": the transaction does not spend the asset's control token");
    if (f.lock.kind == LockKind::burn()) return refuse("bad-freeze", where + ": a burn lock holds nothing to freeze");
    // The pair leaves out the direction, so freezing and unfreezing the same lock in one
    // transaction is refused too. The result then does not depend on the order of the records.
    if (!targets.insert({f.asset, lock_key(f.lock)}).second)
      return refuse("bad-freeze", where + ": the same lock is named twice");
    // A freeze must change the state. flip_freeze toggles without looking at the wanted direction,
    // so a record that changed nothing would end up doing the opposite of what it says.
    if (is_frozen(f.asset, f.lock) == f.frozen)
      return refuse("freeze-state", where + (f.frozen ? ": already frozen at this lock" : ": not frozen at this lock"));
  }

  for (std::uint32_t index : clawed) {
    const Coin& c = spent[index];
    const std::string where = "clawback of input " + dec(index);
    const AssetInfo* a = known(c.output.asset);
    if (!a || (a->issuance.flags & AssetFlags::CLAWBACK) == 0)
      return refuse("not-clawable", where + ": asset " + hex(c.output.asset) + " cannot be clawed back");
    if (held[control_token_id(c.output.asset)] == 0)
      return refuse("no-control", where + ": the transaction does not spend the asset's control token");
  }
  return std::nullopt;
}

// Checks the witness of one public input under a confidential lock. What is allowed depends on
// whether the input is the carrier, whose witness also holds the section. carried_section has read
// that part already, so only the owner's part is checked here.
std::optional<Refusal> Chain::check_public_conf_input(const Transaction& tx, std::uint32_t i, const Coin& coin,
                                                      bool carrier, const SpendContext& ctx) const {
  const Lock& lock = coin.output.lock;
  const WitnessStack& w = tx.witnesses[i];
  if (is_ticket_lock(lock)) {
    // The owner's key and signature, then (on the carrier) the section.
    if (w.size() < 2 || (!carrier && w.size() != 2))
      return refuse("witness-shape", "a ticket's witness is [pubkey, sig] and, on its carrier, the section");
    // Only the first two items go to the ordinary lock check. The section's chunks would not fit
    // the shape the owner's lock expects.
    return check_lock_witness(ticket_owner(lock), WitnessStack(w.begin(), w.begin() + 2), ctx);
  }
  if (is_pool_lock(lock)) {
    if (carrier) return std::nullopt;  // its items are the section, whose proofs release the pool
    if (w.size() != 1 || w[0] != Bytes{0})
      return refuse("witness-shape", "a pool input other than the carrier has the witness [00]");
    return std::nullopt;
  }
  return refuse("unknown-lock", "confidential lock of an unknown form");
}

// Checks the confidential section: its hidden inputs, hidden outputs, grouping and proofs. No
// section is a success that leaves the plan without one. Hidden inputs may add conflicts to the
// plan before a later rule refuses, which does no harm because validate then drops the whole plan.
std::optional<Refusal> Chain::check_section(const Transaction& tx, const Array32& txid, const std::vector<Coin>& spent,
                                            std::uint32_t next, Plan& plan) const {
  auto found = carried_section(tx, spent);
  if (!found) return found.error();
  if (!*found) return std::nullopt;
  std::optional<ConfSection> section = std::move(*found);
  const ConfSection& s = *section;

  // Hidden inputs: each an unspent hidden coin, once.
  std::set<OutPoint, OutPointLess> seen;
  for (std::uint32_t i = 0; i < s.inputs.size(); ++i) {
    const OutPoint& ref = s.inputs[i];
    const std::string where = "hidden input " + dec(i) + " (" + hex(ref.txid) + ":" + dec(ref.vout) + ")";
    if (!seen.insert(ref).second) return refuse("conf-duplicate-input", where + " is spent twice");
    auto h = hidden_.find(ref);
    if (h == hidden_.end()) {
      // A record keeps its section after confirmation, so a hidden output that existed in a block
      // but is no longer in hidden_ must have been spent. That is told apart from a reference the
      // node has no such record of.
      auto parent = txs_.find(ref.txid);
      const bool existed = parent != txs_.end() && parent->second.height && parent->second.section &&
                           ref.vout < parent->second.section->outputs.size();
      if (existed) return refuse("conf-double-spend", where + " is already spent");
      return refuse("conf-missing-input", where + " is no hidden coin this node knows");
    }
    if (auto spender = hidden_spends_.find(ref); spender != hidden_spends_.end())
      plan.conflicts.insert(spender->second);
    const HiddenCoin& coin = h->second;
    SpendContext ctx;
    // The signed message includes the coin's height, with 0 standing for unconfirmed, the same
    // value hidden_json reports to the spender. A signature made over 0 therefore no longer
    // matches once the coin is in a block, and the spend has to be signed again.
    ctx.sighash =
        conf_signature_hash(kMagicRegtest, txid, i, ref, coin.height.value_or(0), coin.asset, coin.lock, coin.coin);
    ctx.lock_time = tx.lock_time();
    ctx.tx_version = tx.version();
    ctx.valid_until = tx.version() >= 2 ? tx.valid_until() : 0;
    // The lock conditions count an unconfirmed coin from the next block, whereas the signature
    // above uses 0 for it. The two fallbacks differ on purpose and must not be merged.
    ctx.coin_height = coin.height.value_or(next);
    ctx.deadlines = true;
    ctx.windows = true;
    if (coin.lock.kind.byte() == kConfLockKind)
      return refuse("unknown-lock", where + ": a hidden coin under a pool lock");
    if (auto r = check_lock_witness(coin.lock, s.witnesses[i], ctx))
      return refuse(r->code, where + ": " + (r->detail.empty() ? r->code : r->detail));
    // Pushed in input order, so hidden_spent[i] belongs to s.inputs[i]. The group rules below and
    // the later block steps index it that way.
    plan.hidden_spent.push_back(coin);
  }

  // Hidden outputs: of the native coin or of an issued asset its issuer
  // cannot freeze or claw back (those need disclosure to be held privately).
  for (std::size_t k = 0; k < s.outputs.size(); ++k) {
    const ConfOutput& o = s.outputs[k];
    if (o.asset == NATIVE_ASSET) continue;
    auto a = assets_.find(o.asset);
    if (a == assets_.end()) return refuse("unknown-asset", "hidden output " + dec(k) + ": no such asset");
    if ((a->second.issuance.flags & (AssetFlags::FREEZABLE | AssetFlags::CLAWBACK)) != 0)
      return refuse("asset-not-private", "hidden output " + dec(k) + ": asset " + hex(o.asset) +
                                             " can be frozen or clawed back, so it cannot be held privately");
  }

  // Group rules.
  std::vector<int> out_group(s.outputs.size(), -1), in_group(s.inputs.size(), -1);
  for (std::size_t g = 0; g < s.groups.size(); ++g) {
    const ConfGroup& group = s.groups[g];
    const std::string where = "group " + dec(g);
    if (group.inputs.empty() && group.outputs.empty()) return refuse("conf-group", where + " is empty");
    for (std::uint8_t i : group.inputs) {
      if (i >= s.inputs.size())
        return refuse("conf-group", where + " names hidden input " + dec(i) + ", which does not exist");
      if (in_group[i] >= 0) return refuse("conf-group", "hidden input " + dec(i) + " is in more than one group");
      in_group[i] = static_cast<int>(g);
      // Group members must share the group's asset, since the proof is about amounts and the asset
      // comes from the group. Mixing assets would let units of one pay for units of another.
      if (plan.hidden_spent[i].asset != group.asset)
        return refuse("conf-group-asset", where + ": hidden input " + dec(i) + " is not of the group's asset");
    }
    for (std::uint8_t o : group.outputs) {
      if (o >= s.outputs.size())
        return refuse("conf-group", where + " names hidden output " + dec(o) + ", which does not exist");
      if (out_group[o] >= 0) return refuse("conf-group", "hidden output " + dec(o) + " is in more than one group");
      out_group[o] = static_cast<int>(g);
      if (s.outputs[o].asset != group.asset)
        return refuse("conf-group-asset", where + ": hidden output " + dec(o) + " is not of the group's asset");
    }
  }
  // An output outside every group would be covered by no proof, so it could hold an amount that
  // nothing paid for.
  for (std::size_t o = 0; o < out_group.size(); ++o)
    if (out_group[o] < 0) return refuse("conf-group", "hidden output " + dec(o) + " belongs to no group");

  // What the public side takes out of the pool, per asset: the first group
  // of that asset accounts for it, and none may be left unaccounted.
  // Taken out and paid in, each summed without overflow (the public
  // balance check has bounded every asset's sums already).
  std::map<Array32, std::pair<std::uint64_t, std::uint64_t>> pool_delta;
  for (const Coin& c : spent)
    if (is_pool_lock(c.output.lock)) pool_delta[c.output.asset].first += c.output.amount;
  for (const TxOutput& out : tx.outputs())
    if (is_pool_lock(out.lock)) pool_delta[out.asset].second += out.amount;
  const Array32 statement = conf_statement(kMagicRegtest, txid);
  for (std::size_t g = 0; g < s.groups.size(); ++g) {
    const ConfGroup& group = s.groups[g];
    bool negative = false;
    std::uint64_t m = 0;
    // Reduces the two pool totals to a size and a sign. Spending 500 of pool coins and creating
    // 200 gives m = 300, not negative; the reverse gives 300 with negative set. Zeroing the entry
    // lets the first group of the asset take the whole difference, so a second group of the same
    // asset proves against 0.
    if (auto d = pool_delta.find(group.asset); d != pool_delta.end()) {
      negative = d->second.second > d->second.first;
      m = negative ? d->second.second - d->second.first : d->second.first - d->second.second;
      d->second = {0, 0};
    }
    if (!conf_shape_ok(group.inputs.size(), group.outputs.size(), negative, m))
      return refuse("conf-group", "group " + dec(g) + ": " + dec(group.inputs.size()) + " in, " +
                                      dec(group.outputs.size()) + " out and the pool's share form no proof's shape");
    std::vector<const Bytes*> ins, outs;
    for (std::uint8_t i : group.inputs) ins.push_back(&plan.hidden_spent[i].coin);
    for (std::uint8_t o : group.outputs) outs.push_back(&s.outputs[o].coin);
    // The statement is built from the txid, so a proof made for one transaction does not verify in
    // another. Inputs and outputs are passed in the order the group names them.
    if (!verify_group_proof(statement, ins, outs, negative, m, s.proofs[g]))
      return refuse("conf-bad-proof", "the balance proof of group " + dec(g) + " does not verify");
  }
  // A group that claimed an asset has set its entry to zero on both sides. What still differs is a
  // pool movement with no group behind it: 500 taken out and nothing paid in would release coins
  // without a proof.
  for (const auto& [asset, d] : pool_delta)
    if (d.first != d.second)
      return refuse("conf-pool-unbalanced",
                    "the pool's coins of asset " + hex(asset) + " change by an amount no group's proof accounts for");
  // Moving the section leaves s unusable, so this stays the last step. Witnesses and proofs are
  // dropped because they have been checked and the record keeps the raw bytes; the inputs and
  // outputs are what later steps read.
  plan.section = std::move(*section);
  plan.section->witnesses.clear();
  plan.section->proofs.clear();
  return std::nullopt;
}

// Finds the mempool transactions that spend this one's public outputs. A child that spends two of
// them appears twice, which both callers that walk the tree allow for.
std::vector<Array32> Chain::mempool_children(const TxRecord& rec) const {
  std::vector<Array32> out;
  for (std::uint32_t v = 0; v < rec.tx.outputs().size(); ++v)
    if (auto it = mempool_spends_.find(OutPoint{rec.txid, v}); it != mempool_spends_.end()) out.push_back(it->second);
  return out;
}

// Walks down from the roots with a stack and returns the roots as well. seen stops a transaction
// reached by two paths from being listed twice, which would count its fee twice in the replacement
// rule.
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

// Writes a transaction's effects into the tables without checking anything, so the caller must
// have validated it or built it itself. rec.spent must line up with the inputs. Spent coins stay
// in coins_ and are merely marked in mempool_spends_; evict relies on that and has no coins to put
// back.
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
    // The coin is usable at once but has no height, which is how a later transaction in the
    // mempool can spend it. connect_block fills the height in.
    coins_[OutPoint{txid, v}] = Coin{out, std::nullopt, rec.origin == TxOrigin::coinbase};
    by_lock_[key].coins.insert(OutPoint{txid, v});
  }
  if (rec.section) {
    for (const OutPoint& ref : rec.section->inputs) {
      hidden_spends_[ref] = txid;
      if (auto h = hidden_.find(ref); h != hidden_.end()) by_lock_[lock_key(h->second.lock)].mempool.insert(txid);
    }
    for (std::uint32_t k = 0; k < rec.section->outputs.size(); ++k) {
      const ConfOutput& o = rec.section->outputs[k];
      hidden_[OutPoint{txid, k}] = HiddenCoin{o.asset, o.lock, o.coin, o.envelopes, std::nullopt};
      hidden_by_lock_[lock_key(o.lock)].insert(OutPoint{txid, k});
      by_lock_[lock_key(o.lock)].mempool.insert(txid);
    }
  }
  for (std::uint32_t i = 0; i < rec.tx.issuances().size(); ++i) {
    const AssetIssuance& is = rec.tx.issuances()[i];
    const Array32 id = issued_asset_id(rec.tx.inputs()[0].prevout, i);
    // The new asset starts with its first amount as issued. It is entered before the mint and burn
    // loops below, so a burn output of the same transaction finds it.
    assets_[id] = AssetInfo{txid, is, is.amount, 0};
    if ((is.flags & AssetFlags::MINTABLE) != 0) token_asset_[authority_token_id(id)] = id;
    if ((is.flags & (AssetFlags::FREEZABLE | AssetFlags::CLAWBACK)) != 0) token_asset_[control_token_id(id)] = id;
  }
  for (const Mint& m : rec.tx.mints())
    if (auto a = assets_.find(m.asset); a != assets_.end()) a->second.issued += m.amount;
  for (const Freeze& f : rec.tx.freezes()) flip_freeze(f);
  // Burns of issued assets count from admission on. Native burns find no entry in assets_ and are
  // counted in burned_ when a block connects, so evicting a transaction never has to touch that
  // total.
  for (const TxOutput& out : rec.tx.outputs())
    if (out.lock.kind == LockKind::burn())
      if (auto a = assets_.find(out.asset); a != assets_.end()) a->second.burned += out.amount;
  rec.in_mempool = true;
  rec.height.reset();
  rec.replaced_by.reset();
  mempool_.push_back(txid);
  // Overwrites any older record under the same id, for instance one replaced earlier and now
  // submitted again. rec is moved from here, which is why the txid was copied at the top.
  txs_.insert_or_assign(txid, std::move(rec));
  touch();
}

// Undoes admit for a mempool transaction and its children, adding their ids to removed with
// children ahead of parents. The record itself stays in txs_, marked as out of the mempool, so
// tx_info can still say what replaced it. A transaction already evicted returns at once, so a
// child reached twice is handled once.
void Chain::evict(const Array32& txid, const std::optional<Array32>& replaced_by, std::vector<Array32>& removed) {
  TxRecord& rec = txs_.at(txid);
  if (!rec.in_mempool) return;
  // Children go first because they spend coins and may use assets that the steps below erase. The
  // list is a copy, so the recursion can change mempool_spends_ while it is walked.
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
  if (rec.section) {
    for (const OutPoint& ref : rec.section->inputs) {
      hidden_spends_.erase(ref);
      if (auto h = hidden_.find(ref); h != hidden_.end())
        if (auto it = by_lock_.find(lock_key(h->second.lock)); it != by_lock_.end()) it->second.mempool.erase(txid);
    }
    for (std::uint32_t k = 0; k < rec.section->outputs.size(); ++k) {
      const std::string key = lock_key(rec.section->outputs[k].lock);
      hidden_by_lock_[key].erase(OutPoint{txid, k});
      by_lock_[key].mempool.erase(txid);
      hidden_.erase(OutPoint{txid, k});
    }
  }
  for (const TxOutput& out : rec.tx.outputs())
    if (out.lock.kind == LockKind::burn())
      if (auto a = assets_.find(out.asset); a != assets_.end()) a->second.burned -= out.amount;
  // Undone in the reverse of the order admit applied them. Each flip is its own inverse, so a
  // second one brings back the earlier state.
  for (auto f = rec.tx.freezes().rbegin(); f != rec.tx.freezes().rend(); ++f) flip_freeze(*f);
  for (const Mint& m : rec.tx.mints())
    if (auto a = assets_.find(m.asset); a != assets_.end()) a->second.issued -= m.amount;
  // A mint or freeze of this asset has to spend one of its tokens, and those first come from this
  // transaction's outputs. Anything using the asset is therefore a descendant and already gone
  // when the entries are erased.
  for (std::uint32_t i = 0; i < rec.tx.issuances().size(); ++i) {
    const Array32 id = issued_asset_id(rec.tx.inputs()[0].prevout, i);
    assets_.erase(id);
    token_asset_.erase(authority_token_id(id));
    token_asset_.erase(control_token_id(id));
    frozen_.erase(id);
  }
  mempool_.erase(std::remove(mempool_.begin(), mempool_.end(), txid), mempool_.end());
  rec.in_mempool = false;
  rec.replaced_by = replaced_by;
  removed.push_back(txid);
  touch();
}

// The shared path for submit, submit_package and replace; the caller holds the mutex. Nothing
// changes until validate has passed and room is found, so a refusal here leaves the tables as they
// were.
Expected<Accepted, Refusal> Chain::submit_locked(ByteView raw, bool fee_deferred, ConflictRule rule) {
  auto tx = decode_transaction(raw);
  if (!tx) return Unexpected(refuse("decode-error", tx.error().message()));
  CORVANE_TRY(Plan plan, validate(*tx, raw.size(), fee_deferred, rule));
  // A transaction with conflicts is let in at the limit, since it removes at least one other
  // before it is added and the mempool does not grow.
  if (mempool_.size() >= max_mempool_ && plan.conflicts.empty())
    return Unexpected(
        refuse("mempool-full", "the mempool holds " + dec(mempool_.size()) + " transactions; mine a block"));
  TxRecord rec;
  rec.txid = compute_txid(*tx);
  rec.tx = std::move(*tx);
  rec.raw.assign(raw.begin(), raw.end());
  rec.spent = std::move(plan.spent);
  rec.fee = plan.fee;
  rec.burnt_fee = plan.burnt_fee;
  rec.section = std::move(plan.section);
  rec.hidden_spent = std::move(plan.hidden_spent);
  const Array32 txid = rec.txid;
  // Conflicts must leave before the new transaction is admitted. Both can use the same keys in
  // mempool_spends_ and even the same asset id, so evicting afterwards would erase the newcomer's
  // entries. An id already removed as another's descendant leaves removed empty and is not
  // announced again.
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

// Copies whole records, raw bytes included, because a later eviction changes the records in place.
// The order is kept apart, since the records are looked up by id.
Chain::MempoolSave Chain::save_mempool() const {
  MempoolSave save;
  save.order = mempool_;
  for (const Array32& id : mempool_) save.records.emplace(id, txs_.at(id));
  return save;
}

// Brings the mempool back to a saved state: newcomers are evicted and their records deleted, as
// they were never announced, and then whatever they pushed out is admitted again from the saved
// copies. Following the saved order puts parents ahead of their children. It assumes no block was
// connected or disconnected since the save.
void Chain::restore_mempool(const MempoolSave& save) {
  std::vector<Array32> removed;
  // Walks a copy, because evict removes entries from mempool_ itself.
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

// Announces afterwards what quiet_ held back, by comparing the saved mempool with the present one.
// A transaction that is now neither waiting nor in a block was pushed out. It has to be called
// after quiet_ is cleared, or emit would drop these events too.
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
  // One exit for each refusal, so the mempool is restored and quiet_ cleared together. Leaving
  // quiet_ set would silence later events.
  auto fail = [&](Refusal r) -> Expected<std::vector<Accepted>, Refusal> {
    restore_mempool(before);
    quiet_ = false;
    return Unexpected(std::move(r));
  };
  // The parent is admitted before the child is looked at, because the child is expected to spend
  // outputs that exist only after that. Both defer the relay minimum, which is then tested on the
  // pair.
  auto first = submit_locked(parent, true, ConflictRule::replace_by_fee);
  if (!first) return fail(refuse(first.error().code, "parent: " + first.error().detail));
  auto second = submit_locked(child, true, ConflictRule::replace_by_fee);
  if (!second) return fail(refuse(second.error().code, "child: " + second.error().detail));
  const std::size_t size = parent.size() + child.size();
  const std::uint64_t min_fee = (static_cast<std::uint64_t>(size) * kMinRelayFeePerKb + 999) / 1000;
  const std::uint64_t child_min = (static_cast<std::uint64_t>(child.size()) * kMinRelayFeePerKb + 999) / 1000;
  // The child must cover its own size and the pair must cover both. At a rate of 1000 per 1000
  // bytes, a parent of 200 bytes paying 0 needs a child of 300 bytes to pay 500: that meets the
  // child's 300 and the pair's 500, while 499 is refused.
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
  // Builds a transaction with no inputs that creates native coins. validate would refuse it for
  // having none, so callers hand it straight to admit. The memo is what makes its txid unique,
  // since lock and amount may repeat.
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

// Puts mempool transactions into a new block at the tip, in the order given, and returns the
// block's hash. Each id must already have been admitted and its inputs must still be in the coin
// tables, as the lookups below are used without a check.
Array32 Chain::connect_block(const std::vector<Array32>& txids, std::optional<std::uint64_t> time) {
  Block b;
  b.height = tip_height() + 1;
  b.prev = blocks_.back().hash;
  // A block's time does not fall behind its parent's: with the parent at 1000 and the clock at
  // 990, the block gets 1000. Restore passes the saved time instead, since the time is part of the
  // hash.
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
      // Copies the coin again, as the one taken at admission may have had no height. If its parent
      // is earlier in this block, the height has been set by now, and disconnect_tip needs it to
      // put the coin back as it was.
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
    if (rec.section) {
      for (std::size_t i = 0; i < rec.section->inputs.size(); ++i) {
        const OutPoint& ref = rec.section->inputs[i];
        auto h = hidden_.find(ref);
        // Refreshed for the same reason as the public coins: the height may have been set since
        // admission.
        rec.hidden_spent[i] = h->second;
        const std::string key = lock_key(h->second.lock);
        hidden_by_lock_[key].erase(ref);
        hidden_.erase(h);
        hidden_spends_.erase(ref);
        touched.insert(key);
      }
      for (std::uint32_t k = 0; k < rec.section->outputs.size(); ++k) {
        if (auto h = hidden_.find(OutPoint{id, k}); h != hidden_.end()) h->second.height = b.height;
        touched.insert(lock_key(rec.section->outputs[k].lock));
      }
    }
    burned_ += rec.burnt_fee;
    // Funding and coinbase transactions create their first output's amount, so it adds to the
    // supply. The others only pass on fees, less the issuance part that was added to burned_ just
    // above.
    if (rec.origin != TxOrigin::relayed)
      issued_ += rec.tx.outputs()[0].amount;
    else
      fees += rec.fee - rec.burnt_fee;
    // touched is a set, so a lock that appears on several inputs and outputs gets a single history
    // entry for the transaction. Entries are appended in height and position order, which
    // address_txs and disconnect_tip depend on.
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

// Reverses connect_block for the last block and returns its transactions to the mempool, except
// the coinbase. The caller must not pass the genesis block. Asset entries are left alone, because
// they follow admission and not confirmation.
void Chain::disconnect_tip() {
  Block b = blocks_.back();
  blocks_.pop_back();
  block_by_hash_.erase(b.hash);
  std::uint64_t fees = 0;
  bool has_coinbase = false;
  for (const Array32& id : b.txids) {
    fees += txs_.at(id).fee - txs_.at(id).burnt_fee;
    has_coinbase = has_coinbase || txs_.at(id).origin == TxOrigin::coinbase;
  }
  // Mirrors the correction in connect_block. The coinbase amount subtracted further down includes
  // the fees, so they are added back first and the supply falls by the reward alone.
  if (has_coinbase) issued_ += fees;
  std::vector<Array32> back_to_mempool;
  // Goes from the last transaction to the first. A child puts its parent's coin back with this
  // block's height, and the parent, handled later, clears that height; the other way round the
  // coin would stay marked as confirmed.
  for (auto it = b.txids.rbegin(); it != b.txids.rend(); ++it) {
    TxRecord& rec = txs_.at(*it);
    std::set<std::string> touched;
    for (std::uint32_t v = 0; v < rec.tx.outputs().size(); ++v) touched.insert(lock_key(rec.tx.outputs()[v].lock));
    for (const Coin& c : rec.spent) touched.insert(lock_key(c.output.lock));
    if (rec.section) {
      for (const ConfOutput& o : rec.section->outputs) touched.insert(lock_key(o.lock));
      for (const HiddenCoin& h : rec.hidden_spent) touched.insert(lock_key(h.lock));
    }
    for (const std::string& key : touched) {
      auto& h = by_lock_[key].history;
      // In this order the transaction's entry is the last one in each lock's history, so removing
      // the back is enough. The txid test guards against taking away another transaction's entry.
      if (!h.empty() && h.back().txid == *it) h.pop_back();
    }
    burned_ -= rec.burnt_fee;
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
      // The coin returns with the height it had when it was spent, and is marked at once as spent
      // by this transaction, which is waiting again. That is the state admit would have left.
      coins_[op] = rec.spent[i];
      by_lock_[lock_key(rec.spent[i].output.lock)].coins.insert(op);
      mempool_spends_[op] = *it;
    }
    if (rec.section) {
      for (std::uint32_t k = 0; k < rec.section->outputs.size(); ++k)
        if (auto h = hidden_.find(OutPoint{*it, k}); h != hidden_.end()) h->second.height.reset();
      for (std::size_t i = 0; i < rec.section->inputs.size(); ++i) {
        const OutPoint& ref = rec.section->inputs[i];
        hidden_[ref] = rec.hidden_spent[i];
        hidden_by_lock_[lock_key(rec.hidden_spent[i].lock)].insert(ref);
        hidden_spends_[ref] = *it;
      }
    }
    for (const std::string& key : touched) by_lock_[key].mempool.insert(*it);
    rec.height.reset();
    rec.in_mempool = true;
    back_to_mempool.push_back(*it);
  }
  // Collected last to first, so this restores block order. They go ahead of the present mempool,
  // whose transactions may spend their outputs, and parents stay in front of children.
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
  // The limit matters only when the transaction will wait in the mempool. A confirmed funding
  // leaves it again at once with its own block.
  if (!confirm && mempool_.size() >= max_mempool_)
    return Unexpected(
        refuse("mempool-full", "the mempool holds " + dec(mempool_.size()) + " transactions; mine a block"));
  Bytes memo;
  write_string("devnode fund", memo);
  // The counter goes into the memo, so funding the same lock with the same amount twice gives two
  // different txids. It is also saved in the snapshot, so ids do not repeat after a restore.
  write_u64(fund_counter_++, memo);
  TxRecord rec = make_synthetic(TxOrigin::funding, lock, amount, std::move(memo));
  const Array32 txid = rec.txid;
  admit(std::move(rec));
  Funded out{txid, 0, std::nullopt};
  if (confirm) {
    // The block holds just this transaction; others waiting in the mempool stay there. Admission
    // came first because connect_block works on admitted records.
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
    // With no reward lock, or with the supply too near the top of the 64-bit range, the block is
    // still mined but creates no coinbase.
    if (reward_lock && issued_ <= std::numeric_limits<std::uint64_t>::max() - 2 * kBlockReward) {
      std::uint64_t fees = 0;
      for (const Array32& id : mempool_) fees += txs_.at(id).fee - txs_.at(id).burnt_fee;
      Bytes memo;
      write_string("devnode coinbase", memo);
      // The height in the memo gives coinbases of different blocks different txids even when lock
      // and amount are the same.
      write_u32(tip_height() + 1, memo);
      TxRecord cb = make_synthetic(TxOrigin::coinbase, *reward_lock, kBlockReward + fees, std::move(memo));
      txids.push_back(cb.txid);
      admit(std::move(cb));
    }
    // admit appended the coinbase to the end of mempool_, while it has to be first in the block.
    // It was put in txids by hand, so the copy met here is skipped. Without a coinbase the
    // comparison is harmless, as ids in the mempool are unique.
    for (const Array32& id : mempool_)
      if (txids.empty() || id != txids.front()) txids.push_back(id);
    hashes.push_back(connect_block(txids, std::nullopt));
  }
  notify_if_needed(guard);
  return hashes;
}

// Removes a waiting transaction together with the children that spend it, and announces each one
// with no replacement. Confirmed and unknown ids are both reported as not found.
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
  // Saved before the eviction, so a refusal can bring back the old transaction, its children and
  // the order.
  const MempoolSave before = save_mempool();
  quiet_ = true;
  std::vector<Array32> removed;
  evict(txid, new_id, removed);
  // Other conflicts are allowed without outbidding them, but the new transaction still has to meet
  // the relay minimum. If it spends an output of the one just evicted, that output no longer
  // exists and it is refused.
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
  // The tip height equals the number of blocks above genesis, so this bound keeps the genesis
  // block in place.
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

// Describes one coin for a listing; the caller holds the mutex. A coin used by a waiting
// transaction is still listed and flagged, since it leaves coins_ only when a block takes it.
Json Chain::coin_item(const OutPoint& op, const Coin& c) const {
  const bool mature = !c.coinbase || confirmations(c.height) >= kCoinbaseMaturity;
  const auto [ticker, decimals] = asset_label(c.output.asset);
  Json j;
  j["txid"] = hex(op.txid);
  j["vout"] = op.vout;
  j["asset"] = hex(c.output.asset);
  j["amount"] = dec(c.output.amount);
  j["height"] = c.height ? Json(*c.height) : Json(nullptr);
  j["coinbase"] = c.coinbase;
  j["mature"] = mature;
  j["spent_in_mempool"] = mempool_spends_.contains(op);
  j["ticker"] = ticker;
  j["decimals"] = decimals;
  j["authority_for"] = nullptr;
  j["control_for"] = nullptr;
  if (auto t = token_asset_.find(c.output.asset); t != token_asset_.end())
    j[c.output.asset == authority_token_id(t->second) ? "authority_for" : "control_for"] = hex(t->second);
  j["frozen"] = is_frozen(c.output.asset, c.output.lock);
  return j;
}

Json Chain::address_info(const Lock& lock) const {
  std::lock_guard guard(mutex_);
  struct Sums {
    std::uint64_t spendable = 0, immature = 0, frozen = 0;
  };
  std::map<Array32, Sums> sums;
  // Creates an empty native entry, so an address with no coins still reports a native balance of
  // 0.
  sums[NATIVE_ASSET];
  if (auto it = by_lock_.find(lock_key(lock)); it != by_lock_.end()) {
    for (const OutPoint& op : it->second.coins) {
      const Coin& c = coins_.at(op);
      // Only confirmed coins count towards a balance. A confirmed coin that a waiting transaction
      // spends still counts until that transaction is in a block.
      if (!c.height) continue;
      auto& s = sums[c.output.asset];
      // Tested first, so each coin falls into exactly one of the three sums.
      if (is_frozen(c.output.asset, lock))
        s.frozen += c.output.amount;
      else if (c.coinbase && confirmations(c.height) < kCoinbaseMaturity)
        s.immature += c.output.amount;
      else
        s.spendable += c.output.amount;
    }
  }
  Json balances = Json::array();
  for (const auto& [asset, s] : sums) {
    const auto [ticker, decimals] = asset_label(asset);
    Json b{{"asset", hex(asset)},         {"ticker", ticker},
           {"decimals", decimals},        {"spendable", dec(s.spendable)},
           {"immature", dec(s.immature)}, {"frozen", dec(s.frozen)}};
    if (auto t = token_asset_.find(asset); t != token_asset_.end())
      b[asset == authority_token_id(t->second) ? "authority_for" : "control_for"] = hex(t->second);
    balances.push_back(std::move(b));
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
    // stoul ignores trailing characters and throws on an empty number, so the count of characters
    // used is compared with the length on both sides of the colon. "12:3" is accepted; "12x:3",
    // "12:" and "12" are answered with bad-request through the one catch.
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
    // Walks from newest to oldest and skips entries at or above the cursor. The next cursor is set
    // only when a further match exists. With entries 5:0, 5:2 and 6:1 and a limit of 2, the first
    // page gives 6:1 and 5:2 with cursor "5:2", and the second gives 5:0 and null.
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
  // Records outlive eviction, so a replaced or dropped transaction still gets an answer, with
  // in_mempool false. None is returned only when there is no record under this id.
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
    // Read from the record and not from coins_, where the coin no longer exists once the spend is
    // confirmed.
    const Coin& c = rec.spent[i];
    const auto [ticker, decimals] = asset_label(c.output.asset);
    inputs.push_back(Json{{"txid", hex(in.prevout.txid)},
                          {"vout", in.prevout.vout},
                          {"sequence", in.sequence},
                          {"address", address_or_null(c.output.lock)},
                          {"asset", hex(c.output.asset)},
                          {"ticker", ticker},
                          {"decimals", decimals},
                          {"amount", dec(c.output.amount)}});
  }
  Json outputs = Json::array();
  for (std::uint32_t v = 0; v < rec.tx.outputs().size(); ++v) {
    const TxOutput& out = rec.tx.outputs()[v];
    const auto [ticker, decimals] = asset_label(out.asset);
    Json o{{"n", v},
           {"address", address_or_null(out.lock)},
           {"asset", hex(out.asset)},
           {"ticker", ticker},
           {"decimals", decimals},
           {"amount", dec(out.amount)},
           {"lock", lock_kind_name(out.lock)}};
    if (out.lock.kind == LockKind::burn()) o["burn_data"] = to_hex(out.lock.payload);
    Bytes lock;
    encode_lock(out.lock, lock);
    o["lock_hex"] = to_hex(lock);
    outputs.push_back(std::move(o));
  }
  Json issuances = Json::array(), mints = Json::array(), freezes = Json::array(), clawed = Json::array();
  for (std::uint32_t i = 0; i < rec.tx.issuances().size(); ++i) {
    const AssetIssuance& is = rec.tx.issuances()[i];
    issuances.push_back(Json{{"asset", hex(issued_asset_id(rec.tx.inputs()[0].prevout, i))},
                             {"ticker", is.ticker},
                             {"name", is.name},
                             {"decimals", is.decimals},
                             {"amount", dec(is.amount)},
                             {"max_supply", dec(is.max_supply)},
                             {"flags", is.flags},
                             {"metadata_hash", hex(is.metadata_hash)}});
  }
  for (const Mint& m : rec.tx.mints()) mints.push_back(Json{{"asset", hex(m.asset)}, {"amount", dec(m.amount)}});
  for (const Freeze& f : rec.tx.freezes())
    freezes.push_back(Json{{"asset", hex(f.asset)}, {"address", address_or_null(f.lock)}, {"frozen", f.frozen}});
  for (std::uint32_t index : rec.tx.clawbacks()) {
    const Coin& c = rec.spent[index];
    clawed.push_back(Json{{"input", index},
                          {"address", address_or_null(c.output.lock)},
                          {"asset", hex(c.output.asset)},
                          {"amount", dec(c.output.amount)}});
  }
  Json hidden = nullptr;
  if (rec.section) {
    Json hidden_in = Json::array(), hidden_out = Json::array();
    for (const OutPoint& ref : rec.section->inputs)
      hidden_in.push_back(Json{{"txid", hex(ref.txid)}, {"index", ref.vout}});
    for (const ConfOutput& o : rec.section->outputs)
      hidden_out.push_back(Json{{"asset", hex(o.asset)}, {"address", address_or_null(o.lock)}});
    hidden = Json{{"inputs", std::move(hidden_in)}, {"outputs", std::move(hidden_out)}};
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
              {"issuances", std::move(issuances)},
              {"mints", std::move(mints)},
              {"freezes", std::move(freezes)},
              {"clawback_inputs", std::move(clawed)},
              {"confidential", std::move(hidden)},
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

// Describes a block and, when asked, one page of its transactions. With 25 transactions and a
// limit of 10, a start of 10 lists 10 to 19 and gives 20 as the next start; a start of 20 lists
// the last five and gives null. A start past the end gives an empty list.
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
  // Text of 64 hex characters is taken as a hash even if it is all digits. Anything else must be a
  // height of at most 10 digits, which fits stoull, and it is compared with the tip before it is
  // used as an index.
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

// Toggles the lock in the asset's freeze table and ignores the direction in the record. That lets
// admit and evict share it, and it holds because check_issuer_records refuses a freeze that would
// change nothing. The lock is stored beside its key so frozen_locks can print it.
void Chain::flip_freeze(const Freeze& f) {
  auto& locks = frozen_[f.asset];
  const std::string key = lock_key(f.lock);
  if (locks.contains(key))
    locks.erase(key);
  else
    locks.emplace(key, f.lock);
  // Removing an empty table keeps assets with nothing frozen out of frozen_.
  if (locks.empty()) frozen_.erase(f.asset);
}

// Ticker and decimals for display. An asset the node has no entry for, such as one whose issuance
// was evicted, gets null and 0 instead of an error.
std::pair<Json, int> Chain::asset_label(const Array32& asset) const {
  if (asset == NATIVE_ASSET) return {Json("RCRVN"), 8};
  if (auto a = assets_.find(asset); a != assets_.end())
    return {Json(a->second.issuance.ticker), a->second.issuance.decimals};
  return {Json(nullptr), 0};
}

Json Chain::asset_json(const Array32& id, const AssetInfo& a) const {
  const AssetIssuance& is = a.issuance;
  return Json{{"asset", hex(id)},
              {"ticker", is.ticker},
              {"decimals", is.decimals},
              {"name", is.name},
              {"native", false},
              {"issued", dec(a.issued)},
              {"burned", dec(a.burned)},
              {"circulating", dec(a.issued - a.burned)},
              {"max_supply", dec(is.max_supply)},
              {"mintable", (is.flags & AssetFlags::MINTABLE) != 0},
              {"freezable", (is.flags & AssetFlags::FREEZABLE) != 0},
              {"clawback", (is.flags & AssetFlags::CLAWBACK) != 0},
              {"metadata_hash", is.metadata_hash == Array32{} ? Json(nullptr) : Json(hex(is.metadata_hash))},
              {"txid", hex(a.txid)},
              {"authority", hex(authority_token_id(id))},
              {"control", hex(control_token_id(id))}};
}

std::optional<Json> Chain::asset_info(const std::string& id_or_ticker) const {
  std::lock_guard guard(mutex_);
  // Lower case serves both forms of the argument, hex id and ticker. They cannot be confused,
  // since an id has 64 characters and an accepted ticker at most 10.
  if (auto id = parse_hash(lower(id_or_ticker))) {
    auto a = assets_.find(*id);
    if (a == assets_.end()) return std::nullopt;
    return asset_json(*id, a->second);
  }
  const std::string want = lower(id_or_ticker);
  const std::pair<const Array32, AssetInfo>* best = nullptr;
  // Tickers are not unique, so the earliest issuance in the chain wins, by height and then by
  // position in the block. Of two assets named ABC issued at heights 12 and 40, the first is
  // returned. An unconfirmed one sorts as the highest height and so loses to any confirmed one.
  auto when = [&](const AssetInfo& a) {
    const TxRecord& rec = txs_.at(a.txid);
    return std::pair{rec.height.value_or(UINT32_MAX), rec.position};
  };
  for (const auto& entry : assets_)
    if (lower(entry.second.issuance.ticker) == want && (!best || when(entry.second) < when(best->second)))
      best = &entry;
  if (!best) return std::nullopt;
  return asset_json(best->first, best->second);
}

std::optional<Json> Chain::frozen_locks(const Array32& asset) const {
  std::lock_guard guard(mutex_);
  if (!assets_.contains(asset)) return std::nullopt;
  Json list = Json::array();
  if (auto it = frozen_.find(asset); it != frozen_.end())
    for (const auto& [key, lock] : it->second) {
      Bytes enc;
      encode_lock(lock, enc);
      list.push_back(Json{{"address", address_or_null(lock)}, {"lock_hex", to_hex(enc)}});
    }
  return Json{{"asset", hex(asset)}, {"frozen", std::move(list)}};
}

Json Chain::hidden_json(const OutPoint& ref, const HiddenCoin& h) const {
  Json envelopes = Json::array();
  for (const Bytes& e : h.envelopes) envelopes.push_back(to_hex(e));
  // Unconfirmed coins report height 0: a spender signs the height it saw.
  return Json{{"txid", hex(ref.txid)},
              {"index", ref.vout},
              {"asset", hex(h.asset)},
              {"address", address_or_null(h.lock)},
              {"coin", to_hex(h.coin)},
              {"envelopes", std::move(envelopes)},
              {"height", h.height.value_or(0)},
              {"confirmed", h.height.has_value()},
              {"spent_in_mempool", hidden_spends_.contains(ref)}};
}

Expected<Json, Refusal> Chain::address_confidential(const Lock& lock, std::size_t limit,
                                                    const std::optional<std::string>& after) const {
  std::optional<OutPoint> from;
  if (after) {
    const auto colon = after->find(':');
    auto txid = colon == std::string::npos ? std::nullopt : parse_hash(after->substr(0, colon));
    const std::string idx = colon == std::string::npos ? "" : after->substr(colon + 1);
    // At most three digits are taken, so stoul cannot overflow and its result fits the 32-bit
    // index.
    if (!txid || idx.empty() || idx.size() > 3 || !std::all_of(idx.begin(), idx.end(), ::isdigit))
      return Unexpected(refuse("bad-request", "after must be {txid}:{index}"));
    from = OutPoint{*txid, static_cast<std::uint32_t>(std::stoul(idx))};
  }
  std::lock_guard guard(mutex_);
  Json coins = Json::array();
  Json next = nullptr;
  if (auto it = hidden_by_lock_.find(lock_key(lock)); it != hidden_by_lock_.end()) {
    // upper_bound starts after the named coin and does not need it to be there still. A coin spent
    // between two pages therefore does not break the paging.
    auto c = from ? it->second.upper_bound(*from) : it->second.begin();
    for (; c != it->second.end(); ++c) {
      if (coins.size() == limit) {
        next = coins.back()["txid"].get<std::string>() + ":" + dec(coins.back()["index"].get<std::uint32_t>());
        break;
      }
      coins.push_back(hidden_json(*c, hidden_.at(*c)));
    }
  }
  return Json{{"coins", std::move(coins)}, {"next", next}};
}

std::optional<Json> Chain::confidential_coin(const OutPoint& ref) const {
  std::lock_guard guard(mutex_);
  auto h = hidden_.find(ref);
  if (h == hidden_.end()) return std::nullopt;
  return hidden_json(ref, h->second);
}

// ---- events -------------------------------------------------------------

std::vector<Event> Chain::events_after(std::uint64_t after, std::size_t max) const {
  std::lock_guard guard(mutex_);
  std::vector<Event> out;
  if (events_.empty()) return out;
  // Ids are consecutive, so the first wanted one is found by arithmetic.
  const std::uint64_t first = events_.front().id;
  // Example: if the oldest kept event is 5, after = 7 gives start 3, which is event 8, and after =
  // 2 gives 0, the oldest still held. Events already dropped from the log cannot be returned, so a
  // client that fell too far behind sees a jump in the ids.
  std::size_t start = after < first ? 0 : static_cast<std::size_t>(after - first + 1);
  for (std::size_t i = start; i < events_.size() && out.size() < max; ++i) out.push_back(events_[i]);
  return out;
}

std::uint64_t Chain::last_event_id() const {
  std::lock_guard guard(mutex_);
  // The counter holds the id to be given next and does not go below 1, so with no events yet this
  // is 0.
  return next_event_id_ - 1;
}

// ---- persistence --------------------------------------------------------

Json Chain::snapshot() const {
  // Saves the raw transactions in block order with their origin, and little else. Coins, assets,
  // freezes and indexes are rebuilt by admitting them again, and block hashes by connecting them
  // with the saved times. Records of replaced or dropped transactions are not kept.
  std::lock_guard guard(mutex_);
  auto entry = [&](const Array32& id) {
    const TxRecord& rec = txs_.at(id);
    const char* origin = rec.origin == TxOrigin::coinbase  ? "coinbase"
                         : rec.origin == TxOrigin::funding ? "funding"
                                                           : "relayed";
    return Json{{"origin", origin}, {"hex", to_hex(rec.raw)}};
  };
  Json blocks = Json::array();
  // Starts at 1 because the constructor makes the genesis block; only its time is saved, further
  // down.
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
  // Rebuilds the chain by replaying a snapshot into an empty one. Witnesses, proofs and fees are
  // not validated again; what is checked is that entries decode, that the coins they spend exist
  // and that each section matches its commitment. On an error it returns at once and keeps what
  // was loaded, so another try needs a new chain.
  std::unique_lock guard(mutex_);
  if (blocks_.size() != 1 || !txs_.empty()) return Unexpected(std::string("restore needs a fresh chain"));
  try {
    if (snap.at("format").get<int>() != 1) return Unexpected(std::string("unknown snapshot format"));
    quiet_ = true;
    blocks_[0].time = snap.at("genesis_time").get<std::uint64_t>();
    // Does for a saved transaction what validate and submit_locked do for a submitted one: it
    // finds the spent coins, works out the fees and admits it. Entries must come in their saved
    // order, since each looks up coins that earlier ones created.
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
      // Fees are not saved, so they are worked out from the native amounts. Funding and coinbase
      // transactions have no inputs and get 0, which also keeps the subtraction from wrapping.
      rec.fee = rec.origin == TxOrigin::relayed && in >= out ? in - out : 0;
      rec.burnt_fee = kAssetIssuanceFee * tx->issuances().size();
      auto section = carried_section(*tx, rec.spent);
      if (!section) return Unexpected("transaction " + hex(rec.txid) + ": " + section.error().detail);
      if (*section) {
        for (const OutPoint& ref : (*section)->inputs) {
          auto h = hidden_.find(ref);
          if (h == hidden_.end()) return Unexpected("transaction " + hex(rec.txid) + " spends an unknown hidden coin");
          rec.hidden_spent.push_back(h->second);
        }
        (*section)->witnesses.clear();
        (*section)->proofs.clear();
        rec.section = std::move(**section);
      }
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
      // Each block is connected before the next one is loaded, so its coins have their heights
      // when later transactions copy them. The saved time is passed because the block hash depends
      // on it.
      connect_block(ids, b.at("time").get<std::uint64_t>());
    }
    for (const Json& e : snap.at("mempool"))
      if (auto id = load(e); !id) {
        quiet_ = false;
        return Unexpected(id.error());
      }
    fund_counter_ = snap.at("fund_counter").get<std::uint64_t>();
    // Set last, so numbering goes on from where the saved chain stopped and a client's last seen
    // id stays meaningful. The minimum of 1 keeps last_event_id from wrapping below 0.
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
