#pragma once
// The engine's entry points: what the wasm module exports, and what native
// tests, fuzzers and benchmarks call directly.
#include <stddef.h>
#include <stdint.h>

namespace corvane::conf {

enum Status : int32_t {
  kOk = 0,
  kUnknownMethod = -1,
  kBadInput = -2,
  kProvingFailed = -3,
  kProofEncoding = -4,
  kElementDecoding = -5,
};

enum Method : int32_t {
  kCommitCoin = 1,
  kProveBalance = 2,
  kVerifyBalance = 3,
  kProofSize = 4,
  kVoteShares = 5,
  kCombineShares = 6,
  kCombineCoins = 7,
  kCheckVote = 8,
};

}  // namespace corvane::conf

extern "C" {
// max(len, 1) bytes for an input; traps when len is negative or memory runs out.
uint8_t* conf_alloc(int32_t len);
void conf_free(uint8_t* ptr, int32_t len);
// Runs a method on the len bytes at ptr; on success the output cell holds the
// result. Returns a Status.
int32_t conf_call(int32_t method, const uint8_t* ptr, int32_t len);
const uint8_t* conf_out_ptr();
int32_t conf_out_len();
}
