#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/store.hpp"

using namespace corvane::platform;
namespace fs = std::filesystem;

namespace {

class FolderLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvane-lock-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // What a second process (with no session bus of its own to ask) finds:
  // 0 when it takes the lock, 1 when another holds it, 2 on an error.
  int second_process_finds() {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto lock = lock_data_folder(dir_);
      ::_exit(!lock ? 2 : *lock < 0 ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
};

TEST_F(FolderLockTest, ASecondProcessOnTheSameFolderIsTurnedAway) {
  auto first = lock_data_folder(dir_);
  ASSERT_TRUE(first) << first.error();
  ASSERT_GE(*first, 0);
  EXPECT_EQ(second_process_finds(), 1);
  // Another folder is another wallet.
  const fs::path saved = dir_;
  dir_ = saved / "other";
  fs::create_directories(dir_);
  EXPECT_EQ(second_process_finds(), 0);
  dir_ = saved;
  // The lock ends with the process that held it (here: its descriptor).
  ::close(*first);
  EXPECT_EQ(second_process_finds(), 0);
}

TEST_F(FolderLockTest, TheLockIsNotInheritedByProgramsItStarts) {
  auto first = lock_data_folder(dir_);
  ASSERT_TRUE(first && *first >= 0);
  EXPECT_NE(::fcntl(*first, F_GETFD) & FD_CLOEXEC, 0);
  ::close(*first);
}

TEST_F(FolderLockTest, AFolderThatCannotHoldTheLockIsAnError) {
  auto lock = lock_data_folder(dir_ / "missing");
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error().find("cannot open the data folder's lock"), std::string::npos) << lock.error();
  // A link in the lock's place is not followed.
  fs::create_symlink(dir_ / "elsewhere", dir_ / kInstanceLockName);
  EXPECT_FALSE(lock_data_folder(dir_));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

}  // namespace
