#pragma once
// Runs a test body on the portable code or on the fastest code the processor
// has; the two must give the same bytes.
#include <gtest/gtest.h>

#include "../src/dispatch.hpp"

namespace corvane::testing {

class PortableSwitch {
 public:
  explicit PortableSwitch(bool portable) { dispatch::force_portable(portable); }
  ~PortableSwitch() { dispatch::force_portable(false); }
  PortableSwitch(const PortableSwitch&) = delete;
  PortableSwitch& operator=(const PortableSwitch&) = delete;
};

// Parameter: true for the portable code.
class BothPaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { dispatch::force_portable(GetParam()); }
  void TearDown() override { dispatch::force_portable(false); }
};

inline std::string path_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Portable" : "Dispatched";
}

}  // namespace corvane::testing
