#pragma once
// Runs a test body on each code path: the fastest the processor has, AVX2
// without SHA extensions, and the portable code. They must give the same bytes.
#include <gtest/gtest.h>

#include "../src/dispatch.hpp"

namespace corvane::testing {

using dispatch::Limit;

class PathLimit {
 public:
  explicit PathLimit(Limit l) { dispatch::set_limit(l); }
  ~PathLimit() { dispatch::set_limit(Limit::none); }
  PathLimit(const PathLimit&) = delete;
  PathLimit& operator=(const PathLimit&) = delete;
};

class AllPaths : public ::testing::TestWithParam<Limit> {
 protected:
  void SetUp() override { dispatch::set_limit(GetParam()); }
  void TearDown() override { dispatch::set_limit(Limit::none); }
};

inline const auto kAllPaths = ::testing::Values(Limit::none, Limit::avx2, Limit::portable);

inline std::string path_name(const ::testing::TestParamInfo<Limit>& info) {
  switch (info.param) {
    case Limit::none:
      return "Fastest";
    case Limit::avx2:
      return "Avx2";
    case Limit::portable:
      return "Portable";
  }
  return "Unknown";
}

}  // namespace corvane::testing
