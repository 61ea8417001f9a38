// Guards and guard witnesses from arbitrary bytes, as a hostile spender would
// send them to the node. The first byte picks the mode: a guard decoded from
// the rest must encode back to exactly those bytes; otherwise the rest is read
// as a witness stack and checked against the lock its first item commits to
// (so that evaluation goes past the commitment), which must never crash.
#include <cstdlib>

#include "core/transaction.hpp"
#include "devnode/guard.hpp"

using namespace corvane;
using namespace corvane::devnode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool allow_delegate = (data[0] & 2) != 0;
  const ByteView rest(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    auto g = decode_guard(rest, allow_delegate);
    if (!g) return 0;
    auto enc = encode_guard(*g);
    if (!enc || *enc != Bytes(rest.begin(), rest.end())) std::abort();
    if (has_delegate(*g) && guard_lock(*g).has_value()) std::abort();
    return 0;
  }
  Reader r(rest);
  auto w = read_witness(r);
  if (!w) return 0;
  Lock lock{*LockKind::reserved(allow_delegate ? kDelegatedLockKind : kGuardLockKind), Bytes(33, 0)};
  if (!w->empty()) {
    if (auto g = decode_guard((*w)[0], allow_delegate)) {
      auto committed = allow_delegate ? delegated_lock(*g) : guard_lock(*g);
      if (committed) lock = *committed;
    }
  }
  const Lock other = pubkey_hash_lock(PublicKey{SignatureScheme::SLH_DSA_SHA2_128S, Bytes(32, 7)});
  const std::vector<TxOutput> outputs = {TxOutput{NATIVE_ASSET, 5, lock}, TxOutput{NATIVE_ASSET, 3, other}};
  const std::vector<TxOutput> spent = {TxOutput{NATIVE_ASSET, 10, lock}};
  SpendContext ctx;
  ctx.tx_version = 2;
  ctx.sequence = 10;
  ctx.lock_time = 100;
  ctx.valid_until = 120;
  ctx.coin_height = 90;
  ctx.deadlines = true;
  ctx.windows = true;
  ctx.outputs = &outputs;
  ctx.spent = &spent;
  (void)check_guard_witness(lock, *w, ctx);
  return 0;
}
