#include "core/sighash.hpp"

#include "core/hash.hpp"

namespace corvane {

Array32 spent_outputs_hash(std::span<const TxOutput> spent) {
  TaggedHasher h("spent-outputs");
  Bytes buf;
  for (const auto& o : spent) {
    buf.clear();
    encode_tx_output(o, buf);
    h.update(buf);
  }
  return h.finish();
}

Expected<Array32, std::string> signature_hash(const Transaction& tx, std::uint32_t input_index,
                                              std::span<const TxOutput> spent, std::uint32_t network_magic) {
  if (spent.size() != tx.inputs().size() || input_index >= tx.inputs().size())
    return Unexpected(std::string("spent outputs must match inputs"));
  Bytes pre;
  pre.reserve(72);
  write_u32(network_magic, pre);
  write_array32(compute_txid(tx), pre);
  write_u32(input_index, pre);
  write_array32(spent_outputs_hash(spent), pre);
  return tagged_hash("sighash", pre);
}

}  // namespace corvane
