#include "signer/signer.hpp"

#include <gtest/gtest.h>

#include "signer_fixture.hpp"

using namespace signer_fixture;

namespace {

std::string shown(const Expected<std::filesystem::path, std::string>& r) {
  return r ? r->string() : "error: " + r.error();
}

TEST(DataDirectory, Rules) {
  const struct {
    const char* xdg;
    const char* home;
    std::string expected;
  } rows[] = {
      {"/data", "/home/u", "/data/app.id"},
      {"relative/data", "/home/u", "/home/u/.local/share/app.id"},
      {"", "/home/u", "/home/u/.local/share/app.id"},
      {nullptr, "/home/u", "/home/u/.local/share/app.id"},
      {nullptr, nullptr, "error: unknown path"},
      {nullptr, "", "error: unknown path"},
      {"/data", nullptr, "/data/app.id"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(shown(app_data_dir_from(row.xdg, row.home, "app.id")), row.expected);
  }
}

TEST(DataDirectory, SignerFolderOfANode) {
  const std::string lower(64, 'a');
  const std::string mixed = "AbCdEf" + std::string(58, '0');
  EXPECT_EQ(shown(signer_directory("/d", lower)), "/d/hosted-signer/" + lower);
  // Kept as given: the same node in another case is another folder.
  EXPECT_EQ(shown(signer_directory("/d", mixed)), "/d/hosted-signer/" + mixed);
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), "../" + std::string(61, 'a'),
                                 std::string(63, 'a') + "/", std::string(63, 'a') + "g"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(shown(signer_directory("/d", bad)), "error: bad node id");
  }
}

TEST(OpenSigner, FromSessionSettingsCreatesTheDirectory) {
  TempDir dir;
  SessionSettings settings;
  settings.seed = test_seed();
  settings.directory = dir.path / "hosted-signer" / std::string(64, 'b');
  settings.config.address_lookahead = 0;
  auto opened = Signer::open(settings);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(std::filesystem::is_directory(settings.directory));
  EXPECT_EQ((*opened)->records_path(), settings.directory / "signer-state.bin");
  EXPECT_FALSE((*opened)->records_dirty());
  // Every change of a record raises the flag.
  {
    auto locked = (*opened)->validator().lock();
    locked.touch_records({std::string("approvals")});
  }
  EXPECT_TRUE((*opened)->records_dirty());
}

}  // namespace
