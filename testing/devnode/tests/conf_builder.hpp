#pragma once
// Confidential transactions for the node's tests and benchmarks: public
// inputs and outputs, hidden coins whose openings are known, groups, and
// switches for the faults a node must refuse. Commitments and proofs come
// from the confidential engine's native build.
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "conf_engine/engine.hpp"
#include "core/hash.hpp"
#include "devnode/conf.hpp"
#include "keys.hpp"

namespace corvane::devnode::test {

inline Bytes network_field() { return Bytes{7, 'r', 'e', 'g', 't', 'e', 's', 't'}; }

// Empty when the engine refuses (a faulty group gets an empty proof).
inline Bytes engine(std::int32_t method, const Bytes& in) {
  const std::int32_t st = conf_call(method, in.data(), static_cast<std::int32_t>(in.size()));
  if (st != 0) return {};
  return Bytes(conf_out_ptr(), conf_out_ptr() + conf_out_len());
}

inline Array32 seed_of(std::uint8_t n) {
  Array32 s{};
  s.fill(n);
  return s;
}

inline Bytes commit(std::uint64_t amount, const Array32& seed) {
  Bytes in = network_field();
  write_u64(amount, in);
  write_array32(seed, in);
  return engine(corvane::conf::kCommitCoin, in);
}

// A hidden coin the test knows the opening of.
struct Hidden {
  OutPoint ref;
  std::uint64_t amount = 0;
  Array32 seed{};
  Lock lock;
  const Key* key = nullptr;
};

struct HiddenOut {
  Array32 asset{};
  Lock lock;
  std::uint64_t amount = 0;
  Array32 seed{};
};

struct Group {
  Array32 asset{};
  std::vector<std::uint8_t> inputs, outputs;
};

// Everything a confidential transaction is made of, with switches for the
// faults the refusal cases need.
struct ConfDraft {
  std::vector<Spendable> coins;
  std::vector<const Key*> signers;  // none for pool inputs
  std::vector<TxOutput> outputs;
  std::vector<Hidden> hidden_in;
  std::vector<HiddenOut> hidden_out;
  std::vector<Group> groups;
  // Faults.
  std::optional<Array32> statement;         // prove for another statement
  std::optional<Array32> committed;         // commit to another section hash
  bool second_commitment = false;           // two outputs that commit to sections
  std::function<void(Transaction&)> after;  // change the finished transaction
};

inline Bytes section_bytes(const ConfDraft& d, const std::vector<Bytes>& coins) {
  Bytes b{'C', 'R', 'V', 'C', 1};
  write_varint(d.hidden_in.size(), b);
  for (const Hidden& h : d.hidden_in) {
    write_array32(h.ref.txid, b);
    write_u32(h.ref.vout, b);
  }
  write_varint(d.hidden_out.size(), b);
  for (std::size_t k = 0; k < d.hidden_out.size(); ++k) {
    write_array32(d.hidden_out[k].asset, b);
    encode_lock(d.hidden_out[k].lock, b);
    b.insert(b.end(), coins[k].begin(), coins[k].end());
    b.push_back(0);  // no envelopes: the node never reads them
  }
  write_varint(d.groups.size(), b);
  for (const Group& g : d.groups) {
    write_array32(g.asset, b);
    b.push_back(static_cast<std::uint8_t>(g.inputs.size()));
    b.insert(b.end(), g.inputs.begin(), g.inputs.end());
    b.push_back(static_cast<std::uint8_t>(g.outputs.size()));
    b.insert(b.end(), g.outputs.begin(), g.outputs.end());
  }
  return b;
}

inline Transaction build(const ConfDraft& d, std::uint32_t hidden_height_of(const OutPoint&) = nullptr) {
  std::vector<Bytes> coins;
  for (const HiddenOut& o : d.hidden_out) coins.push_back(commit(o.amount, o.seed));
  const Bytes section = section_bytes(d, coins);
  TransactionBody body;
  for (const Spendable& c : d.coins) body.inputs.push_back(TxInput{c.outpoint, kSequenceFinal});
  body.outputs = d.outputs;
  Bytes payload{'C', 'R', 'V', 'C'};
  const Array32 hash = d.committed.value_or(tagged_hash("conf/commit", section));
  payload.insert(payload.end(), hash.begin(), hash.end());
  body.outputs.push_back(TxOutput{NATIVE_ASSET, 0, Lock{LockKind::burn(), payload}});
  if (d.second_commitment) body.outputs.push_back(body.outputs.back());
  Transaction tx(std::move(body));
  const Array32 txid = compute_txid(tx);
  const Array32 statement = d.statement.value_or(conf_statement(kMagicRegtest, txid));

  // Each group's delta: what the public side takes out of the pool.
  std::map<Array32, std::pair<std::uint64_t, std::uint64_t>> pool;
  for (const Spendable& c : d.coins)
    if (is_pool_lock(c.output.lock)) pool[c.output.asset].first += c.output.amount;
  for (const TxOutput& o : d.outputs)
    if (is_pool_lock(o.lock)) pool[o.asset].second += o.amount;
  std::vector<Bytes> proofs;
  for (const Group& g : d.groups) {
    auto [in, out] = pool[g.asset];
    pool[g.asset] = {0, 0};
    const bool negative = out > in;
    Bytes p = network_field();
    write_array32(statement, p);
    p.push_back(static_cast<std::uint8_t>(g.inputs.size()));
    p.push_back(static_cast<std::uint8_t>(g.outputs.size()));
    p.push_back(negative ? 1 : 0);
    write_u64(negative ? out - in : in - out, p);
    // A case may name a coin the draft does not have (the node must refuse
    // the group): its proof is made over a zero coin, never past the list.
    for (std::uint8_t i : g.inputs) {
      write_u64(i < d.hidden_in.size() ? d.hidden_in[i].amount : 0, p);
      write_array32(i < d.hidden_in.size() ? d.hidden_in[i].seed : Array32{}, p);
    }
    for (std::uint8_t o : g.outputs) {
      write_u64(o < d.hidden_out.size() ? d.hidden_out[o].amount : 0, p);
      write_array32(o < d.hidden_out.size() ? d.hidden_out[o].seed : Array32{}, p);
    }
    write_array32(seed_of(0x5a), p);
    proofs.push_back(engine(corvane::conf::kProveBalance, p));
  }

  Bytes with_proofs = section;
  for (std::uint32_t i = 0; i < d.hidden_in.size(); ++i) {
    const Hidden& h = d.hidden_in[i];
    const std::uint32_t height = hidden_height_of ? hidden_height_of(h.ref) : 0;
    const Array32 sighash =
        conf_signature_hash(kMagicRegtest, txid, i, h.ref, height, NATIVE_ASSET, h.lock, commit(h.amount, h.seed));
    write_witness({encode_public_key(h.key->pub), sign(h.key->signing, sighash, kTxSigningContext)}, with_proofs);
  }
  for (const Bytes& p : proofs) {
    write_varint(p.size(), with_proofs);
    with_proofs.insert(with_proofs.end(), p.begin(), p.end());
  }
  std::vector<Bytes> chunks;
  for (std::size_t at = 0; at < with_proofs.size(); at += kConfChunkBytes)
    chunks.emplace_back(
        with_proofs.begin() + static_cast<std::ptrdiff_t>(at),
        with_proofs.begin() + static_cast<std::ptrdiff_t>(std::min(at + kConfChunkBytes, with_proofs.size())));

  tx.witnesses.resize(d.coins.size());
  bool carried = false;
  for (std::uint32_t i = 0; i < d.coins.size(); ++i) {
    const Lock& lock = d.coins[i].output.lock;
    if (d.signers[i]) {
      const Array32 h = test::sighash_of(tx, i, d.coins);
      tx.witnesses[i] = {encode_public_key(d.signers[i]->pub), sign(d.signers[i]->signing, h, kTxSigningContext)};
    }
    if (lock.kind.byte() == kConfLockKind && !carried) {
      tx.witnesses[i].insert(tx.witnesses[i].end(), chunks.begin(), chunks.end());
      carried = true;
    } else if (is_pool_lock(lock)) {
      tx.witnesses[i] = {Bytes{0}};
    }
  }
  if (d.after) d.after(tx);
  return tx;
}

}  // namespace corvane::devnode::test
