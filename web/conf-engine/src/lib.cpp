// Dispatch of conf_call and the output cell. Every input is untrusted: each
// method reads its fields in order, answers -2 at the first incomplete or
// malformed one and -5 at the first element that does not decode.
#include "conf_engine/balance.hpp"
#include "conf_engine/coin.hpp"
#include "conf_engine/encoding.hpp"
#include "conf_engine/engine.hpp"
#include "conf_engine/expand.hpp"
#include "conf_engine/mem.hpp"
#include "conf_engine/proof.hpp"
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

// The network name field and the parameter seed it names.
struct Network {
  const uint8_t* field;  // length byte and name
  size_t field_len;
  uint8_t seed[32];
};

bool read_network_field(Input& in, Network& net) {
  const uint8_t* n = in.take(1);
  if (n == nullptr) return false;
  const uint8_t* name = in.take(*n);
  if (name == nullptr || !valid_utf8(name, *n)) return false;
  net.field = n;
  net.field_len = 1 + size_t{*n};
  parameter_seed(name, *n, net.seed);
  return true;
}

// The network name field, turned into the network's coin matrix.
const CoinMatrix* read_network(Input& in) {
  Network net;
  if (!read_network_field(in, net)) return nullptr;
  return &coin_matrix(net.seed);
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

// The context of a proof: network, statement and shape.
struct ProofInput {
  Network net;
  const uint8_t* statement;
  Shape shape;
  ProofContext ctx() const { return ProofContext{net.field, net.field_len, net.seed, statement}; }
};

bool read_proof_input(Input& in, ProofInput& p) {
  if (!read_network_field(in, p.net)) return false;
  p.statement = in.take(32);
  const uint8_t* field = in.take(kShapeBytes);
  return p.statement != nullptr && field != nullptr && parse_shape(field, p.shape);
}

int32_t prove_method(Input& in, Output& out) {
  ProofInput pi;
  if (!read_proof_input(in, pi)) return kBadInput;
  const size_t n_in = pi.shape.n_in, n_out = pi.shape.n_out;
  // Lists shorter than the shape names cannot be proven.
  if (in.left() < (n_in + n_out) * 40) return kProvingFailed;
  Buffer<uint64_t> amounts(n_in + n_out + 1);
  Buffer<uint8_t> seeds(32 * (n_in + n_out) + 1);
  for (size_t k = 0; k < n_in + n_out; ++k) {
    const uint8_t* item = in.take(40);
    amounts[k] = load_u64(item);
    for (size_t i = 0; i < 32; ++i) seeds[32 * k + i] = item[8 + i];
  }
  const uint8_t* rng = in.take(32);
  if (rng == nullptr) return kBadInput;
  ProofBytes proof;
  int32_t st = prove_balance(pi.ctx(), pi.shape, amounts.get(), seeds.get(), amounts.get() + n_in,
                             seeds.get() + 32 * n_in, rng, proof);
  if (st != kOk) return st;
  out.data = proof.data;
  out.len = proof.len;
  return kOk;
}

int32_t verify_method(Input& in, Output& out) {
  ProofInput pi;
  if (!read_proof_input(in, pi)) return kBadInput;
  const size_t n_coins = size_t{pi.shape.n_in} + pi.shape.n_out;
  const uint8_t* coins = in.take(n_coins * kCoinBytes);
  if (coins == nullptr) return kBadInput;
  Elem e;
  for (size_t k = 0; k < n_coins * kCoinElems; ++k)
    if (!decode_elem(coins + k * kElemBytes, e)) return kElementDecoding;
  size_t len = in.left();
  const uint8_t* proof = in.take(len);
  bool holds = len != 0 && verify_balance(pi.ctx(), pi.shape, coins, proof, len);
  out.make(1);
  out.data[0] = holds ? 1 : 0;
  return kOk;
}

int32_t combine_shares_method(Input& in, Output& out) { return combine_method(in, out, kShareElems, false); }
int32_t combine_coins_method(Input& in, Output& out) { return combine_method(in, out, kCoinElems, true); }

using MethodFn = int32_t (*)(Input&, Output&);
constexpr MethodFn kMethods[8] = {
    commit_method,      prove_method,          verify_method,        proof_size_method,
    vote_shares_method, combine_shares_method, combine_coins_method, check_vote_method,
};

bool input_in_memory(const uint8_t* ptr, int32_t len) {
  if (len < 0) return false;
#if defined(__wasm__)
  // In 64 bits: at 65,536 pages the size in bytes is 2^32.
  uint64_t end = uint64_t{reinterpret_cast<uintptr_t>(ptr)} + static_cast<uint64_t>(len);
  if (end > uint64_t{__builtin_wasm_memory_size(0)} * 65536) return false;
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
