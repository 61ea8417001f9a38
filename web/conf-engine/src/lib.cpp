// Dispatch of conf_call and the output cell. Every input is untrusted: each
// method reads its fields in order, answers -2 at the first incomplete or
// malformed one and -5 at the first element that does not decode.
#include "conf_engine/balance.hpp"
#include "conf_engine/coin.hpp"
#include "conf_engine/encoding.hpp"
#include "conf_engine/engine.hpp"
#include "conf_engine/expand.hpp"
#include "conf_engine/mem.hpp"
#include "conf_engine/vote.hpp"

namespace corvane::conf {
namespace {

class Input {
 public:
  Input(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  const uint8_t* take(size_t k) {
    if (n_ - pos_ < k) return nullptr;
    const uint8_t* r = p_ + pos_;
    pos_ += k;
    return r;
  }
  size_t left() const { return n_ - pos_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

bool valid_utf8(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp, min;
    if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1Fu, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0Fu, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07u, min = 0x10000;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (s[i + k] & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The network name field, turned into the network's coin matrix.
const CoinMatrix* read_network(Input& in) {
  const uint8_t* n = in.take(1);
  if (n == nullptr) return nullptr;
  const uint8_t* name = in.take(*n);
  if (name == nullptr || !valid_utf8(name, *n)) return nullptr;
  uint8_t seed[32];
  parameter_seed(name, *n, seed);
  return &coin_matrix(seed);
}

// A method's result, owned until it is moved into the cell.
struct Output {
  uint8_t* data = nullptr;
  size_t len = 0;
  void make(size_t n) {
    data = static_cast<uint8_t*>(mem_alloc(n));
    len = n;
  }
  void release() {
    if (data != nullptr) mem_free(data, len);
    data = nullptr;
    len = 0;
  }
};

struct Cell {
  uint8_t* data;
  size_t len;
  bool busy;  // set while a call runs; reading the cell then traps
};
Cell g_cell;

int32_t commit_method(Input& in, Output& out) {
  const CoinMatrix* a = read_network(in);
  if (a == nullptr) return kBadInput;
  const uint8_t* amount = in.take(8);
  const uint8_t* seed = in.take(32);
  if (amount == nullptr || seed == nullptr) return kBadInput;
  Buffer<Elem> coin(kCoinElems);
  commit_coin(*a, load_u64(amount), seed, coin.get());
  out.make(kCoinBytes);
  encode_elems(coin.get(), kCoinElems, out.data);
  return kOk;
}

int32_t proof_size_method(Input& in, Output& out) {
  const uint8_t* field = in.take(kShapeBytes);
  Shape shape;
  if (field == nullptr || !parse_shape(field, shape)) return kBadInput;
  out.make(4);
  store_u32(out.data, proof_size(shape));
  return kOk;
}

int32_t vote_shares_method(Input& in, Output& out) {
  const uint8_t* seed = in.take(32);
  const uint8_t* rng = in.take(32);
  if (seed == nullptr || rng == nullptr) return kBadInput;
  Buffer<Elem> shares(2 * kShareElems);
  vote_shares(seed, rng, shares.get());
  out.make(2 * kShareBytes);
  encode_elems(shares.get(), 2 * kShareElems, out.data);
  return kOk;
}

// Sums the whole items of `bytes` bytes each; a shorter tail is ignored.
int32_t combine_method(Input& in, Output& out, size_t elems, bool need_one) {
  size_t bytes = elems * kElemBytes;
  size_t count = in.left() / bytes;
  if (need_one && count == 0) return kBadInput;
  Buffer<Elem> sum(elems);
  Elem e;
  for (size_t j = 0; j < elems; ++j) elem_zero(sum[j]);
  for (size_t k = 0; k < count; ++k) {
    const uint8_t* item = in.take(bytes);
    for (size_t j = 0; j < elems; ++j) {
      if (!decode_elem(item + j * kElemBytes, e)) return kElementDecoding;
      elem_add(sum[j], sum[j], e);
    }
  }
  out.make(bytes);
  encode_elems(sum.get(), elems, out.data);
  return kOk;
}

int32_t check_vote_method(Input& in, Output& out) {
  const CoinMatrix* a = read_network(in);
  if (a == nullptr) return kBadInput;
  const uint8_t* coin_bytes = in.take(kCoinBytes);
  if (coin_bytes == nullptr) return kBadInput;
  Buffer<Elem> coin(kCoinElems);
  if (!decode_elems(coin_bytes, kCoinElems, coin.get())) return kElementDecoding;
  const uint8_t* share_bytes = in.take(kShareBytes);
  if (share_bytes == nullptr) return kBadInput;
  Buffer<Elem> share(kShareElems);
  if (!decode_elems(share_bytes, kShareElems, share.get())) return kElementDecoding;
  const uint8_t* bound = in.take(8);
  if (bound == nullptr) return kBadInput;
  U128 total;
  if (!check_vote(*a, coin.get(), share.get(), load_u64(bound), total)) {
    out.make(1);
    out.data[0] = 0;
    return kOk;
  }
  out.make(17);
  out.data[0] = 1;
  store_u64(out.data + 1, total.lo);
  store_u64(out.data + 9, total.hi);
  return kOk;
}

// Balance proving and verifying are not part of this module yet; they answer
// like any method it does not have.
int32_t missing_method(Input&, Output&) { return kUnknownMethod; }
int32_t combine_shares_method(Input& in, Output& out) { return combine_method(in, out, kShareElems, false); }
int32_t combine_coins_method(Input& in, Output& out) { return combine_method(in, out, kCoinElems, true); }

using MethodFn = int32_t (*)(Input&, Output&);
constexpr MethodFn kMethods[8] = {
    commit_method,      missing_method,        missing_method,       proof_size_method,
    vote_shares_method, combine_shares_method, combine_coins_method, check_vote_method,
};

bool input_in_memory(const uint8_t* ptr, int32_t len) {
  if (len < 0) return false;
#if defined(__wasm__)
  uintptr_t end = reinterpret_cast<uintptr_t>(ptr) + static_cast<uintptr_t>(len);
  if (end < reinterpret_cast<uintptr_t>(ptr) || end > __builtin_wasm_memory_size(0) * 65536) return false;
#else
  if (ptr == nullptr && len != 0) return false;
#endif
  return true;
}

}  // namespace
}  // namespace corvane::conf

using namespace corvane::conf;

extern "C" uint8_t* conf_alloc(int32_t len) {
  if (len < 0) trap();
  return static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(len)));
}

extern "C" void conf_free(uint8_t* ptr, int32_t len) {
  if (len < 0) trap();
  mem_free(ptr, static_cast<size_t>(len));
}

extern "C" int32_t conf_call(int32_t method, const uint8_t* ptr, int32_t len) {
  if (g_cell.busy) trap();
  if (method < 1 || method > 8) return kUnknownMethod;
  if (!input_in_memory(ptr, len)) return kBadInput;
  g_cell.busy = true;
  Input in(ptr, static_cast<size_t>(len));
  Output out;
  int32_t status = kMethods[method - 1](in, out);
  if (status == kOk) {
    if (g_cell.data != nullptr) mem_free(g_cell.data, g_cell.len);
    g_cell.data = out.data;
    g_cell.len = out.len;
  } else {
    out.release();
  }
  g_cell.busy = false;
  return status;
}

extern "C" const uint8_t* conf_out_ptr() {
  if (g_cell.busy) trap();
  return g_cell.data;
}

extern "C" int32_t conf_out_len() {
  if (g_cell.busy) trap();
  return static_cast<int32_t>(g_cell.len);
}
