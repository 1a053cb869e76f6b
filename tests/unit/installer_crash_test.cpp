// Installer::write stopped at every one of its mutating file operations: as a failure
// of that operation (on the disk and in memory), and on the host as the end of the
// process (the Windows form of that runs under Wine, installer_crash_windows_test).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "alphaplan/installer.h"
#include "platform/env.h"
#include "support/fault_env.h"
#include "support/installer_crash.h"
#include "support/memory_env.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace alpha::testing {
namespace {

// A fresh installation folder in some environment.
struct Folder {
  // Needed because the folders are destroyed through a pointer to Folder; the derived members,
  // such as the temporary directory, would not be cleaned up otherwise.
  virtual ~Folder() = default;
  virtual platform::Env& env() = 0;
  virtual std::string dir() = 0;
};

struct DiskFolder : Folder {
  platform::Env& env() override { return platform::systemEnv(); }
  std::string dir() override { return tmp.path().string(); }
  TempDir tmp;
};

struct MemoryFolder : Folder {
  MemoryFolder() {
    // Calling dir() here is fine: memory is built before the constructor's body runs, and the call
    // resolves to MemoryFolder's own version.
    Error err = memory.mkdirAll(dir(), 0700);
    EXPECT_FALSE(err) << err.text();
  }
  platform::Env& env() override { return memory; }
  std::string dir() override { return memory.absolutePath("/game").value(); }
  MemoryEnv memory{platform::systemEnv()};
};

struct Where {
  const char* name;
  // Makes a new folder on each call, so that the run for operation n does not start from what the
  // run for n - 1 left behind.
  std::function<std::unique_ptr<Folder>()> make;
};

const Where kWheres[] = {
    {"disk", [] { return std::unique_ptr<Folder>(std::make_unique<DiskFolder>()); }},
    {"memory", [] { return std::unique_ptr<Folder>(std::make_unique<MemoryFolder>()); }},
};

// The mutating operations of one whole write of target, counted unarmed.
uint64_t operationsOfAWrite(Folder& folder, const CrashTarget& target) {
  // Goes to the folder's own environment, not through fault, so the preparation does not add to
  // the count.
  prepareCrash(folder.env(), folder.dir(), target);
  FaultEnv fault(folder.env());
  auto inst = openCrashInstaller(fault, folder.dir());
  EXPECT_TRUE(inst) << inst.error().text();
  if (!inst) return 0;
  // Follows the opening, just as arm() does in the failing runs. The count must begin at the same
  // point, or operation n there would be a different one from operation n here.
  fault.disarm();
  Error err = (*inst)->write(target.path, asBytes(kCrashAfter));
  EXPECT_FALSE(err) << err.text();
  EXPECT_FALSE(fault.fired());
  return fault.count();
}

TEST(InstallerCrashTest, AFailureAtAnyOperationLeavesTheOldOrTheNewFile) {
  for (const auto& where : kWheres) {
    for (const auto& target : kCrashTargets) {
      SCOPED_TRACE(std::string(where.name) + ", " + target.name);
      const uint64_t count = operationsOfAWrite(*where.make(), target);
      // Creating the temporary, writing it, flushing it, the move and the folder's flush.
      EXPECT_GE(count, 5u);
      for (uint64_t n = 1; n <= count; ++n) {
        SCOPED_TRACE("failing operation " + std::to_string(n) + " of " + std::to_string(count));
        auto folder = where.make();
        prepareCrash(folder->env(), folder->dir(), target);
        FaultEnv fault(folder->env());
        auto inst = openCrashInstaller(fault, folder->dir());
        ASSERT_TRUE(inst) << inst.error().text();
        fault.arm(n, FaultEnv::Fault::Error);
        Error err = (*inst)->write(target.path, asBytes(kCrashAfter));
        // Shows that the write really got as far as operation n. Without this check, a run in
        // which nothing failed could be taken for one that survived the failure.
        EXPECT_TRUE(fault.fired());
        EXPECT_TRUE(is(err, kInjectedFault)) << "the failure was not reported: " << err.text();
        ASSERT_FALSE((*inst)->Close());
        // Looks through the folder's own environment, so the fault wrapper plays no part in the
        // check.
        expectOldOrNewThenClean(folder->env(), folder->dir(), target);
      }
    }
  }
}

#ifndef _WIN32
TEST(InstallerCrashTest, AnEndOfTheProcessAtAnyOperationLeavesTheOldOrTheNewFile) {
  for (const auto& target : kCrashTargets) {
    SCOPED_TRACE(target.name);
    // Entry 0 must stay the disk. The writes below happen in a forked child, and changes to a
    // MemoryEnv would vanish with the child's copy of memory.
    const uint64_t count = operationsOfAWrite(*kWheres[0].make(), target);
    EXPECT_GE(count, 5u);
    for (uint64_t n = 1; n <= count; ++n) {
      SCOPED_TRACE("process ended at operation " + std::to_string(n) + " of " + std::to_string(count));
      TempDir tmp;
      const std::string dir = tmp.path().string();
      prepareCrash(platform::systemEnv(), dir, target);
      FaultEnv fault(platform::systemEnv());
      auto inst = openCrashInstaller(fault, dir);
      ASSERT_TRUE(inst) << inst.error().text();
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Armed in the child alone; the parent's copy of fault stays as it was, so closing the
        // Installer there meets no fault.
        fault.arm(n, FaultEnv::Fault::Exit);
        Error err = (*inst)->write(target.path, asBytes(kCrashAfter));
        // _exit skips destructors and exit handlers: the child's copy of tmp must not delete the
        // folder before the parent has looked at it. Status 0 or 1 means that write() returned,
        // which the parent tells apart from kExitStatus.
        _exit(err ? 1 : 0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
      EXPECT_EQ(WEXITSTATUS(status), FaultEnv::kExitStatus) << "the write went past the operation";
      ASSERT_FALSE((*inst)->Close());
      expectOldOrNewThenClean(platform::systemEnv(), dir, target);
    }
  }
}
#endif

}  // namespace
}  // namespace alpha::testing
