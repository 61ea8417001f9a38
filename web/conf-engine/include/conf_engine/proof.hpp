#pragma once
// Balance proofs: that the hidden inputs of a group balance its hidden
// outputs plus the public delta, that every output holds a 64-bit amount, and
// that the proof belongs to its statement, network and coins. The algebra is
// described in PROOF.md next to the sources.
#include <stddef.h>
#include <stdint.h>

#include "conf_engine/balance.hpp"
#include "conf_engine/expand.hpp"

namespace corvane::conf {

// What binds a proof besides its coins: the network name field (length byte
// and name) and the 32-byte statement.
struct ProofContext {
  const uint8_t* network_field;
  size_t network_field_len;
  const uint8_t* param_seed;  // 32 bytes, from the name
  const uint8_t* statement;   // 32 bytes
};

// A proof in its own memory; empty (data null) when proving failed.
struct ProofBytes {
  uint8_t* data = nullptr;
  size_t len = 0;
};

// Proves for the amounts and coin seeds of a shape; status kOk, kProvingFailed
// (amounts that do not balance) or kProofEncoding. On kOk `out` owns
// proof_size(shape) bytes (release with mem_free(out.data, out.len)).
int32_t prove_balance(const ProofContext& ctx, const Shape& shape, const uint64_t* in_amounts, const uint8_t* in_seeds,
                      const uint64_t* out_amounts, const uint8_t* out_seeds, const uint8_t rng[32], ProofBytes& out);

// coins: the input coins then the output coins, encoded (7,168 bytes each,
// every coefficient below q). Any defect of the proof answers false.
bool verify_balance(const ProofContext& ctx, const Shape& shape, const uint8_t* coins, const uint8_t* proof,
                    size_t proof_len);

// The prover below the witness checks, for tests that need a prover which
// cheats: it proves whatever coins, keys and carry digits it is handed.
// coins: nIn + nOut coins in coefficient form (inputs first); out_keys: nOut
// keys of 15 elements; rho: the sum of the input keys minus the sum of the
// output keys; carry_digits[l][j]: digit l of the offset carry into position j
// (positions 1..63 are read).
int32_t prove_witness(const ProofContext& ctx, const Shape& shape, const Elem* coins, const Elem* out_keys,
                      const Elem* rho, const uint32_t carry_digits[4][64], const uint8_t rng[32], ProofBytes& out);

// The carry digits of balanced amounts (inputs with -delta, outputs with
// delta); false when they do not balance.
bool balance_carries(const Shape& shape, const uint64_t* in_amounts, const uint64_t* out_amounts,
                     uint32_t carry_digits[4][64]);

// Attempts a proof makes before giving up with kProofEncoding.
constexpr unsigned kMaxAttempts = 512;

}  // namespace corvane::conf
