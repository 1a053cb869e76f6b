// Installer::write ended at every one of its mutating file operations by the end of the
// process itself (TerminateProcess), on Windows files. The test program starts itself
// again for each operation: "--crash-at N TARGET" makes that run open the Installer on
// the folder named by the environment variable ALPHA_CRASH_DIR (a text the system keeps
// in UTF-16, whatever the code page) and end the process at the N-th operation of the
// write of TARGET.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "base/wide.h"
#include "platform/env.h"
#include "support/fault_env.h"
#include "support/installer_crash.h"
#include "support/temp_dir.h"

namespace alpha::testing {
namespace {

// Exit statuses of a crash run that did not end where it should have.
constexpr int kBadArguments = 2;
constexpr int kOpenFailed = 3;
constexpr int kWriteReturned = 4;
constexpr wchar_t kDirVariable[] = L"ALPHA_CRASH_DIR";

const CrashTarget* targetNamed(std::string_view name) {
  for (const auto& t : kCrashTargets) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

// The run started by the test: never returns when the fault ends the process.
int crashRun(uint64_t n, const std::string& dir, const CrashTarget& target) {
  FaultEnv fault(platform::systemEnv());
  auto inst = openCrashInstaller(fault, dir);
  if (!inst) return kOpenFailed;
  fault.arm(n, FaultEnv::Fault::Exit);
  ignoreError((*inst)->write(target.path, asBytes(kCrashAfter)));  // reaching here is the failure
  return kWriteReturned;
}

// Starts this program as a crash run and returns its exit status.
DWORD runCrash(uint64_t n, const std::string& dir, const CrashTarget& target) {
  wchar_t self[MAX_PATH * 4];
  DWORD len = GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  EXPECT_GT(len, 0u);
  std::wstring cmd =
      L"\"" + std::wstring(self, len) + L"\" --crash-at " + std::to_wstring(n) + L" " + wide(target.name).value();
  EXPECT_TRUE(SetEnvironmentVariableW(kDirVariable, wide(dir).value().c_str()));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "CreateProcessW: " << GetLastError();
    return ~DWORD{0};
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD status = ~DWORD{0};
  GetExitCodeProcess(pi.hProcess, &status);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return status;
}

TEST(InstallerCrashWindowsTest, AnEndOfTheProcessAtAnyOperationLeavesTheOldOrTheNewFile) {
  platform::Env& env = platform::systemEnv();
  for (const auto& target : kCrashTargets) {
    SCOPED_TRACE(target.name);
    uint64_t count = 0;
    {
      TempDir tmp;
      prepareCrash(env, tmp.path().string(), target);
      FaultEnv fault(env);
      auto inst = openCrashInstaller(fault, tmp.path().string());
      ASSERT_TRUE(inst) << inst.error().text();
      fault.disarm();
      Error err = (*inst)->write(target.path, asBytes(kCrashAfter));
      ASSERT_FALSE(err) << err.text();
      count = fault.count();
      ASSERT_FALSE((*inst)->Close());
    }
    // Creating the temporary, writing it, flushing it, the move and the folder's flush.
    EXPECT_GE(count, 5u);
    for (uint64_t n = 1; n <= count; ++n) {
      SCOPED_TRACE("process ended at operation " + std::to_string(n) + " of " + std::to_string(count));
      TempDir tmp;
      const std::string dir = tmp.path().string();
      prepareCrash(env, dir, target);
      EXPECT_EQ(runCrash(n, dir, target), static_cast<DWORD>(FaultEnv::kExitStatus))
          << "the write did not end at the operation";
      expectOldOrNewThenClean(env, dir, target);
    }
  }
}

}  // namespace
}  // namespace alpha::testing

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--crash-at") {
    const alpha::testing::CrashTarget* target = argc == 4 ? alpha::testing::targetNamed(argv[3]) : nullptr;
    wchar_t dir[MAX_PATH * 4];
    DWORD len = GetEnvironmentVariableW(alpha::testing::kDirVariable, dir, static_cast<DWORD>(std::size(dir)));
    if (target == nullptr || len == 0 || len >= std::size(dir)) return alpha::testing::kBadArguments;
    return alpha::testing::crashRun(std::strtoull(argv[2], nullptr, 10), alpha::narrow(std::wstring_view(dir, len)),
                                    *target);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
