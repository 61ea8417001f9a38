#pragma once
// Small hand-assembled values with their byte forms written out field by
// field, shared by the request and response tests.
#include <string>

#include "channels/types.hpp"
#include "core/codec.hpp"
#include "core/transaction.hpp"

namespace wire_fixtures {

using namespace corvane;

inline Array32 arr(std::uint8_t b) {
  Array32 a;
  a.fill(b);
  return a;
}

inline std::string hex_of(std::uint8_t b, std::size_t n) { return to_hex(Bytes(n, b)); }

// 32-byte SLH-DSA keys keep the fixtures short: length 0x21, scheme 0x10.
inline PublicKey slh(std::uint8_t fill) { return PublicKey{SignatureScheme::SLH_DSA_SHA2_128S, Bytes(32, fill)}; }
inline std::string slh_hex(std::uint8_t fill) { return "2110" + hex_of(fill, 32); }

inline ChannelPublicKeys keys(std::uint8_t base) {
  return {slh(base), slh(base + 1), slh(base + 2), slh(base + 3), slh(base + 4)};
}
inline std::string keys_hex(std::uint8_t base) {
  std::string s;
  for (int i = 0; i < 5; ++i) s += slh_hex(static_cast<std::uint8_t>(base + i));
  return s;
}

inline ChannelSetup setup() {
  ChannelSetup s;
  s.network_magic = 0x0d0c0b0a;
  s.value = 1000000;
  s.funding_outpoint = {arr(0xcc), 5};
  s.keys = {keys(0x10), keys(0x20)};
  s.side1_opening_balance = 100000;
  s.delays = {144, 6};
  return s;
}
inline const std::string kSetupHex = "0a0b0c0d" + hex_of(0, 32) + "40420f0000000000" + hex_of(0xcc, 32) +
                                     "05000000"
                                     "00" +
                                     keys_hex(0x10) + keys_hex(0x20) +
                                     "a086010000000000"
                                     "90000000"
                                     "06000000";

// Number 5, balances 700 and 300, one HTLC offered by side 0.
inline CommitmentState state() { return CommitmentState{5, {700, 300}, {Htlc{1, Role::Side0, 50, arr(0xee), 800000}}}; }
inline const std::string kStateHex =
    "0500000000000000"
    "bc02000000000000"
    "2c01000000000000"
    "01"
    "0100000000000000"
    "00"
    "3200000000000000" +
    hex_of(0xee, 32) + "00350c00";

// Version 1, one input (txid 0x77.., vout 1, final sequence), one burn
// output of 9 native coins, nothing else, and a witness of one item ab.
inline Transaction tx() {
  TransactionBody b;
  b.inputs.push_back(TxInput{OutPoint{arr(0x77), 1}, kSequenceFinal});
  b.outputs.push_back(TxOutput{{}, 9, Lock{}});
  return Transaction(std::move(b), {{{0xab}}});
}
inline const std::string kTxHex =
    "01000000"
    "01" +
    hex_of(0x77, 32) +
    "01000000"
    "ffffffff"
    "01" +
    hex_of(0, 32) +
    "0900000000000000"
    "0000"
    "00"
    "00"
    "00"
    "00"
    "00000000"
    "00"
    "01"
    "01ab";
// The embedded form: the length (100 bytes) first.
inline const std::string kEmbeddedTxHex = "64" + kTxHex;

// One spent output: 1,000 native coins under a burn lock.
inline TxOutput spent() { return TxOutput{{}, 1000, Lock{}}; }
inline const std::string kSpentHex = "01" + hex_of(0, 32) +
                                     "e803000000000000"
                                     "0000";

}  // namespace wire_fixtures
