/*
 * Checks that a signer error renders the same text through the string and stream functions and
 * hands back the parts it was built from.
 */
#include "channels/signer_error.hpp"

#include <gtest/gtest.h>

using namespace corvane;

namespace {

TEST(SignerError, DisplayTextOfEachKind) {
  struct Case {
    SignerError error;
    SignerError::Kind kind;
    const char* text;
  } cases[] = {
      {SignerError::protocol_violation("auth-failed", "bad signature"), SignerError::Kind::ProtocolViolation,
       "protocol violation (auth-failed): bad signature"},
      {SignerError::rejected("policy-commitment-old", "state 3 is older than 5"), SignerError::Kind::Rejected,
       "rejected (policy-commitment-old): state 3 is older than 5"},
      {SignerError(DecodeError("master seed must be 16..64 bytes")), SignerError::Kind::Decode,
       "decode: master seed must be 16..64 bytes"},
      {SignerError::data_loss("record chan/3 is missing"), SignerError::Kind::DataLoss,
       "data loss: record chan/3 is missing"},
  };
  // A rejection shows its code in brackets, while decode errors and data loss have only a message.
  // Both output paths must agree.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(signer_error_to_string(c.error), c.text);
    std::ostringstream sink;
    signer_error_display(c.error, sink);
    EXPECT_EQ(sink.str(), c.text);
  }
}

TEST(SignerError, CarriesItsPartsUnwrapped) {
  auto r = SignerError::rejected(Rejection{"signer-input", "input 2 is not ours"});
  EXPECT_EQ(r.rejection(), (Rejection{"signer-input", "input 2 is not ours"}));
  auto d = SignerError::decode("bad role 2");
  EXPECT_EQ(d.decode_error(), DecodeError("bad role 2"));
  // A decode error has no code of its own and answers with an empty one instead of failing.
  EXPECT_EQ(d.code(), "");
  EXPECT_EQ(d, SignerError(DecodeError("bad role 2")));
  // Equality includes the kind, so the same text as a data loss is a different error.
  EXPECT_NE(d, SignerError::data_loss("bad role 2"));
}

}  // namespace
