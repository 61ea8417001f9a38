// Every method of conf_call over arbitrary bytes: it must answer a status
// without reading outside its input, keep the output cell on failure, and
// give outputs of the sizes its methods promise. Seeds: testing/corpus/conf_call
// (valid calls of every method on two networks, proofs included).
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "conf_engine/balance.hpp"
#include "conf_engine/engine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int32_t method = data[0] % 10;  // 0 and 9 are not methods
  // An exact-size copy, so that any over-read lands outside the allocation.
  std::vector<uint8_t> in(data + 1, data + size);
  if ((data[0] & 0x80) != 0 && (method == 6 || method == 7 || method == 8)) {
    // Keep element words below q so the arithmetic behind decoding is reached.
    size_t from = method == 8 && !in.empty() ? 1 + size_t{in[0]} : 0;
    for (size_t i = from + 3; i < in.size(); i += 4) in[i] &= 0x7F;
  }
  const uint8_t* before = conf_out_ptr();
  int32_t before_len = conf_out_len();
  int32_t st = conf_call(method, in.data(), static_cast<int32_t>(in.size()));
  if (st != 0) {
    if (st != -1 && st != -2 && st != -5 && !(method == 2 && (st == -3 || st == -4))) abort();
    if (conf_out_ptr() != before || conf_out_len() != before_len) abort();
    return 0;
  }
  int32_t len = conf_out_len();
  bool ok = false;
  switch (method) {
    case 1:
    case 7:
      ok = len == 7168;
      break;
    case 2: {
      // The shape follows the network name field and the statement.
      size_t at = 1 + size_t{in[0]} + 32;
      corvane::conf::Shape shape;
      ok = at + corvane::conf::kShapeBytes <= in.size() && corvane::conf::parse_shape(in.data() + at, shape) &&
           static_cast<uint32_t>(len) == corvane::conf::proof_size(shape);
      break;
    }
    case 3:
      ok = len == 1 && conf_out_ptr()[0] <= 1;
      break;
    case 4:
      ok = len == 4;
      break;
    case 5:
      ok = len == 30720;
      break;
    case 6:
      ok = len == 15360;
      break;
    case 8:
      ok = (len == 1 && conf_out_ptr()[0] == 0) || (len == 17 && conf_out_ptr()[0] == 1);
      break;
    default:
      break;
  }
  if (!ok) abort();
  return 0;
}
