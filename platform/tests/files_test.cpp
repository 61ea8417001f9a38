#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

using namespace corvane;
using namespace corvane::platform;
namespace fs = std::filesystem;

namespace {

TEST(Files, OnlyPickedPathsAreReadOrWritten) {
  fs::path dir = fs::temp_directory_path() / ("corvane-fs-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path picked = dir / "tx one.pst";
  fs::path other = dir / "other.pst";
  { std::ofstream(other) << "secret"; }

  FsScope scope;
  FsPlugin files(scope);
  std::string text = "cHN0";
  Bytes body(text.begin(), text.end());
  EXPECT_FALSE(files.write_text_file(picked.string(), body));  // not picked yet

  scope.allow(picked);
  std::string encoded = dir.string() + "/tx%20one.pst";
  ASSERT_TRUE(files.write_text_file(encoded, body));
  auto back = files.read_text_file({{"path", picked.string()}, {"options", nullptr}});
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(std::string(back->begin(), back->end()), "cHN0");

  // Neighbours, dot-dot tricks and relative paths stay out of reach.
  for (std::string p : {other.string(), (dir / "x" / ".." / "other.pst").string(), std::string("other.pst"),
                        std::string("")}) {
    EXPECT_FALSE(files.read_text_file({{"path", p}})) << p;
  }
  // ... but the same file spelled with a redundant component is the picked one.
  EXPECT_TRUE(files.read_text_file({{"path", (dir / "." / "tx one.pst").string()}}));
  EXPECT_FALSE(files.write_text_file(dir.string() + "/tx%2", body));
  EXPECT_FALSE(files.write_text_file(dir.string() + "/tx%00one.pst", body));
  fs::remove_all(dir);
}

}  // namespace
