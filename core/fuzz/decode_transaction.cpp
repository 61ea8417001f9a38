// Full transactions from arbitrary bytes. The format has one encoding per
// value, so anything that decodes must re-encode to the same bytes, and its
// identifier must not depend on the witnesses.
#include <cstdlib>

#include "core/hash.hpp"
#include "core/sighash.hpp"
#include "core/transaction.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  auto tx = decode_transaction(ByteView(data, size));
  if (!tx) return 0;
  auto again = encode_transaction_full(*tx);
  if (!again || again->size() != size || !std::equal(again->begin(), again->end(), data)) std::abort();
  Array32 id = compute_txid(*tx);
  Transaction bare = *tx;
  for (auto& w : bare.witnesses) w.clear();
  if (compute_txid(bare) != id || tagged_hash("txid", encode_transaction(bare)) != id) std::abort();
  std::vector<TxOutput> spent(tx->inputs().begin() == tx->inputs().end() ? 0 : tx->inputs().size());
  auto sh = signature_hash(*tx, 0, spent, kMagicRegtest);
  if (sh.has_value() == tx->inputs().empty()) std::abort();
  return 0;
}
