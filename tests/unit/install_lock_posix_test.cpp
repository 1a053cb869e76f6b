// The install lock on real folders: who gets it, what it refuses to lock through, and
// when a holder lets it go. alpha-engine's test holds it from a second program.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/install_lock.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

extern char** environ;

namespace alpha::platform {
namespace {

using alpha::testing::errOf;
using alpha::testing::IsOk;

namespace fs = std::filesystem;

class InstallLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(game());
    fs::create_directories(outside());
  }

  fs::path game() const { return t.path() / "game"; }
  fs::path outside() const { return t.path() / "outside"; }
  fs::path lockFile() const { return game() / ".update/install.lock"; }
  Result<InstallLock> take() const { return installLock(systemEnv(), game().string()); }

  testing::TempDir t;
};

TEST_F(InstallLockTest, OneHolderUntilItLetsGo) {
  auto held = take();
  ASSERT_THAT(held, IsOk());
  struct stat st;
  ASSERT_EQ(::stat((game() / ".update").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(lockFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A second taker in the same process is refused like another process would be: the
  // lock belongs to the handle, not to the process.
  auto second = take();
  EXPECT_TRUE(is(errOf(second), errors::kInstallLocked)) << errOf(second).text();
  EXPECT_EQ(errOf(second).text(), "otro lanzador esta abierto para esta instalacion");

  EXPECT_THAT(held->release(), IsOk());
  EXPECT_THAT(held->release(), IsOk());
  {
    auto again = take();
    ASSERT_THAT(again, IsOk());
    // Moved, it is still held.
    InstallLock moved = std::move(*again);
    EXPECT_TRUE(is(errOf(take()), errors::kInstallLocked));
  }
  // Destroyed, it is not.
  EXPECT_THAT(take(), IsOk());
}

TEST_F(InstallLockTest, RefusesLinksAndSecondNames) {
  const fs::path victim = outside() / "victim";
  struct Case {
    const char* name;
    std::function<void()> plant;
    Error want;
  };
  const Case cases[] = {
      {".update is a link to a folder elsewhere", [&] { fs::create_directory_symlink(outside(), game() / ".update"); },
       errors::kUpdateFolderUnsafe},
      {"install.lock is a link to a file elsewhere",
       [&] {
         fs::create_directory(game() / ".update");
         fs::create_symlink(victim, lockFile());
       },
       errors::kLockFileUnsafe},
      {"install.lock is a link to nothing",
       [&] {
         fs::create_directory(game() / ".update");
         fs::create_symlink(outside() / "absent", lockFile());
       },
       errors::kLockFileUnsafe},
      {"install.lock is a second name of a file elsewhere",
       [&] {
         fs::create_directory(game() / ".update");
         fs::create_hard_link(victim, lockFile());
       },
       errors::kLockFileUnsafe},
      {"install.lock has a second name beside it",
       [&] {
         t.write("game/.update/install.lock", "");
         fs::create_hard_link(lockFile(), game() / ".update/other.lock");
       },
       errors::kLockFileUnsafe},
      {"install.lock is a folder", [&] { fs::create_directories(lockFile()); }, errors::kLockFileUnsafe},
      {"install.lock is a FIFO",
       [&] {
         fs::create_directory(game() / ".update");
         ASSERT_EQ(::mkfifo(lockFile().c_str(), 0600), 0);
       },
       errors::kLockFileUnsafe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game() / ".update");
    fs::remove_all(outside());
    fs::create_directories(outside());
    t.write("outside/victim", "someone else's");
    c.plant();
    auto lock = take();
    ASSERT_FALSE(lock);
    EXPECT_TRUE(is(lock.error(), c.want)) << lock.error().text();
    // Nothing was created or changed through the link.
    EXPECT_EQ(t.read("outside/victim"), "someone else's");
    EXPECT_FALSE(fs::exists(outside() / "absent"));
    EXPECT_FALSE(fs::exists(outside() / "install.lock"));
  }
}

// Forks a process that takes the lock, says whether it got it, and then waits to be
// killed.
pid_t holdInChild(const fs::path& dir, bool& held) {
  int pipe[2];
  if (::pipe(pipe) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe[0]);
    auto lock = installLock(systemEnv(), dir.string());
    char answer = lock ? 'y' : 'n';
    if (::write(pipe[1], &answer, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(pipe[1]);
  char answer = 'n';
  held = pid > 0 && ::read(pipe[0], &answer, 1) == 1 && answer == 'y';
  ::close(pipe[0]);
  return pid;
}

TEST_F(InstallLockTest, AKilledHolderLetsGo) {
  bool held = false;
  const pid_t child = holdInChild(game(), held);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(held);
  EXPECT_TRUE(is(errOf(take()), errors::kInstallLocked));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_THAT(take(), IsOk());
}

TEST_F(InstallLockTest, AProgramTheHolderStartsDoesNotHoldIt) {
  auto held = take();
  ASSERT_THAT(held, IsOk());
  pid_t child = 0;
  std::vector<char*> argv{const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv.data(), environ), 0);
  ASSERT_THAT(held->release(), IsOk());
  // Had the program inherited the handle, the lock would live on in it.
  EXPECT_THAT(take(), IsOk());
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

}  // namespace
}  // namespace alpha::platform
