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

  scope.allow(picked, FsScope::Access::Write);
  scope.allow(picked, FsScope::Access::Read);
  std::string encoded = dir.string() + "/tx%20one.pst";
  ASSERT_TRUE(files.write_text_file(encoded, body));
  auto back = files.read_text_file({{"path", picked.string()}, {"options", nullptr}});
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(std::string(back->begin(), back->end()), "cHN0");

  // Neighbours, dot-dot tricks and relative paths stay out of reach.
  for (std::string p :
       {other.string(), (dir / "x" / ".." / "other.pst").string(), std::string("other.pst"), std::string("")}) {
    EXPECT_FALSE(files.read_text_file({{"path", p}})) << p;
  }
  // ... but the same file spelled with a redundant component is the picked one.
  EXPECT_TRUE(files.read_text_file({{"path", (dir / "." / "tx one.pst").string()}}));
  EXPECT_FALSE(files.write_text_file(dir.string() + "/tx%2", body));
  EXPECT_FALSE(files.write_text_file(dir.string() + "/tx%00one.pst", body));
  fs::remove_all(dir);
}

// The picked folder holds a link to another folder; "<link>/.." reads as
// the picked folder to the eye, but the file system goes to the link's
// parent. Links are followed before paths are compared.
TEST(Files, LinksLeadNowhereTheUserDidNotPick) {
  fs::path root = fs::temp_directory_path() / ("corvane-fs-links-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "picked");
  fs::create_directories(root / "elsewhere" / "deeper");
  { std::ofstream(root / "picked" / "tx.pst") << "mine"; }
  { std::ofstream(root / "elsewhere" / "tx.pst") << "secret"; }
  { std::ofstream(root / "elsewhere" / "key.txt") << "secret"; }
  fs::create_directory_symlink(root / "elsewhere" / "deeper", root / "picked" / "link");
  fs::create_symlink(root / "elsewhere" / "key.txt", root / "picked" / "key-link.pst");

  FsScope scope;
  FsPlugin files(scope);
  scope.allow(root / "picked" / "tx.pst", FsScope::Access::Read);
  scope.allow(root / "picked" / "tx.pst", FsScope::Access::Write);
  const Bytes body = {'m', 'i', 'n', 'e'};
  const std::string through_link = (root / "picked" / "link" / ".." / "tx.pst").string();
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {(root / "picked" / "tx.pst").string(), true},
      {(root / "picked" / "." / "tx.pst").string(), true},
      {through_link, false},  // resolves to elsewhere/tx.pst
      {(root / "picked" / "key-link.pst").string(), false},
  };
  for (const auto& c : cases) {
    auto r = files.read_text_file({{"path", c.path}});
    EXPECT_EQ(r.has_value(), c.allowed) << c.path;
    if (r) {
      EXPECT_EQ(std::string(r->begin(), r->end()), "mine");
    }
    EXPECT_EQ(files.write_text_file(c.path, body).has_value(), c.allowed) << c.path;
  }
  std::ifstream in(root / "elsewhere" / "tx.pst");
  std::string left;
  in >> left;
  EXPECT_EQ(left, "secret");

  // The picked file swapped for a link after the pick is not followed.
  fs::remove(root / "picked" / "tx.pst");
  fs::create_symlink(root / "elsewhere" / "key.txt", root / "picked" / "tx.pst");
  EXPECT_FALSE(files.read_text_file({{"path", (root / "picked" / "tx.pst").string()}}));
  EXPECT_FALSE(files.write_text_file((root / "picked" / "tx.pst").string(), body));
  fs::remove_all(root);
}

TEST(Files, OpenPicksAreReadOnlyAndSavePicksWriteOnly) {
  fs::path dir = fs::temp_directory_path() / ("corvane-fs-access-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path opened = dir / "in.pst", saved = dir / "out.pst";
  { std::ofstream(opened) << "in"; }
  { std::ofstream(saved) << "old"; }
  FsScope scope;
  FsPlugin files(scope);
  scope.allow(opened, FsScope::Access::Read);
  scope.allow(saved, FsScope::Access::Write);
  const Bytes body = {'n', 'e', 'w'};
  EXPECT_TRUE(files.read_text_file({{"path", opened.string()}}));
  EXPECT_FALSE(files.write_text_file(opened.string(), body));
  EXPECT_TRUE(files.write_text_file(saved.string(), body));
  EXPECT_FALSE(files.read_text_file({{"path", saved.string()}}));
  // A save target that does not exist yet is created.
  scope.allow(dir / "new.pst", FsScope::Access::Write);
  EXPECT_TRUE(files.write_text_file((dir / "new.pst").string(), body));
  EXPECT_EQ(fs::file_size(dir / "new.pst"), 3u);
  fs::remove_all(dir);
}

}  // namespace
