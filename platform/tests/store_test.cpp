#include "platform/store.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

using namespace corvane::platform;
namespace fs = std::filesystem;

namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvane-store-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    resources_ = std::make_shared<ResourceTable>();
    plugin_ = std::make_unique<StorePlugin>(dir_, resources_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::uint32_t load(const std::string& name) {
    auto r = plugin_->load({{"path", name}, {"options", {{"autoSave", false}, {"defaults", Json::object()}}}});
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? r->get<std::uint32_t>() : 0;
  }

  std::string read_file(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  std::shared_ptr<ResourceTable> resources_;
  std::unique_ptr<StorePlugin> plugin_;
};

TEST_F(StoreTest, SetSaveReloadAndDelete) {
  auto rid = load("state.json");
  EXPECT_EQ(*plugin_->get({{"rid", rid}, {"key", "a"}}), Json::array({nullptr, false}));
  ASSERT_TRUE(plugin_->set({{"rid", rid}, {"key", "a"}, {"value", {{"x", 1}}}}));
  ASSERT_TRUE(plugin_->save({{"rid", rid}}));
  EXPECT_EQ(*plugin_->get({{"rid", rid}, {"key", "a"}}), Json::array({{{"x", 1}}, true}));

  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A fresh plugin (a restart) reads what was saved.
  resources_->close(rid);
  StorePlugin again(dir_, resources_);
  auto rid2 = *again.load({{"path", "state.json"}});
  EXPECT_EQ(*again.get({{"rid", rid2}, {"key", "a"}}), Json::array({{{"x", 1}}, true}));
  ASSERT_TRUE(again.remove({{"rid", rid2}, {"key", "a"}}));
  ASSERT_TRUE(again.save({{"rid", rid2}}));
  EXPECT_EQ(Json::parse(read_file("state.json")), Json::object());
}

TEST_F(StoreTest, TwoLoadsShareOneStore) {
  auto a = load("vault.json");
  auto b = load("vault.json");
  ASSERT_TRUE(plugin_->set({{"rid", a}, {"key", "k"}, {"value", "v"}}));
  EXPECT_EQ(*plugin_->get({{"rid", b}, {"key", "k"}}), Json::array({"v", true}));
}

TEST_F(StoreTest, RefusesPathsOutsideTheDataDirectory) {
  for (const char* bad : {"", ".", "..", "../x.json", "/etc/passwd", "a/b.json", "a\\b", "x\ny"}) {
    auto r = plugin_->load({{"path", bad}});
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_FALSE(plugin_->load({{"path", 5}}));
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "x.json"));
}

TEST_F(StoreTest, RefusesBadHandlesAndArguments) {
  auto rid = load("s.json");
  EXPECT_FALSE(plugin_->get({{"rid", rid + 100}, {"key", "a"}}));
  EXPECT_FALSE(plugin_->get({{"rid", "1"}, {"key", "a"}}));
  EXPECT_FALSE(plugin_->get({{"rid", rid}, {"key", 3}}));
  EXPECT_FALSE(plugin_->save(Json::array()));
  resources_->close(rid);
  EXPECT_FALSE(plugin_->save({{"rid", rid}}));
}

TEST_F(StoreTest, DamagedFileIsLeftUntouched) {
  fs::create_directories(dir_);
  { std::ofstream(dir_ / "vault.json") << "{\"vault\": tru"; }
  EXPECT_FALSE(plugin_->load({{"path", "vault.json"}}));
  EXPECT_EQ(read_file("vault.json"), "{\"vault\": tru");
}

// A writer killed at any moment leaves either the old or the new file, never a mix.
TEST_F(StoreTest, KilledWriterLeavesOldOrNewContent) {
  fs::create_directories(dir_);
  const std::string big(200000, 'x');
  std::mt19937 rng(7);
  // Kill times spread over about two whole saves, so that some rounds end
  // mid-save and some after a complete one, whatever the disk's speed.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(write_file_atomic(dir_ / "probe.json", big));
  auto save_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  const auto window_us = static_cast<std::uint32_t>(std::max<long long>(200, 2 * save_us));
  fs::remove(dir_ / "probe.json");
  int kept_old = 0, kept_new = 0;
  for (int round = 0; round < 40; ++round) {
    std::string old_text = Json{{"round", round}, {"pad", big}}.dump();
    ASSERT_TRUE(write_file_atomic(dir_ / "vault.json", old_text));
    std::string new_text = Json{{"round", round + 1000}, {"pad", big}}.dump();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) (void)write_file_atomic(dir_ / "vault.json", new_text);
    }
    ::usleep(static_cast<useconds_t>(rng() % window_us));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::string now = read_file("vault.json");
    ASSERT_TRUE(now == old_text || now == new_text) << "round " << round << " size " << now.size();
    (now == old_text ? kept_old : kept_new)++;
  }
  // Leftover temporaries are private to the writer and never named like the store.
  for (auto& e : fs::directory_iterator(dir_)) {
    if (e.path().filename() == "vault.json") continue;
    EXPECT_EQ(e.path().filename().string().rfind(".vault.json.tmp-", 0), 0u);
  }
  EXPECT_GT(kept_new, 0);
}

// A save killed between making its temporary and renaming it leaves the
// temporary behind; the next load of that store removes it and reads the
// last complete save. Other stores' temporaries stay until they load.
TEST_F(StoreTest, LoadRemovesTheTemporariesOfKilledSaves) {
  fs::create_directories(dir_);
  const std::string old_text = Json{{"round", 0}}.dump();
  ASSERT_TRUE(write_file_atomic(dir_ / "vault.json", old_text));
  const std::string new_text = Json{{"round", 1}, {"pad", std::string(8u << 20, 'x')}}.dump();
  auto temporaries = [&](const std::string& prefix) {
    int n = 0;
    for (auto& e : fs::directory_iterator(dir_)) n += e.path().filename().string().rfind(prefix, 0) == 0;
    return n;
  };
  // Kill a saving child as soon as its temporary exists, until one is left.
  bool left = false;
  for (int round = 0; round < 20 && !left; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) (void)write_file_atomic(dir_ / "vault.json", new_text);
    }
    while (temporaries(".vault.json.tmp-") == 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) ::sched_yield();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    left = temporaries(".vault.json.tmp-") > 0;
  }
  ASSERT_TRUE(left) << "no save was killed before its rename";
  { std::ofstream(dir_ / ".other.json.tmp-Ab12Cd") << "{"; }
  { std::ofstream(dir_ / ".vault.json.tmp-kept") << "{"; }

  auto rid = load("vault.json");
  EXPECT_EQ(temporaries(".vault.json.tmp-"), 1);  // only the one no save could have made
  EXPECT_TRUE(fs::exists(dir_ / ".vault.json.tmp-kept"));
  EXPECT_TRUE(fs::exists(dir_ / ".other.json.tmp-Ab12Cd"));
  const std::string now = read_file("vault.json");
  ASSERT_TRUE(now == old_text || now == new_text) << "size " << now.size();
  EXPECT_EQ(plugin_->get({{"rid", rid}, {"key", "round"}})->at(1), true);
}

TEST_F(StoreTest, NamesThatCollideOrCannotBeSavedAreRefused) {
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"hosted-signer", "store name is reserved: hosted-signer"},
      {"hosted-signer.log", "store name is reserved: hosted-signer.log"},
      {"webview", "store name is reserved: webview"},
      {"instance.lock", "store name is reserved: instance.lock"},
      {std::string(244, 'n'), "store name is too long: at most 243 bytes"},
      {std::string(300, 'n'), "store path must be a plain file name: " + std::string(300, 'n')},
  };
  for (const auto& c : cases) {
    auto r = plugin_->load({{"path", c.name}});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error);
  }
  // The longest name there is still saves: its temporary sibling fits too.
  auto rid = load(std::string(243, 'n'));
  ASSERT_TRUE(plugin_->set({{"rid", rid}, {"key", "k"}, {"value", 1}}));
  auto saved = plugin_->save({{"rid", rid}});
  EXPECT_TRUE(saved) << (saved ? "" : saved.error());
  EXPECT_FALSE(fs::exists(dir_ / "hosted-signer"));
}

TEST_F(StoreTest, FilesAreCompactAndCapped) {
  // A value as deep as the bridge lets through is written without indentation.
  Json deep = 1;
  for (int i = 0; i < 250; ++i) deep = Json::array({deep});
  auto rid = load("deep.json");
  ASSERT_TRUE(plugin_->set({{"rid", rid}, {"key", "k"}, {"value", deep}}));
  ASSERT_TRUE(plugin_->save({{"rid", rid}}));
  const std::string compact = Json({{"k", deep}}).dump();
  EXPECT_EQ(read_file("deep.json"), compact);

  // A store that would outgrow the cap is not written; the file keeps its last save.
  ASSERT_TRUE(plugin_->set({{"rid", rid}, {"key", "big"}, {"value", std::string(kMaxStoreFileBytes, 'x')}}));
  auto r = plugin_->save({{"rid", rid}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "store deep.json would be larger than 33554432 bytes; it was not saved");
  EXPECT_EQ(read_file("deep.json"), compact);
}

TEST_F(StoreTest, OversizedOrOddFilesAreRefusedUnreadAndKept) {
  fs::create_directories(dir_);
  {
    std::ofstream out(dir_ / "huge.json");
    out << "{";
  }
  // Sparse: its size is all that is looked at.
  fs::resize_file(dir_ / "huge.json", kMaxStoreFileBytes + 1);
  auto r = plugin_->load({{"path", "huge.json"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "store file huge.json is larger than 33554432 bytes; it was left untouched");
  EXPECT_EQ(fs::file_size(dir_ / "huge.json"), kMaxStoreFileBytes + 1);

  // A pipe in a store's place would never end; it is refused at once.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.json").c_str(), 0600), 0);
  auto p = plugin_->load({{"path", "pipe.json"}});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "store file pipe.json is not a regular file; it was left untouched");

  // A file nested deeper than the bridge's arguments may be is refused too.
  std::string nested(100000, '[');
  { std::ofstream(dir_ / "nested.json") << "{\"k\":" << nested; }
  auto n = plugin_->load({{"path", "nested.json"}});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "store file nested.json is nested too deep; it was left untouched");

  // Files written indented by earlier versions still load.
  { std::ofstream(dir_ / "old.json") << "{\n  \"k\": [\n    1\n  ]\n}"; }
  auto rid = load("old.json");
  EXPECT_EQ(*plugin_->get({{"rid", rid}, {"key", "k"}}), Json::array({Json::array({1}), true}));
}

TEST(PrivateDir, EveryFolderItMakesIsPrivate) {
  fs::path base = fs::temp_directory_path() / ("corvane-private-" + std::to_string(::getpid()));
  fs::remove_all(base);
  mode_t old = ::umask(0);  // the widest a user may have set
  auto made = make_private_dir(base / "share" / "net.corvane.wallet" / "webview");
  ::umask(old);
  ASSERT_TRUE(made) << made.error();
  for (fs::path p : {base, base / "share", base / "share" / "net.corvane.wallet",
                     base / "share" / "net.corvane.wallet" / "webview"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // A folder an earlier run left open to others is closed.
  fs::permissions(base / "share", fs::perms(0755), fs::perm_options::replace);
  ASSERT_TRUE(make_private_dir(base / "share"));
  EXPECT_EQ(static_cast<unsigned>(fs::status(base / "share").permissions()) & 0777u, 0700u);
  EXPECT_FALSE(make_private_dir("relative/dir"));
  fs::remove_all(base);
}

}  // namespace
